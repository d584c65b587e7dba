// A hostile neighbour on the real local interface, speaking the wire format
// itself, against nodes used through the C interface: forged announces and
// tampered or replayed link packets are dropped and the node goes on.
#include "crypto/crypto.hpp"
#include "crypto/identity.hpp"
#include "iface/local.hpp"
#include "iface/local_test_peer.hpp"
#include "raw_neighbour.hpp"
#include "replaying_neighbour.hpp"
#include "scratch.hpp"
#include "wire/packet.hpp"

#include <vek.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vek;
using test::announceOf;
using test::Raw;
using test::signedBy;

// Polls in slices of 20 ms until an event of the wanted kind comes or the limit passes. Events of
// other kinds are taken from the queue and thrown away, so waits must be made in the order in
// which the events are expected.
std::optional<vek_event_t> nextEvent(std::uint64_t node, std::int32_t kind, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        vek_event_t ev{};
        if (vek_event_poll(node, &ev, 20) == VEK_OK && ev.kind == kind) return ev;
    }
    return std::nullopt;
}

// Each test gets its own socket directory, a started node in it and a raw neighbour beside it. The
// directory is declared first and so is destroyed last, after everything that uses it.
class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::ready());
        sockets_ = dir_.file("sockets");
        const auto config = dir_.write("vek.conf", "[local]\ndir = " + sockets_ + "\n");
        node_ = vek_node_create(config.c_str());
        ASSERT_NE(node_, 0u);
        ASSERT_EQ(vek_node_start(node_), VEK_OK);
        raw_.emplace(sockets_);
        // Raw sends only to peers it has been told of, so a frame sent before the node shows up
        // here would go nowhere.
        ASSERT_TRUE(raw_->pump([&] { return !raw_->peers.empty(); }));
    }
    void TearDown() override {
        raw_.reset();
        // TearDown also runs when SetUp stopped at a failed assertion, where node_ may still be 0.
        if (node_) vek_node_destroy(node_);
    }

    test::ScratchDir dir_;
    std::string sockets_;
    std::uint64_t node_ = 0;
    std::optional<Raw> raw_;
};

TEST_F(Hostile, ForgedAnnouncesAreDroppedAndAGenuineOneIsNot) {
    const auto key = crypto::Identity::generate();
    const auto other = crypto::Identity::generate();
    auto bad_signature = signedBy(announceOf(key), key);
    bad_signature.signature[0] ^= 1;
    auto wrong_hash = announceOf(key);
    wrong_hash.destination[5] ^= 1;
    const std::vector<wire::Announce> forged = {
        bad_signature,
        signedBy(wrong_hash, key),
        signedBy(announceOf(key), other),  // claims key's destination, signed by another
    };
    const auto wanted = announceOf(key).destination;
    ASSERT_EQ(vek_path_request(node_, wanted.data()), VEK_OK);
    for (const auto& a : forged) raw_->send(wire::encode(a));
    raw_->send({2, 0, 1});  // and a truncated frame
    EXPECT_FALSE(nextEvent(node_, VEK_EV_ANNOUNCE, 300ms));
    vek_path_entry_t rows[4];
    std::uint64_t n = 9;
    ASSERT_EQ(vek_path_table(node_, rows, 4, &n, -1), VEK_OK);
    EXPECT_EQ(n, 0u);

    raw_->send(wire::encode(signedBy(announceOf(key), key)));
    auto ev = nextEvent(node_, VEK_EV_ANNOUNCE, 2000ms);
    ASSERT_TRUE(ev);
    EXPECT_EQ(std::memcmp(ev->identity_hash, key.hash().data(), 16), 0);
}

TEST_F(Hostile, TamperedAndReplayedLinkPacketsAreDroppedAndTheLinkGoesOn) {
    const std::uint64_t identity = vek_identity_generate();
    ASSERT_EQ(vek_node_set_identity(node_, identity), VEK_OK);
    const std::uint64_t dest = vek_destination_create(node_, 0, "tallowmere.node", nullptr, 0, 1);
    ASSERT_NE(dest, 0u);
    ASSERT_EQ(vek_destination_register_request_handler(dest, "/p"), VEK_OK);
    wire::Id hash{};
    std::uint64_t n = 0;
    ASSERT_EQ(vek_destination_hash(dest, hash.data(), 16, &n), VEK_OK);

    // The raw neighbour is the client: path request, handshake, confirm.
    raw_->send(wire::encode(wire::PathRequest{hash}));
    std::optional<wire::Announce> announce;
    // take() removes the announce from the received frames, so the predicate stores it as it tests
    // for it.
    ASSERT_TRUE(raw_->pump([&] { return (announce = raw_->take<wire::Announce>()).has_value(); }));
    test::RawLink link(*raw_, wire::Id{42});
    ASSERT_TRUE(link.open(hash, announce->signing_key));
    auto sealed = [&](const wire::Record& r) { return link.seal(r); };
    // Each call of sealed() uses up the next counter of the link, so records must be sealed in the
    // order in which they are to be sent.
    raw_->send(sealed(wire::Confirm{}));
    ASSERT_TRUE(nextEvent(node_, VEK_EV_LINK_ESTABLISHED, 2000ms));

    const std::vector<std::uint8_t> body = {'o', 'k'};
    // This request uses up a counter that the node never accepts, so the genuine one after it
    // arrives with a gap before it.
    auto tampered = sealed(wire::Request{wire::Id{1}, "/p", body});
    tampered[tampered.size() - 3] ^= 0x10;
    raw_->send(tampered);
    EXPECT_FALSE(nextEvent(node_, VEK_EV_REQUEST_INCOMING, 300ms));

    const auto genuine = sealed(wire::Request{wire::Id{2}, "/p", body});
    raw_->send(genuine);
    auto incoming = nextEvent(node_, VEK_EV_REQUEST_INCOMING, 2000ms);
    ASSERT_TRUE(incoming);
    // The id tells the requests apart: 1 was tampered with, 2 is genuine and 3 follows the replay.
    EXPECT_EQ(incoming->request_id[0], 2);

    raw_->send(genuine);  // replayed
    EXPECT_FALSE(nextEvent(node_, VEK_EV_REQUEST_INCOMING, 300ms));

    raw_->send(sealed(wire::Request{wire::Id{3}, "/p", body}));
    incoming = nextEvent(node_, VEK_EV_REQUEST_INCOMING, 2000ms);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->request_id[0], 3);
    vek_identity_destroy(identity);
}

// ---------------------------------------------------------------- paths and links through a hostile neighbour

using test::ownAnnounce;

// Answers every request that reaches `node` with "page", from a thread of its own.
class Serving {
public:
    explicit Serving(std::uint64_t node)
        : thread_([this, node] {
              while (!stop_) {
                  vek_event_t ev{};
                  if (vek_event_poll(node, &ev, 20) != VEK_OK || ev.kind != VEK_EV_REQUEST_INCOMING) continue;
                  const std::uint8_t page[] = {'p', 'a', 'g', 'e'};
                  vek_request_respond(node, ev.request_id, ev.request_id_len, page, sizeof page);
              }
          }) {}
    ~Serving() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The fixture's node serves a destination; client nodes come and go beside it
// and the raw neighbour.
class Served : public Hostile {
protected:
    void SetUp() override {
        Hostile::SetUp();
        if (HasFatalFailure()) return;
        identity_ = vek_identity_generate();
        ASSERT_EQ(vek_node_set_identity(node_, identity_), VEK_OK);
        dest_ = vek_destination_create(node_, 0, "tallowmere.node", nullptr, 0, 1);
        ASSERT_NE(dest_, 0u);
        ASSERT_EQ(vek_destination_register_request_handler(dest_, "/p"), VEK_OK);
        std::uint64_t n = 0;
        ASSERT_EQ(vek_destination_hash(dest_, hash_.data(), 16, &n), VEK_OK);
    }
    void TearDown() override {
        for (auto c : clients_) vek_node_destroy(c);
        if (identity_) vek_identity_destroy(identity_);
        Hostile::TearDown();
    }

    // Announces the destination with `data`; the announce as the raw neighbour heard it.
    std::vector<std::uint8_t> announce(const std::string& data) {
        EXPECT_EQ(vek_destination_announce(dest_, reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                  VEK_OK);
        std::vector<std::uint8_t> heard;
        EXPECT_TRUE(raw_->pump([&] {
            for (auto it = raw_->frames.begin(); it != raw_->frames.end(); ++it) {
                auto p = wire::decode(it->second);
                if (p && std::holds_alternative<wire::Announce>(*p) &&
                    std::get<wire::Announce>(*p).app_data == std::vector<std::uint8_t>(data.begin(), data.end())) {
                    heard = it->second;
                    raw_->frames.erase(it);
                    return true;
                }
            }
            return false;
        }));
        return heard;
    }

    std::uint64_t client() {
        const std::uint64_t c = vek_node_create(dir_.file("vek.conf").c_str());
        EXPECT_NE(c, 0u);
        EXPECT_EQ(vek_node_start(c), VEK_OK);
        clients_.push_back(c);
        return c;
    }

    // Polls `node` until an event of one of `kinds` comes; the data of the
    // destination's announces on the way is noted in `heard`.
    std::optional<vek_event_t> until(std::uint64_t node, std::initializer_list<std::int32_t> kinds,
                                     std::vector<std::string>& heard, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            vek_event_t ev{};
            ev.app_data = data_;
            ev.app_data_cap = sizeof data_;
            if (vek_event_poll(node, &ev, 20) != VEK_OK) continue;
            if (ev.kind == VEK_EV_ANNOUNCE && std::memcmp(ev.destination_hash, hash_.data(), 16) == 0) {
                heard.emplace_back(reinterpret_cast<const char*>(data_), ev.app_data_len);
            }
            if (std::find(kinds.begin(), kinds.end(), ev.kind) != kinds.end()) return ev;
        }
        return std::nullopt;
    }

    static std::string text(const vek_event_t& ev) {
        return std::string(ev.error_message, ::strnlen(ev.error_message, sizeof ev.error_message));
    }

    // One fetch by `c` as a program makes it; what went wrong, or nothing.
    std::string fetch(std::uint64_t c, std::vector<std::string>& heard) {
        if (vek_path_request(c, hash_.data()) != VEK_OK) return "path request refused";
        if (!until(c, {VEK_EV_ANNOUNCE}, heard)) return "no announce";
        const std::uint64_t link = vek_link_open(c, hash_.data());
        if (link == 0) return "link open refused";
        auto up = until(c, {VEK_EV_LINK_ESTABLISHED, VEK_EV_LINK_FAILED}, heard);
        if (!up) return "link neither established nor failed";
        if (up->kind == VEK_EV_LINK_FAILED) return "link failed: " + text(*up);
        std::uint8_t id[16];
        std::uint64_t n = 0;
        if (vek_link_request(c, link, "/p", nullptr, 0, 5000, id, sizeof id, &n) != VEK_OK) return "request refused";
        auto answer = until(c, {VEK_EV_REQUEST_RESPONSE, VEK_EV_REQUEST_FAILED}, heard);
        if (!answer) return "no answer";
        if (answer->kind == VEK_EV_REQUEST_FAILED) return "request failed: " + text(*answer);
        if (std::string(reinterpret_cast<const char*>(data_), answer->app_data_len) != "page") return "wrong page";
        vek_link_close(link);
        return {};
    }

    std::uint64_t identity_ = 0;
    std::uint64_t dest_ = 0;
    wire::Id hash_{};
    std::vector<std::uint64_t> clients_;
    std::uint8_t data_[256] = {};
};

// The neighbour sends the server's own announces, an old and a newer one, to
// every client as it comes up and in answer to each path request, and refuses
// every link request it sees without the destination's signature.
TEST_F(Served, ANeighbourReplayingGenuineAnnouncesStopsNoFetch) {
    const auto old_announce = announce("v1");
    const auto new_announce = announce("v2");
    Serving serving(node_);
    test::Replayer replayer(*raw_, {new_announce, old_announce});
    int fetched = 0;
    for (int i = 0; i < 10; ++i) {
        const std::size_t greeted = replayer.greeted();
        const std::uint64_t c = client();
        for (int wait = 0; wait < 3000 && replayer.greeted() == greeted; ++wait) {
            std::this_thread::sleep_for(1ms);
        }
        std::vector<std::string> heard;
        const std::string why = fetch(c, heard);
        EXPECT_EQ(why, "") << "fetch " << i;
        fetched += why.empty() ? 1 : 0;
        // Once the newer announce is known, the older one tells the program nothing.
        const auto newer = std::find(heard.begin(), heard.end(), "v2");
        std::string all;
        for (const auto& h : heard) all += h + " ";
        EXPECT_TRUE(std::find(newer, heard.end(), "v1") == heard.end()) << "fetch " << i << " heard: " << all;
    }
    EXPECT_EQ(fetched, 10);
    EXPECT_GT(replayer.refused(), 0) << "the neighbour was never asked for a link";
}

// The raw neighbour holds a destination of its own: a refusal it sends
// without a valid signature fails no link; one signed with the destination's
// key fails it at once.
TEST_F(Hostile, ALinkRefusalCountsOnlyWhenTheDestinationSignedIt) {
    const auto key = crypto::Identity::generate();
    const auto a = ownAnnounce(key, 1, "");
    ASSERT_EQ(vek_path_request(node_, a.destination.data()), VEK_OK);
    raw_->send(wire::encode(a));
    ASSERT_TRUE(nextEvent(node_, VEK_EV_ANNOUNCE, 3000ms));
    ASSERT_NE(vek_link_open(node_, a.destination.data()), 0u);
    std::optional<wire::LinkRequest> request;
    ASSERT_TRUE(raw_->pump([&] { return (request = raw_->take<wire::LinkRequest>()).has_value(); }));

    const std::string reason = "destination is busy";
    const auto other = crypto::Identity::generate();
    const auto transcript = wire::rejectTranscript(request->link_id, a.destination, reason);
    auto forged_sig = key.signingKey().sign(transcript);
    forged_sig[10] ^= 1;
    const std::vector<wire::LinkReject> unproven = {
        {request->link_id, reason, {}},
        {request->link_id, reason, other.signingKey().sign(transcript)},
        {request->link_id, reason, forged_sig},
        {request->link_id, "another reason", key.signingKey().sign(transcript)},
    };
    for (const auto& r : unproven) raw_->send(wire::encode(r));
    EXPECT_FALSE(nextEvent(node_, VEK_EV_LINK_FAILED, 300ms));

    raw_->send(wire::encode(wire::LinkReject{request->link_id, reason, key.signingKey().sign(transcript)}));
    auto failed = nextEvent(node_, VEK_EV_LINK_FAILED, 2000ms);
    ASSERT_TRUE(failed);
    EXPECT_NE(std::string(failed->error_message).find("link refused: destination is busy"), std::string::npos)
        << failed->error_message;
}

TEST_F(Hostile, AnOlderAnnounceTellsNothingAndANewerOneIsHeard) {
    const auto key = crypto::Identity::generate();
    const auto dest = ownAnnounce(key, 0, "").destination;
    auto heard = [&](std::chrono::milliseconds limit) -> std::optional<std::string> {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            std::uint8_t data[64];
            vek_event_t ev{};
            ev.app_data = data;
            ev.app_data_cap = sizeof data;
            if (vek_event_poll(node_, &ev, 20) == VEK_OK && ev.kind == VEK_EV_ANNOUNCE) {
                return std::string(reinterpret_cast<const char*>(data), ev.app_data_len);
            }
        }
        return std::nullopt;
    };
    ASSERT_EQ(vek_path_request(node_, dest.data()), VEK_OK);
    raw_->send(wire::encode(ownAnnounce(key, 500, "second")));
    EXPECT_EQ(heard(3000ms), "second");
    raw_->send(wire::encode(ownAnnounce(key, 400, "first")));   // replayed from long ago
    raw_->send(wire::encode(ownAnnounce(key, 500, "second")));  // the same once more
    EXPECT_EQ(heard(300ms), std::nullopt);
    raw_->send(wire::encode(ownAnnounce(key, 501, "third")));
    EXPECT_EQ(heard(3000ms), "third");
}

// Links past the cap of one neighbour get a refusal that the destination
// signed; the server goes on serving every other client.
TEST_F(Served, LinksPastTheCapOfOneNeighbourAreRefusedAndOthersAreServed) {
    const auto announced = wire::decode(announce("v"));
    ASSERT_TRUE(announced);
    const auto key = std::get<wire::Announce>(*announced).signing_key;
    const auto mine = crypto::KxKeyPair::generate();
    constexpr int asked = 300;
    for (int i = 0; i < asked; ++i) {
        const wire::Id id{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), 0x11};
        raw_->send(wire::encode(wire::LinkRequest{id, hash_, mine.public_key}));
    }
    int proofs = 0, refusals = 0, signed_refusals = 0;
    raw_->pump(
        [&] {
            while (raw_->take<wire::LinkProof>()) ++proofs;
            while (auto r = raw_->take<wire::LinkReject>()) {
                ++refusals;
                signed_refusals +=
                    crypto::verify(key, wire::rejectTranscript(r->link_id, hash_, r->reason), r->signature) ? 1 : 0;
            }
            return proofs + refusals == asked;
        },
        20s);
    EXPECT_EQ(proofs, 256);
    EXPECT_EQ(refusals, asked - 256);
    EXPECT_EQ(signed_refusals, refusals);

    Serving serving(node_);
    std::vector<std::string> heard;
    EXPECT_EQ(fetch(client(), heard), "");
}

// Answers to path requests, and the announce each new neighbour hears, reuse
// an announce signed within the last second.
TEST_F(Served, PathAnswersReuseARecentlySignedAnnounce) {
    announce("v");
    const auto start = std::chrono::steady_clock::now();
    constexpr int asked = 200;
    for (int i = 0; i < asked; ++i) raw_->send(wire::encode(wire::PathRequest{hash_}));
    // Answered after all of the above: the stream is ordered.
    raw_->send(wire::encode(wire::LinkRequest{wire::Id{0xee}, wire::Id{0xee}, wire::Key{}}));
    ASSERT_TRUE(raw_->pump([&] { return raw_->take<wire::LinkReject>().has_value(); }, 20s));
    std::vector<wire::Sig> signatures;
    while (auto a = raw_->take<wire::Announce>()) signatures.push_back(a->signature);
    EXPECT_EQ(signatures.size(), std::size_t{asked});
    Raw late(sockets_);
    std::optional<wire::Announce> greeting;
    ASSERT_TRUE(late.pump([&] { return (greeting = late.take<wire::Announce>()).has_value(); }));
    signatures.push_back(greeting->signature);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::sort(signatures.begin(), signatures.end());
    const auto distinct = std::unique(signatures.begin(), signatures.end()) - signatures.begin();
    EXPECT_LE(distinct, 2 + seconds.count());
}

// Raw bytes at the node's own socket: streams that never greet, lengths far
// over the frame bound, partial frames parked on many streams. The node
// closes what it must and its real neighbour is still answered.
TEST_F(Hostile, RawStreamsAtTheNodesSocketDoNotStopIt) {
    namespace fs = std::filesystem;
    auto sockets = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(sockets_))
            if (e.path().extension() == ".sock") names.insert(e.path().string());
        return names;
    };
    const auto before = sockets();
    const std::uint64_t identity = vek_identity_generate();
    ASSERT_EQ(vek_node_set_identity(node_, identity), VEK_OK);
    const std::uint64_t dest = vek_destination_create(node_, 0, "tallowmere.node", nullptr, 0, 1);
    ASSERT_NE(dest, 0u);  // the node listens from now on
    std::string target;
    for (const auto& n : sockets())
        if (!before.contains(n)) target = n;
    ASSERT_FALSE(target.empty());

    auto connectRaw = [&] {
        const int fd = stack::test_peer::connectUnix(target, SOCK_NONBLOCK);
        EXPECT_GE(fd, 0);
        return fd;
    };
    using stack::test_peer::frame;
    using stack::test_peer::operator+;
    auto greeting = [](std::uint64_t nonce) {
        return stack::test_peer::helloFrom(nonce) + stack::test_peer::acceptFrame();
    };
    std::vector<int> silent, claimers, parkers;
    for (int i = 0; i < 100; ++i) silent.push_back(connectRaw());
    for (std::uint64_t i = 0; i < 8; ++i) {
        claimers.push_back(connectRaw());
        auto bytes = greeting(100 + i);
        auto claim = frame(std::vector<std::uint8_t>(1000, 7), 64u << 20);
        bytes.insert(bytes.end(), claim.begin(), claim.end());
        ASSERT_GT(::send(claimers.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL), 0);
    }
    for (std::uint64_t i = 0; i < 20; ++i) {
        parkers.push_back(connectRaw());
        auto bytes = greeting(200 + i);
        auto part = frame(std::vector<std::uint8_t>(200000, 9), 256u * 1024u);
        bytes.insert(bytes.end(), part.begin(), part.end());
        [[maybe_unused]] auto sent = ::send(parkers.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // The real neighbour still gets its answer.
    wire::Id hash{};
    std::uint64_t n = 0;
    ASSERT_EQ(vek_destination_hash(dest, hash.data(), 16, &n), VEK_OK);
    raw_->send(wire::encode(wire::PathRequest{hash}));
    ASSERT_TRUE(raw_->pump([&] { return raw_->take<wire::Announce>().has_value(); }));

    // Every claim beyond the frame bound ended its stream.
    auto ended = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        std::uint8_t sink[256];
        for (int round = 0; round < 200 && ::poll(&p, 1, 20) >= 0; ++round) {
            const ssize_t got = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN)) return true;
        }
        return false;
    };
    for (int fd : claimers) EXPECT_TRUE(ended(fd));
    for (auto* group : {&silent, &claimers, &parkers})
        for (int fd : *group) ::close(fd);
    vek_identity_destroy(identity);
}

}  // namespace
