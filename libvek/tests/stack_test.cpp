// Two and three nodes in one process, over the real local interface in a
// private directory, seen through the C interface only.
#include "scratch.hpp"

#include <vek.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Builds the string from the length the call reports, not from a terminator. Mostly streamed into
// assertions, where GoogleTest evaluates it only if the assertion fails, so it reads the error the
// failed call has just left.
std::string lastError() {
    char buf[1024];
    std::uint64_t n = 0;
    if (vek_last_error(buf, sizeof buf, &n) != VEK_OK) return "<vek_last_error failed>";
    return std::string(buf, n);
}

using Bytes = std::vector<std::uint8_t>;
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One polled event with the bytes that came with it. While waitFor polls, rec.app_data points into
// the buffer of data; a copy of a Got keeps the old pointer, so read the bytes through data.
struct Got {
    vek_event_t rec{};
    Bytes data;
    // strnlen stops at 256 bytes, so a message that fills its field without a terminator is still
    // read within bounds.
    std::string error() const { return std::string(rec.error_message, ::strnlen(rec.error_message, 256)); }
    std::string path() const { return std::string(rec.path, ::strnlen(rec.path, 256)); }
};

// Polls until an event of `kind` comes (others are skipped) or time is up.
std::optional<Got> waitFor(std::uint64_t node, std::int32_t kind, std::chrono::milliseconds limit = 3000ms,
                           std::size_t cap = 65536) {
    // The buffer gets its full size once and shrinks only for the event that is returned, so after
    // a skipped event it still has cap bytes to lend.
    Got got;
    got.data.resize(cap);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Clears what a skipped event left in the record. This wipes the buffer pointer and
        // capacity too, so both must be set again before each poll.
        std::memset(&got.rec, 0, sizeof got.rec);
        got.rec.app_data = cap ? got.data.data() : nullptr;
        got.rec.app_data_cap = cap;
        // Polls in slices of 50 ms so that the deadline is checked between them; the wait can
        // overrun limit by about one slice. A time-out goes round again, while any other error
        // ends the wait with the same empty result as running out of time.
        const std::int32_t rc = vek_event_poll(node, &got.rec, 50);
        if (rc == VEK_ERR_TIMEOUT) continue;
        if (rc != VEK_OK) return std::nullopt;
        EXPECT_LE(got.rec.destination_hash_len, 16u);
        EXPECT_LE(got.rec.request_id_len, 16u);
        EXPECT_LE(got.rec.app_data_len, cap);
        // A skipped event is gone for later calls. Tests must therefore wait for the events of one
        // node in the order they arrive: waiting for the second first would throw the first away.
        if (got.rec.kind != kind) continue;
        got.data.resize(got.rec.app_data_len);
        return got;
    }
    return std::nullopt;
}

// Fixture whose nodes all read one configuration, and so meet in one socket directory that no
// other test shares. Handles are collected as they are made and released in TearDown, which runs
// before the members are destroyed: the nodes are gone before dir_ removes the directory under
// them.
class Stack : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = dir_.write("vek.conf", "[local]\ndir = " + dir_.file("sockets") + "\n");
    }
    void TearDown() override {
        for (auto n : nodes_) vek_node_destroy(n);
        for (auto i : identities_) vek_identity_destroy(i);
    }

    // Creates and starts a node and leaves its destruction to TearDown. It returns a value, so it
    // can only use EXPECT: after a failure the test runs on with the handle it got.
    std::uint64_t node() {
        const std::uint64_t n = vek_node_create(config_.c_str());
        EXPECT_NE(n, 0u) << lastError();
        EXPECT_EQ(vek_node_start(n), VEK_OK) << lastError();
        nodes_.push_back(n);
        return n;
    }

    struct Server {
        std::uint64_t node = 0;
        std::uint64_t dest = 0;
        std::uint8_t hash[16] = {};
    };

    // Makes a node ready to be found: identity first, then the destination, its one request
    // handler, and the announce last, so that whoever hears the announce finds the handler in
    // place. With accepts_links false all of this still happens, and only the opening of a link is
    // turned down.
    Server server(bool accepts_links = true) {
        Server s;
        s.node = node();
        const std::uint64_t id = vek_identity_generate();
        identities_.push_back(id);
        EXPECT_EQ(vek_node_set_identity(s.node, id), VEK_OK);
        const char* aspects[] = {"node"};
        s.dest = vek_destination_create(s.node, 0, "tallowmere", aspects, 1, accepts_links ? 1 : 0);
        EXPECT_NE(s.dest, 0u) << lastError();
        EXPECT_EQ(vek_destination_register_request_handler(s.dest, "/page/index.qm"), VEK_OK);
        std::uint64_t n = 0;
        EXPECT_EQ(vek_destination_hash(s.dest, s.hash, 16, &n), VEK_OK);
        const Bytes app = bytes("libvek-kel-vellumd");
        EXPECT_EQ(vek_destination_announce(s.dest, app.data(), app.size()), VEK_OK) << lastError();
        return s;
    }

    // The client's road: path request, announce, link, established on both ends.
    std::uint64_t connect(std::uint64_t client, const Server& s) {
        EXPECT_EQ(vek_path_request(client, s.hash), VEK_OK) << lastError();
        std::optional<Got> announce;
        // Leaves the loop on the right announce or when a wait runs out. In
        // ThreeNodesKeepTheirLinksApart, for instance, the client may hear the announce of b while
        // it looks for a.
        for (int i = 0; i < 10; ++i) {  // announces of other destinations may come first
            announce = waitFor(client, VEK_EV_ANNOUNCE);
            if (!announce || std::memcmp(announce->rec.destination_hash, s.hash, 16) == 0) break;
        }
        EXPECT_TRUE(announce);
        if (!announce) return 0;
        // Fails when the loop ended because ten announces came and none was for this destination.
        EXPECT_EQ(std::memcmp(announce->rec.destination_hash, s.hash, 16), 0);
        EXPECT_EQ(announce->data, bytes("libvek-kel-vellumd"));
        EXPECT_EQ(announce->rec.hops, 1);
        EXPECT_EQ(announce->rec.identity_hash_len, 16u);
        const std::uint64_t link = vek_link_open(client, s.hash);
        EXPECT_NE(link, 0u) << lastError();
        // Waits at both ends, so that a test starts with the link usable from either side and with
        // the establishing events already taken from both queues.
        EXPECT_TRUE(waitFor(client, VEK_EV_LINK_ESTABLISHED));
        EXPECT_TRUE(waitFor(s.node, VEK_EV_LINK_ESTABLISHED));
        return link;
    }

    // Sends a request without data and returns its id. A refused call is recorded as a failure
    // here and gives nothing, so callers wrap it in ASSERT_TRUE to stop the test.
    static std::optional<Bytes> request(std::uint64_t client, std::uint64_t link, const char* path,
                                        std::int32_t timeout_ms = 5000) {
        std::uint8_t id[16];
        std::uint64_t n = 0;
        if (vek_link_request(client, link, path, nullptr, 0, timeout_ms, id, sizeof id, &n) != VEK_OK) {
            ADD_FAILURE() << lastError();
            return std::nullopt;
        }
        EXPECT_EQ(n, 16u);
        return Bytes(id, id + 16);
    }

    vek::test::ScratchDir dir_;
    std::string config_;
    std::vector<std::uint64_t> nodes_;
    std::vector<std::uint64_t> identities_;
};

TEST_F(Stack, PageRoadFromPathRequestToResponse) {
    auto s = server();
    const std::uint64_t client = node();
    const std::uint64_t link = connect(client, s);
    ASSERT_NE(link, 0u);

    vek_path_entry_t rows[8];
    std::uint64_t n = 0;
    ASSERT_EQ(vek_path_table(client, rows, 8, &n, -1), VEK_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(std::memcmp(rows[0].hash, s.hash, 16), 0);
    EXPECT_STREQ(rows[0].iface, "local");

    // The zero in the middle shows that the data travels by length: handled as a C string, it
    // would arrive as one byte instead of three.
    const std::uint8_t query[] = {'q', 0, 'r'};
    std::uint8_t id[16];
    ASSERT_EQ(vek_link_request(client, link, "/page/index.qm", query, sizeof query, 5000, id, 16, &n),
              VEK_OK);
    auto incoming = waitFor(s.node, VEK_EV_REQUEST_INCOMING);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->path(), "/page/index.qm");
    EXPECT_EQ(incoming->data, Bytes(query, query + 3));
    ASSERT_EQ(incoming->rec.request_id_len, 16u);
    // Both ends name the request by the same id, which is what lets the answer below find its way
    // back.
    EXPECT_EQ(std::memcmp(incoming->rec.request_id, id, 16), 0);

    const Bytes page = bytes("# Welcome\n");
    ASSERT_EQ(vek_request_respond(s.node, incoming->rec.request_id, 16, page.data(), page.size()), VEK_OK);
    auto response = waitFor(client, VEK_EV_REQUEST_RESPONSE);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->data, page);
    EXPECT_EQ(response->rec.app_data_truncated, 0);
}

// A client keeps of a body what the largest buffer it lent so far can take
// (at least 1 MiB), and reports the rest as cut; bodies up to the limit
// arrive whole when it lent a buffer for them.
TEST_F(Stack, LargeResponsesArriveWholeOrFlaggedAsCut) {
    auto s = server();
    const std::uint64_t client = node();
    const std::uint64_t link = connect(client, s);
    constexpr std::size_t limit = 32u << 20;
    Bytes body(limit);
    // Mixing in the number of the 8 KiB block makes misplaced pieces visible. Bytes 0 and 8192
    // would both be 0 from i alone; here they are 0 and 1, so two swapped blocks do not compare
    // equal.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i ^ (i >> 13));

    struct Case {
        std::size_t size;  // of the response
        std::size_t lent;  // buffer lent to a poll before the request (0: none)
        std::size_t cap;   // buffer lent when the response is polled
        std::size_t kept;  // bytes that arrive
    };
    // The order matters, because the client remembers the largest buffer across cases. In the
    // first, connect has lent only 64 KiB, so up to 1 MiB of the 3 MiB is kept and the 512 KiB
    // poll takes what fits. The last lends nothing beforehand, yet its 8 MiB arrive whole because
    // the case before it lent 32 MiB.
    const Case cases[] = {
        {3u << 20, 0, 512u << 10, 512u << 10},
        {8u << 20, 4096, 4096, 4096},
        {limit, limit, limit, limit},  // the whole of the largest body
        {8u << 20, 0, 8u << 20, 8u << 20},  // the largest lent so far counts
    };
    for (const Case& c : cases) {
        // The poll has a time-out of 0 and must find the queue empty; its one purpose is to make
        // the size of the buffer known before the request goes out.
        if (c.lent > 0) {  // lent to a poll that brings nothing
            Bytes buffer(c.lent);
            vek_event_t rec{};
            rec.app_data = buffer.data();
            rec.app_data_cap = buffer.size();
            EXPECT_EQ(vek_event_poll(client, &rec, 0), VEK_ERR_TIMEOUT);
        }
        ASSERT_TRUE(request(client, link, "/page/index.qm", 60000));
        auto incoming = waitFor(s.node, VEK_EV_REQUEST_INCOMING);
        ASSERT_TRUE(incoming);
        ASSERT_EQ(vek_request_respond(s.node, incoming->rec.request_id, 16, body.data(), c.size), VEK_OK);
        auto response = waitFor(client, VEK_EV_REQUEST_RESPONSE, 60000ms, c.cap);
        ASSERT_TRUE(response) << c.size;
        ASSERT_EQ(response->data.size(), c.kept) << c.size;
        EXPECT_TRUE(std::equal(response->data.begin(), response->data.end(), body.begin())) << c.size;
        // The flag must be set exactly when bytes are missing: 1 for 4096 kept of 8 MiB, 0 for 32
        // MiB kept of 32 MiB.
        EXPECT_EQ(response->rec.app_data_truncated, c.kept < c.size ? 1 : 0) << c.size;
    }
}

// The server's stack refuses a body over the limit, and the client hears of
// it at once, with the size and the limit, rather than at its time-out.
TEST_F(Stack, AResponseOverTheLimitFailsTheRequestAtOnce) {
    auto s = server();
    const std::uint64_t client = node();
    const std::uint64_t link = connect(client, s);
    constexpr std::size_t limit = 32u << 20;
    // One byte over: 32 << 20 is 33554432, so the body has 33554433 bytes, the two numbers both
    // messages must name.
    const Bytes body(limit + 1, 'x');
    ASSERT_TRUE(request(client, link, "/page/index.qm", 0));
    auto incoming = waitFor(s.node, VEK_EV_REQUEST_INCOMING);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(vek_request_respond(s.node, incoming->rec.request_id, 16, body.data(), body.size()),
              VEK_ERR_INVALID_ARG);
    EXPECT_THAT(lastError(), HasSubstr("data of 33554433 bytes is larger than the limit of 33554432 bytes"));
    auto failed = waitFor(client, VEK_EV_REQUEST_FAILED, 3000ms);
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->error(), HasSubstr("33554433 bytes"));
    EXPECT_THAT(failed->error(), HasSubstr("limit of 33554432 bytes"));
}

// Two ways to fail without the server's application answering: the path has no handler, or the
// handler's owner stays silent until the time given with the request has passed.
TEST_F(Stack, RequestsFailForAnUnknownPathAndAfterTheirTimeout) {
    auto s = server();
    const std::uint64_t client = node();
    const std::uint64_t link = connect(client, s);

    ASSERT_TRUE(request(client, link, "/nothing/here"));
    auto unknown = waitFor(client, VEK_EV_REQUEST_FAILED);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->error(), "no handler for /nothing/here");

    ASSERT_TRUE(request(client, link, "/page/index.qm", 150));
    // Seeing the request arrive proves that it was delivered, so the failure that follows can only
    // come from the missing answer.
    ASSERT_TRUE(waitFor(s.node, VEK_EV_REQUEST_INCOMING));  // and left unanswered
    auto late = waitFor(client, VEK_EV_REQUEST_FAILED);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->error(), "timed out after 150 ms");
}

TEST_F(Stack, ClosingALinkTellsThePeer) {
    auto s = server();
    const std::uint64_t client = node();
    const std::uint64_t link = connect(client, s);
    ASSERT_EQ(vek_link_close(link), VEK_OK);
    EXPECT_TRUE(waitFor(s.node, VEK_EV_LINK_CLOSED));
}

TEST_F(Stack, DestroyedNodeClosesItsLinksAtThePeer) {
    auto s = server();
    const std::uint64_t client = node();
    const std::uint64_t link = connect(client, s);
    ASSERT_TRUE(request(client, link, "/page/index.qm", 0));
    ASSERT_TRUE(waitFor(s.node, VEK_EV_REQUEST_INCOMING));
    ASSERT_EQ(vek_node_destroy(s.node), VEK_OK);
    // The handle is already destroyed; left in the list, TearDown would destroy it a second time.
    std::erase(nodes_, s.node);
    // Also pins the order of the two events. If the failed request were reported before the closed
    // link, this wait would skip it and the next one would find nothing.
    EXPECT_TRUE(waitFor(client, VEK_EV_LINK_CLOSED));
    auto failed = waitFor(client, VEK_EV_REQUEST_FAILED, 1000ms);
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->error(), HasSubstr("link closed"));
}

TEST_F(Stack, LinksToDestinationsThatRefuseThemFail) {
    // Does not use connect, which expects the link to be established. Opening still returns a
    // handle, since the refusal comes from the other node and is reported later as an event.
    auto closed = server(false);
    const std::uint64_t client = node();
    ASSERT_EQ(vek_path_request(client, closed.hash), VEK_OK);
    ASSERT_TRUE(waitFor(client, VEK_EV_ANNOUNCE));
    ASSERT_NE(vek_link_open(client, closed.hash), 0u);
    auto failed = waitFor(client, VEK_EV_LINK_FAILED);
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->error(), HasSubstr("accepts no links"));
}

TEST_F(Stack, ThreeNodesKeepTheirLinksApart) {
    auto a = server();
    auto b = server();
    const std::uint64_t client = node();
    const std::uint64_t to_a = connect(client, a);
    const std::uint64_t to_b = connect(client, b);
    ASSERT_TRUE(request(client, to_b, "/page/index.qm"));
    auto at_b = waitFor(b.node, VEK_EV_REQUEST_INCOMING);
    ASSERT_TRUE(at_b);
    // Expects silence, so a passing run spends the full 200 ms here. A longer limit would make the
    // check stricter and every run slower.
    EXPECT_FALSE(waitFor(a.node, VEK_EV_REQUEST_INCOMING, 200ms));
    const Bytes from_b = bytes("b");
    ASSERT_EQ(vek_request_respond(b.node, at_b->rec.request_id, 16, from_b.data(), 1), VEK_OK);
    auto response = waitFor(client, VEK_EV_REQUEST_RESPONSE);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->data, from_b);
    // The id belongs to a request that b received, so a must not know it, although the same client
    // has a link to each.
    EXPECT_EQ(vek_request_respond(a.node, at_b->rec.request_id, 16, nullptr, 0), VEK_ERR_NOT_FOUND);
    EXPECT_EQ(vek_link_close(to_a), VEK_OK);
}

}  // namespace
