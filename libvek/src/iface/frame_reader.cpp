/*
 * Unread bytes sit either in the caller's scratch buffer, viewed through pending_, or in own_
 * between start_ and end_. Each read goes through room(), commit(), next() until it yields no more
 * frames, then detach(), which copies the leftover before scratch is overwritten. Frames are
 * handed out as views, never copied.
 */
#include "iface/frame_reader.hpp"

#include <cstring>

namespace vek::stack {
namespace {

std::size_t lengthAt(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::span<std::uint8_t> FrameReader::room(std::span<std::uint8_t> scratch) {
    if (in_scratch_) detach();
    room_in_scratch_ = false;
    if (start_ == end_) {
        release();
        room_in_scratch_ = true;
        last_scratch_ = scratch;
        return scratch;
    }
    const std::size_t have = end_ - start_;
    // Until the header is complete only its missing bytes are asked for: with 2 bytes held, the
    // room is 2.
    std::size_t need = 4;
    if (have >= 4) {
        const std::size_t len = lengthAt(own_.get() + start_);
        if (len > limit_) return {};
        need = 4 + len;
    }
    if (have >= need) return {};
    if (start_ + need > cap_) {
        if (need <= cap_) {
            std::memmove(own_.get(), own_.get() + start_, have);
        } else {
            // Sized for exactly this frame: a header giving 100 makes need 104, replacing the
            // smaller block from detach().
            auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(need);
            std::memcpy(bigger.get(), own_.get() + start_, have);
            own_ = std::move(bigger);
            cap_ = need;
        }
        start_ = 0;
        end_ = have;
    }
    return {own_.get() + end_, start_ + need - end_};
}

void FrameReader::commit(std::size_t n) {
    if (room_in_scratch_) {
        pending_ = last_scratch_.first(n);
        in_scratch_ = true;
    } else {
        end_ += n;
    }
    room_in_scratch_ = false;
}

FrameReader::Next FrameReader::next(std::span<const std::uint8_t>& frame) {
    const std::span<const std::uint8_t> data =
        in_scratch_ ? pending_ : std::span<const std::uint8_t>(own_.get() + start_, end_ - start_);
    if (data.size() < 4) return Next::more;
    const std::size_t len = lengthAt(data.data());
    if (len > limit_) return Next::oversized;
    // Subtracting from the size, already at least 4, cannot wrap, while 4 + len could with a
    // 32-bit size_t.
    if (data.size() - 4 < len) return Next::more;
    frame = data.subspan(4, len);
    if (in_scratch_)
        pending_ = pending_.subspan(4 + len);
    else
        start_ += 4 + len;
    return Next::frame;
}

void FrameReader::detach() {
    if (!in_scratch_) {
        // Emptied storage is freed here, not in next(), because the last frame handed out still
        // points into it.
        if (start_ == end_) release();
        return;
    }
    in_scratch_ = false;
    const std::span<const std::uint8_t> rest = pending_;
    pending_ = {};
    release();
    if (rest.empty()) return;
    // Only what came is kept: room() makes space for the rest of the frame
    // when more is read.
    std::size_t keep = rest.size();
    if (keep >= 4 && lengthAt(rest.data()) > limit_) keep = 4;  // the header says enough
    own_ = std::make_unique_for_overwrite<std::uint8_t[]>(keep);
    std::memcpy(own_.get(), rest.data(), keep);
    cap_ = keep;
    end_ = keep;
}

void FrameReader::release() {
    own_.reset();
    cap_ = start_ = end_ = 0;
}

}  // namespace vek::stack
