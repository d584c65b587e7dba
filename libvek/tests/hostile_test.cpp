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

#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace vek;
using test::announceOf;
using test::Raw;
using test::signedBy;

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
    auto bad_signature = signedBy(announceOf(key), key);
    bad_signature.signature[0] ^= 1;
    auto wrong_hash = announceOf(key);
    wrong_hash.destination[5] ^= 1;
    const std::vector<wire::Announce> forged = {
        bad_signature,
        signedBy(wrong_hash, key),
        signedBy(announceOf(key), other),  // claims key's destination, signed by another
    };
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

}  // namespace
