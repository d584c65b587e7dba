// A neighbour on the real local interface that speaks the wire format
// itself, driven by the test's own thread: for tests that play a hostile node.
#pragma once

#include "crypto/crypto.hpp"
#include "crypto/identity.hpp"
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
        // Listens, as a node holding a destination does: every node meets it.
        if (auto listening = iface_->listen(); !listening) throw std::runtime_error(listening.error());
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

// An announce of the destination "tallowmere.node" that `claimed` owns,
// not yet signed: a test spoils one field of it, then signs it.
inline wire::Announce announceOf(const crypto::Identity& claimed, std::vector<std::uint8_t> app_data = {'x'}) {
    wire::Announce a;
    a.name_hash = crypto::hash16({crypto::bytesOf("tallowmere.node")});
    a.signing_key = claimed.publicKey();
    a.destination = crypto::hash16({a.name_hash, claimed.publicKey()});
    a.app_data = std::move(app_data);
    return a;
}

// `a` signed by `signer` over its signed part: genuine when `signer` is the
// identity whose key `a` carries, forged otherwise.
inline wire::Announce signedBy(wire::Announce a, const crypto::Identity& signer) {
    a.signature = signer.signingKey().sign(wire::announceSignedPart(a));
    return a;
}

// The client end of a link that a raw neighbour makes by hand.
class RawLink {
public:
    RawLink(Raw& raw, const wire::Id& link_id) : raw_(raw), link_id_(link_id) {}

    // The handshake as the client of `destination`, whose announce carried
    // `signing_key`; false when no proof came or it does not verify.
    bool open(const wire::Id& destination, const wire::Key& signing_key) {
        auto mine = crypto::KxKeyPair::generate();
        raw_.send(wire::encode(wire::LinkRequest{link_id_, destination, mine.public_key}));
        std::optional<wire::LinkProof> proof;
        if (!raw_.pump([&] { return (proof = raw_.take<wire::LinkProof>()).has_value(); })) return false;
        if (!crypto::verify(signing_key,
                            wire::proofTranscript(link_id_, destination, mine.public_key, proof->exchange_key),
                            proof->signature)) {
            return false;
        }
        auto keys = crypto::clientKeys(mine, proof->exchange_key);
        if (!keys) return false;
        cipher_.emplace(*keys);
        return true;
    }

    // A link packet carrying `record`, sealed with the next counter.
    std::vector<std::uint8_t> seal(const wire::Record& record) {
        std::vector<std::uint8_t> plain;
        wire::encodeRecord(record, plain);
        const auto header = wire::linkDataHeader(link_id_, cipher_->nextCounter());
        std::vector<std::uint8_t> frame(header.begin(), header.end());
        cipher_->seal(header, plain, frame);
        return frame;
    }

    // Opens the link packets taken so far; true when one is a failure of
    // `request_id` (the others are dropped).
    bool tookFailure(const wire::Id& request_id) {
        bool found = false;
        for (auto it = raw_.frames.begin(); it != raw_.frames.end();) {
            auto packet = wire::decode(it->second);
            if (!packet || !std::holds_alternative<wire::LinkData>(*packet)) {
                ++it;
                continue;
            }
            const auto& data = std::get<wire::LinkData>(*packet);
            if (data.link_id == link_id_) {
                auto plain = cipher_->open(data.counter, wire::linkDataHeader(link_id_, data.counter), data.sealed);
                if (plain) {
                    auto record = wire::decodeRecord(*plain);
                    if (record && std::holds_alternative<wire::Failure>(*record) &&
                        std::get<wire::Failure>(*record).request_id == request_id) {
                        found = true;
                    }
                }
            }
            it = raw_.frames.erase(it);
        }
        return found;
    }

private:
    Raw& raw_;
    wire::Id link_id_;
    std::optional<crypto::LinkCipher> cipher_;
};

}  // namespace vek::test
