/*
 * Checks the wire format by encoding packets and records, decoding them and encoding them again,
 * and by feeding the decoders damaged bytes that they must refuse. Samples of the packet types
 * serve both the round trip and the cutting test, so a packet type added there is covered by both.
 * Damaged frames are built by hand where the encoder would not produce them, which ties those
 * tests to the exact field sizes and type numbers. The last tests check which bytes a signature
 * covers. No node or socket is involved.
 */
#include "wire/packet.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vek::wire {
namespace {

// An array of N equal bytes. Giving neighbouring fields different values makes a decoder that
// swaps two of them produce different bytes when the packet is encoded again.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t v) {
    std::array<std::uint8_t, N> a{};
    a.fill(v);
    return a;
}

// Fields of variable length appear both filled and empty. The caller keeps sealed in a variable of
// its own while it uses the packets, so the LinkData sample holds whether it copies those bytes or
// only views them.
std::vector<Packet> samplePackets(const std::vector<std::uint8_t>& sealed) {
    Announce announce;
    announce.destination = filled<16>(1);
    announce.name_hash = filled<16>(2);
    announce.signing_key = filled<32>(3);
    announce.nonce = filled<16>(4);
    // Eight different bytes, so that one lost or moved on one side of the round trip shows.
    announce.timestamp = 0x0102030405060708u;
    announce.app_data = {'a', 'p', 'p'};
    announce.signature = filled<64>(5);
    Announce empty_announce = announce;
    empty_announce.app_data.clear();
    return {
        Hello{filled<16>(9), {}},
        Hello{filled<16>(9), {filled<16>(1), filled<16>(2)}},
        announce,
        empty_announce,
        PathRequest{filled<16>(6)},
        LinkRequest{filled<16>(7), filled<16>(8), filled<32>(9)},
        LinkProof{filled<16>(7), filled<32>(10), filled<64>(11)},
        LinkReject{filled<16>(7), "destination accepts no links", filled<64>(12)},
        LinkReject{filled<16>(7), "", {}},
        LinkData{filled<16>(7), 0x0102030405060708u, sealed},
    };
}

TEST(Wire, EveryPacketSurvivesARoundTrip) {
    const std::vector<std::uint8_t> sealed(40, 0xab);
    for (const Packet& p : samplePackets(sealed)) {
        const auto bytes = encode(p);
        auto back = decode(bytes);
        ASSERT_TRUE(back) << back.error();
        ASSERT_EQ(back->index(), p.index());
        // Compares encoded bytes rather than fields, so one check serves every packet type.
        EXPECT_EQ(encode(*back), bytes) << "packet type " << p.index();
    }
}

// Every strict prefix of a valid frame, and the frame with one byte more,
// must be refused: no length may be trusted beyond the bytes present.
TEST(Wire, TruncatedAndOverlongFramesAreRefused) {
    // Sixteen bytes is the least a link data frame may carry, so every cut falls below it and must
    // fail. With the 40 bytes of the test above, a frame cut to 30 sealed bytes would still be
    // well formed.
    const std::vector<std::uint8_t> sealed(16, 0xab);
    for (const Packet& p : samplePackets(sealed)) {
        const auto bytes = encode(p);
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            EXPECT_FALSE(decode(std::span(bytes).first(n))) << "type " << p.index() << " cut to " << n;
        }
        if (std::holds_alternative<LinkData>(p)) continue;  // its tail is "the rest"
        auto longer = bytes;
        longer.push_back(0);
        EXPECT_FALSE(decode(longer)) << "type " << p.index() << " with a trailing byte";
    }
}

TEST(Wire, MalformedFramesAreRefused) {
    // An announce of zeros that claims n bytes of app data and carries none: 89 bytes up to the
    // length, 4 for the length, 64 for the signature. With n = 10 the frame is 10 bytes short.
    auto announceWithLength = [](std::uint32_t n) {
        std::vector<std::uint8_t> f(1 + 16 + 16 + 32 + 16 + 8, 0);
        f[0] = 2;
        // The length goes out with its highest byte first: 65537 becomes 0, 1, 0, 1.
        for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(n >> s));
        f.resize(f.size() + 64, 0);
        return f;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
    };
    std::vector<std::uint8_t> reject(1 + 16, 0);
    reject[0] = 6;
    reject.push_back(0xff);  // reason length 0xffff, far beyond the limit
    reject.push_back(0xff);
    std::vector<std::uint8_t> greedy_hello(1 + 16, 0);  // 257 path requests, all present
    greedy_hello[0] = 1;
    greedy_hello.push_back(0x01);
    greedy_hello.push_back(0x01);
    // All 4112 bytes of ids are there, so the frame can only be refused for its count, not for
    // missing bytes.
    greedy_hello.resize(greedy_hello.size() + 257 * 16, 0);
    // The fixed part of 25 bytes is complete, but the 15 bytes after it are one short of a tag.
    std::vector<std::uint8_t> short_data(1 + 16 + 8 + 15, 0);
    short_data[0] = 7;
    const Case cases[] = {
        {"empty", {}},
        {"unknown type 0", {0}},
        {"unknown type 200", {200, 1, 2, 3}},
        {"announce claiming more data than the limit", announceWithLength(64 * 1024 + 1)},
        {"announce claiming more data than present", announceWithLength(10)},
        {"reject reason over the limit", reject},
        {"hello with more path requests than the limit", greedy_hello},
        {"link data shorter than a tag", short_data},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode(c.frame)) << c.name;
}

TEST(Wire, RecordsSurviveARoundTripAndRefuseDamage) {
    const std::vector<std::uint8_t> body = {1, 2, 3, 4};
    const Record records[] = {
        Confirm{},
        Request{filled<16>(1), "/page/index.qm", body},
        Request{filled<16>(1), "/p", {}},
        Response{filled<16>(2), body},
        Response{filled<16>(2), {}},
        Response{filled<16>(2), body, 1000},  // the first piece of a longer body
        Failure{filled<16>(3), "no handler for /x"},
        Close{},
        Chunk{filled<16>(4), 7, true, body},
        Chunk{filled<16>(4), 1, false, {}},
    };
    for (const Record& r : records) {
        std::vector<std::uint8_t> bytes;
        encodeRecord(r, bytes);
        auto back = decodeRecord(bytes);
        ASSERT_TRUE(back) << back.error();
        std::vector<std::uint8_t> again;
        encodeRecord(*back, again);
        EXPECT_EQ(again, bytes);
        // Prefixes fail; records whose tail is "the rest" accept any prefix
        // that still holds their fixed part, so only check those up to it.
        const std::size_t fixed = std::holds_alternative<Request>(r)    ? 1 + 16 + 2 + 2 + 4
                                  : std::holds_alternative<Response>(r) ? 1 + 16 + 4
                                  : std::holds_alternative<Chunk>(r)    ? 1 + 16 + 4 + 1
                                                                        : bytes.size();
        // The smaller of the two bounds keeps first(n) within the bytes there are, which a span
        // does not check by itself. For a Response the cuts run from 0 to 20 bytes; one of 21
        // holds the fixed part and is not tried.
        for (std::size_t n = 0; n < std::min(fixed, bytes.size()); ++n) {
            EXPECT_FALSE(decodeRecord(std::span(bytes).first(n))) << "record " << r.index() << " cut to " << n;
        }
    }
    EXPECT_FALSE(decodeRecord(std::vector<std::uint8_t>{9}));
    EXPECT_FALSE(decodeRecord(std::vector<std::uint8_t>{1, 0}));  // confirm with a trailing byte

    // A piece longer than the body it announces, and a chunk's last mark
    // that is neither 0 nor 1.
    std::vector<std::uint8_t> overlong;
    // The body has 4 bytes but the record states a total of 3; the request below does the same
    // with a total of 2.
    encodeRecord(Response{filled<16>(2), body, 3}, overlong);
    EXPECT_FALSE(decodeRecord(overlong));
    std::vector<std::uint8_t> request;
    encodeRecord(Request{filled<16>(2), "/p", body, 2}, request);
    EXPECT_FALSE(decodeRecord(request));
    std::vector<std::uint8_t> mark;
    encodeRecord(Chunk{filled<16>(4), 1, true, body}, mark);
    // Offset 21 is the last mark, after the type, the id and the chunk's number. The encoder wrote
    // 1 there, and this is the only byte changed.
    mark[1 + 16 + 4] = 2;
    EXPECT_FALSE(decodeRecord(mark));
}

// The signed part must be the encoded frame without its final 64 bytes, and must stay the same
// once a signature is filled in. Otherwise signer and verifier would work on different bytes.
TEST(Wire, AnnounceSignatureCoversEveryFieldButItself) {
    Announce a;
    a.app_data = {1, 2};
    const auto base = announceSignedPart(a);
    auto full = encode(a);
    EXPECT_EQ(full.size(), base.size() + 64);
    EXPECT_TRUE(std::equal(base.begin(), base.end(), full.begin()));
    a.signature = filled<64>(7);
    EXPECT_EQ(announceSignedPart(a), base);
}

// A refusal's signature covers the reason as it travels: one cut to the
// limit on the way still verifies at the far end.
TEST(Wire, RejectTranscriptCoversTheReasonAsSent) {
    const Id link = filled<16>(1), dest = filled<16>(2);
    const std::string long_reason(max_text + 100, 'r');
    auto back = decode(encode(LinkReject{link, long_reason, {}}));
    ASSERT_TRUE(back);
    const auto& sent = std::get<LinkReject>(*back);
    EXPECT_EQ(sent.reason.size(), max_text);
    // The signer starts from the long reason while the far end has only the cut one, so both must
    // give the same transcript.
    EXPECT_EQ(rejectTranscript(link, dest, long_reason), rejectTranscript(link, dest, sent.reason));
    EXPECT_NE(rejectTranscript(link, dest, "a"), rejectTranscript(link, dest, "b"));
    // The destination is not carried in the reject itself, so only the transcript ties a refusal
    // to it: a signature made for one destination must not fit another.
    EXPECT_NE(rejectTranscript(link, dest, "a"), rejectTranscript(link, filled<16>(3), "a"));
}

}  // namespace
}  // namespace vek::wire
