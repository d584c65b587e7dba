// An in-process stand-in for the local interface, for tests of the node:
// every interface opened on one FakeHub is a neighbour of every other. A
// test can watch, change or drop frames in flight (tap) and inject frames.
#pragma once

#include "iface/local.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace vek::test {

class FakeHub;

class FakeInterface final : public stack::LocalInterface {
public:
    FakeInterface(FakeHub& hub, stack::LinkHandler& handler);
    ~FakeInterface() override;

    int fd() const override { return epoll_fd_; }
    void wake() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(event_fd_, &one, sizeof one);
    }
    std::expected<void, std::string> listen() override { return {}; }
    void dispatch() override;
    bool send(stack::PeerId peer, std::span<const std::uint8_t> frame) override;
    std::size_t pending(stack::PeerId) const override { return 0; }
    void pauseReading(bool paused) override;
    std::string_view name() const override { return "local"; }

    stack::PeerId id() const { return id_; }

private:
    friend class FakeHub;
    struct Notice {
        enum Kind { up, down, frame } kind;
        stack::PeerId peer;
        std::vector<std::uint8_t> bytes;
    };
    void post(Notice n);  // hub lock held

    FakeHub& hub_;
    stack::LinkHandler& handler_;
    stack::PeerId id_ = 0;
    int epoll_fd_ = -1;
    int event_fd_ = -1;
    std::deque<Notice> inbox_;  // guarded by the hub's lock
    bool paused_ = false;       // guarded by the hub's lock
};

class FakeHub {
public:
    // Called for every frame sent, under the hub's lock; may change the
    // frame or set drop.
    using Tap = std::function<void(stack::PeerId from, stack::PeerId to, std::vector<std::uint8_t>& frame,
                                   bool& drop)>;

    void setTap(Tap tap) {
        std::lock_guard lock(mutex_);
        tap_ = std::move(tap);
    }

    // Delivers a frame to `to` as if `from` had sent it.
    void inject(stack::PeerId from, stack::PeerId to, std::vector<std::uint8_t> frame) {
        std::lock_guard lock(mutex_);
        if (auto it = members_.find(to); it != members_.end()) {
            it->second->post({FakeInterface::Notice::frame, from, std::move(frame)});
        }
    }

    // How often any interface was told to stop reading.
    int pauses() {
        std::lock_guard lock(mutex_);
        return pauses_;
    }

    // A factory for Node.
    auto factory() {
        return [this](const std::string&, stack::LinkHandler& handler)
                   -> std::expected<std::unique_ptr<stack::LocalInterface>, std::string> {
            return std::make_unique<FakeInterface>(*this, handler);
        };
    }

private:
    friend class FakeInterface;
    std::mutex mutex_;
    stack::PeerId next_ = 0;
    std::map<stack::PeerId, FakeInterface*> members_;
    Tap tap_;
    int pauses_ = 0;
};

inline FakeInterface::FakeInterface(FakeHub& hub, stack::LinkHandler& handler)
    : hub_(hub), handler_(handler) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, event_fd_, &ev);
    std::lock_guard lock(hub_.mutex_);
    id_ = ++hub_.next_;
    for (auto& [peer, other] : hub_.members_) {
        other->post({Notice::up, id_, {}});
        post({Notice::up, peer, {}});
    }
    hub_.members_.emplace(id_, this);
}

inline FakeInterface::~FakeInterface() {
    {
        std::lock_guard lock(hub_.mutex_);
        hub_.members_.erase(id_);
        for (auto& [peer, other] : hub_.members_) other->post({Notice::down, id_, {}});
    }
    ::close(event_fd_);
    ::close(epoll_fd_);
}

inline void FakeInterface::post(Notice n) {
    inbox_.push_back(std::move(n));
    wake();
}

inline void FakeInterface::dispatch() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto r = ::read(event_fd_, &count, sizeof count);
    for (;;) {
        Notice n;
        {
            std::lock_guard lock(hub_.mutex_);
            if (inbox_.empty() || paused_) return;
            n = std::move(inbox_.front());
            inbox_.pop_front();
        }
        switch (n.kind) {
        case Notice::up: handler_.onPeerUp(n.peer); break;
        case Notice::down: handler_.onPeerDown(n.peer); break;
        case Notice::frame: handler_.onFrame(n.peer, n.bytes); break;
        }
    }
}

inline bool FakeInterface::send(stack::PeerId peer, std::span<const std::uint8_t> frame) {
    std::lock_guard lock(hub_.mutex_);
    auto it = hub_.members_.find(peer);
    if (it == hub_.members_.end()) return false;
    std::vector<std::uint8_t> bytes(frame.begin(), frame.end());
    bool drop = false;
    if (hub_.tap_) hub_.tap_(id_, peer, bytes, drop);
    if (!drop) it->second->post({Notice::frame, id_, std::move(bytes)});
    return true;
}

inline void FakeInterface::pauseReading(bool paused) {
    std::lock_guard lock(hub_.mutex_);
    paused_ = paused;
    if (paused) ++hub_.pauses_;
    if (!paused && !inbox_.empty()) wake();
}

}  // namespace vek::test
