// The wire format: the frames that nodes exchange over an interface, and the
// plaintext records carried inside an encrypted link packet.
//
// Every frame starts with a type byte; integers are big-endian; sizes are
// fixed except where a length field or "the rest of the frame" says so.
//
//   Hello        1 | node id 16 | count u16 | destination 16 x count
//   Announce     2 | destination 16 | name hash 16 | signing key 32 | nonce 16
//                  | timestamp u64 | app data length u32 | app data | signature 64
//   PathRequest  3 | destination 16
//   LinkRequest  4 | link id 16 | destination 16 | exchange key 32
//   LinkProof    5 | link id 16 | exchange key 32 | signature 64
//   LinkReject   6 | link id 16 | reason length u16 | reason | signature 64
//   LinkData     7 | link id 16 | counter u64 | sealed record (rest, >= 16)
//
// Records inside LinkData, after decryption:
//
//   Confirm      1
//   Request      2 | request id 16 | path length u16 | path | body length u32
//                  | data (rest: the body's first piece)
//   Response     3 | request id 16 | body length u32 | data (rest: first piece)
//   Failure      4 | request id 16 | text length u16 | text
//   Close        5
//   Chunk        6 | request id 16 | index u32 | last u8 | data (rest)
//
// A body longer than one piece travels as its request or response record
// followed by chunks: each chunk its own link packet (sealed with its own
// counter), numbered from 1, the last one marked; the body length announced
// in the first record must equal the bytes of all pieces together.
//
// decode() checks every length against the bytes present and refuses a
// frame with bytes left over; it never reads outside the given span.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vek::wire {

using Bytes = std::span<const std::uint8_t>;
using Id = std::array<std::uint8_t, 16>;
using Key = std::array<std::uint8_t, 32>;
using Sig = std::array<std::uint8_t, 64>;

inline constexpr std::size_t max_app_data = 64u * 1024u;
inline constexpr std::size_t max_text = 4096;
inline constexpr std::size_t link_data_header = 1 + 16 + 8;
inline constexpr std::size_t max_hello_wanted = 256;
// Body bytes carried by one request, response or chunk record.
inline constexpr std::size_t max_piece = 64u * 1024u;

// Sent once when a stream comes up. It carries the path requests that were
// made before the neighbour was reachable, so that they reach it without a
// packet of their own.
struct Hello {
    Id node_id{};
    std::vector<Id> wanted;  // at most max_hello_wanted
};

struct Announce {
    Id destination{};
    Id name_hash{};
    Key signing_key{};
    Id nonce{};
    // Milliseconds since the epoch on the signer's clock, and never less than
    // one more than the destination's previous announce: it orders a
    // destination's announces, so an old one can be told from a newer one.
    std::uint64_t timestamp = 0;
    std::vector<std::uint8_t> app_data;
    Sig signature{};
};

struct PathRequest {
    Id destination{};
};

struct LinkRequest {
    Id link_id{};
    Id destination{};
    Key exchange_key{};
};

struct LinkProof {
    Id link_id{};
    Key exchange_key{};
    Sig signature{};
};

// Signed by the destination over rejectTranscript() when the refusing node
// holds it; all zeros from a node that does not (it cannot sign), which the
// initiator then takes as no answer.
struct LinkReject {
    Id link_id{};
    std::string reason;  // at most max_text bytes travel
    Sig signature{};
};

struct LinkData {
    Id link_id{};
    std::uint64_t counter = 0;
    Bytes sealed;  // points into the decoded frame
};

using Packet = std::variant<Hello, Announce, PathRequest, LinkRequest, LinkProof, LinkReject, LinkData>;

std::vector<std::uint8_t> encode(const Packet& packet);
std::expected<Packet, std::string> decode(Bytes frame);

// The bytes an announce's signature covers: everything before the signature.
std::vector<std::uint8_t> announceSignedPart(const Announce& announce);

// The header of a LinkData frame: type, link id and counter. It is also the
// associated data that the sealed record authenticates.
std::array<std::uint8_t, link_data_header> linkDataHeader(const Id& link_id, std::uint64_t counter);

// The transcript that the destination signs to prove its identity on a link.
std::vector<std::uint8_t> proofTranscript(const Id& link_id, const Id& destination,
                                          const Key& initiator_key, const Key& responder_key);

// The bytes a destination signs to refuse a link: the reason as it travels.
std::vector<std::uint8_t> rejectTranscript(const Id& link_id, const Id& destination, std::string_view reason);

struct Confirm {};

// The body length of a record whose data is its whole body.
inline constexpr std::uint64_t whole_body = ~std::uint64_t{0};

struct Request {
    Id request_id{};
    std::string path;
    Bytes data;  // points into the decoded record: the body, or its first piece
    std::uint64_t body_size = whole_body;  // decoded: always the announced length
};

struct Response {
    Id request_id{};
    Bytes data;  // points into the decoded record: the body, or its first piece
    std::uint64_t body_size = whole_body;  // decoded: always the announced length
};

// A later piece of the body of request_id's request or response.
struct Chunk {
    Id request_id{};
    std::uint32_t index = 0;  // the first record is piece 0, chunks count from 1
    bool last = false;
    Bytes data;  // points into the decoded record
};

struct Failure {
    Id request_id{};
    std::string text;
};

struct Close {};

using Record = std::variant<Confirm, Request, Response, Failure, Close, Chunk>;

// Encodes a record into `out` (appending), so that large bodies are copied once.
void encodeRecord(const Record& record, std::vector<std::uint8_t>& out);
// The number of bytes encodeRecord() appends.
std::size_t recordSize(const Record& record);
std::expected<Record, std::string> decodeRecord(Bytes plain);

}  // namespace vek::wire
