#include "node/node.hpp"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vek::node {
namespace {

constexpr std::size_t queue_max_events = 1024;
constexpr std::size_t queue_max_bytes = 48u * 1024u * 1024u;

std::string sysError(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

}  // namespace

Node::Node(config::Config config)
    : config_(std::move(config)), events_(queue_max_events, queue_max_bytes) {}

Node::~Node() { shutdown(); }

core::Result<> Node::start() {
    std::unique_lock lock(mutex_);
    if (gone_) return core::fail(VEK_ERR_INVALID_HANDLE, "node is destroyed");
    if (started_) return core::fail(VEK_ERR_STATE, "node is already started");

    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return core::fail(VEK_ERR_IO, sysError("epoll_create1"));
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto cleanup = [&] {
        if (wake_fd_ >= 0) ::close(wake_fd_);
        ::close(epoll_fd_);
        wake_fd_ = epoll_fd_ = -1;
        local_.reset();
    };
    if (wake_fd_ < 0) {
        auto err = sysError("eventfd");
        cleanup();
        return core::fail(VEK_ERR_IO, err);
    }
    epoll_event wev{};
    wev.events = EPOLLIN;
    wev.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wev) != 0) {
        auto err = sysError("epoll_ctl");
        cleanup();
        return core::fail(VEK_ERR_IO, err);
    }

    // The transport may not be available yet; the node then runs alone.
    auto local = stack::LocalInterface::open(config_.local.dir, *this);
    if (local) {
        local_ = std::move(*local);
        epoll_event iev{};
        iev.events = EPOLLIN;
        iev.data.fd = local_->fd();
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, local_->fd(), &iev) != 0) {
            auto err = sysError("epoll_ctl");
            cleanup();
            return core::fail(VEK_ERR_IO, err);
        }
    }

    stopping_ = false;
    paused_ = false;
    try {
        io_thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        cleanup();
        return core::fail(VEK_ERR_INTERNAL, fmt::format("cannot start the I/O thread: {}", e.what()));
    }
    started_ = true;
    return {};
}

core::Result<> Node::stop() {
    std::unique_lock lock(mutex_);
    if (gone_) return core::fail(VEK_ERR_INVALID_HANDLE, "node is destroyed");
    if (!started_) return core::fail(VEK_ERR_STATE, "node is not started");
    stopLocked(lock);
    return {};
}

void Node::stopLocked(std::unique_lock<std::mutex>& lock) {
    stopping_ = true;
    wake();
    lock.unlock();
    io_thread_.join();
    lock.lock();
    local_.reset();
    ::close(wake_fd_);
    ::close(epoll_fd_);
    wake_fd_ = epoll_fd_ = -1;
    started_ = false;
}

void Node::shutdown() {
    std::unique_lock lock(mutex_);
    if (gone_) return;
    if (started_) stopLocked(lock);
    gone_ = true;
    events_ready_.notify_all();
}

core::Result<> Node::poll(vek_event_t& out, std::int32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    if (timeout_ms > 0 && events_.empty() && !gone_) {
        events_ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return !events_.empty() || gone_; });
    }
    if (gone_) return core::fail(VEK_ERR_INVALID_HANDLE, "node is destroyed");
    if (events_.empty()) {
        return core::fail(VEK_ERR_TIMEOUT,
                          fmt::format("no event within {} ms", timeout_ms > 0 ? timeout_ms : 0));
    }
    fill(events_.pop(), out);
    if (paused_ && !events_.full()) {
        paused_ = false;
        if (local_) local_->pauseReading(false);
        wake();
    }
    return {};
}

void Node::queueEvent(Event ev) {
    events_.push(std::move(ev));
    if (!paused_ && events_.full()) {
        paused_ = true;
        if (local_) local_->pauseReading(true);
    }
    events_ready_.notify_one();
}

void Node::wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can go wrong here.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Node::run() {
    std::unique_lock lock(mutex_);
    if (local_) local_->dispatch();
    while (!stopping_) {
        const int timeout = -1;
        lock.unlock();
        epoll_event ready[4];
        const int n = ::epoll_wait(epoll_fd_, ready, 4, timeout);
        lock.lock();
        if (stopping_) break;
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd == wake_fd_) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
            }
        }
        if (local_) local_->dispatch();
    }
}

void Node::onPeerUp(stack::PeerId) {}
void Node::onPeerDown(stack::PeerId) {}
void Node::onFrame(stack::PeerId, std::span<const std::uint8_t>) {}

}  // namespace vek::node
