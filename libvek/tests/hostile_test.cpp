// A hostile neighbour on the real local interface, speaking the wire format
// itself, against nodes used through the C interface: forged announces and
// tampered or replayed link packets are dropped and the node goes on.
#include "crypto/crypto.hpp"
#include "crypto/identity.hpp"
#include "iface/local.hpp"
#include "raw_neighbour.hpp"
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

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vek;
using test::Raw;

std::optional<vek_event_t> nextEvent(std::uint64_t node, std::int32_t kind, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        vek_event_t ev{};
        if (vek_event_poll(node, &ev, 20) == VEK_OK && ev.kind == kind) return ev;
    }
    return std::nullopt;
}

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
        ASSERT_TRUE(raw_->pump([&] { return !raw_->peers.empty(); }));
    }
    void TearDown() override {
        raw_.reset();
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
    const wire::Id name_hash = crypto::hash16({crypto::bytesOf("tallowmere.node")});
    auto announce = [&](const crypto::Identity& claimed) {
        wire::Announce a;
        a.name_hash = name_hash;
        a.signing_key = claimed.publicKey();
        a.destination = crypto::hash16({name_hash, claimed.publicKey()});
        a.app_data = {'x'};
        return a;
    };
    auto signWith = [](wire::Announce a, const crypto::Identity& signer) {
        a.signature = signer.signingKey().sign(wire::announceSignedPart(a));
        return a;
    };
    auto bad_signature = signWith(announce(key), key);
    bad_signature.signature[0] ^= 1;
    auto wrong_hash = announce(key);
    wrong_hash.destination[5] ^= 1;
    const std::vector<wire::Announce> forged = {
        bad_signature,
        signWith(wrong_hash, key),
        signWith(announce(key), other),  // claims key's destination, signed by another
    };
    for (const auto& a : forged) raw_->send(wire::encode(a));
    raw_->send({2, 0, 1});  // and a truncated frame
    EXPECT_FALSE(nextEvent(node_, VEK_EV_ANNOUNCE, 300ms));
    vek_path_entry_t rows[4];
    std::uint64_t n = 9;
    ASSERT_EQ(vek_path_table(node_, rows, 4, &n, -1), VEK_OK);
    EXPECT_EQ(n, 0u);

    raw_->send(wire::encode(signWith(announce(key), key)));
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
    ASSERT_TRUE(raw_->pump([&] { return (announce = raw_->take<wire::Announce>()).has_value(); }));
    test::RawLink link(*raw_, wire::Id{42});
    ASSERT_TRUE(link.open(hash, announce->signing_key));
    auto sealed = [&](const wire::Record& r) { return link.seal(r); };
    raw_->send(sealed(wire::Confirm{}));
    ASSERT_TRUE(nextEvent(node_, VEK_EV_LINK_ESTABLISHED, 2000ms));

    const std::vector<std::uint8_t> body = {'o', 'k'};
    auto tampered = sealed(wire::Request{wire::Id{1}, "/p", body});
    tampered[tampered.size() - 3] ^= 0x10;
    raw_->send(tampered);
    EXPECT_FALSE(nextEvent(node_, VEK_EV_REQUEST_INCOMING, 300ms));

    const auto genuine = sealed(wire::Request{wire::Id{2}, "/p", body});
    raw_->send(genuine);
    auto incoming = nextEvent(node_, VEK_EV_REQUEST_INCOMING, 2000ms);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->request_id[0], 2);

    raw_->send(genuine);  // replayed
    EXPECT_FALSE(nextEvent(node_, VEK_EV_REQUEST_INCOMING, 300ms));

    raw_->send(sealed(wire::Request{wire::Id{3}, "/p", body}));
    incoming = nextEvent(node_, VEK_EV_REQUEST_INCOMING, 2000ms);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->request_id[0], 3);
    vek_identity_destroy(identity);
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
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, target.c_str());
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        return fd;
    };
    auto framed = [](std::vector<std::uint8_t> body, std::uint32_t claim) {
        std::vector<std::uint8_t> f(4);
        for (int i = 0; i < 4; ++i) f[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(claim >> (8 * i));
        f.insert(f.end(), body.begin(), body.end());
        return f;
    };
    auto greeting = [&](std::uint64_t nonce) {
        std::vector<std::uint8_t> hello = {'V', 'K', 'L', 'H'};
        for (int i = 0; i < 8; ++i) hello.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
        auto out = framed(hello, 12);
        auto accept = framed({'V', 'K', 'L', 'A'}, 4);
        out.insert(out.end(), accept.begin(), accept.end());
        return out;
    };
    std::vector<int> silent, claimers, parkers;
    for (int i = 0; i < 100; ++i) silent.push_back(connectRaw());
    for (std::uint64_t i = 0; i < 8; ++i) {
        claimers.push_back(connectRaw());
        auto bytes = greeting(100 + i);
        auto claim = framed(std::vector<std::uint8_t>(1000, 7), 64u << 20);
        bytes.insert(bytes.end(), claim.begin(), claim.end());
        ASSERT_GT(::send(claimers.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL), 0);
    }
    for (std::uint64_t i = 0; i < 20; ++i) {
        parkers.push_back(connectRaw());
        auto bytes = greeting(200 + i);
        auto part = framed(std::vector<std::uint8_t>(200000, 9), 256u * 1024u);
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
