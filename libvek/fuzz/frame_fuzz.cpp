// Fuzz target for the local interface's frame reader: the input's first two
// bytes choose the frame limit and how the rest is cut into reads (and how
// many frames are taken between reads, as a paused node would); the rest is
// the byte stream. The frames that come out must be exactly those a plain
// reading of the stream gives, up to the first oversized length, and the
// reader never holds more than its bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "iface/frame_reader.hpp"

namespace {

using vek::stack::FrameReader;

struct Expected {
    std::vector<std::vector<std::uint8_t>> frames;
    bool oversized = false;
};

Expected plainReading(std::span<const std::uint8_t> in, std::size_t limit) {
    Expected e;
    std::size_t at = 0;
    while (in.size() - at >= 4) {
        std::size_t len = 0;
        for (int i = 3; i >= 0; --i) len = (len << 8) | in[at + static_cast<std::size_t>(i)];
        if (len > limit) {
            e.oversized = true;
            break;
        }
        if (in.size() - at - 4 < len) break;
        e.frames.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(at + 4),
                              in.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
        at += 4 + len;
    }
    return e;
}

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t limit = std::size_t{data[0]} * 17;
    std::uint32_t state = data[1] * 2654435761u + 1;
    auto random = [&](std::uint32_t bound) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % bound;
    };
    const std::span<const std::uint8_t> stream(data + 2, size - 2);
    const Expected want = plainReading(stream, limit);

    std::vector<std::uint8_t> scratch(251);
    const std::size_t bound = std::max(4 + limit, scratch.size());
    FrameReader reader(limit);
    std::vector<std::vector<std::uint8_t>> got;
    bool oversized = false;
    std::size_t at = 0;
    // Takes up to `count` frames; false once the stream cannot go on.
    auto take = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            std::span<const std::uint8_t> frame;
            const auto next = reader.next(frame);
            if (next == FrameReader::Next::oversized) {
                oversized = true;
                return false;
            }
            if (next == FrameReader::Next::more) return true;
            check(frame.size() <= limit);
            got.emplace_back(frame.begin(), frame.end());
        }
        return true;
    };
    while (at < stream.size()) {
        auto room = reader.room(scratch);
        if (room.empty()) {
            if (!take(1)) break;
            continue;
        }
        const std::size_t n = std::min({room.size(), stream.size() - at, std::size_t{1} + random(300)});
        std::memcpy(room.data(), stream.data() + at, n);
        at += n;
        reader.commit(n);
        if (!take(random(4))) break;
        reader.detach();
        check(reader.held() <= bound);
    }
    if (!oversized) take(stream.size() + 1);
    check(got == want.frames);
    check(oversized == want.oversized);
    return 0;
}
