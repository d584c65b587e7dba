// A node: one instance of the stack, with its interface, its I/O thread and
// the queue through which everything it sees reaches the program.
//
// What a node does:
//  - announces its destinations (signed, carrying the signing key, the name
//    hash and a timestamp that orders them) and answers path requests for
//    them with a recent announce, signed at most once a second;
//  - verifies every announce it hears and records the path (every
//    neighbour on the local interface is a direct one, so paths are one hop
//    and nothing is forwarded), with every neighbour that delivered it; only a
//    newer announce changes what the path says, and only a destination the
//    program asked a path for becomes an event;
//  - opens links: the request goes to every neighbour that delivered the
//    destination's announce; fresh X25519 keys on both ends, the destination
//    signs the handshake transcript (or its refusal) with its identity key,
//    the initiator confirms with its first record (a request, as a rule);
//    what is not signed fails no link before its deadline, unless every
//    neighbour asked has gone;
//    after that every record is sealed with per-direction keys;
//  - carries requests and their responses or failures over links.
//
// Bodies (request data and responses) travel in pieces of at most
// wire::max_piece bytes, each sealed and sent as its own link packet, the
// body length announced in the first. A sender streams the pieces of its
// bodies to a neighbour in turn, one piece each, while the bytes queued to
// that neighbour are below the interface's send window, and goes on when
// they drain; a receiver opens each piece as it comes. The program's buffer
// is valid only during respond(), so the node copies a body it cannot send
// at once; a recent body still being sent that is byte for byte the same
// (size, then memcmp) is shared rather than copied again: that copy lives
// only as long as some response still sends it. A receiver keeps of a body
// only what the largest payload buffer lent to a poll so far can take (at
// least keep_floor bytes), counts the rest and reports the body cut. A piece
// out of order, missing, longer than announced or failing authentication
// fails its request; a neighbour has at most max_requests_per_peer requests
// pending (waiting for the program, being received or answered), and past
// that each new one is refused with a failure.
//
// Locking: one mutex per node guards all of its state, the interface
// included. The program's thread takes it for every call; the I/O thread
// takes it after each wake-up and never holds it while it waits in
// epoll_wait. Events reach the program only through poll(), which waits on a
// wake-up (node/wakeup.hpp) for the condition that the same mutex guards.
#pragma once

#include "config/config.hpp"
#include "core/handles.hpp"
#include "core/result.hpp"
#include "crypto/crypto.hpp"
#include "crypto/identity.hpp"
#include "iface/local.hpp"
#include "node/event.hpp"
#include "node/wakeup.hpp"
#include "wire/packet.hpp"

#include <vek.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>

namespace vek::node {

// Largest request or response body.
inline constexpr std::size_t max_payload = 32u * 1024u * 1024u;
// Largest request path.
inline constexpr std::size_t max_request_path = 1024;
// A receiver keeps at least this much of a body, whatever buffers the
// program has lent so far.
inline constexpr std::size_t keep_floor = 1u << 20;
// Requests of one neighbour that a node holds at once.
inline constexpr std::size_t max_requests_per_peer = 64;

using Identity = std::shared_ptr<const crypto::Identity>;

// Opens the node's interface; tests pass one of their own.
using InterfaceFactory = std::function<std::expected<std::unique_ptr<stack::LocalInterface>, std::string>(
    const std::string& dir, stack::LinkHandler& handler)>;

class Node final : public stack::LinkHandler, public std::enable_shared_from_this<Node> {
public:
    explicit Node(config::Config config, InterfaceFactory factory = {});
    ~Node() override;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Opens the interface and starts the I/O thread. State: not started.
    core::Result<> start();
    // Stops the I/O thread, closes the interface and drops every link.
    // State: started.
    core::Result<> stop();
    // Stops if started, releases every destination and link handle, and
    // wakes any poll, which then fails: the node is gone.
    void shutdown();

    // Waits up to timeout_ms (negative: 0) for the next event and fills `out`.
    core::Result<> poll(vek_event_t& out, std::int32_t timeout_ms);

    core::Result<> setIdentity(Identity identity);

    // A null identity means the node's own; full name = app name and aspects
    // joined with '.'. Returns the destination's handle.
    core::Result<std::uint64_t> createDestination(Identity identity, const std::string& name,
                                                  bool accepts_links);
    core::Result<> registerHandler(std::uint64_t destination, std::string path);
    core::Result<> announce(std::uint64_t destination, std::span<const std::uint8_t> app_data);
    core::Result<Hash> destinationHash(std::uint64_t destination) const;
    core::Result<> destroyDestination(std::uint64_t destination);

    core::Result<> pathRequest(const Hash& destination);
    // Copies at most out.size() rows with at most max_hops hops (negative: any).
    core::Result<std::size_t> pathTable(std::span<vek_path_entry_t> out, std::int32_t max_hops);

    // Returns the link's handle at once; establishment is reported by events.
    core::Result<std::uint64_t> openLink(const Hash& destination);
    // timeout_ms <= 0: no time-out (the request still fails when the link ends).
    core::Result<Hash> request(std::uint64_t link, const std::string& path,
                               std::span<const std::uint8_t> data, std::int32_t timeout_ms);
    core::Result<> respond(const Hash& request_id, std::span<const std::uint8_t> data);
    // A response of `size` bytes that the library refuses (over max_payload):
    // the request fails at once at the client, with the size and the limit.
    void refuseResponse(const Hash& request_id, std::uint64_t size);
    // For tests: whether the I/O thread holds a key pair made ahead; the
    // bytes queued to all neighbours in the interface; the bytes of the
    // distinct bodies waiting to be sent; the bytes of the events waiting
    // for the program.
    bool hasSpareExchangeKey() const;
    std::size_t queuedBytes() const;
    std::size_t bodyBytesHeld() const;
    std::size_t eventBytes() const;
    core::Result<> closeLink(std::uint64_t link);

    // LinkHandler, called by the interface on the I/O thread under the lock.
    void onPeerUp(stack::PeerId peer) override;
    void onPeerDown(stack::PeerId peer) override;
    void onFrame(stack::PeerId peer, std::span<const std::uint8_t> frame) override;
    void onWritable(stack::PeerId peer) override;

private:
    using Clock = std::chrono::steady_clock;

    struct Peer {
        bool hello = false;
        Hash node_id{};
        // Destinations announced to the neighbour as it came up: they answer
        // the path requests its hello carries.
        std::vector<Hash> greeted;
        // Responder links it asked for, pruned of ended ones when it asks again.
        std::vector<std::uint64_t> links;
    };

    struct Destination {
        Identity identity;
        std::string name;
        Hash name_hash{};
        Hash hash{};
        bool accepts_links = false;
        std::set<std::string, std::less<>> handlers;
        std::vector<std::uint8_t> app_data;
        bool announced = false;  // announced at least once: new neighbours hear it too
        // The last announce signed, encoded: answers reuse it for a while.
        std::vector<std::uint8_t> signed_announce;
        Clock::time_point signed_at{};
        std::uint64_t last_timestamp = 0;  // of the last announce signed
    };

    struct Path {
        stack::PeerId peer = 0;
        bool has_via = false;
        Hash via{};
        crypto::PublicKey signing_key{};
        double timestamp = 0;
        double expires = 0;
        std::uint64_t announced = 0;  // the signed timestamp of the newest announce heard
        // Every neighbour that delivered a valid announce of the destination,
        // `peer` (the newest announce's) among them: a link request goes to all.
        std::vector<stack::PeerId> peers;
    };

    enum class LinkState { awaiting_path, handshake, established, closed };

    struct Link {
        Hash id{};
        Hash destination{};
        bool initiator = true;
        LinkState state = LinkState::awaiting_path;
        stack::PeerId peer = 0;
        crypto::PublicKey destination_key{};
        std::optional<crypto::KxKeyPair> exchange;
        std::unique_ptr<crypto::LinkCipher> cipher;
        std::optional<Clock::time_point> deadline;
        // Initiator, established: the first record sent confirms the link to
        // the destination; a Confirm goes out alone only when no record has
        // by then.
        std::optional<Clock::time_point> confirm_by;
        std::uint64_t local_destination = 0;  // responder: the destination's handle
        // Initiator in the handshake: the neighbours the request went to. An
        // answer from them that the destination did not sign, or one going
        // away, fails nothing: the link waits for a proof until its deadline,
        // whose failure then says what the last such answer was (`unproven`),
        // or fails at once when every neighbour asked has gone.
        std::vector<stack::PeerId> asked;
        std::string unproven;
    };

    struct Outgoing {
        std::uint64_t link = 0;
        std::optional<Clock::time_point> deadline;
        std::int32_t timeout_ms = 0;
    };

    core::Result<> checkAlive() const;
    core::Result<> checkStarted() const;
    void run();
    void wake();
    void queueEvent(Event ev);
    // A fresh exchange key pair: the one made ahead by the I/O thread if
    // there is one, else a new one.
    crypto::KxKeyPair takeExchangeKey();
    void stopLocked(std::unique_lock<std::mutex>& lock);
    void dropNetworkState();

    bool sendFrame(stack::PeerId peer, std::span<const std::uint8_t> frame);
    bool sendPacket(stack::PeerId peer, const wire::Packet& packet);
    bool sendRecord(Link& link, const wire::Record& record);
    void announceTo(stack::PeerId peer, Destination& dest);
    wire::Announce makeAnnounce(Destination& dest);
    // The destination's announce, encoded: one signed within the last second
    // unless `fresh`, else a newly signed one.
    const std::vector<std::uint8_t>& signedAnnounce(Destination& dest, bool fresh);
    void askPath(const Hash& destination);
    const Path* livePath(const Hash& destination) const;
    // The path goes by `peer` now; its via is that neighbour's node id, once known.
    void setVia(Path& path, stack::PeerId peer) const;
    using LinkEntry = std::pair<const std::uint64_t, Link>*;
    core::Result<LinkEntry> takeIncoming(const Hash& request_id);
    Destination* localByHash(const Hash& hash);

    void beginHandshake(std::uint64_t handle, Link& link, const Path& path);
    void askPeer(Link& link, stack::PeerId peer);
    void failLink(std::uint64_t handle, Link& link, std::string why);
    void endLink(std::uint64_t handle, Link& link, bool tell_program, const std::string& why);
    Event linkEvent(std::int32_t kind, const Link& link) const;
    std::optional<Clock::time_point> nextDeadline() const;
    void fireTimers();

    void onHello(stack::PeerId peer, const wire::Hello& p);
    void onAnnounce(stack::PeerId peer, const wire::Announce& p);
    // Signature and hashes; the identity hash when all of them hold.
    static std::optional<Hash> checkAnnounce(const wire::Announce& p);
    void acceptAnnounce(stack::PeerId peer, const wire::Announce& p, const Hash& identity);
    void verifyAnnounces(std::unique_lock<std::mutex>& lock);
    // Unlocks, then wakes the pollers if the I/O thread queued events.
    void unlockSignalling(std::unique_lock<std::mutex>& lock);
    void onPathRequest(stack::PeerId peer, const wire::PathRequest& p);
    void onLinkRequest(stack::PeerId peer, const wire::LinkRequest& p);
    void onLinkProof(stack::PeerId peer, const wire::LinkProof& p);
    void onLinkReject(stack::PeerId peer, const wire::LinkReject& p);
    void onLinkData(stack::PeerId peer, const wire::LinkData& p);
    // `plain` is the decrypted buffer that the record's spans point into.
    void onRecord(std::uint64_t handle, Link& link, const wire::Record& record,
                  std::vector<std::uint8_t>& plain);
    void confirmInbound(Link& link);

    config::Config config_;
    InterfaceFactory factory_;
    Hash node_id_{};
    mutable std::mutex mutex_;
    Wakeup events_ready_;  // events_ has one, or the node is gone
    std::condition_variable stopped_;
    EventQueue events_;
    bool started_ = false;
    bool stopping_ = false;
    bool gone_ = false;
    bool paused_ = false;
    bool notify_pending_ = false;  // events queued by the I/O thread, not yet signalled
    std::optional<crypto::KxKeyPair> spare_exchange_;  // made while the I/O thread is idle

    struct Unverified {
        stack::PeerId peer = 0;
        wire::Announce announce;
    };
    std::vector<Unverified> unverified_;  // announces heard, signatures not checked yet
    std::unique_ptr<stack::LocalInterface> local_;
    std::string iface_name_;
    std::thread io_thread_;
    std::thread::id io_thread_id_;

    Identity identity_;
    std::unordered_map<std::uint64_t, Destination> destinations_;
    std::unordered_map<stack::PeerId, Peer> peers_;
    std::map<Hash, Path> paths_;
    std::map<Hash, Clock::time_point> wanted_;  // path requests still unanswered
    std::map<Hash, Clock::time_point> asked_;   // destinations the program asked a path for
    std::unordered_map<std::uint64_t, Link> links_;
    std::map<Hash, std::uint64_t> link_ids_;
    std::map<Hash, Outgoing> outgoing_;
    std::map<Hash, std::uint64_t> incoming_;  // request id -> link handle

    // ------------------------------------------------------------ bodies
    using Body = std::shared_ptr<const std::vector<std::uint8_t>>;

    // A body on its way out, piece by piece.
    struct Sending {
        std::uint64_t link = 0;
        Hash request_id{};
        bool is_request = false;  // else a response
        std::string path;         // of a request
        Body body;
        std::size_t offset = 0;   // bytes sent so far
    };

    // A body coming in: the event it makes once whole, with the kept start.
    struct Receiving {
        std::uint64_t link = 0;
        Event ev;
        std::size_t total = 0;
        std::size_t received = 0;
        std::size_t keep = 0;
        std::uint32_t next_index = 0;
    };

    // One shared copy of `data`: a recent body still in use if equal.
    Body shareBody(std::span<const std::uint8_t> data);
    // Sends a request or response: at once when it is one piece and the
    // window is open, else queued (one shared copy) and streamed.
    bool sendBody(std::uint64_t handle, Link& link, const Hash& request_id, const std::string* path,
                  std::span<const std::uint8_t> data);
    bool sendPiece(Link& link, Sending& s);
    void pumpBodies(stack::PeerId peer);
    void pumpAllBodies();
    std::size_t keepLimit() const;
    std::size_t pendingRequestsOf(stack::PeerId peer) const;
    // The first piece of a body longer than it.
    void beginReceiving(std::uint64_t handle, Link& link, Event ev, std::uint64_t total,
                        std::span<const std::uint8_t> first);
    void onChunk(std::uint64_t handle, Link& link, const wire::Chunk& chunk);
    // A body coming in is whole: its event goes to the program.
    void finishReceiving(std::map<Hash, Receiving>::iterator it, Link& link);
    // A body coming in cannot be whole: its request fails (at the client) or
    // is refused (at the server).
    void failReceiving(std::map<Hash, Receiving>::iterator it, Link& link, const std::string& why);
    void failReceivingOn(std::uint64_t handle, Link& link, const std::string& why);
    // Forgets the bodies of a link that ends, both ways.
    void dropBodiesOf(std::uint64_t handle, stack::PeerId peer);
    // Whether the I/O thread should make a key pair ahead: only when a link
    // is likely to need one.
    bool wantSpareExchangeKey() const;

    std::unordered_map<stack::PeerId, std::deque<Sending>> sending_;
    std::map<Hash, Receiving> receiving_;  // request id -> body coming in
    std::vector<std::weak_ptr<const std::vector<std::uint8_t>>> recent_bodies_;
    std::size_t largest_lent_ = 0;  // the largest payload buffer lent to a poll
};

// Which node owns a destination or link handle; maintained by the nodes.
core::HandleTable<Node>& destinationOwners();
core::HandleTable<Node>& linkOwners();

}  // namespace vek::node
