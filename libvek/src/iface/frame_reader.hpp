// Cuts length-prefixed frames out of a byte stream: each frame is a 4-byte
// little-endian length, then that many bytes. A pure unit (no I/O), so that a
// fuzz target drives the same code as the interface does.
//
// Memory: bytes are read into a scratch buffer that the caller shares among
// its streams; only what is left of a read once its whole frames are taken
// is kept, in storage of the reader's own that grows to the frame's size
// only as more of it is read, and is freed as soon as it is empty. A frame
// whose length exceeds the limit is reported before any of it is kept, so
// what one reader holds never exceeds max(4 + limit, scratch size).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace vek::stack {

class FrameReader {
public:
    explicit FrameReader(std::size_t limit) : limit_(limit) {}

    // Largest frame body accepted; applies to the frames not yet taken.
    void setLimit(std::size_t limit) { limit_ = limit; }

    // Where the next read goes: `scratch` when nothing is kept, else the room
    // left for the frame being assembled (the read then never goes past that
    // frame). Empty when a whole frame or an oversized header is held: call
    // next() first.
    std::span<std::uint8_t> room(std::span<std::uint8_t> scratch);
    // `n` bytes were read into the room last returned.
    void commit(std::size_t n);

    enum class Next { frame, more, oversized };
    // The next whole frame: valid until the next call on the reader.
    // `oversized`: the next frame's length exceeds the limit; the stream
    // cannot go on.
    Next next(std::span<const std::uint8_t>& frame);

    // Moves what is left of the last read into scratch into the reader's own
    // storage; call before the scratch buffer is used again.
    void detach();

    // Bytes of storage the reader holds.
    std::size_t held() const { return cap_; }
    // Bytes received and not yet taken.
    std::size_t buffered() const { return in_scratch_ ? pending_.size() : end_ - start_; }

private:
    void release();

    std::size_t limit_;
    std::unique_ptr<std::uint8_t[]> own_;
    std::size_t cap_ = 0;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::span<std::uint8_t> last_scratch_;   // the scratch buffer of the last room()
    std::span<const std::uint8_t> pending_;  // unread bytes in scratch
    bool in_scratch_ = false;                // the bytes not taken are in pending_
    bool room_in_scratch_ = false;           // the last room() was the scratch buffer
};

}  // namespace vek::stack
