/*
 * Turns frames and records into bytes and back. encode() and encodeRecord() visit a variant and
 * append its fields through Writer; decode() and decodeRecord() read a type byte, pull the fields
 * through Reader and let finish() turn a failed read or leftover bytes into an error. The
 * transcript and header functions build the bytes that are signed or authenticated, so their field
 * order matters as much as that of the frames. A changed field has to change in the encoder, the
 * decoder and, for records, recordSize(). Decoded link data, requests, responses and chunks hold
 * views into the input, which must outlive them.
 */
#include "wire/packet.hpp"

#include <cstring>
#include <string_view>

namespace vek::wire {
namespace {

// These values travel as the first byte of a frame. announceSignedPart() and linkDataHeader() also
// put them into signed or authenticated bytes, so renumbering one breaks signature checks as well
// as parsing.
enum : std::uint8_t {
    t_hello = 1,
    t_announce = 2,
    t_path_request = 3,
    t_link_request = 4,
    t_link_proof = 5,
    t_link_reject = 6,
    t_link_data = 7,
};

// Record types are numbered apart from frame types: a leading 1 is a hello to decode() and a
// confirm to decodeRecord().
enum : std::uint8_t {
    r_confirm = 1,
    r_request = 2,
    r_response = 3,
    r_failure = 4,
    r_close = 5,
    r_chunk = 6,
};

// whole_body is the largest 64-bit value, so it cannot be mistaken for a length that fits the u32
// field. With 10 bytes of data, whole_body gives 10, while an announced 30 stays 30 and tells the
// peer that 20 more bytes come in chunks. An announced length has to fit in 32 bits, because the
// cast keeps only the low half.
std::uint32_t bodySize(std::uint64_t announced, Bytes data) {
    return static_cast<std::uint32_t>(announced == whole_body ? data.size() : announced);
}

// Appends to a vector owned by the caller, after whatever it already holds. It adds no lengths of
// its own: a field of variable size needs its count written first, unless it runs to the end of
// the frame.
class Writer {
public:
    explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
        out_.push_back(static_cast<std::uint8_t>(v));
    }
    void u32(std::uint32_t v) {
        // The shift count is signed on purpose: it goes 24, 16, 8, 0 and then -8, which ends the
        // loop. An unsigned count would wrap and never fall below zero.
        for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
    }
    void u64(std::uint64_t v) {
        for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
    }
    void bytes(Bytes b) {
        // resize + memcpy rather than insert: g++ 12 misjudges the bounds of
        // an insert after push_back at -O2 and above.
        if (b.empty()) return;
        // The old size is the write position, so it is taken before the resize. The resize may
        // move the vector's storage, so the source must not be a view into the same vector.
        const std::size_t at = out_.size();
        out_.resize(at + b.size());
        std::memcpy(out_.data() + at, b.data(), b.size());
    }
    void text(std::string_view t) {
        bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
    }

private:
    std::vector<std::uint8_t>& out_;
};

// A cursor over bytes it does not own. The first read that asks for more than is left clears ok_,
// and from then on reads give zeros or empty values without moving. Callers can therefore read a
// run of fields and check once, but must test ok() before judging a value they read.
class Reader {
public:
    explicit Reader(Bytes in) : in_(in) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return ok_ && pos_ == in_.size(); }
    std::size_t left() const { return in_.size() - pos_; }

    Bytes take(std::size_t n) {
        // Comparing n with the bytes left, instead of pos_ + n with the size, cannot overflow for
        // a huge n. pos_ moves only after this check, so it stays within the input and left()
        // cannot wrap.
        if (!ok_ || n > left()) {
            ok_ = false;
            return {};
        }
        Bytes b = in_.subspan(pos_, n);
        pos_ += n;
        return b;
    }
    Bytes rest() { return take(left()); }
    // Big-endian: the bytes 01 02 give 0x0102, or 258. A failed take() returns an empty span, so
    // the loop does not run and the result is 0. The width must be at most 8, or the leading bytes
    // are shifted out.
    std::uint64_t uint(std::size_t width) {
        std::uint64_t v = 0;
        for (std::uint8_t b : take(width)) v = (v << 8) | b;
        return v;
    }
    template <std::size_t N>
    std::array<std::uint8_t, N> fixed() {
        std::array<std::uint8_t, N> a{};
        Bytes b = take(N);
        // After a failed read the span is empty, so copying N bytes from it would read out of
        // bounds; the array stays all zeros instead.
        if (ok_) std::memcpy(a.data(), b.data(), N);
        return a;
    }
    std::string text(std::size_t n) {
        Bytes b = take(n);
        return ok_ ? std::string(reinterpret_cast<const char*>(b.data()), b.size()) : std::string();
    }

private:
    Bytes in_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// The last step of a decode. The failed read is tested first because atEnd() is false for it too,
// and a short frame would otherwise be reported as having trailing bytes. T is named explicitly by
// callers, so that the single struct converts to the whole variant.
template <class T>
std::expected<T, std::string> finish(Reader& r, T value, const char* what) {
    if (!r.ok()) return std::unexpected(std::string(what) + " is truncated");
    if (!r.atEnd()) return std::unexpected(std::string(what) + " has trailing bytes");
    return value;
}

// Shared by encode() and announceSignedPart(), so the signed bytes are exactly those sent before
// the signature, type byte included.
void encodeAnnounceBody(Writer& w, const Announce& a) {
    w.u8(t_announce);
    w.bytes(a.destination);
    w.bytes(a.name_hash);
    w.bytes(a.signing_key);
    w.bytes(a.nonce);
    w.u64(a.timestamp);
    w.u32(static_cast<std::uint32_t>(a.app_data.size()));
    w.bytes(a.app_data);
}

struct Encoder {
    Writer& w;
    void operator()(const Hello& p) {
        // The count and the loop use the same limited n: of 300 wanted ids the first 256 are sent,
        // with a count of 256. decode() refuses a larger count.
        const std::size_t n = std::min(p.wanted.size(), max_hello_wanted);
        w.u8(t_hello);
        w.bytes(p.node_id);
        w.u16(static_cast<std::uint16_t>(n));
        for (std::size_t i = 0; i < n; ++i) w.bytes(p.wanted[i]);
    }
    void operator()(const Announce& p) {
        encodeAnnounceBody(w, p);
        w.bytes(p.signature);
    }
    void operator()(const PathRequest& p) {
        w.u8(t_path_request);
        w.bytes(p.destination);
    }
    void operator()(const LinkRequest& p) {
        w.u8(t_link_request);
        w.bytes(p.link_id);
        w.bytes(p.destination);
        w.bytes(p.exchange_key);
    }
    void operator()(const LinkProof& p) {
        w.u8(t_link_proof);
        w.bytes(p.link_id);
        w.bytes(p.exchange_key);
        w.bytes(p.signature);
    }
    void operator()(const LinkReject& p) {
        // rejectTranscript() cuts the reason at the same max_text, so a reason of 5000 bytes is
        // both sent and signed as its first 4096. The two limits must stay equal or the signature
        // would not match the text received.
        const std::size_t n = std::min(p.reason.size(), max_text);
        w.u8(t_link_reject);
        w.bytes(p.link_id);
        w.u16(static_cast<std::uint16_t>(n));
        w.text(std::string_view(p.reason).substr(0, n));
        w.bytes(p.signature);
    }
    // The first three fields must match linkDataHeader() byte for byte. The sealed part has no
    // length field because it runs to the end of the frame.
    void operator()(const LinkData& p) {
        w.u8(t_link_data);
        w.bytes(p.link_id);
        w.u64(p.counter);
        w.bytes(p.sealed);
    }
};

}  // namespace

std::vector<std::uint8_t> encode(const Packet& packet) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    std::visit(Encoder{w}, packet);
    return out;
}

std::expected<Packet, std::string> decode(Bytes frame) {
    Reader r(frame);
    const auto type = static_cast<std::uint8_t>(r.uint(1));
    // Checked at once, since a failed read yields type 0 and an empty frame would be reported as
    // an unknown type.
    if (!r.ok()) return std::unexpected(std::string("empty frame"));
    switch (type) {
    case t_hello: {
        Hello p;
        p.node_id = r.fixed<16>();
        const std::uint64_t n = r.uint(2);
        if (r.ok() && n > max_hello_wanted) return std::unexpected(std::string("hello asks for too many paths"));
        // The count is at most 256 here, so the product cannot overflow. A 19-byte hello that
        // claims 256 ids is refused before any memory is reserved for them.
        if (r.ok() && n * 16 > r.left()) return std::unexpected(std::string("hello is truncated"));
        p.wanted.reserve(r.ok() ? static_cast<std::size_t>(n) : 0);
        for (std::uint64_t i = 0; i < n && r.ok(); ++i) p.wanted.push_back(r.fixed<16>());
        return finish<Packet>(r, p, "hello");
    }
    case t_announce: {
        Announce p;
        p.destination = r.fixed<16>();
        p.name_hash = r.fixed<16>();
        p.signing_key = r.fixed<32>();
        p.nonce = r.fixed<16>();
        p.timestamp = r.uint(8);
        const std::uint64_t n = r.uint(4);
        // Refused before the copy, so the announced length alone never decides how much is
        // allocated.
        if (r.ok() && n > max_app_data) return std::unexpected(std::string("announce data too long"));
        Bytes data = r.take(static_cast<std::size_t>(n));
        p.app_data.assign(data.begin(), data.end());
        p.signature = r.fixed<64>();
        return finish<Packet>(r, std::move(p), "announce");
    }
    case t_path_request: {
        PathRequest p;
        p.destination = r.fixed<16>();
        return finish<Packet>(r, p, "path request");
    }
    case t_link_request: {
        LinkRequest p;
        p.link_id = r.fixed<16>();
        p.destination = r.fixed<16>();
        p.exchange_key = r.fixed<32>();
        return finish<Packet>(r, p, "link request");
    }
    case t_link_proof: {
        LinkProof p;
        p.link_id = r.fixed<16>();
        p.exchange_key = r.fixed<32>();
        p.signature = r.fixed<64>();
        return finish<Packet>(r, p, "link proof");
    }
    case t_link_reject: {
        LinkReject p;
        p.link_id = r.fixed<16>();
        const std::uint64_t n = r.uint(2);
        if (r.ok() && n > max_text) return std::unexpected(std::string("link reject reason too long"));
        p.reason = r.text(static_cast<std::size_t>(n));
        p.signature = r.fixed<64>();
        return finish<Packet>(r, std::move(p), "link reject");
    }
    case t_link_data: {
        LinkData p;
        p.link_id = r.fixed<16>();
        p.counter = r.uint(8);
        p.sealed = r.rest();
        // A sealed part of exactly 16 bytes passes, which makes the shortest accepted frame 25 +
        // 16 = 41 bytes.
        if (r.ok() && p.sealed.size() < 16) return std::unexpected(std::string("link data is truncated"));
        return finish<Packet>(r, p, "link data");
    }
    default:
        return std::unexpected("unknown frame type " + std::to_string(type));
    }
}

std::vector<std::uint8_t> announceSignedPart(const Announce& announce) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    encodeAnnounceBody(w, announce);
    return out;
}

std::array<std::uint8_t, link_data_header> linkDataHeader(const Id& link_id, std::uint64_t counter) {
    std::array<std::uint8_t, link_data_header> h{};
    h[0] = t_link_data;
    std::memcpy(h.data() + 1, link_id.data(), link_id.size());
    // The type fills byte 0, the link id bytes 1 to 16 and the counter bytes 17 to 24, high byte
    // first as in Writer::u64().
    for (std::size_t i = 0; i < 8; ++i) h[17 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return h;
}

// Both ends must pass the two keys in the same order, initiator first, or the signature does not
// verify. The fields after the label have fixed sizes, so they need no lengths; the label sets
// these bytes apart from a reject transcript.
std::vector<std::uint8_t> proofTranscript(const Id& link_id, const Id& destination,
                                          const Key& initiator_key, const Key& responder_key) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    w.text("vek link proof v1");
    w.bytes(link_id);
    w.bytes(destination);
    w.bytes(initiator_key);
    w.bytes(responder_key);
    return out;
}

std::vector<std::uint8_t> rejectTranscript(const Id& link_id, const Id& destination, std::string_view reason) {
    std::vector<std::uint8_t> out;
    Writer w(out);
    // Cut before the length is written, so the length describes the text that travels and fits in
    // 16 bits.
    const std::string_view sent = reason.substr(0, max_text);
    w.text("vek link reject v1");
    w.bytes(link_id);
    w.bytes(destination);
    w.u16(static_cast<std::uint16_t>(sent.size()));
    w.text(sent);
    return out;
}

void encodeRecord(const Record& record, std::vector<std::uint8_t>& out) {
    Writer w(out);
    struct {
        Writer& w;
        void operator()(const Confirm&) { w.u8(r_confirm); }
        void operator()(const Request& p) {
            const std::size_t n = std::min(p.path.size(), max_text);
            w.u8(r_request);
            w.bytes(p.request_id);
            w.u16(static_cast<std::uint16_t>(n));
            w.text(std::string_view(p.path).substr(0, n));
            w.u32(bodySize(p.body_size, p.data));
            w.bytes(p.data);
        }
        void operator()(const Response& p) {
            w.u8(r_response);
            w.bytes(p.request_id);
            w.u32(bodySize(p.body_size, p.data));
            w.bytes(p.data);
        }
        void operator()(const Chunk& p) {
            w.u8(r_chunk);
            w.bytes(p.request_id);
            w.u32(p.index);
            w.u8(p.last ? 1 : 0);
            w.bytes(p.data);
        }
        void operator()(const Failure& p) {
            const std::size_t n = std::min(p.text.size(), max_text);
            w.u8(r_failure);
            w.bytes(p.request_id);
            w.u16(static_cast<std::uint16_t>(n));
            w.text(std::string_view(p.text).substr(0, n));
        }
        void operator()(const Close&) { w.u8(r_close); }
    } visitor{w};
    std::visit(visitor, record);
}

// Each sum follows encodeRecord() field by field, with the same cut of long text. A request with
// path "/p" and 10 bytes of data takes 1 + 16 + 2 + 2 + 4 + 10 = 35 bytes.
std::size_t recordSize(const Record& record) {
    struct {
        std::size_t operator()(const Confirm&) const { return 1; }
        std::size_t operator()(const Request& p) const {
            return 1 + 16 + 2 + std::min(p.path.size(), max_text) + 4 + p.data.size();
        }
        std::size_t operator()(const Response& p) const { return 1 + 16 + 4 + p.data.size(); }
        std::size_t operator()(const Chunk& p) const { return 1 + 16 + 4 + 1 + p.data.size(); }
        std::size_t operator()(const Failure& p) const { return 1 + 16 + 2 + std::min(p.text.size(), max_text); }
        std::size_t operator()(const Close&) const { return 1; }
    } visitor;
    return std::visit(visitor, record);
}

std::expected<Record, std::string> decodeRecord(Bytes plain) {
    Reader r(plain);
    const auto type = static_cast<std::uint8_t>(r.uint(1));
    if (!r.ok()) return std::unexpected(std::string("empty record"));
    switch (type) {
    case r_confirm:
        return finish<Record>(r, Confirm{}, "confirm");
    case r_request: {
        Request p;
        p.request_id = r.fixed<16>();
        const std::uint64_t n = r.uint(2);
        if (r.ok() && n > max_text) return std::unexpected(std::string("request path too long"));
        p.path = r.text(static_cast<std::size_t>(n));
        p.body_size = r.uint(4);
        p.data = r.rest();
        // Only too much data is an error here. With 30 announced, 10 bytes are a valid first piece
        // and the chunks bring the rest; 31 bytes can never fit.
        if (r.ok() && p.data.size() > p.body_size) return std::unexpected(std::string("request body is longer than announced"));
        return finish<Record>(r, std::move(p), "request");
    }
    case r_response: {
        Response p;
        p.request_id = r.fixed<16>();
        p.body_size = r.uint(4);
        p.data = r.rest();
        if (r.ok() && p.data.size() > p.body_size) return std::unexpected(std::string("response body is longer than announced"));
        return finish<Record>(r, p, "response");
    }
    case r_chunk: {
        Chunk p;
        p.request_id = r.fixed<16>();
        // Any index is accepted: decoding keeps no state between records, so the order of the
        // pieces has to be checked by whoever joins them.
        p.index = static_cast<std::uint32_t>(r.uint(4));
        const std::uint64_t last = r.uint(1);
        // Only 0 and 1 are accepted, the two values encodeRecord() writes, so each meaning has a
        // single encoding.
        if (r.ok() && last > 1) return std::unexpected(std::string("chunk has a bad last mark"));
        p.last = last == 1;
        p.data = r.rest();
        return finish<Record>(r, p, "chunk");
    }
    case r_failure: {
        Failure p;
        p.request_id = r.fixed<16>();
        const std::uint64_t n = r.uint(2);
        if (r.ok() && n > max_text) return std::unexpected(std::string("failure text too long"));
        p.text = r.text(static_cast<std::size_t>(n));
        return finish<Record>(r, std::move(p), "failure");
    }
    case r_close:
        return finish<Record>(r, Close{}, "close");
    default:
        return std::unexpected("unknown record type " + std::to_string(type));
    }
}

}  // namespace vek::wire
