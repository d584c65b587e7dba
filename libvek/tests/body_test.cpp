// Bodies between a node on the real local interface and a raw neighbour
// that plays its client: hostile pieces are refused, never delivered, and
// a client that stops reading costs the server a bounded window and one
// shared copy of the body.
#include "crypto/crypto.hpp"
#include "crypto/identity.hpp"
#include "node/node.hpp"
#include "raw_neighbour.hpp"
#include "scratch.hpp"
#include "wire/packet.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace vek::node {
namespace {

using namespace std::chrono_literals;
using test::Raw;

class Bodies : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::ready());
        config::Config config;
        config.local.dir = dir_.file("sockets");
        node_ = std::make_shared<Node>(config);
        ASSERT_TRUE(node_->setIdentity(std::make_shared<const crypto::Identity>(crypto::Identity::generate())));
        dest_ = node_->createDestination(nullptr, "tallowmere.node", true).value();
        ASSERT_TRUE(node_->registerHandler(dest_, "/p"));
        hash_ = node_->destinationHash(dest_).value();
        ASSERT_TRUE(node_->start());
        raw_.emplace(config.local.dir);
        ASSERT_TRUE(raw_->pump([&] { return !raw_->peers.empty(); }));

        // The raw neighbour is the client: path request, handshake, confirm.
        raw_->send(wire::encode(wire::PathRequest{hash_}));
        std::optional<wire::Announce> announce;
        ASSERT_TRUE(raw_->pump([&] { return (announce = raw_->take<wire::Announce>()).has_value(); }));
        link_.emplace(*raw_, wire::Id{42});
        ASSERT_TRUE(link_->open(hash_, announce->signing_key));
        raw_->send(link_->seal(wire::Confirm{}));
        ASSERT_TRUE(next(VEK_EV_LINK_ESTABLISHED, 2000ms));
    }
    void TearDown() override {
        link_.reset();
        raw_.reset();
        if (node_) node_->shutdown();
    }

    // The next event of `kind` within `limit`; others are skipped.
    std::optional<vek_event_t> next(std::int32_t kind, std::chrono::milliseconds limit,
                                    std::vector<std::uint8_t>* data = nullptr) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::vector<std::uint8_t> buffer(64u << 10);
        while (std::chrono::steady_clock::now() < end) {
            vek_event_t ev{};
            ev.app_data = buffer.data();
            ev.app_data_cap = buffer.size();
            if (!node_->poll(ev, 20) || ev.kind != kind) continue;
            if (data) data->assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(ev.app_data_len));
            return ev;
        }
        return std::nullopt;
    }

    test::ScratchDir dir_;
    std::shared_ptr<Node> node_;
    std::uint64_t dest_ = 0;
    Hash hash_{};
    std::optional<Raw> raw_;
    std::optional<test::RawLink> link_;
};

TEST_F(Bodies, PiecesThatDoNotMakeTheAnnouncedBodyAreRefusedNeverDelivered) {
    const std::vector<std::uint8_t> ten(10, 't');
    using wire::Chunk;
    using wire::Request;
    struct Case {
        const char* name;
        std::vector<wire::Record> records;
    };
    const wire::Id id{7};
    const Case cases[] = {
        {"longer than announced", {Request{id, "/p", ten, 15}, Chunk{id, 1, true, ten}}},
        {"over the limit", {Request{id, "/p", ten, max_payload + 1}}},
        {"a piece out of order", {Request{id, "/p", ten, 30}, Chunk{id, 2, false, ten}, Chunk{id, 1, true, ten}}},
        {"the last piece unmarked", {Request{id, "/p", ten, 20}, Chunk{id, 1, false, ten}}},
        {"marked last too early", {Request{id, "/p", ten, 30}, Chunk{id, 1, true, ten}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& r : c.records) raw_->send(link_->seal(r));
        EXPECT_TRUE(raw_->pump([&] { return link_->tookFailure(id); }));
        EXPECT_FALSE(next(VEK_EV_REQUEST_INCOMING, 100ms));
    }
    // A tampered piece: the request fails and the link goes on.
    raw_->send(link_->seal(Request{id, "/p", ten, 20}));
    auto tampered = link_->seal(Chunk{id, 1, true, ten});
    tampered[tampered.size() - 5] ^= 1;
    raw_->send(tampered);
    EXPECT_TRUE(raw_->pump([&] { return link_->tookFailure(id); }));
    EXPECT_FALSE(next(VEK_EV_REQUEST_INCOMING, 100ms));

    // Pieces that make their body arrive as one request.
    raw_->send(link_->seal(Request{id, "/p", ten, 20}));
    raw_->send(link_->seal(Chunk{id, 1, true, std::vector<std::uint8_t>(10, 'u')}));
    std::vector<std::uint8_t> data;
    ASSERT_TRUE(next(VEK_EV_REQUEST_INCOMING, 2000ms, &data));
    std::vector<std::uint8_t> whole(10, 't');
    whole.resize(20, 'u');
    EXPECT_EQ(data, whole);
}

// A client that asks and never reads: the server streams its responses
// within the window, holds one copy of the body they share, and lets go of
// it when the client goes.
TEST_F(Bodies, AClientThatDoesNotReadCostsAWindowAndOneSharedBody) {
    constexpr int requests = 40;
    for (int i = 0; i < requests; ++i) {
        raw_->send(link_->seal(wire::Request{wire::Id{static_cast<std::uint8_t>(i + 1)}, "/p", {}}));
    }
    const std::vector<std::uint8_t> body(1u << 20, 'p');
    for (int answered = 0; answered < requests;) {
        auto ev = next(VEK_EV_REQUEST_INCOMING, 5000ms);
        ASSERT_TRUE(ev) << answered;
        Hash id{};
        std::memcpy(id.data(), ev->request_id, id.size());
        ASSERT_TRUE(node_->respond(id, body));
        ++answered;
    }
    EXPECT_EQ(node_->bodyBytesHeld(), body.size());
    EXPECT_LE(node_->queuedBytes(), stack::LocalInterface::send_window + wire::max_piece + 1024);
    link_.reset();
    raw_.reset();
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = node_->bodyBytesHeld() == 0;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace vek::node
