// The frame reader on its own: frames cut out of a stream read in pieces of
// every size come out whole and in order, what it keeps stays within its
// bound, and an oversized length is refused before any of its frame is kept.
#include "iface/frame_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vek::stack {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes framed(const std::vector<Bytes>& frames) {
    Bytes out;
    for (const auto& f : frames) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(f.size() >> (8 * i)));
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Feeds `stream` in reads of at most `piece` bytes; the frames, and whether
// an oversized length ended it.
std::pair<std::vector<Bytes>, bool> readAll(FrameReader& r, const Bytes& stream, std::size_t piece,
                                            Bytes& scratch, std::size_t& most_held) {
    std::vector<Bytes> got;
    std::size_t at = 0;
    for (;;) {
        std::span<const std::uint8_t> frame;
        auto next = r.next(frame);
        while (next == FrameReader::Next::frame) {
            got.emplace_back(frame.begin(), frame.end());
            next = r.next(frame);
        }
        if (next == FrameReader::Next::oversized) return {got, true};
        r.detach();
        most_held = std::max(most_held, r.held());
        if (at == stream.size()) return {got, false};
        auto room = r.room(scratch);
        const std::size_t n = std::min({room.size(), piece, stream.size() - at});
        std::memcpy(room.data(), stream.data() + at, n);
        r.commit(n);
        at += n;
    }
}

TEST(FrameReader, FramesReadInPiecesOfEverySizeComeOutWhole) {
    std::vector<Bytes> frames;
    for (std::size_t size : {0u, 1u, 3u, 4u, 5u, 100u, 999u, 1000u, 0u, 2500u})
        frames.emplace_back(size, static_cast<std::uint8_t>(size * 7 + 1));
    const Bytes stream = framed(frames);
    for (std::size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 64u, 1000u, 1004u, 4096u, 100000u}) {
        SCOPED_TRACE(piece);
        FrameReader r(2500);
        Bytes scratch(1024);
        std::size_t most = 0;
        const auto [got, oversized] = readAll(r, stream, piece, scratch, most);
        EXPECT_FALSE(oversized);
        EXPECT_EQ(got, frames);
        EXPECT_LE(most, 4u + 2500u);
        EXPECT_EQ(r.held(), 0u);  // nothing kept once all is taken
    }
}

TEST(FrameReader, OversizedLengthIsRefusedBeforeItsFrameIsKept) {
    Bytes stream = framed({Bytes(10, 1)});
    const Bytes claim = {0x01, 0x00, 0x10, 0x00};  // a mebibyte and one byte
    stream.insert(stream.end(), claim.begin(), claim.end());
    stream.resize(stream.size() + 3000, 0xee);
    for (std::size_t piece : {1u, 6u, 3000u}) {
        SCOPED_TRACE(piece);
        FrameReader r(1024);
        Bytes scratch(4096);
        std::size_t most = 0;
        const auto [got, oversized] = readAll(r, stream, piece, scratch, most);
        EXPECT_TRUE(oversized);
        EXPECT_EQ(got, std::vector<Bytes>{Bytes(10, 1)});
        EXPECT_LE(r.held(), 14u);
    }
}

}  // namespace
}  // namespace vek::stack
