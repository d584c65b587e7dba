// A neighbour on the real local interface that speaks the wire format
// itself, driven by the test's own thread: for tests that play a hostile node.
#pragma once

#include "iface/local.hpp"
#include "wire/packet.hpp"

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vek::test {

using namespace std::chrono_literals;

// A neighbour driven by the test's own thread.
class Raw : public stack::LinkHandler {
public:
    explicit Raw(const std::string& dir) {
        auto opened = stack::LocalInterface::open(dir, *this);
        if (!opened) throw std::runtime_error(opened.error());
        iface_ = std::move(*opened);
    }

    void onPeerUp(stack::PeerId peer) override { peers.push_back(peer); }
    void onPeerDown(stack::PeerId) override {}
    void onFrame(stack::PeerId peer, std::span<const std::uint8_t> frame) override {
        frames.push_back({peer, {frame.begin(), frame.end()}});
    }

    // Runs the interface until `done` holds or the time is up.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            pollfd p{iface_->fd(), POLLIN, 0};
            ::poll(&p, 1, 10);
            iface_->dispatch();
        }
        return true;
    }

    // The first frame of a type not yet taken, decoded.
    template <class T>
    std::optional<T> take() {
        for (auto it = frames.begin(); it != frames.end(); ++it) {
            auto packet = wire::decode(it->second);
            if (packet && std::holds_alternative<T>(*packet)) {
                T value = std::get<T>(*packet);
                if constexpr (std::is_same_v<T, wire::LinkData>) value.sealed = {};
                frames.erase(it);
                return value;
            }
        }
        return std::nullopt;
    }

    void send(const std::vector<std::uint8_t>& frame) {
        for (auto peer : peers) iface_->send(peer, frame);
        iface_->dispatch();
    }

    std::vector<stack::PeerId> peers;
    std::vector<std::pair<stack::PeerId, std::vector<std::uint8_t>>> frames;

private:
    std::unique_ptr<stack::LocalInterface> iface_;
};

}  // namespace vek::test
