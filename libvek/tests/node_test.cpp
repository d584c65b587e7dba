// The node's protocol over an in-process interface: discovery, links,
// requests, and what happens to forged, tampered and replayed packets.
#include "crypto/identity.hpp"
#include "fake_iface.hpp"
#include "node/node.hpp"
#include "raw_neighbour.hpp"
#include "wire/packet.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

namespace vek::node {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// One polled event with its payload copied out of reach of the next poll; tests read the payload
// through `data`, which is trimmed to the bytes delivered.
struct Got {
    vek_event_t rec{};
    std::vector<std::uint8_t> data;
    // `strnlen` bounds the read, so a field that fills all 256 bytes with no terminator still
    // gives a 256-character string.
    std::string text(const char (&field)[256]) const { return std::string(field, ::strnlen(field, 256)); }
    std::string path() const { return text(rec.path); }
    std::string error() const { return text(rec.error_message); }
    // Copied into a `Hash` so that the id seen by the server can be compared directly with the one
    // `request()` returned to the client.
    Hash requestId() const {
        Hash h{};
        std::memcpy(h.data(), rec.request_id, 16);
        return h;
    }
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Each test gets its own hub and creates its nodes on it. The tests drive every node by polling
// from the test thread, so an event stays queued until some `waitFor` on that node takes it.
class NodeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(crypto::ready()); }
    void TearDown() override {
        // A test may already have shut a node down, or never have started it, so this relies on
        // `shutdown()` accepting both.
        for (auto& n : nodes_) n->shutdown();
    }

    // With `start` false the caller can install an identity and destinations before the node
    // appears on the hub. The check is an EXPECT because a gtest ASSERT cannot be used in a
    // function that returns a value.
    std::shared_ptr<Node> makeNode(bool start = true) {
        auto n = std::make_shared<Node>(config::Config{}, hub_.factory());
        if (start) {
            EXPECT_TRUE(n->start());
        }
        nodes_.push_back(n);
        return n;
    }

    // Polls until an event of `kind` comes (others are skipped) or the time is up.
    static std::optional<Got> waitFor(Node& n, std::int32_t kind, std::chrono::milliseconds limit = 3000ms,
                                      std::size_t cap = 1u << 20) {
        // Skipped events are consumed, not put back, so waits on one node must follow the order in
        // which its events arrive. The deadline is checked between polls only, and a steady clock
        // keeps it independent of wall-clock changes.
        const auto end = std::chrono::steady_clock::now() + limit;
        Got got;
        got.data.resize(cap);
        while (std::chrono::steady_clock::now() < end) {
            // A skipped event leaves its own fields behind, so the record is wiped before each
            // poll; the buffer pointer and capacity must therefore be set again afterwards.
            std::memset(&got.rec, 0, sizeof got.rec);
            got.rec.app_data = cap ? got.data.data() : nullptr;
            got.rec.app_data_cap = cap;
            if (!n.poll(got.rec, 50)) continue;
            if (got.rec.kind != kind) continue;
            // The reported length is what was stored, not what was sent: an 8 MiB response polled
            // with a cap of 1000 leaves 1000 bytes here.
            got.data.resize(got.rec.app_data_len);
            return got;
        }
        return std::nullopt;
    }

    // Lends a payload buffer of `cap` bytes to one poll (no event is due).
    static void lend(Node& n, std::size_t cap) {
        // The node remembers the size lent, and that decides how much of a later body it keeps;
        // the buffer itself is gone when this returns. An event already waiting would be consumed
        // here and fail the check.
        std::vector<std::uint8_t> buffer(cap);
        vek_event_t rec{};
        rec.app_data = buffer.data();
        rec.app_data_cap = cap;
        EXPECT_FALSE(n.poll(rec, 0));
    }

    // True when no event of `kind` comes within `limit`.
    static bool quiet(Node& n, std::int32_t kind, std::chrono::milliseconds limit = 300ms) {
        // A passing check costs the whole `limit` and discards events of other kinds that arrive
        // meanwhile.
        return !waitFor(n, kind, limit);
    }

    // `dest` is the handle used in calls on the owning node, while `hash` is how other nodes name
    // the same destination.
    struct Server {
        std::shared_ptr<Node> node;
        std::shared_ptr<const crypto::Identity> identity;
        std::uint64_t dest = 0;
        Hash hash{};
    };

    // The identity has to be set first, since creating a destination with a null identity falls
    // back on the node's own and gives a state error when there is none. The handler and hash are
    // ready before the node starts, so no peer can meet a half-configured server.
    Server makeServer(bool accepts_links = true, bool start = true) {
        Server s;
        s.node = makeNode(false);
        s.identity = std::make_shared<const crypto::Identity>(crypto::Identity::generate());
        EXPECT_TRUE(s.node->setIdentity(s.identity));
        s.dest = s.node->createDestination(nullptr, "tallowmere.node", accepts_links).value();
        EXPECT_TRUE(s.node->registerHandler(s.dest, "/page"));
        s.hash = s.node->destinationHash(s.dest).value();
        if (start) {
            EXPECT_TRUE(s.node->start());
        }
        return s;
    }

    // Client side up to an established link; both ends saw link_established.
    std::uint64_t connect(Node& client, Server& server) {
        // The path is learned first, so the link request has somewhere to go. Waiting on both ends
        // also consumes both link events, which leaves later waits to start with the requests.
        EXPECT_TRUE(client.pathRequest(server.hash));
        auto announce = waitFor(client, VEK_EV_ANNOUNCE);
        EXPECT_TRUE(announce);
        auto link = client.openLink(server.hash);
        EXPECT_TRUE(link);
        EXPECT_TRUE(waitFor(client, VEK_EV_LINK_ESTABLISHED));
        EXPECT_TRUE(waitFor(*server.node, VEK_EV_LINK_ESTABLISHED));
        // The checks above do not stop the test, so a failed `openLink` comes back as handle 0
        // rather than as a bad access.
        return link.value_or(0);
    }

    // Declared before `nodes_` so that it is destroyed after them: the nodes are built from this
    // hub's interface factory.
    test::FakeHub hub_;
    std::vector<std::shared_ptr<Node>> nodes_;
};

TEST_F(NodeTest, RequestTravelsToTheHandlerAndTheResponseBack) {
    auto server = makeServer();
    auto client = makeNode();
    // Whether this announce arrives before or after the path request, the event the client gets
    // carries the same data.
    ASSERT_TRUE(server.node->announce(server.dest, bytes("app-data")));
    ASSERT_TRUE(client->pathRequest(server.hash));
    auto announce = waitFor(*client, VEK_EV_ANNOUNCE);
    ASSERT_TRUE(announce);
    EXPECT_EQ(announce->data, bytes("app-data"));
    // A directly connected neighbour counts as one hop, not zero.
    EXPECT_EQ(announce->rec.hops, 1);
    EXPECT_EQ(std::memcmp(announce->rec.destination_hash, server.hash.data(), 16), 0);
    EXPECT_EQ(std::memcmp(announce->rec.identity_hash, server.identity->hash().data(), 16), 0);

    auto link = client->openLink(server.hash);
    ASSERT_TRUE(link);
    ASSERT_TRUE(waitFor(*client, VEK_EV_LINK_ESTABLISHED));
    ASSERT_TRUE(waitFor(*server.node, VEK_EV_LINK_ESTABLISHED));

    auto id = client->request(*link, "/page", bytes("query"), 5000);
    ASSERT_TRUE(id);
    auto incoming = waitFor(*server.node, VEK_EV_REQUEST_INCOMING);
    ASSERT_TRUE(incoming);
    EXPECT_EQ(incoming->path(), "/page");
    EXPECT_EQ(incoming->data, bytes("query"));
    EXPECT_EQ(incoming->requestId(), *id);
    ASSERT_TRUE(server.node->respond(*id, bytes("the page")));
    // Answering uses the request up, so a second answer to the same id finds nothing.
    EXPECT_EQ(server.node->respond(*id, bytes("again")).error().status, VEK_ERR_NOT_FOUND);

    auto response = waitFor(*client, VEK_EV_REQUEST_RESPONSE);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->data, bytes("the page"));
    EXPECT_EQ(response->requestId(), *id);
    EXPECT_EQ(response->rec.app_data_truncated, 0);
}

// A request sent as the link comes up confirms the link in the same packet:
// the destination reports the link and then the request, woken once for both.
TEST_F(NodeTest, AFirstRequestEstablishesTheLinkAtTheDestinationInOnePacket) {
    auto server = makeServer();
    auto client = makeNode();
    ASSERT_TRUE(client->pathRequest(server.hash));
    ASSERT_TRUE(waitFor(*client, VEK_EV_ANNOUNCE));
    // Counts link packets in both directions, so a separate confirmation by the client or a reply
    // by the server would raise it above 1.
    std::atomic<int> sealed{0};
    hub_.setTap([&](stack::PeerId, stack::PeerId, std::vector<std::uint8_t>& f, bool&) {
        if (!f.empty() && f[0] == 7) ++sealed;  // link data
    });
    auto link = client->openLink(server.hash);
    ASSERT_TRUE(link);
    ASSERT_TRUE(waitFor(*client, VEK_EV_LINK_ESTABLISHED));
    ASSERT_TRUE(client->request(*link, "/page", bytes("query"), 5000));
    // The order matters: waiting for the request first would skip and lose the link event if it
    // came before.
    ASSERT_TRUE(waitFor(*server.node, VEK_EV_LINK_ESTABLISHED));
    ASSERT_TRUE(waitFor(*server.node, VEK_EV_REQUEST_INCOMING));
    EXPECT_EQ(sealed.load(), 1);
    // The tap refers to `sealed`, a local, so it is removed while the counter still exists.
    hub_.setTap({});
}

TEST_F(NodeTest, PathRequestMadeBeforeTheNeighbourIsUpIsSentWhenItComes) {
    auto client = makeNode();
    // Created but not started, so the client has nobody to ask when it makes its path request.
    auto server = makeServer(true, false);
    ASSERT_TRUE(client->pathRequest(server.hash));
    ASSERT_TRUE(server.node->start());
    // No retry by the program: the remembered request alone brings the answer,
    // and only one.
    EXPECT_TRUE(waitFor(*client, VEK_EV_ANNOUNCE, 2000ms));
    EXPECT_TRUE(quiet(*client, VEK_EV_ANNOUNCE));
    vek_path_entry_t rows[4];
    // A maximum of -1 sets no hop limit, as the contrast with 0 below shows.
    auto n = client->pathTable(rows, -1);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(std::memcmp(rows[0].hash, server.hash.data(), 16), 0);
    EXPECT_EQ(rows[0].hops, 1);
    EXPECT_STREQ(rows[0].iface, "local");
    EXPECT_EQ(rows[0].via_len, 16u);
    EXPECT_LT(rows[0].timestamp, rows[0].expires);
    EXPECT_EQ(*client->pathTable(rows, 0), 0u) << "max_hops 0 filters one-hop paths";
    // The result counts rows written, not paths known: the table has one path, but an empty span
    // takes none.
    EXPECT_EQ(*client->pathTable(std::span(rows, 0), -1), 0u);
}

TEST_F(NodeTest, AnnouncesOfDestinationsNotAskedForAreRecordedSilently) {
    auto server = makeServer();
    auto client = makeNode();
    ASSERT_TRUE(server.node->announce(server.dest, bytes("x")));
    vek_path_entry_t rows[4];
    // Recording raises no event, so the table itself is watched, for at most 600 × 5 ms = 3 s.
    for (int i = 0; i < 600 && *client->pathTable(rows, -1) == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(*client->pathTable(rows, -1), 1u);
    EXPECT_TRUE(quiet(*client, VEK_EV_ANNOUNCE));

    // Asked for, the destination is heard: the answer, then newer announces.
    ASSERT_TRUE(client->pathRequest(server.hash));
    auto answer = waitFor(*client, VEK_EV_ANNOUNCE);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, bytes("x"));
    // One path request is enough to keep hearing the destination; the client does not ask again
    // before this second announce.
    ASSERT_TRUE(server.node->announce(server.dest, bytes("y")));
    auto newer = waitFor(*client, VEK_EV_ANNOUNCE);
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->data, bytes("y"));
}

TEST_F(NodeTest, ForgedAnnouncesAreDroppedSilently) {
    // The hub numbers peers in the order these nodes are made, and the injected frames below
    // depend on it.
    auto client = makeNode();   // peer 1
    auto forger = makeNode();   // peer 2: its frames are injected below
    const auto real = crypto::Identity::generate();
    const auto other = crypto::Identity::generate();
    // Builds an announce for `claimed` but signs it with `signer`'s key; passing the same identity
    // twice gives a genuine one.
    auto signedAnnounce = [](const crypto::Identity& signer, const crypto::Identity& claimed) {
        return test::signedBy(test::announceOf(claimed, bytes("forged")), signer);
    };
    auto bad_signature = signedAnnounce(real, real);
    // One bit is flipped after signing, so everything but the signature is right.
    bad_signature.signature[3] ^= 1;
    auto wrong_hash = test::announceOf(real, bytes("forged"));
    wrong_hash.destination[0] ^= 1;
    // Signed after the destination was altered, so the signature matches the contents and only the
    // check of the destination against the key can reject it.
    wrong_hash = test::signedBy(wrong_hash, real);
    auto someone_elses_key = signedAnnounce(real, other);  // signed by the wrong key
    auto tampered_data = signedAnnounce(real, real);
    // Changed after signing, so the signature no longer covers the data carried.
    tampered_data.app_data = bytes("changed");

    std::this_thread::sleep_for(100ms);  // both neighbours up
    // Without this request, silence would prove nothing, as announces not asked for raise no event
    // even when accepted.
    ASSERT_TRUE(client->pathRequest(test::announceOf(real).destination));
    for (const auto* a : {&bad_signature, &wrong_hash, &someone_elses_key, &tampered_data}) {
        hub_.inject(2, 1, wire::encode(*a));
    }
    EXPECT_TRUE(quiet(*client, VEK_EV_ANNOUNCE));
    vek_path_entry_t rows[4];
    // Two of the forgeries name destinations that were not asked for; had they been accepted, only
    // the path table would show it.
    EXPECT_EQ(*client->pathTable(rows, -1), 0u);

    // The same road carries a genuine announce.
    hub_.inject(2, 1, wire::encode(signedAnnounce(real, real)));
    EXPECT_TRUE(waitFor(*client, VEK_EV_ANNOUNCE));
    EXPECT_EQ(*client->pathTable(rows, -1), 1u);
}

TEST_F(NodeTest, TamperedAndReplayedLinkPacketsAreDroppedAndTheLinkGoesOn) {
    auto server = makeServer();
    auto client = makeNode();
    const auto link = connect(*client, server);

    bool tamper = false;
    std::vector<std::uint8_t> last_data;
    hub_.setTap([&](stack::PeerId, stack::PeerId, std::vector<std::uint8_t>& f, bool&) {
        if (f.empty() || f[0] != 7) return;  // link data only
        // A single flipped bit in the last byte is enough for the destination to discard the
        // packet.
        if (tamper) f.back() ^= 1;
        last_data = f;
    });
    tamper = true;
    ASSERT_TRUE(client->request(link, "/page", bytes("a"), 0));
    EXPECT_TRUE(quiet(*server.node, VEK_EV_REQUEST_INCOMING));

    // This tap only records, so after the next request `last_data` holds the intact packet that
    // carried "b".
    hub_.setTap([&](stack::PeerId, stack::PeerId, std::vector<std::uint8_t>& f, bool&) {
        if (!f.empty() && f[0] == 7) last_data = f;
    });
    ASSERT_TRUE(client->request(link, "/page", bytes("b"), 0));
    auto b = waitFor(*server.node, VEK_EV_REQUEST_INCOMING);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->data, bytes("b"));

    // The server was made first, so it is peer 1 and the client is peer 2; the copy travels the
    // same way as the original.
    hub_.inject(2, 1, last_data);  // the same packet once more
    EXPECT_TRUE(quiet(*server.node, VEK_EV_REQUEST_INCOMING));

    // Neither the damaged packet nor the repeated one may end the link or stop later packets from
    // being accepted.
    ASSERT_TRUE(client->request(link, "/page", bytes("c"), 0));
    auto c = waitFor(*server.node, VEK_EV_REQUEST_INCOMING);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->data, bytes("c"));
}

TEST_F(NodeTest, LinksThatCannotBeEstablishedFailWithTheReason) {
    auto server = makeServer();
    auto closed = makeServer(false);
    auto client = makeNode();
    // Both paths are learned beforehand, so none of the failures below can be put down to a
    // missing path.
    for (auto* s : {&server, &closed}) {
        ASSERT_TRUE(client->pathRequest(s->hash));
        ASSERT_TRUE(waitFor(*client, VEK_EV_ANNOUNCE));
    }

    ASSERT_TRUE(client->openLink(closed.hash));
    // This refusal must come within the default 3 s, well ahead of the 10 s allowed to the cases
    // that wait for the handshake deadline.
    auto refused = waitFor(*client, VEK_EV_LINK_FAILED);
    ASSERT_TRUE(refused);
    EXPECT_THAT(refused->error(), HasSubstr("accepts no links"));

    hub_.setTap([](stack::PeerId, stack::PeerId, std::vector<std::uint8_t>& f, bool&) {
        if (!f.empty() && f[0] == 5) f.back() ^= 1;  // the proof's signature
    });
    // What the destination did not sign fails a link only at its deadline,
    // and then says what came.
    ASSERT_TRUE(client->openLink(server.hash));
    auto bad_proof = waitFor(*client, VEK_EV_LINK_FAILED, 10000ms);
    ASSERT_TRUE(bad_proof);
    EXPECT_THAT(bad_proof->error(), HasSubstr("no link proof"));
    EXPECT_THAT(bad_proof->error(), HasSubstr("did not verify"));
    hub_.setTap({});

    // The client still holds the path it learned earlier, so its next link request reaches a node
    // that no longer has the destination.
    ASSERT_TRUE(server.node->destroyDestination(server.dest));
    ASSERT_TRUE(client->openLink(server.hash));
    auto unknown = waitFor(*client, VEK_EV_LINK_FAILED, 10000ms);
    ASSERT_TRUE(unknown);
    EXPECT_THAT(unknown->error(), HasSubstr("refused without the destination's signature"));
    EXPECT_THAT(unknown->error(), HasSubstr("unknown at the far node"));
}

TEST_F(NodeTest, LinkWithoutAPathFailsAfterAFewSeconds) {
    auto client = makeNode();
    Hash nowhere{};
    // A uniform fill gives a hash whose printed form starts with 7777, which the error text is
    // matched against.
    nowhere.fill(0x77);
    // Opening succeeds even with no path known; the failure is reported later as an event.
    ASSERT_TRUE(client->openLink(nowhere));
    auto failed = waitFor(*client, VEK_EV_LINK_FAILED, 8000ms);
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->error(), HasSubstr("no path to destination 7777"));
}

TEST_F(NodeTest, RequestsFailWithTheirReason) {
    auto server = makeServer();
    auto client = makeNode();
    const auto link = connect(*client, server);

    ASSERT_TRUE(client->request(link, "/nope", {}, 0));
    auto unhandled = waitFor(*client, VEK_EV_REQUEST_FAILED);
    ASSERT_TRUE(unhandled);
    EXPECT_EQ(unhandled->error(), "no handler for /nope");

    ASSERT_TRUE(client->request(link, "/page", {}, 100));
    ASSERT_TRUE(waitFor(*server.node, VEK_EV_REQUEST_INCOMING));  // never answered
    // The client's failure waits in its own queue while the test polls the server, so it is not
    // missed if the 100 ms run out first.
    auto late = waitFor(*client, VEK_EV_REQUEST_FAILED);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->error(), "timed out after 100 ms");
}

TEST_F(NodeTest, ClosingEndsTheLinkOnBothEnds) {
    auto server = makeServer();
    auto client = makeNode();
    const auto link = connect(*client, server);
    ASSERT_TRUE(client->closeLink(link));
    EXPECT_TRUE(waitFor(*server.node, VEK_EV_LINK_CLOSED));
    // Closing a link locally retires its handle at once. When the far side goes away instead, the
    // handle stays known and the same call gives a state error.
    EXPECT_EQ(client->request(link, "/page", {}, 0).error().status, VEK_ERR_INVALID_HANDLE);
}

TEST_F(NodeTest, ANeighbourThatGoesAwayClosesItsLinksAndFailsTheirRequests) {
    auto server = makeServer();
    auto client = makeNode();
    const auto link = connect(*client, server);
    ASSERT_TRUE(client->request(link, "/page", {}, 0));
    ASSERT_TRUE(waitFor(*server.node, VEK_EV_REQUEST_INCOMING));
    server.node->shutdown();
    EXPECT_TRUE(waitFor(*client, VEK_EV_LINK_CLOSED));
    // The closing must be reported before the failure: had the failure come first, the wait above
    // would have skipped it and this one would find nothing.
    auto failed = waitFor(*client, VEK_EV_REQUEST_FAILED, 500ms);
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->error(), HasSubstr("link closed"));
    EXPECT_EQ(client->request(link, "/page", {}, 0).error().status, VEK_ERR_STATE);
}

// A link whose every asked neighbour is gone has nobody left to prove it:
// it fails then, not at its handshake deadline.
TEST_F(NodeTest, ALinkFailsAtOnceWhenEveryNeighbourAskedGoesDuringTheHandshake) {
    auto server = makeServer();
    auto client = makeNode();
    ASSERT_TRUE(client->pathRequest(server.hash));
    ASSERT_TRUE(waitFor(*client, VEK_EV_ANNOUNCE));
    // Atomic because the tap sets it from another thread while this one sleeps and checks.
    std::atomic<bool> proof_made{false};
    hub_.setTap([&](stack::PeerId, stack::PeerId, std::vector<std::uint8_t>& f, bool& drop) {
        if (f.empty() || f[0] != 5) return;
        drop = true;  // the proof never arrives
        proof_made = true;
    });
    ASSERT_TRUE(client->openLink(server.hash));
    // The server must have answered before it is shut down, so that the link is caught halfway:
    // asked for, but not proved.
    for (int i = 0; i < 300 && !proof_made; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(proof_made);
    server.node->shutdown();
    auto failed = waitFor(*client, VEK_EV_LINK_FAILED, 2000ms);  // the deadline is 5 s
    ASSERT_TRUE(failed);
    EXPECT_THAT(failed->error(), HasSubstr("went away during the handshake"));
}

TEST_F(NodeTest, LargeBodiesTravelInPiecesAndArriveWholeOrCutToTheLentBuffer) {
    auto server = makeServer();
    auto client = makeNode();
    const auto link = connect(*client, server);
    std::size_t largest_frame = 0;
    hub_.setTap([&](stack::PeerId, stack::PeerId, std::vector<std::uint8_t>& frame, bool&) {
        largest_frame = std::max(largest_frame, frame.size());
    });
    std::vector<std::uint8_t> body(8u << 20);
    // The quotient shifts the pattern by one every 4096 bytes, so pieces put in the wrong place
    // show up: byte 0 is 0, while byte 4096 is 28672 + 1, which is 1 modulo 256.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    // Polls so far lent 1 MiB at most, and a body is kept only up to what was lent, so the 8 MiB
    // must be offered before the response arrives.
    lend(*client, body.size());

    // The first pass takes the body whole; the second gets its first 1000 bytes and the truncation
    // mark.
    for (std::size_t cap : {body.size(), std::size_t{1000}}) {
        // The request's own data is a body in pieces as well.
        const std::span<const std::uint8_t> query(body.data(), 300u << 10);
        auto id = client->request(link, "/page", query, 0);
        ASSERT_TRUE(id);
        auto incoming = waitFor(*server.node, VEK_EV_REQUEST_INCOMING, 10000ms, query.size());
        ASSERT_TRUE(incoming);
        EXPECT_TRUE(std::ranges::equal(incoming->data, query));
        ASSERT_TRUE(server.node->respond(*id, body));
        auto response = waitFor(*client, VEK_EV_REQUEST_RESPONSE, 10000ms, cap);
        ASSERT_TRUE(response);
        ASSERT_EQ(response->data.size(), cap);
        EXPECT_TRUE(std::equal(response->data.begin(), response->data.end(), body.begin()));
        EXPECT_EQ(response->rec.app_data_truncated, cap < body.size() ? 1 : 0);
    }
    // Removed before `largest_frame` is read, so no frame can change it during the check.
    hub_.setTap({});
    EXPECT_LE(largest_frame, 256u << 10);
}

// A client keeps of a body what the largest buffer it lent so far can take,
// at least keep_floor bytes, and counts the rest: the event says it was cut.
TEST_F(NodeTest, AClientKeepsOfABodyOnlyWhatItsLentBufferCanTake) {
    auto server = makeServer();
    auto client = makeNode();
    const auto link = connect(*client, server);  // its polls lent 1 MiB at most
    const std::vector<std::uint8_t> body(8u << 20, 'k');
    auto id = client->request(link, "/page", {}, 0);
    ASSERT_TRUE(id);
    ASSERT_TRUE(waitFor(*server.node, VEK_EV_REQUEST_INCOMING));
    ASSERT_TRUE(server.node->respond(*id, body));
    // The queue is watched without polling, because a poll would lend a buffer or take the event
    // away. The wait lasts at most 500 × 5 ms = 2.5 s.
    for (int i = 0; i < 500 && client->eventBytes() == 0; ++i) std::this_thread::sleep_for(5ms);
    // The allowance of 4096 bytes covers what the queue counts besides the body.
    EXPECT_LE(client->eventBytes(), keep_floor + 4096);
    // A buffer large enough for the whole body comes too late: the rest was discarded on arrival,
    // so `keep_floor` bytes are all there is.
    auto response = waitFor(*client, VEK_EV_REQUEST_RESPONSE, 3000ms, body.size());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->data.size(), keep_floor);
    EXPECT_EQ(response->rec.app_data_truncated, 1);
}

// Damage to the pieces of a body in flight: the request fails, and no body
// is ever delivered; the link goes on.
TEST_F(NodeTest, ADamagedPieceOfABodyFailsItsRequest) {
    // The response is 7 link packets: the response record, then chunks 1 to 6.
    const std::vector<std::uint8_t> body(6 * wire::max_piece + 5, 'b');
    struct Case {
        const char* name;
        int packet;  // the one damaged
        enum { flip, cut, drop, delay } damage;
        // A gap in the middle is noticed when the next piece arrives. Nothing follows the last
        // piece, so its loss shows only when the 1500 ms time-out expires.
        bool at_once;  // fails before its time-out
    };
    const Case cases[] = {
        {"tampered", 3, Case::flip, true},      {"cut short", 3, Case::cut, true},
        {"missing", 3, Case::drop, true},       {"delivered late", 3, Case::delay, true},
        {"last one tampered", 6, Case::flip, true}, {"last one missing", 6, Case::drop, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = makeServer();
        auto client = makeNode();
        const auto link = connect(*client, server);
        auto id = client->request(link, "/page", {}, 1500);
        ASSERT_TRUE(id);
        ASSERT_TRUE(waitFor(*server.node, VEK_EV_REQUEST_INCOMING));
        int n = 0;
        std::vector<std::uint8_t> held;
        stack::PeerId from = 0, to = 0;
        hub_.setTap([&](stack::PeerId f, stack::PeerId t, std::vector<std::uint8_t>& frame, bool& drop) {
            // The counter advances for link packets only, since the tests before it return first.
            // It starts at 0 with the response record, so packet 3 is the fourth link packet.
            if (frame.empty() || frame[0] != 7 || n++ != c.packet) return;  // link packets only
            from = f;
            to = t;
            switch (c.damage) {
            case Case::flip: frame[frame.size() / 2] ^= 0x20; break;
            case Case::cut: frame.resize(frame.size() - 100); break;
            case Case::drop: drop = true; break;
            case Case::delay: held = frame; drop = true; break;
            }
        });
        ASSERT_TRUE(server.node->respond(*id, body));  // all sent: the fake takes every frame at once
        hub_.setTap({});
        // Confirms that the body really split into seven, so that packet 6 is the last one as the
        // cases assume.
        ASSERT_EQ(n, 7);
        // The held piece arrives after pieces 4 to 6, intact but out of its turn.
        if (!held.empty()) hub_.inject(from, to, held);
        auto failed = waitFor(*client, VEK_EV_REQUEST_FAILED, 5000ms);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->requestId(), *id);
        // The error mentions a time-out exactly in the case that is not expected to fail at once.
        EXPECT_EQ(failed->error().find("timed out") == std::string::npos, c.at_once) << failed->error();
        EXPECT_TRUE(quiet(*client, VEK_EV_REQUEST_RESPONSE, 200ms));

        // The same link then carries an undamaged body, so the damage cost one request and nothing
        // more.
        auto again = client->request(link, "/page", {}, 0);
        ASSERT_TRUE(again);
        ASSERT_TRUE(waitFor(*server.node, VEK_EV_REQUEST_INCOMING));
        ASSERT_TRUE(server.node->respond(*again, body));
        auto response = waitFor(*client, VEK_EV_REQUEST_RESPONSE);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->data, body);
        // Shut down here rather than in `TearDown`, so that the next case shares the hub with no
        // running nodes from this one.
        server.node->shutdown();
        client->shutdown();
    }
}

// A neighbour holds at most a bounded number of requests at the server;
// past it each new one is refused with a failure, and once the program
// answers, new ones are taken again.
TEST_F(NodeTest, PendingRequestsOfANeighbourAreCapped) {
    auto server = makeServer();
    auto client = makeNode();
    const auto link = connect(*client, server);
    constexpr std::size_t extra = 5;
    // The server's program answers none of these, so they all stay pending and exactly the last
    // `extra` go over the bound.
    for (std::size_t i = 0; i < max_requests_per_peer + extra; ++i) ASSERT_TRUE(client->request(link, "/page", {}, 0));
    for (std::size_t i = 0; i < extra; ++i) {
        auto refused = waitFor(*client, VEK_EV_REQUEST_FAILED);
        ASSERT_TRUE(refused);
        EXPECT_THAT(refused->error(), HasSubstr("refused"));
    }
    // Drained until 300 ms pass without a request, which also shows that none of the refused ones
    // reached the program.
    std::vector<Hash> pending;
    while (auto incoming = waitFor(*server.node, VEK_EV_REQUEST_INCOMING, 300ms)) pending.push_back(incoming->requestId());
    EXPECT_EQ(pending.size(), max_requests_per_peer);
    // One answer frees one place, enough for the single new request below.
    ASSERT_TRUE(server.node->respond(pending.front(), bytes("one")));
    ASSERT_TRUE(waitFor(*client, VEK_EV_REQUEST_RESPONSE));
    ASSERT_TRUE(client->request(link, "/page", {}, 0));
    EXPECT_TRUE(waitFor(*server.node, VEK_EV_REQUEST_INCOMING));
}

// A node that only fetches makes no key pair ahead once its link is up: it
// would never use it.
TEST_F(NodeTest, AClientMakesNoKeyPairItCannotUse) {
    auto server = makeServer();
    auto client = makeNode();
    connect(*client, server);
    // Absence can only be sampled, so the client is watched for 300 ms after its link came up.
    const auto end = std::chrono::steady_clock::now() + 300ms;
    bool spare = false;
    while (!spare && std::chrono::steady_clock::now() < end) {
        spare = client->hasSpareExchangeKey();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(spare);
    // A node whose destination takes links makes the next link's pair ahead.
    bool server_spare = false;
    // Waits for at most 200 × 5 ms = 1 s, as the pair need not be ready the moment the link is.
    for (int i = 0; i < 200 && !server_spare; ++i) {
        server_spare = server.node->hasSpareExchangeKey();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(server_spare);
}

TEST_F(NodeTest, AFullEventQueueStopsReadingAndLosesNothing) {
    auto server = makeServer();
    auto client = makeNode();
    ASSERT_TRUE(client->pathRequest(server.hash));
    // The path request makes the client report this destination's announces, so each one sent
    // below becomes an event.
    ASSERT_TRUE(waitFor(*client, VEK_EV_ANNOUNCE));
    constexpr int announces = 1500;  // above the queue's count bound
    for (int i = 0; i < announces; ++i) ASSERT_TRUE(server.node->announce(server.dest, {}));
    // The client is not polled during this time, so its queue fills and it has to hold the
    // interface back.
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(hub_.pauses(), 0);
    int got = 0;
    while (got < announces && waitFor(*client, VEK_EV_ANNOUNCE, 1000ms)) ++got;
    // Equality shows that the surplus was held back and delivered once polling made room, not
    // dropped.
    EXPECT_EQ(got, announces);
}

TEST_F(NodeTest, CallsOutOfOrderGiveStateErrors) {
    auto server = makeServer();
    auto client = makeNode();
    EXPECT_EQ(client->respond(Hash{}, {}).error().status, VEK_ERR_NOT_FOUND);
    auto link = client->openLink(server.hash);
    ASSERT_TRUE(link);
    // The handle is valid as soon as the link is opened, but the link is not yet established,
    // hence a state error and not an invalid handle.
    EXPECT_EQ(client->request(*link, "/page", {}, 0).error().status, VEK_ERR_STATE);
    // Never started and without an identity, so each of the three calls below lacks something it
    // needs.
    auto idle = makeNode(false);
    EXPECT_EQ(idle->pathRequest(server.hash).error().status, VEK_ERR_STATE);
    EXPECT_EQ(idle->stop().error().status, VEK_ERR_STATE);
    EXPECT_EQ(idle->createDestination(nullptr, "x", true).error().status, VEK_ERR_STATE)
        << "no identity on the node";
    // The server is already running, so a second start is refused.
    EXPECT_EQ(server.node->start().error().status, VEK_ERR_STATE);
}

}  // namespace
}  // namespace vek::node
