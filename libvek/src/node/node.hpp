// A node: one instance of the stack, with its interfaces, its I/O thread and
// the queue through which everything it sees reaches the program.
//
// Locking: one mutex per node guards all of its state, the interface
// included. The program's thread takes it for every call; the I/O thread
// takes it after each wake-up and never holds it while it waits. Events are
// handed to the program only through poll(), which waits on a condition
// variable of the same mutex.
#pragma once

#include "config/config.hpp"
#include "core/result.hpp"
#include "iface/local.hpp"
#include "node/event.hpp"

#include <vek.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace vek::node {

class Node final : public stack::LinkHandler {
public:
    explicit Node(config::Config config);
    ~Node() override;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Opens the interfaces and starts the I/O thread. State: not started.
    core::Result<> start();
    // Stops the I/O thread and closes the interfaces. State: started.
    core::Result<> stop();
    // Stops if started and wakes any poll, which then fails: the node is gone.
    void shutdown();

    // Waits up to timeout_ms (negative: 0) for the next event and fills `out`.
    core::Result<> poll(vek_event_t& out, std::int32_t timeout_ms);

    // LinkHandler, called by the interface on the I/O thread under the lock.
    void onPeerUp(stack::PeerId peer) override;
    void onPeerDown(stack::PeerId peer) override;
    void onFrame(stack::PeerId peer, std::span<const std::uint8_t> frame) override;

private:
    void run();
    void wake();
    void queueEvent(Event ev);
    void stopLocked(std::unique_lock<std::mutex>& lock);

    config::Config config_;
    std::mutex mutex_;
    std::condition_variable events_ready_;
    EventQueue events_;
    bool started_ = false;
    bool stopping_ = false;
    bool gone_ = false;
    bool paused_ = false;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::unique_ptr<stack::LocalInterface> local_;
    std::thread io_thread_;
};

}  // namespace vek::node
