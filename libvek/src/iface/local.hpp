// The `local` interface: every node on one machine reaches every other node
// through Unix-domain stream sockets in one shared directory.
//
// Each node listens on a socket of its own in the directory and connects to
// every other node's socket that it finds there, so that each pair of nodes
// shares one reliable, ordered, framed byte stream. A socket file that nobody
// listens on any more is removed when it is found.
//
// Threading: a LocalInterface is driven entirely by the node's I/O thread.
// It owns an epoll instance (fd()) that the I/O thread waits on among its
// other descriptors; when fd() is readable the thread calls dispatch(), which
// does all pending I/O without blocking and calls the handler. Nothing here
// starts a thread or takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace vek::stack {

using PeerId = std::uint64_t;  // never 0; not reused within one interface

class LinkHandler {
public:
    virtual ~LinkHandler() = default;
    // A neighbour's stream is up (in either direction); frames may be sent to it now.
    virtual void onPeerUp(PeerId peer) = 0;
    // The neighbour's stream ended (closed, reset or a framing fault); no more
    // frames come from it and sends to it are dropped.
    virtual void onPeerDown(PeerId peer) = 0;
    // One whole frame from a neighbour, as it was sent. The bytes are valid
    // only during the call.
    virtual void onFrame(PeerId peer, std::span<const std::uint8_t> frame) = 0;
    // The bytes queued to a neighbour fell from send_window or more to below
    // it; the handler may send more now.
    virtual void onWritable([[maybe_unused]] PeerId peer) {}
};

class LocalInterface {
public:
    // Largest frame that send() accepts: comfortably above the largest
    // response body plus its packet overhead.
    static constexpr std::size_t max_frame = 64u * 1024u * 1024u;
    // A sender streams more of a body to a neighbour while pending(peer) is
    // below this.
    static constexpr std::size_t send_window = 512 * 1024;
    // Bytes queued to one neighbour beyond which it is no longer read from,
    // and dropped if it stays there.
    static constexpr std::size_t queue_limit = 4u * 1024u * 1024u;

    // Opens the interface in `dir` (created with mode 0700 when missing; a
    // directory that another user owns, or that group or others may write,
    // is refused). Binds this node's own socket and connects to every live
    // socket found there. On failure the text says what failed and where.
    static std::expected<std::unique_ptr<LocalInterface>, std::string> open(
        const std::string& dir, LinkHandler& handler);

    virtual ~LocalInterface() = default;  // closes every stream, removes own socket

    // The epoll descriptor to wait on for readability.
    virtual int fd() const = 0;

    // Does all pending I/O: accepts, connects, reads (unless paused), writes
    // out queued frames. Never blocks. Calls the handler for what happened.
    virtual void dispatch() = 0;

    // Queues one frame to a neighbour; it is written out by dispatch() as the
    // socket takes it (no frame is ever dropped for lack of buffer space).
    // False when the peer is unknown or down, or the frame exceeds max_frame.
    virtual bool send(PeerId peer, std::span<const std::uint8_t> frame) = 0;

    // Bytes queued to a neighbour that the socket has not taken yet.
    virtual std::size_t pending(PeerId peer) const = 0;

    // Stops (true) or resumes (false) reading from every neighbour: the
    // node's back-pressure when its event queue is full.
    virtual void pauseReading(bool paused) = 0;

    // Name of the interface as shown in the path table.
    virtual std::string_view name() const = 0;
};

}  // namespace vek::stack
