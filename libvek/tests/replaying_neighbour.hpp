// A hostile neighbour that holds nothing of its own but genuine announces it
// heard or made: from a thread of its own it sends them to every node that
// comes up and in answer to every path request it sees, and answers every
// link request it sees with what the destination never signed: a refusal
// without a signature, one signed with the wrong key, or a proof that does
// not verify (in turn, each first once).
#pragma once

#include "crypto/crypto.hpp"
#include "crypto/identity.hpp"
#include "raw_neighbour.hpp"
#include "wire/packet.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vek::test {

// A genuine announce of a destination of `key`'s own, as a neighbour that
// holds that key makes it.
inline wire::Announce ownAnnounce(const crypto::Identity& key, std::uint64_t timestamp, const std::string& data) {
    wire::Announce a = announceOf(key, std::vector<std::uint8_t>(data.begin(), data.end()));
    a.timestamp = timestamp;
    return signedBy(std::move(a), key);
}

class Replayer {
public:
    // `raw` is the replayer's alone until it is destroyed.
    Replayer(Raw& raw, std::vector<std::vector<std::uint8_t>> announces)
        : raw_(raw), announces_(std::move(announces)), thread_([this] { run(); }) {}
    ~Replayer() {
        stop_ = true;
        thread_.join();
    }
    Replayer(const Replayer&) = delete;
    Replayer& operator=(const Replayer&) = delete;

    // Link requests it has answered so far.
    int refused() const { return refused_; }
    // Neighbours it has sent its announces to as they came up.
    std::size_t greeted() const { return greeted_; }

private:
    void run() {
        const auto wrong_key = crypto::Identity::generate();
        while (!stop_) {
            raw_.pump([&] { return stop_ || raw_.peers.size() != greeted_ || !raw_.frames.empty(); }, 50ms);
            if (raw_.peers.size() != greeted_) {
                raw_.send(wire::encode(wire::Hello{wire::Id{0x5e}, {}}));  // a second one is ignored
                replay();
                greeted_ = raw_.peers.size();
            }
            while (raw_.take<wire::PathRequest>()) replay();
            while (auto request = raw_.take<wire::LinkRequest>()) {
                wire::LinkReject unsigned_reject{request->link_id, "refused by a neighbour", {}};
                wire::LinkReject badly_signed = unsigned_reject;
                badly_signed.signature = wrong_key.signingKey().sign(
                    wire::rejectTranscript(request->link_id, request->destination, badly_signed.reason));
                std::vector<std::vector<std::uint8_t>> answers = {
                    wire::encode(unsigned_reject),
                    wire::encode(badly_signed),
                    wire::encode(wire::LinkProof{request->link_id, wire::Key{9}, wire::Sig{}}),
                };
                std::rotate(answers.begin(), answers.begin() + refused_ % 3, answers.end());
                for (const auto& a : answers) raw_.send(a);
                ++refused_;
            }
            raw_.frames.clear();
        }
    }

    void replay() {
        for (const auto& a : announces_) raw_.send(a);
    }

    Raw& raw_;
    std::vector<std::vector<std::uint8_t>> announces_;
    std::atomic<bool> stop_{false};
    std::atomic<int> refused_{0};
    std::atomic<std::size_t> greeted_{0};
    std::thread thread_;
};

}  // namespace vek::test
