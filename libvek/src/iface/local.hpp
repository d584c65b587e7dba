// The `local` interface: the nodes on one machine reach each other through
// Unix-domain stream sockets in one shared, private directory.
//
// A node listens (a socket of its own in the directory) only once it holds a
// destination: listen(). Every node connects to every listening socket it
// finds there, and watches the directory for new ones, so that each pair of
// nodes of which at least one listens shares one reliable, ordered, framed
// byte stream, and nodes that only fetch never meet each other. The
// directory and every socket in it must belong to this user: a listener of
// another user, or one whose process is not the one its file name gives, is
// not spoken to. Only files named as this interface names them are ever
// removed: a socket nobody listens on, or the temporary name of a process
// that is gone. A directory that is removed or replaced is noticed at once,
// made again (with the same checks) and the node's socket bound again.
//
// Bounds against a neighbour that misbehaves:
//  - a frame is at most max_frame bytes; a length field that claims more
//    ends the stream before any of the frame is kept;
//  - input kept across all neighbours (partial frames) has a total bound;
//    above it nothing more is read from a neighbour that keeps some, the
//    others only in small reads within a reserve (so small frames still
//    flow), until it falls to half; when it stays above for the stall time
//    the neighbours holding the most are dropped;
//  - while more than queue_limit bytes are queued to a neighbour, nothing
//    more is read from it (the node takes none of its new requests) until
//    the queue is under half of that; a neighbour that stays above for the
//    stall time is dropped;
//  - a stream that has not greeted within the greeting time is closed, and
//    streams that have not greeted yet are capped: past the cap the oldest
//    of them is closed at once.
//
// Threading: a LocalInterface is driven entirely by the node's I/O thread.
// It owns an epoll instance (fd()); the I/O thread waits in wait() (or on
// fd() itself) and then calls dispatch(), which does all pending I/O without
// blocking and calls the handler. wake() may be called from any thread.
// Nothing here starts a thread or takes a lock, and nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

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
    // The bytes queued to the neighbour fell from send_window or more to
    // below it (called once per fall, from dispatch()).
    virtual void onWritable([[maybe_unused]] PeerId peer) {}
};

class LocalInterface {
public:
    // Largest frame that send() accepts and that a neighbour may send: large
    // bodies travel as a sequence of smaller frames.
    static constexpr std::size_t max_frame = 256u * 1024u;
    // Above this many bytes queued to a neighbour, nothing more is read from
    // it; send() still queues every frame.
    static constexpr std::size_t queue_limit = 4u * 1024u * 1024u;
    // A sender that keeps pending() below this and resumes on onWritable()
    // never reaches queue_limit.
    static constexpr std::size_t send_window = 512u * 1024u;

    // Opens the interface in `dir` (created with mode 0700 when missing; a
    // symbolic link in its place, a directory that another user owns, or
    // that group or others may write, is refused) and connects to every
    // listening socket found there. On failure the text says what failed and
    // where.
    static std::expected<std::unique_ptr<LocalInterface>, std::string> open(
        const std::string& dir, LinkHandler& handler);

    virtual ~LocalInterface() = default;  // closes every stream, removes own socket

    // Binds this node's own socket, so that the other nodes connect to it;
    // does nothing when it is bound already.
    virtual std::expected<void, std::string> listen() = 0;

    // The epoll descriptor to wait on for readability.
    virtual int fd() const = 0;

    // Waits up to timeout_ms (negative: without limit) for I/O or a wake();
    // the next dispatch() handles what it saw. Called on the thread that
    // dispatches, without the lock that guards the rest. By default: a
    // poll() of fd().
    virtual void wait(int timeout_ms);

    // Makes a wait() in progress, or the next one, return. Any thread.
    virtual void wake() = 0;

    // Does all pending I/O: accepts, connects, reads (unless paused), writes
    // out queued frames. Never blocks. Calls the handler for what happened.
    virtual void dispatch() = 0;

    // Queues one frame to a neighbour; it is written out by dispatch() as the
    // socket takes it (no frame is ever dropped for lack of buffer space: the
    // sender keeps its own window, see send_window).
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
