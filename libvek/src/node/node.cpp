/*
 * Runs one endpoint of the network: calls from the program and a single I/O thread share the
 * node's maps under one mutex, and outcomes reach the program as events that poll() hands out.
 * Incoming frames go from onFrame() to a handler per packet kind; announces become paths, paths
 * let links shake hands, and sealed link data is opened and turned into requests, responses and
 * body pieces. Outgoing bodies are sent at once or wait per neighbour until there is room. start()
 * must come before calls that use the network. The I/O thread gives up the mutex while it waits,
 * makes key pairs or checks signatures.
 */
#include "node/node.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vek::node {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t queue_max_events = 1024;
// 50,331,648 bytes, counted by Event::footprint(), so the fixed size of each event and its texts
// weigh in besides payloads. Whichever of the two bounds is reached first pauses reading.
constexpr std::size_t queue_max_bytes = 48u * 1024u * 1024u;
constexpr auto path_wait = 5000ms;       // link open without a path
constexpr auto handshake_wait = 5000ms;  // link request sent, no proof yet
constexpr auto confirm_wait = 10ms;      // an established link with no record sent yet
constexpr auto wanted_lifetime = 60s;    // a path request stays pending this long
// Tied to what one hello may list, so that onPeerUp() can put every pending path request into a
// single packet.
constexpr std::size_t wanted_max = wire::max_hello_wanted;
// Half an hour, in seconds of the wall clock because expiry times are shown to the program; the
// waits above are measured on the steady clock.
constexpr double path_lifetime_s = 1800;
constexpr std::size_t paths_max = 4096;  // the oldest path gives way beyond this
constexpr std::size_t unverified_max = 64;       // beyond this, announces are checked at once
constexpr std::size_t recent_bodies_max = 8;     // bodies looked at for sharing
constexpr auto resign_interval = 1000ms;         // answers reuse an announce signed this recently
constexpr std::size_t asked_max = paths_max;     // the oldest destination asked for gives way beyond this
constexpr std::size_t links_per_peer_max = 256;  // responder links one neighbour may hold

// Two lower-case digits per byte, high half first: 0x0f gives "0f" and 0xa7 gives "a7", so the
// text is exactly twice the length of the hash.
std::string hex(const Hash& h) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(h.size() * 2);
    for (std::uint8_t b : h) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Wall time for path timestamps and expiry. It can jump when the system clock is set, so deadlines
// use Clock instead.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::uint64_t wallMillis() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // A clock set before the epoch gives a negative count, which the cast would turn into a huge
    // timestamp; it is held at 0.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0));
}

template <class T>
bool holds(const std::vector<T>& v, const T& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Makes node, link and request ids. Nothing checks a new id against those in use: uniqueness rests
// on the randomness alone.
Hash randomHash() {
    Hash h{};
    crypto::randomBytes(h);
    return h;
}

}  // namespace

// Process-wide map from destination handle to owning node, built on first use, which the language
// makes thread-safe. createDestination() adds entries, destroyDestination() takes them out and
// shutdown() removes what is left.
core::HandleTable<Node>& destinationOwners() {
    static core::HandleTable<Node> table;
    return table;
}

// The same for link handles. Whoever erases a link from links_ must also take its handle from
// here, as closeLink(), the timer sweep, onPeerDown() and a received Close do.
core::HandleTable<Node>& linkOwners() {
    static core::HandleTable<Node> table;
    return table;
}

// An empty factory selects the real local interface. The node id is drawn anew for each object, so
// it does not identify the node across runs of the program.
Node::Node(config::Config config, InterfaceFactory factory)
    : config_(std::move(config)),
      factory_(factory ? std::move(factory) : InterfaceFactory(&stack::LocalInterface::open)),
      node_id_(randomHash()),
      events_(queue_max_events, queue_max_bytes) {}

// Does nothing more if shutdown() was called before, since that call leaves gone_ set.
Node::~Node() { shutdown(); }

// The caller holds mutex_. Once set, gone_ is not cleared again, so a destroyed node cannot be
// revived by start().
core::Result<> Node::checkAlive() const {
    if (gone_) return core::fail(VEK_ERR_INVALID_HANDLE, "node is destroyed");
    return {};
}

core::Result<> Node::checkStarted() const {
    // Tested before started_: shutdown() leaves both conditions true, and the program should hear
    // that the handle is dead rather than that the node needs starting.
    if (gone_) return core::fail(VEK_ERR_INVALID_HANDLE, "node is destroyed");
    if (!started_) return core::fail(VEK_ERR_STATE, "node is not started");
    return {};
}

// ---------------------------------------------------------------- lifecycle

core::Result<> Node::start() {
    std::unique_lock lock(mutex_);
    if (auto ok = checkAlive(); !ok) return ok;
    if (started_) return core::fail(VEK_ERR_STATE, "node is already started");

    // Drops a half-opened interface on each failure from here on, so that a later start() begins
    // with a new one.
    auto failed = [&](std::int32_t status, std::string text) {
        local_.reset();
        return core::fail(status, std::move(text));
    };

    // The I/O thread waits in the interface: its descriptors, its wake-ups
    // and the node's are one set.
    auto local = factory_(config_.local.dir, *this);
    if (!local) return failed(VEK_ERR_IO, local.error());
    local_ = std::move(*local);
    iface_name_ = std::string(local_->name());
    // A node without destinations has nothing to be reached for and does not listen;
    // createDestination() calls listen() once a running node gets one.
    if (!destinations_.empty()) {
        if (auto listening = local_->listen(); !listening) return failed(VEK_ERR_IO, listening.error());
    }

    stopping_ = false;
    // Events from an earlier run stay in the queue. If it is still full, the next queueEvent()
    // finds paused_ false and pauses the new interface.
    paused_ = false;
    try {
        // The thread first takes mutex_, which is held here until start() returns, so it cannot
        // run before io_thread_id_ and started_ are set.
        io_thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        return failed(VEK_ERR_INTERNAL, fmt::format("cannot start the I/O thread: {}", e.what()));
    }
    io_thread_id_ = io_thread_.get_id();
    started_ = true;
    return {};
}

core::Result<> Node::stop() {
    std::unique_lock lock(mutex_);
    if (auto ok = checkStarted(); !ok) return ok;
    stopLocked(lock);
    return {};
}

// Called with the lock held, and returns with it held, but gives it up in between; callers must
// not rely on state read before the call. It must not run on the I/O thread, which would then join
// itself.
void Node::stopLocked(std::unique_lock<std::mutex>& lock) {
    if (stopping_) {  // another thread is stopping this node: wait for it
        stopped_.wait(lock, [&] { return !stopping_; });
        return;
    }
    // Set under the lock and before the wake-up, so that the I/O thread finds it when its wait
    // returns. started_ stays true until the end, which lets a second stop() get this far and
    // wait.
    stopping_ = true;
    wake();
    // run() needs the mutex to leave its loop; joining while holding it would block both threads
    // for good.
    lock.unlock();
    io_thread_.join();
    lock.lock();
    // Only after the join: the I/O thread uses local_ without the lock while it waits.
    dropNetworkState();
    local_.reset();
    io_thread_id_ = {};
    started_ = false;
    stopping_ = false;
    stopped_.notify_all();
}

// Links and paths do not outlive the interface. Links the program opened keep
// their handles (closed) until it closes them.
void Node::dropNetworkState() {
    // Nothing is queued for what goes away here: pending requests end without a failure event.
    // asked_ is kept, so announces heard after a restart still become events for destinations the
    // program asked for earlier.
    for (auto it = links_.begin(); it != links_.end();) {
        if (it->second.initiator) {
            it->second.state = LinkState::closed;
            it->second.cipher.reset();
            it->second.deadline.reset();
            it->second.confirm_by.reset();
            ++it;
        } else {
            linkOwners().take(it->first);
            it = links_.erase(it);
        }
    }
    link_ids_.clear();
    outgoing_.clear();
    incoming_.clear();
    sending_.clear();
    receiving_.clear();
    peers_.clear();
    paths_.clear();
    wanted_.clear();
}

// Ends the node for good and may be called repeatedly. gone_ is set only after the I/O thread has
// ended, and before pollers are notified, so that a waiting poll() wakes, sees it and returns
// VEK_ERR_INVALID_HANDLE.
void Node::shutdown() {
    {
        std::unique_lock lock(mutex_);
        if (gone_) return;
        if (started_) stopLocked(lock);
        gone_ = true;
        links_.clear();
        destinations_.clear();
        events_ready_.notifyAll();
    }
    // Outside the lock: these tables hold references to this node.
    destinationOwners().eraseAllOf(this);
    linkOwners().eraseAllOf(this);
}

// ---------------------------------------------------------------- events

core::Result<> Node::poll(vek_event_t& out, std::int32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    if (out.app_data) {
        // What the program can take of a body: bodies coming in keep that much.
        largest_lent_ = std::max(largest_lent_, static_cast<std::size_t>(
                                                    std::min<std::uint64_t>(out.app_data_cap, max_payload)));
    }
    // The size of the lent buffer is noted before this wait, so bodies that arrive during it are
    // already kept up to that size.
    if (timeout_ms > 0 && events_.empty() && !gone_) {
        // One fixed deadline for the whole loop: a wake-up that brings no event, or whose event
        // another poller took, does not start the time over.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (events_.empty() && !gone_ && Clock::now() < deadline) events_ready_.waitUntil(lock, deadline);
    }
    // Checked after the wait, since the node may have been destroyed meanwhile. Events still
    // queued are then not delivered.
    if (auto ok = checkAlive(); !ok) return ok;
    if (events_.empty()) {
        return core::fail(VEK_ERR_TIMEOUT,
                          fmt::format("no event within {} ms", std::max(timeout_ms, 0)));
    }
    fill(events_.pop(), out);
    // Reading resumes as soon as both bounds have room: going from 1024 events to 1023 is enough
    // if the bytes are below theirs too. The wake-up makes the I/O thread leave a wait it began
    // while paused.
    if (paused_ && !events_.full()) {
        paused_ = false;
        if (local_) local_->pauseReading(false);
        wake();
    }
    return {};
}

// The caller holds mutex_. paused_ makes sure that pauseReading() is called on the change to full
// and not for each event pushed after it.
void Node::queueEvent(Event ev) {
    events_.push(std::move(ev));
    if (!paused_ && events_.full()) {
        paused_ = true;
        if (local_) local_->pauseReading(true);
    }
    // The I/O thread signals once it lets go of the lock, so that the poller
    // does not wake only to wait for the mutex.
    if (std::this_thread::get_id() == io_thread_id_) {
        // Turned into a notification by unlockSignalling(). While no I/O thread runs,
        // io_thread_id_ is the empty id, which matches no running thread, so events then take the
        // other branch.
        notify_pending_ = true;
    } else {
        events_ready_.notifyAll();
    }
}

// Uses up the spare pair, so that no two links share one. Without a spare the pair is made here,
// under the lock, and the caller pays for it; run() refills the spare later.
crypto::KxKeyPair Node::takeExchangeKey() {
    if (!spare_exchange_) return crypto::KxKeyPair::generate();
    crypto::KxKeyPair pair = *spare_exchange_;
    spare_exchange_.reset();
    return pair;
}

// Fills what all link and request events have in common; request events add their id, path or
// error to it.
Event Node::linkEvent(std::int32_t kind, const Link& link) const {
    Event ev;
    ev.kind = kind;
    ev.has_link_id = true;
    ev.link_id = link.id;
    ev.has_destination = true;
    ev.destination = link.destination;
    return ev;
}

// ---------------------------------------------------------------- I/O thread

void Node::wake() {
    if (local_) local_->wake();
}

// The way the I/O thread releases the mutex. The flag is read and cleared while the lock is still
// held; a plain unlock there would leave pollers asleep with events in the queue.
void Node::unlockSignalling(std::unique_lock<std::mutex>& lock) {
    const bool signal = std::exchange(notify_pending_, false);
    lock.unlock();
    if (signal) events_ready_.notifyAll();
}

// The loop has an order: waiting announces first, then a spare key pair, and only with neither to
// do does it wait for I/O. The first two release the lock, so each goes back to the top, where
// stopping_ is tested again.
void Node::run() {
    std::unique_lock lock(mutex_);
    if (local_) local_->dispatch();
    while (!stopping_) {
        if (!unverified_.empty()) {
            verifyAnnounces(lock);
            continue;
        }
        if (!spare_exchange_ && wantSpareExchangeKey()) {
            // The next link's key pair, made now rather than on its road.
            unlockSignalling(lock);
            auto pair = crypto::KxKeyPair::generate();
            lock.lock();
            // Nothing can be overwritten: other threads may take the spare while the lock is free,
            // but only this thread puts one in.
            spare_exchange_ = pair;
            continue;
        }
        // Stays -1 when nothing is timed. An overdue deadline gives 0, and the upper end of 60,000
        // ms keeps the value within an int; waking early just computes it again.
        int timeout = -1;
        if (auto next = nextDeadline()) {
            // Rounded up: with 0.4 ms left the wait is 1 ms. Rounding down would give 0 and spin
            // through the loop until the deadline passed.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        }
        unlockSignalling(lock);
        // local_ changes only once this thread has ended.
        local_->wait(timeout);
        lock.lock();
        // Once stopping, frames that have arrived are left unhandled, as stopLocked() is about to
        // drop the state they would change.
        if (stopping_) break;
        local_->dispatch();
        // Dispatching may have sent data on and made room, so bodies held back by the window
        // continue here.
        pumpAllBodies();
        fireTimers();
    }
    // Announces not yet checked go with the run; they would refer to neighbours of an interface
    // that is about to close.
    unverified_.clear();
    unlockSignalling(lock);
}

// Signatures are checked without the lock, one announce at a time, those
// that answer a path request of ours first: the program's calls and polls
// need not wait for announces it did not ask for.
void Node::verifyAnnounces(std::unique_lock<std::mutex>& lock) {
    // The batch is moved to a local so that it can be read while the mutex is free. The clear()
    // matters because a moved-from vector is not guaranteed to be empty, and run() tests for that.
    auto batch = std::move(unverified_);
    unverified_.clear();
    // Stable, so within the asked-for group and the rest the announces keep the order in which
    // they were heard.
    std::stable_partition(batch.begin(), batch.end(),
                          [&](const Unverified& u) { return asked_.contains(u.announce.destination); });
    for (auto& u : batch) {
        // Released and taken again per announce, so a waiting program call is held up by one
        // acceptAnnounce() at most, not by the whole batch.
        unlockSignalling(lock);
        const auto identity = checkAnnounce(u.announce);
        lock.lock();
        // Returns with the lock held, as run() expects, and lets the rest of the batch go.
        if (stopping_) return;
        if (identity) acceptAnnounce(u.peer, u.announce, *identity);
    }
}

// The earliest of all link, confirm and request deadlines. It walks every entry each time, and a
// request without a timeout has no deadline and does not count. A call that sets a deadline must
// wake the I/O thread, which otherwise sleeps on the old value.
std::optional<Node::Clock::time_point> Node::nextDeadline() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](const std::optional<Clock::time_point>& t) {
        if (t && (!next || *t < *next)) next = t;
    };
    for (const auto& [handle, link] : links_) {
        consider(link.deadline);
        consider(link.confirm_by);
    }
    for (const auto& [id, req] : outgoing_) consider(req.deadline);
    return next;
}

// Acts on what is due: late confirms, link waits, then request timeouts. Links fail first, which
// already removes their requests from outgoing_, so no request is reported both as lost with its
// link and as timed out.
void Node::fireTimers() {
    const auto now = Clock::now();
    for (auto& [handle, link] : links_) {
        // sendRecord() clears confirm_by, so this goes out once, and not at all if a request was
        // sent on the link before the time was up.
        if (link.confirm_by && *link.confirm_by <= now) sendRecord(link, wire::Confirm{});
        if (!link.deadline || *link.deadline > now) continue;
        // Cleared before acting on it, so that it cannot fire again or keep nextDeadline() in the
        // past.
        link.deadline.reset();
        if (!link.initiator) {
            // A handshake the initiator never confirmed: forget it quietly.
            link.state = LinkState::closed;
            continue;
        }
        if (link.state == LinkState::awaiting_path) {
            failLink(handle, link, fmt::format("no path to destination {} within {} ms",
                                               hex(link.destination), path_wait.count()));
        } else if (link.state == LinkState::handshake) {
            failLink(handle, link, fmt::format("no link proof from destination {} within {} ms{}",
                                               hex(link.destination), handshake_wait.count(),
                                               link.unproven.empty() ? "" : " (" + link.unproven + ")"));
        }
    }
    // Closed responder links are removed only now: erasing them in the loop above would invalidate
    // the iterator it stands on.
    std::erase_if(links_, [&](const auto& kv) {
        const auto& [handle, link] = kv;
        if (link.initiator || link.state != LinkState::closed) return false;
        link_ids_.erase(link.id);
        linkOwners().take(handle);
        return true;
    });
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
        if (it->second.deadline && *it->second.deadline <= now) {
            Event ev;
            // If the link is no longer in links_, the event carries only the request id, without
            // link id or destination.
            auto link = links_.find(it->second.link);
            if (link != links_.end()) ev = linkEvent(VEK_EV_REQUEST_FAILED, link->second);
            ev.kind = VEK_EV_REQUEST_FAILED;
            ev.has_request_id = true;
            ev.request_id = it->first;
            ev.error = fmt::format("timed out after {} ms", it->second.timeout_ms);
            queueEvent(std::move(ev));
            // A response that was still arriving is discarded with its request; its later pieces
            // find no entry in onChunk() and are ignored.
            receiving_.erase(it->first);
            it = outgoing_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------- sending

bool Node::sendFrame(stack::PeerId peer, std::span<const std::uint8_t> frame) {
    if (!local_) return false;
    const bool sent = local_->send(peer, frame);
    // What the socket did not take at once waits for the I/O thread, which a
    // call from the program's thread must wake.
    if (sent && std::this_thread::get_id() != io_thread_id_ && local_->pending(peer) != 0) wake();
    return sent;
}

bool Node::sendPacket(stack::PeerId peer, const wire::Packet& packet) {
    return sendFrame(peer, wire::encode(packet));
}

bool Node::sendRecord(Link& link, const wire::Record& record) {
    link.confirm_by.reset();  // any record proves the keys to the destination
    if (!link.cipher) return false;
    // Header, then the record, sealed in place: a body is copied only once.
    const auto header = wire::linkDataHeader(link.id, link.cipher->nextCounter());
    std::vector<std::uint8_t> frame;
    frame.reserve(header.size() + wire::recordSize(record) + crypto::aead_overhead);  // no regrowth
    frame.assign(header.begin(), header.end());
    wire::encodeRecord(record, frame);
    // The last argument is where sealing starts: the header in front stays readable but is bound
    // to the sealed part, so a changed header makes opening fail.
    link.cipher->sealInPlace(header, frame, header.size());
    return sendFrame(link.peer, frame);
}

// Builds and signs a new announce. It changes the destination's last timestamp, so even an
// announce that is not sent moves later ones forward.
wire::Announce Node::makeAnnounce(Destination& dest) {
    wire::Announce a;
    a.destination = dest.hash;
    a.name_hash = dest.name_hash;
    a.signing_key = dest.identity->publicKey();
    crypto::randomBytes(a.nonce);
    // Later than the destination's last announce even when the clock stands
    // still or steps back: receivers keep the newest.
    a.timestamp = std::max(wallMillis(), dest.last_timestamp + 1);
    // If the last announce had 5000 and the clock now reads 4200, this one gets 5001; storing it
    // keeps the next one higher again.
    dest.last_timestamp = a.timestamp;
    a.app_data = dest.app_data;
    // Signed last, once the fields it covers are filled in; setting one of them afterwards would
    // make receivers reject the announce.
    a.signature = dest.identity->signingKey().sign(wire::announceSignedPart(a));
    return a;
}

// A signature costs more than all the rest of an answer, and a neighbour can
// ask for paths as fast as it likes: path answers and greetings reuse an
// announce signed within the last second. The program's own announce, which
// may carry new data, is always signed anew.
const std::vector<std::uint8_t>& Node::signedAnnounce(Destination& dest, bool fresh) {
    const auto now = Clock::now();
    // Signed at 0 ms, a frame answers a path request at 400 ms unchanged and is replaced for one
    // at 1000 ms. announce() passes fresh when it sets new app_data, so the stored frame does not
    // lag behind the data.
    if (fresh || dest.signed_announce.empty() || now - dest.signed_at >= resign_interval) {
        dest.signed_announce = wire::encode(makeAnnounce(dest));
        dest.signed_at = now;
    }
    // A reference into the destination: it holds until the next signing or the destination's
    // removal, so use it before either.
    return dest.signed_announce;
}

// An expired path counts as none but stays in the map until a newer announce renews it, room is
// needed or its neighbours go. The pointer leads into paths_ and must be used before that map
// changes.
const Node::Path* Node::livePath(const Hash& destination) const {
    auto it = paths_.find(destination);
    if (it == paths_.end() || it->second.expires < wallSeconds()) return nullptr;
    return &it->second;
}

// A walk over all local destinations, since the map is keyed by handle. Null means that the hash
// is not ours.
Node::Destination* Node::localByHash(const Hash& hash) {
    for (auto& [handle, dest] : destinations_) {
        if (dest.hash == hash) return &dest;
    }
    return nullptr;
}

// ---------------------------------------------------------------- identities, destinations

core::Result<> Node::setIdentity(Identity identity) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkAlive(); !ok) return ok;
    identity_ = std::move(identity);
    return {};
}

core::Result<std::uint64_t> Node::createDestination(Identity identity, const std::string& name,
                                                    bool accepts_links) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkAlive(); !ok) return std::unexpected(ok.error());
    if (!identity) identity = identity_;
    if (!identity) {
        return core::fail(VEK_ERR_STATE, "identity 0 given but the node has no identity set");
    }
    Destination dest;
    dest.identity = std::move(identity);
    dest.name = name;
    dest.name_hash = crypto::hash16({crypto::bytesOf(name)});
    // The destination hash covers the name's hash and the public key, so the same name under two
    // identities gives two destinations. checkAnnounce() repeats this sum to tie an announced key
    // to its destination.
    dest.hash = crypto::hash16({dest.name_hash, dest.identity->publicKey()});
    dest.accepts_links = accepts_links;
    if (localByHash(dest.hash)) {
        return core::fail(VEK_ERR_STATE,
                          fmt::format("destination {} ({}) already exists on this node",
                                      hex(dest.hash), name));
    }
    // Done before anything is stored, so that a failure to listen leaves no destination behind.
    if (started_) {
        if (auto listening = local_->listen(); !listening) return core::fail(VEK_ERR_IO, listening.error());
    }
    const std::uint64_t handle = core::nextHandle();
    destinations_.emplace(handle, std::move(dest));
    // The handle is known to the process-wide table and to destinations_ alike;
    // destroyDestination() must undo both.
    destinationOwners().insertAs(handle, shared_from_this());
    return handle;
}

core::Result<> Node::registerHandler(std::uint64_t destination, std::string path) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkAlive(); !ok) return ok;
    auto it = destinations_.find(destination);
    if (it == destinations_.end()) {
        return core::fail(VEK_ERR_INVALID_HANDLE, fmt::format("unknown destination handle {}", destination));
    }
    // onRecord() looks up a request's path here by exact match; there are no prefixes or patterns.
    // Works before start() as well.
    it->second.handlers.insert(std::move(path));
    return {};
}

core::Result<> Node::announce(std::uint64_t destination, std::span<const std::uint8_t> app_data) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkAlive(); !ok) return ok;
    auto it = destinations_.find(destination);
    if (it == destinations_.end()) {
        return core::fail(VEK_ERR_INVALID_HANDLE, fmt::format("unknown destination handle {}", destination));
    }
    if (!started_) return core::fail(VEK_ERR_STATE, "node is not started");
    Destination& dest = it->second;
    // Data and flag stay with the destination, so neighbours that come up later get the same
    // announce from onPeerUp() without another call.
    dest.app_data.assign(app_data.begin(), app_data.end());
    dest.announced = true;
    const auto& frame = signedAnnounce(dest, true);
    // A send that fails is not reported: the announce counts as made even with no neighbour
    // connected.
    for (const auto& [peer, info] : peers_) sendFrame(peer, frame);
    return {};
}

core::Result<Hash> Node::destinationHash(std::uint64_t destination) const {
    std::lock_guard lock(mutex_);
    if (auto ok = checkAlive(); !ok) return std::unexpected(ok.error());
    auto it = destinations_.find(destination);
    if (it == destinations_.end()) {
        return core::fail(VEK_ERR_INVALID_HANDLE, fmt::format("unknown destination handle {}", destination));
    }
    return it->second.hash;
}

// Links that neighbours opened to this destination stay up, but onRecord() no longer finds it and
// answers their requests with a failure.
core::Result<> Node::destroyDestination(std::uint64_t destination) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkAlive(); !ok) return ok;
    if (destinations_.erase(destination) == 0) {
        return core::fail(VEK_ERR_INVALID_HANDLE, fmt::format("unknown destination handle {}", destination));
    }
    destinationOwners().take(destination);
    return {};
}

// ---------------------------------------------------------------- paths

core::Result<> Node::pathRequest(const Hash& destination) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkStarted(); !ok) return ok;
    askPath(destination);
    return {};
}

namespace {

// Notes `key` as of `now` in `map`, the oldest entry giving way beyond `max`.
void noteBounded(std::map<Hash, std::chrono::steady_clock::time_point>& map, const Hash& key,
                 std::chrono::steady_clock::time_point now, std::size_t max) {
    // A key already in the map is only refreshed and pushes nothing out. A new key in a full map
    // replaces the one with the earliest time, found by a walk over all entries.
    if (map.size() >= max && !map.contains(key)) {
        map.erase(std::min_element(map.begin(), map.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    map.insert_or_assign(key, now);
}

}  // namespace

// Asks every neighbour for a path to `destination`. The request is
// remembered, so that neighbours that come up later are asked too, and the
// destination's announces become events: only those the program asked for,
// so that a machine's other destinations cost it no events.
void Node::askPath(const Hash& destination) {
    const auto now = Clock::now();
    // Stale requests go first, so that a live one gives way only when the map is full of live
    // ones.
    std::erase_if(wanted_, [&](const auto& kv) { return kv.second + wanted_lifetime < now; });
    noteBounded(wanted_, destination, now, wanted_max);
    // The two maps differ in lifetime: an entry in wanted_ ends with its first answer or after a
    // minute, while one in asked_ has no time limit and lets later, newer announces through as
    // events.
    noteBounded(asked_, destination, now, asked_max);
    const auto frame = wire::encode(wire::PathRequest{destination});
    for (const auto& [peer, info] : peers_) sendFrame(peer, frame);
}

// Fills the caller's rows with live paths and returns how many. When the rows run out the rest is
// left out without an error, so a count equal to out.size() may mean that there are more.
core::Result<std::size_t> Node::pathTable(std::span<vek_path_entry_t> out, std::int32_t max_hops) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkAlive(); !ok) return std::unexpected(ok.error());
    const double now = wallSeconds();
    std::size_t n = 0;
    for (const auto& [hash, path] : paths_) {
        if (n == out.size()) break;
        if (path.expires < now) continue;
        // Every path leads straight over a neighbour, hence one hop. A max_hops of 0 therefore
        // lists nothing, and a negative one sets no limit.
        const std::uint8_t hops = 1;
        if (max_hops >= 0 && hops > max_hops) continue;
        vek_path_entry_t& row = out[n++];
        // Zeroing leaves via_len at 0 for a path without a known node id and supplies the NUL
        // after the interface name, which is cut to one byte less than its field.
        std::memset(&row, 0, sizeof row);
        std::memcpy(row.hash, hash.data(), hash.size());
        row.hash_len = hash.size();
        if (path.has_via) {
            std::memcpy(row.via, path.via.data(), path.via.size());
            row.via_len = path.via.size();
        }
        row.hops = hops;
        const std::size_t name_len = std::min(iface_name_.size(), sizeof row.iface - 1);
        std::memcpy(row.iface, iface_name_.data(), name_len);
        row.timestamp = path.timestamp;
        row.expires = path.expires;
    }
    return n;
}

// ---------------------------------------------------------------- links

core::Result<std::uint64_t> Node::openLink(const Hash& destination) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkStarted(); !ok) return std::unexpected(ok.error());
    const std::uint64_t handle = core::nextHandle();
    Link link;
    link.id = randomHash();
    link.destination = destination;
    link.initiator = true;
    auto [it, inserted] = links_.emplace(handle, std::move(link));
    // The program names the link by handle, the network by its random id; this map leads from the
    // second to the first for incoming packets.
    link_ids_.emplace(it->second.id, handle);
    linkOwners().insertAs(handle, shared_from_this());
    if (const Path* path = livePath(destination)) {
        beginHandshake(handle, it->second, *path);
    } else {
        it->second.deadline = Clock::now() + path_wait;
        askPath(destination);
    }
    wake();  // the I/O thread recomputes its next deadline
    return handle;
}

void Node::beginHandshake(std::uint64_t, Link& link, const Path& path) {
    link.state = LinkState::handshake;
    link.peer = path.peer;
    // The key that proofs and refusals are checked against is fixed now; a later change to the
    // path does not alter a handshake under way.
    link.destination_key = path.signing_key;
    link.exchange = takeExchangeKey();
    // Replaces the wait for a path, so a link that had to look for one can take up to about 5000 +
    // 5000 ms before it fails.
    link.deadline = Clock::now() + handshake_wait;
    // Every neighbour that delivered the destination's announce is asked (and
    // any that delivers one during the handshake): the first proof that
    // verifies wins, so one that only relays or replays announces holds
    // nothing up.
    for (stack::PeerId peer : path.peers) askPeer(link, peer);
}

void Node::askPeer(Link& link, stack::PeerId peer) {
    // One request per neighbour and link, however often it repeats the announce. The list also
    // decides whose proofs and refusals count, so a neighbour must be on it before it can answer.
    if (holds(link.asked, peer)) return;
    link.asked.push_back(peer);
    sendPacket(peer, wire::LinkRequest{link.id, link.destination, link.exchange->public_key});
}

void Node::failLink(std::uint64_t handle, Link& link, std::string why) {
    Event ev = linkEvent(VEK_EV_LINK_FAILED, link);
    ev.error = std::move(why);
    queueEvent(std::move(ev));
    // tell_program is false because the failure event is already queued; the program gets one
    // event for the link, then one for each of its pending requests. The handle remains until
    // closeLink().
    endLink(handle, link, false, "link failed");
}

// Ends a link locally: its requests fail, its handle stays for the program
// (initiator) or goes (responder, removed by the caller's sweep).
void Node::endLink(std::uint64_t handle, Link& link, bool tell_program, const std::string& why) {
    // Must run before the state changes below. A link that was still in its handshake gives no
    // closed event, as the program was not told of it as established.
    if (tell_program && link.state == LinkState::established) {
        queueEvent(linkEvent(VEK_EV_LINK_CLOSED, link));
    }
    for (auto it = outgoing_.begin(); it != outgoing_.end();) {
        if (it->second.link != handle) {
            ++it;
            continue;
        }
        Event ev = linkEvent(VEK_EV_REQUEST_FAILED, link);
        ev.has_request_id = true;
        ev.request_id = it->first;
        ev.error = why;
        queueEvent(std::move(ev));
        it = outgoing_.erase(it);
    }
    // The program may still hold these request ids; a respond() with one of them now gets
    // VEK_ERR_NOT_FOUND.
    std::erase_if(incoming_, [&](const auto& kv) { return kv.second == handle; });
    dropBodiesOf(handle, link.peer);
    // With the id gone, frames for this link that are still on their way are dropped at the
    // lookup.
    link_ids_.erase(link.id);
    link.state = LinkState::closed;
    link.cipher.reset();
    link.exchange.reset();
    link.deadline.reset();
    link.confirm_by.reset();
}

core::Result<Hash> Node::request(std::uint64_t handle, const std::string& path,
                                 std::span<const std::uint8_t> data, std::int32_t timeout_ms) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkStarted(); !ok) return std::unexpected(ok.error());
    auto it = links_.find(handle);
    if (it == links_.end()) {
        return core::fail(VEK_ERR_INVALID_HANDLE, fmt::format("link {} does not belong to this node", handle));
    }
    Link& link = it->second;
    if (link.state != LinkState::established) {
        return core::fail(VEK_ERR_STATE, link.state == LinkState::closed ? "link is closed"
                                                                         : "link is not established yet");
    }
    // The id is picked here and comes back in the response, failure or timeout event that ends
    // this request.
    const Hash id = randomHash();
    if (!sendBody(handle, link, id, &path, data)) {
        return core::fail(VEK_ERR_IO, "cannot send the request: the neighbour is gone");
    }
    Outgoing out;
    out.link = handle;
    out.timeout_ms = timeout_ms;
    if (timeout_ms > 0) out.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Recorded only after sending succeeded. No answer can slip in before that, since the I/O
    // thread needs the mutex held here to handle it.
    outgoing_.insert_or_assign(id, out);
    // Without a timeout the request waits until it is answered or its link ends, and the I/O
    // thread has no new deadline to learn.
    if (out.deadline) wake();
    return id;
}

// Takes a neighbour's request off those waiting for an answer: its link's
// entry, which is established.
core::Result<Node::LinkEntry> Node::takeIncoming(const Hash& request_id) {
    auto req = incoming_.find(request_id);
    if (req == incoming_.end()) {
        return core::fail(VEK_ERR_NOT_FOUND, fmt::format("unknown request id {}", hex(request_id)));
    }
    const std::uint64_t handle = req->second;
    // Removed before the link is looked at, so a request can be answered once; a second attempt
    // finds an unknown id, even if the first one failed to send.
    incoming_.erase(req);
    auto it = links_.find(handle);
    if (it == links_.end() || it->second.state != LinkState::established) {
        return core::fail(VEK_ERR_NOT_FOUND, fmt::format("the link of request {} is closed", hex(request_id)));
    }
    // Points at the entry in links_, so it is good only while the caller holds the mutex and
    // leaves that map alone.
    return &*it;
}

core::Result<> Node::respond(const Hash& request_id, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkStarted(); !ok) return ok;
    const auto entry = takeIncoming(request_id);
    if (!entry) return std::unexpected(entry.error());
    auto& [handle, link] = **entry;
    if (!sendBody(handle, link, request_id, nullptr, data)) {
        return core::fail(VEK_ERR_IO, "cannot send the response: the neighbour is gone");
    }
    return {};
}

core::Result<> Node::closeLink(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    // Only alive, not started: links closed by stop() keep their handles, and the program must be
    // able to release them on a stopped node.
    if (auto ok = checkAlive(); !ok) return ok;
    auto it = links_.find(handle);
    if (it == links_.end()) {
        return core::fail(VEK_ERR_INVALID_HANDLE, fmt::format("unknown link handle {}", handle));
    }
    Link& link = it->second;
    // Sent before endLink(), which throws away the cipher needed to seal it.
    if (link.state == LinkState::established) sendRecord(link, wire::Close{});
    endLink(handle, link, false, "link closed");
    links_.erase(it);
    linkOwners().take(handle);
    return {};
}

// ---------------------------------------------------------------- receiving

void Node::onPeerUp(stack::PeerId peer) {
    // The hello carries the path requests made before this neighbour was reachable.
    wire::Hello hello{node_id_, {}};
    const auto now = Clock::now();
    // Drops requests that ran out, so the neighbour is not asked for paths nobody waits for any
    // more.
    std::erase_if(wanted_, [&](const auto& kv) { return kv.second + wanted_lifetime < now; });
    hello.wanted.reserve(wanted_.size());
    for (const auto& [dest, since] : wanted_) hello.wanted.push_back(dest);
    sendPacket(peer, hello);
    // Announces made before this neighbour was reachable.
    Peer& info = peers_.insert_or_assign(peer, Peer{}).first->second;
    // Sent after the hello on the same stream. What is announced here is noted in greeted, so that
    // onHello() does not answer the neighbour's wish for it a second time.
    for (auto& [handle, dest] : destinations_) {
        if (!dest.announced) continue;
        announceTo(peer, dest);
        info.greeted.push_back(dest.hash);
    }
}

void Node::onPeerDown(stack::PeerId peer) {
    // Removed first, because the checks below ask peers_ who is left to answer a handshake.
    peers_.erase(peer);
    sending_.erase(peer);
    for (auto it = paths_.begin(); it != paths_.end();) {
        Path& path = it->second;
        // A path outlives this neighbour if another one delivered its announce too; the one heard
        // first among those left takes over.
        std::erase(path.peers, peer);
        if (path.peers.empty()) {
            it = paths_.erase(it);
            continue;
        }
        if (path.peer == peer) setVia(path, path.peers.front());
        ++it;
    }
    for (auto& [handle, link] : links_) {
        if (link.state == LinkState::closed || link.state == LinkState::awaiting_path) continue;
        // An initiator in its handshake depends on all the neighbours it asked, not on link.peer
        // alone, so it fails only when none of them is connected any more.
        if (link.state == LinkState::handshake && link.initiator) {
            if (!holds(link.asked, peer)) continue;
            link.unproven = fmt::format("a neighbour asked for destination {} went away during the handshake",
                                        hex(link.destination));
            // With nobody left to answer, waiting for the deadline tells nothing new.
            if (std::none_of(link.asked.begin(), link.asked.end(),
                             [&](stack::PeerId p) { return peers_.contains(p); }))
                failLink(handle, link, link.unproven);
        } else if (link.peer == peer) {
            endLink(handle, link, true, "link closed: the neighbour went away");
        }
    }
    // Responder links that endLink() closed are removed after the loop, since erasing inside it
    // would break the iteration. Initiator links stay for the program to close.
    std::erase_if(links_, [&](const auto& kv) {
        if (kv.second.initiator || kv.second.state != LinkState::closed) return false;
        linkOwners().take(kv.first);
        return true;
    });
}

// Reached through dispatch(), which run() calls with the mutex held, so the handlers below use the
// node's maps without locking.
void Node::onFrame(stack::PeerId peer, std::span<const std::uint8_t> frame) {
    auto packet = wire::decode(frame);
    if (!packet) return;  // malformed: dropped
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
            // The chain is settled at compile time and has no final else: a packet kind added
            // without a line here would be dropped without a sound.
            if constexpr (std::is_same_v<T, wire::Hello>) onHello(peer, p);
            else if constexpr (std::is_same_v<T, wire::Announce>) onAnnounce(peer, p);
            else if constexpr (std::is_same_v<T, wire::PathRequest>) onPathRequest(peer, p);
            else if constexpr (std::is_same_v<T, wire::LinkRequest>) onLinkRequest(peer, p);
            else if constexpr (std::is_same_v<T, wire::LinkProof>) onLinkProof(peer, p);
            else if constexpr (std::is_same_v<T, wire::LinkReject>) onLinkReject(peer, p);
            else if constexpr (std::is_same_v<T, wire::LinkData>) onLinkData(peer, p);
        },
        *packet);
}

void Node::onHello(stack::PeerId peer, const wire::Hello& p) {
    auto it = peers_.find(peer);
    // A frame from a neighbour that has not been reported up, or is already down, is ignored.
    if (it == peers_.end()) return;
    Peer& info = it->second;
    if (info.hello) return;  // one hello per stream
    info.hello = true;
    info.node_id = p.node_id;
    // Its path requests: a destination announced to it as it came up is
    // answered already (that announce is ahead in the stream), any other
    // gets a fresh announce.
    const std::vector<Hash> greeted = std::move(info.greeted);
    for (const Hash& wanted : p.wanted) {
        if (std::find(greeted.begin(), greeted.end(), wanted) != greeted.end()) continue;
        if (Destination* dest = localByHash(wanted)) announceTo(peer, *dest);
    }
}

// Uses nothing but its argument, so verifyAnnounces() can run it without the lock. The hash
// comparison comes before the costly signature check; it shows that the key belongs to the
// destination, the signature that the key's holder made the announce.
std::optional<Hash> Node::checkAnnounce(const wire::Announce& p) {
    auto identity = crypto::identityHash(p.signing_key);
    if (!identity) return std::nullopt;
    if (crypto::hash16({p.name_hash, p.signing_key}) != p.destination) return std::nullopt;
    if (!crypto::verify(p.signing_key, wire::announceSignedPart(p), p.signature)) return std::nullopt;
    return *identity;
}

void Node::onAnnounce(stack::PeerId peer, const wire::Announce& p) {
    // An announce of a destination of our own, coming back through a neighbour, must not become a
    // path to ourselves.
    if (localByHash(p.destination)) return;
    // With 64 waiting, the 65th has them all checked right here under the lock and then waits
    // itself, so the list does not grow beyond 64.
    if (unverified_.size() >= unverified_max) {
        // Too many wait: those are checked here, in the order heard.
        auto batch = std::move(unverified_);
        unverified_.clear();
        for (const auto& u : batch) {
            if (auto identity = checkAnnounce(u.announce)) acceptAnnounce(u.peer, u.announce, *identity);
        }
    }
    unverified_.push_back({peer, p});  // checked once this round of I/O is done
}

void Node::setVia(Path& path, stack::PeerId peer) const {
    path.peer = peer;
    auto info = peers_.find(peer);
    // The node id is known only after the neighbour's hello; until then the path has no via.
    path.has_via = info != peers_.end() && info->second.hello;
    if (path.has_via) path.via = info->second.node_id;
}

// Only a newer announce (by its signed timestamp) changes what the path
// says; an equal or older one, which anyone may relay or replay, only adds
// its neighbour to those a link request goes to.
void Node::acceptAnnounce(stack::PeerId peer, const wire::Announce& p, const Hash& identity) {
    // Checked after the neighbour may have gone: then it is no path.
    if (!peers_.contains(peer)) return;
    auto it = paths_.find(p.destination);
    // Compares the announcer's own timestamps with each other. A destination without a path is
    // always newer, which guarantees that the empty Path made below gets filled in.
    const bool newer = it == paths_.end() || p.timestamp > it->second.announced;
    const bool same = !newer && p.timestamp == it->second.announced;
    if (it == paths_.end()) {
        if (paths_.size() >= paths_max) {
            // The path renewed longest ago by our own clock goes, whatever its announcer claims as
            // time.
            paths_.erase(std::min_element(paths_.begin(), paths_.end(), [](const auto& a, const auto& b) {
                return a.second.timestamp < b.second.timestamp;
            }));
        }
        it = paths_.emplace(p.destination, Path{}).first;
    }
    Path& path = it->second;
    if (newer) {
        setVia(path, peer);
        path.signing_key = p.signing_key;
        path.timestamp = wallSeconds();
        // Counted from our receipt, so a wrong clock at the announcer does not shorten or stretch
        // a path's life. Equal or older announces do not extend it.
        path.expires = path.timestamp + path_lifetime_s;
        path.announced = p.timestamp;
    }
    if (!holds(path.peers, peer)) path.peers.push_back(peer);

    // The program hears of destinations it asked for: the answer to a
    // pending path request, and newer announces after it.
    const bool answers = (newer || same) && wanted_.erase(p.destination) != 0;
    if (answers || (newer && asked_.contains(p.destination))) {
        Event ev;
        ev.kind = VEK_EV_ANNOUNCE;
        ev.has_destination = true;
        ev.destination = p.destination;
        ev.has_identity = true;
        ev.identity = identity;
        ev.hops = 1;
        ev.data = p.app_data;
        queueEvent(std::move(ev));
    }

    // An old announce may have found a path that has already expired and not renewed it; no
    // handshake starts on that.
    const bool live = path.expires >= wallSeconds();
    // One announce serves every link to this destination: waiting ones begin, and those in a
    // handshake get this neighbour as one more to ask.
    for (auto& [handle, link] : links_) {
        if (link.destination != p.destination) continue;
        if (link.state == LinkState::awaiting_path && live) {
            beginHandshake(handle, link, path);
        } else if (link.state == LinkState::handshake && link.initiator) {
            askPeer(link, peer);
        }
    }
}

void Node::onPathRequest(stack::PeerId peer, const wire::PathRequest& p) {
    Destination* dest = localByHash(p.destination);
    // Requests for unknown destinations are neither answered nor passed on. A local one is
    // answered even if the program has not announced it.
    if (!dest) return;
    announceTo(peer, *dest);
}

void Node::announceTo(stack::PeerId peer, Destination& dest) {
    sendFrame(peer, signedAnnounce(dest, false));
}

void Node::onLinkRequest(stack::PeerId peer, const wire::LinkRequest& p) {
    // A repeated request for an id in use is dropped without an answer, so it cannot disturb the
    // link that has it.
    if (link_ids_.contains(p.link_id)) return;
    auto peer_info = peers_.find(peer);
    if (peer_info == peers_.end()) return;
    // 0 means not found, which relies on core::nextHandle() not giving out 0.
    std::uint64_t dest_handle = 0;
    for (const auto& [handle, dest] : destinations_) {
        if (dest.hash == p.destination) dest_handle = handle;
    }
    // A refusal is signed by the destination, so that the initiator can tell
    // it from a neighbour's; a node that does not hold it cannot sign.
    auto reject = [&](std::string why) {
        wire::LinkReject r{p.link_id, std::move(why), {}};
        // For an unknown destination the signature stays empty, so the initiator keeps the reason
        // only as a hint for its timeout message and goes on waiting for others.
        if (dest_handle != 0) {
            r.signature = destinations_.at(dest_handle)
                              .identity->signingKey()
                              .sign(wire::rejectTranscript(p.link_id, p.destination, r.reason));
        }
        sendPacket(peer, r);
    };
    if (dest_handle == 0) {
        reject(fmt::format("destination {} is unknown at the far node", hex(p.destination)));
        return;
    }
    const Destination& dest = destinations_.at(dest_handle);
    if (!dest.accepts_links) {
        reject(fmt::format("destination {} accepts no links", hex(p.destination)));
        return;
    }
    std::vector<std::uint64_t>& held = peer_info->second.links;
    // Ended links are sorted out of the count here, when it matters, so the places that end links
    // need not update it.
    std::erase_if(held, [&](std::uint64_t h) {
        auto l = links_.find(h);
        return l == links_.end() || l->second.state == LinkState::closed;
    });
    if (held.size() >= links_per_peer_max) {
        reject(fmt::format("destination {} refuses more than {} links from one neighbour", hex(p.destination),
                           links_per_peer_max));
        return;
    }
    // Taken after the checks above, so that requests refused by them do not use up the spare key
    // pair.
    auto exchange = takeExchangeKey();
    auto keys = crypto::serverKeys(exchange, p.exchange_key);
    if (!keys) {
        reject("the link request's exchange key is not usable");
        return;
    }
    // Covers the link id, the destination and both exchange keys, so the signature proves this one
    // handshake and fits no other.
    const auto transcript =
        wire::proofTranscript(p.link_id, p.destination, p.exchange_key, exchange.public_key);
    const auto signature = dest.identity->signingKey().sign(transcript);

    const std::uint64_t handle = core::nextHandle();
    Link link;
    link.id = p.link_id;
    link.destination = p.destination;
    link.initiator = false;
    // The keys exist already, but the link counts as established only when a record from the
    // initiator opens; until then the deadline can end it.
    link.state = LinkState::handshake;
    link.peer = peer;
    link.cipher = std::make_unique<crypto::LinkCipher>(*keys);
    link.deadline = Clock::now() + handshake_wait;
    link.local_destination = dest_handle;
    links_.emplace(handle, std::move(link));
    link_ids_.emplace(p.link_id, handle);
    held.push_back(handle);
    linkOwners().insertAs(handle, shared_from_this());
    // Sent last, when the link can already be found by its id and neighbour.
    sendPacket(peer, wire::LinkProof{p.link_id, exchange.public_key, signature});
}

void Node::onLinkProof(stack::PeerId peer, const wire::LinkProof& p) {
    auto id = link_ids_.find(p.link_id);
    if (id == link_ids_.end()) return;
    const std::uint64_t handle = id->second;
    Link& link = links_.at(handle);
    // The first proof that verifies sets the state to established, so later ones from other
    // neighbours stop here.
    if (!link.initiator || link.state != LinkState::handshake || !holds(link.asked, peer)) return;
    const auto transcript = wire::proofTranscript(link.id, link.destination,
                                                  link.exchange->public_key, p.exchange_key);
    if (!crypto::verify(link.destination_key, transcript, p.signature)) {
        // Not fatal: another neighbour may still deliver a valid proof. The text ends up in the
        // failure message if none does.
        link.unproven = fmt::format("a link proof for destination {} did not verify", hex(link.destination));
        return;
    }
    auto keys = crypto::clientKeys(*link.exchange, p.exchange_key);
    // The signature was good, so this comes from the destination itself and waiting for others
    // would not help.
    if (!keys) {
        failLink(handle, link, fmt::format("destination {} sent an unusable exchange key",
                                           hex(link.destination)));
        return;
    }
    link.cipher = std::make_unique<crypto::LinkCipher>(*keys);
    // The link now belongs to the neighbour that delivered the proof; onLinkData() drops its
    // frames from any other.
    link.peer = peer;
    link.exchange.reset();
    link.deadline.reset();
    link.state = LinkState::established;
    // The program's first request, as a rule sent at once, confirms the link
    // in the same packet: the destination is woken once for both.
    link.confirm_by = Clock::now() + confirm_wait;
    queueEvent(linkEvent(VEK_EV_LINK_ESTABLISHED, link));
}

void Node::onLinkReject(stack::PeerId peer, const wire::LinkReject& p) {
    auto id = link_ids_.find(p.link_id);
    if (id == link_ids_.end()) return;
    const std::uint64_t handle = id->second;
    Link& link = links_.at(handle);
    if (!link.initiator || link.state != LinkState::handshake || !holds(link.asked, peer)) return;
    // A refusal signed by the destination is final and ends the wait at once. Without a valid
    // signature it might be the neighbour's own, so it is only noted.
    if (crypto::verify(link.destination_key, wire::rejectTranscript(link.id, link.destination, p.reason),
                       p.signature)) {
        failLink(handle, link, "link refused: " + p.reason);
    } else {
        link.unproven = "refused without the destination's signature: " + p.reason;
    }
}

void Node::onLinkData(stack::PeerId peer, const wire::LinkData& p) {
    auto id = link_ids_.find(p.link_id);
    if (id == link_ids_.end()) return;
    const std::uint64_t handle = id->second;
    Link& link = links_.at(handle);
    // Closed links and those still waiting for a proof have no cipher.
    if (link.peer != peer || !link.cipher) return;
    const auto header = wire::linkDataHeader(p.link_id, p.counter);
    auto plain = link.cipher->open(p.counter, header, p.sealed);
    if (!plain) {
        // Forged, tampered or replayed: dropped, the link goes on; but a body
        // coming in may have lost a piece, and no body is delivered with a hole.
        failReceivingOn(handle, link, "a piece of the body failed authentication");
        return;
    }
    auto record = wire::decodeRecord(*plain);
    if (!record) {
        failReceivingOn(handle, link, "a piece of the body is malformed: " + record.error());
        return;
    }
    // The decrypted buffer goes along because the record's body points into it and may be taken
    // over by an event.
    onRecord(handle, link, *record, *plain);
}

namespace {

// The body of a record for its event: the decrypted buffer it points into,
// taken whole rather than copied or moved down.
void takeBody(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& plain, Event& ev) {
    // Say the body begins 40 bytes into the buffer and is 1000 long: the buffer is cut to 1040
    // bytes, moved into the event, and payload() starts at 40. Shrinking a vector does not
    // reallocate, so nothing is copied.
    const auto start = static_cast<std::size_t>(body.data() - plain.data());
    // An empty body, or one that does not lie within the buffer, leaves the event without data.
    if (body.empty() || body.data() < plain.data() || start + body.size() > plain.size()) return;
    plain.resize(start + body.size());
    ev.data = std::move(plain);
    ev.data_offset = start;
}

}  // namespace

void Node::onRecord(std::uint64_t handle, Link& link, const wire::Record& record,
                    std::vector<std::uint8_t>& plain) {
    // The initiator's first record, a Confirm or any other, shows that it
    // holds the session keys: the link is established here.
    if (!link.initiator && link.state == LinkState::handshake) confirmInbound(link);
    // A Confirm has done its work by now. Anything on a link that is not established is ignored.
    if (std::holds_alternative<wire::Confirm>(record) || link.state != LinkState::established) return;

    if (const auto* req = std::get_if<wire::Request>(&record)) {
        const Destination* dest = nullptr;
        if (auto it = destinations_.find(link.local_destination); it != destinations_.end()) {
            dest = &it->second;
        }
        // Requests flow from initiator to responder: one that arrives at the initiator's end gets
        // the failure below, like an unknown path or a destroyed destination.
        if (!link.initiator && dest && dest->handlers.contains(req->path)) {
            if (pendingRequestsOf(link.peer) >= max_requests_per_peer) {
                sendRecord(link, wire::Failure{req->request_id,
                                               fmt::format("refused: {} requests of this neighbour are pending",
                                                           max_requests_per_peer)});
                return;
            }
            Event ev = linkEvent(VEK_EV_REQUEST_INCOMING, link);
            ev.has_request_id = true;
            ev.request_id = req->request_id;
            ev.path = req->path;
            // More is announced than this record carries, so the rest follows in chunks and the
            // program hears of the request once it is complete.
            if (req->body_size > req->data.size()) {
                beginReceiving(handle, link, std::move(ev), req->body_size, req->data);
                return;
            }
            incoming_.insert_or_assign(req->request_id, handle);
            takeBody(req->data, plain, ev);
            queueEvent(std::move(ev));
        } else {
            sendRecord(link, wire::Failure{req->request_id, "no handler for " + req->path});
        }
    } else if (const auto* resp = std::get_if<wire::Response>(&record)) {
        auto it = outgoing_.find(resp->request_id);
        // The answer must come over the link that carried the request; knowing an id is not enough
        // to answer it from another link.
        if (it == outgoing_.end() || it->second.link != handle) return;
        if (receiving_.contains(resp->request_id)) return;  // one response per request
        Event ev = linkEvent(VEK_EV_REQUEST_RESPONSE, link);
        ev.has_request_id = true;
        ev.request_id = resp->request_id;
        // The entry in outgoing_ stays while the body arrives, so the request's timeout covers the
        // whole transfer and not just its first piece.
        if (resp->body_size > resp->data.size()) {
            beginReceiving(handle, link, std::move(ev), resp->body_size, resp->data);
            return;
        }
        outgoing_.erase(it);
        takeBody(resp->data, plain, ev);
        queueEvent(std::move(ev));
    } else if (const auto* failure = std::get_if<wire::Failure>(&record)) {
        auto it = outgoing_.find(failure->request_id);
        if (it == outgoing_.end() || it->second.link != handle) return;
        outgoing_.erase(it);
        // The far node may give up in the middle of a response; the part received so far is
        // discarded.
        receiving_.erase(failure->request_id);
        Event ev = linkEvent(VEK_EV_REQUEST_FAILED, link);
        ev.has_request_id = true;
        ev.request_id = failure->request_id;
        ev.error = failure->text;
        queueEvent(std::move(ev));
    } else if (const auto* chunk = std::get_if<wire::Chunk>(&record)) {
        onChunk(handle, link, *chunk);
    } else if (std::holds_alternative<wire::Close>(record)) {
        endLink(handle, link, true, "link closed by the peer");
        if (!link.initiator) {
            // The link reference points into links_ and is dead after this, so nothing below may
            // use it.
            links_.erase(handle);
            linkOwners().take(handle);
        }
    }
}

void Node::confirmInbound(Link& link) {
    link.state = LinkState::established;
    // Without this fireTimers() would close the link when the handshake time ran out.
    link.deadline.reset();
    queueEvent(linkEvent(VEK_EV_LINK_ESTABLISHED, link));
}

// ---------------------------------------------------------------- bodies

bool Node::wantSpareExchangeKey() const {
    // A node whose destinations take links answers link requests; a node
    // waiting for a path is about to open a link. Any other node makes its
    // key pair when a link needs it, if ever.
    if (!wanted_.empty()) return true;
    for (const auto& [handle, dest] : destinations_) {
        if (dest.accepts_links) return true;
    }
    for (const auto& [handle, link] : links_) {
        if (link.state == LinkState::awaiting_path) return true;
    }
    return false;
}

bool Node::hasSpareExchangeKey() const {
    std::lock_guard lock(mutex_);
    return spare_exchange_.has_value();
}

// Bytes handed to the interface and not yet sent. Bodies still waiting in sending_ are not
// included; bodyBytesHeld() counts those.
std::size_t Node::queuedBytes() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    if (local_) {
        for (const auto& [peer, info] : peers_) n += local_->pending(peer);
    }
    return n;
}

std::size_t Node::eventBytes() const {
    std::lock_guard lock(mutex_);
    return events_.bytes();
}

std::size_t Node::bodyBytesHeld() const {
    std::lock_guard lock(mutex_);
    std::set<const std::vector<std::uint8_t>*> seen;
    std::size_t n = 0;
    for (const auto& [peer, queue] : sending_) {
        for (const auto& s : queue) {
            // Counted by buffer and not by transfer: ten queued answers that share one body of
            // 1000 bytes add 1000, not 10,000. A body partly sent counts in full.
            if (seen.insert(s.body.get()).second) n += s.body->size();
        }
    }
    return n;
}

// Gives equal bodies one buffer. The list holds weak references, so a body lives only as long as a
// transfer uses it. Sizes are compared first, and an empty body skips memcmp(), whose pointers may
// be null then.
Node::Body Node::shareBody(std::span<const std::uint8_t> data) {
    std::erase_if(recent_bodies_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : recent_bodies_) {
        Body body = weak.lock();
        if (body && body->size() == data.size() &&
            (data.empty() || std::memcmp(body->data(), data.data(), data.size()) == 0)) {
            return body;
        }
    }
    auto body = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
    if (recent_bodies_.size() >= recent_bodies_max) recent_bodies_.erase(recent_bodies_.begin());
    recent_bodies_.push_back(body);
    return body;
}

bool Node::sendBody(std::uint64_t handle, Link& link, const Hash& request_id, const std::string* path,
                    std::span<const std::uint8_t> data) {
    // While anything waits for this neighbour, even a small body must join the queue, or it would
    // overtake what was accepted earlier.
    const bool queued = sending_.contains(link.peer);
    // A null path marks a response. False means that nothing was sent or queued.
    if (data.size() <= wire::max_piece && !queued && local_ &&
        local_->pending(link.peer) < stack::LocalInterface::send_window) {
        // One piece and room in the window: sealed straight from the caller's bytes.
        if (path) return sendRecord(link, wire::Request{request_id, *path, data});
        return sendRecord(link, wire::Response{request_id, data});
    }
    if (!local_ || !peers_.contains(link.peer)) return false;
    Sending out;
    out.link = handle;
    out.request_id = request_id;
    out.is_request = path != nullptr;
    if (path) out.path = *path;
    out.body = shareBody(data);
    sending_[link.peer].push_back(std::move(out));
    pumpBodies(link.peer);
    // True means accepted. If the link ends before all pieces are out, the transfer is dropped
    // with it.
    return true;
}

bool Node::sendPiece(Link& link, Sending& s) {
    const auto& body = *s.body;
    const std::size_t n = std::min(wire::max_piece, body.size() - s.offset);
    const auto piece = std::span<const std::uint8_t>(body).subspan(s.offset, n);
    // Taken before the offset moves. A body of two and a half pieces goes out with index 0, 1 and
    // 2, each but the final one max_piece long.
    const auto index = static_cast<std::uint32_t>(s.offset / wire::max_piece);
    s.offset += n;
    // The first piece is a Request or Response that states the whole size, from which the receiver
    // knows whether chunks follow. Later ones are chunks, and the one that reaches the end is
    // marked last.
    if (index == 0) {
        if (s.is_request) return sendRecord(link, wire::Request{s.request_id, s.path, piece, body.size()});
        return sendRecord(link, wire::Response{s.request_id, piece, body.size()});
    }
    return sendRecord(link, wire::Chunk{s.request_id, index, s.offset == body.size(), piece});
}

void Node::pumpBodies(stack::PeerId peer) {
    auto it = sending_.find(peer);
    if (it == sending_.end()) return;
    auto& queue = it->second;
    // Stops at the send window, so big bodies wait here in shared form instead of as sealed copies
    // in the interface.
    while (!queue.empty() && local_ && local_->pending(peer) < stack::LocalInterface::send_window) {
        Sending s = std::move(queue.front());
        queue.pop_front();
        auto link = links_.find(s.link);
        // Leftovers of a link that has ended are thrown away without using up any of the window.
        if (link == links_.end() || link->second.state != LinkState::established) continue;
        if (!sendPiece(link->second, s)) continue;  // the neighbour is gone: so is its link
        // An unfinished body goes to the back of the queue: bodies take turns piece by piece, and
        // a short one need not wait for a long one to finish.
        if (s.offset < s.body->size()) queue.push_back(std::move(s));
    }
    // An entry in sending_ must mean that something waits; sendBody() relies on that to choose its
    // direct way.
    if (queue.empty()) sending_.erase(it);
}

void Node::pumpAllBodies() {
    if (sending_.empty()) return;
    // The neighbours are listed first, because pumpBodies() may erase from sending_ and so upset a
    // loop over it.
    std::vector<stack::PeerId> peers;
    peers.reserve(sending_.size());
    for (const auto& [peer, queue] : sending_) peers.push_back(peer);
    for (auto peer : peers) pumpBodies(peer);
}

void Node::onWritable(stack::PeerId peer) { pumpBodies(peer); }

// The largest buffer the program has lent to poll() so far, but no less than keep_floor, so bodies
// that come before the first poll are kept to a useful length.
std::size_t Node::keepLimit() const { return std::clamp(largest_lent_, keep_floor, max_payload); }

// A request counts at each stage in turn: while its body arrives, while the program works on it
// and while its response waits to be sent. Counted per neighbour over all its links, so opening
// more links does not raise the limit. Our own requests are left out.
std::size_t Node::pendingRequestsOf(stack::PeerId peer) const {
    auto on = [&](std::uint64_t handle) {
        auto it = links_.find(handle);
        return it != links_.end() && it->second.peer == peer && !it->second.initiator;
    };
    std::size_t n = 0;
    for (const auto& [id, handle] : incoming_) n += on(handle) ? 1u : 0u;
    for (const auto& [id, r] : receiving_) n += on(r.link) ? 1u : 0u;
    if (auto it = sending_.find(peer); it != sending_.end()) {
        for (const auto& s : it->second) n += s.is_request ? 0u : 1u;
    }
    return n;
}

void Node::beginReceiving(std::uint64_t handle, Link& link, Event ev, std::uint64_t total,
                          std::span<const std::uint8_t> first) {
    const Hash id = ev.request_id;
    Receiving r;
    r.link = handle;
    r.ev = std::move(ev);
    // The claimed size is cut while still 64 bits wide, so that it cannot wrap in a narrower
    // size_t. One above the limit is enough to stay recognisable as too large.
    r.total = static_cast<std::size_t>(std::min<std::uint64_t>(total, max_payload + 1));
    r.keep = std::min(r.total, keepLimit());
    // The client asked for this body: room for what it keeps, at once. A
    // request's body grows as it comes, so a neighbour's claim costs nothing.
    if (link.initiator) r.ev.data.reserve(r.keep);
    auto [it, inserted] = receiving_.insert_or_assign(id, std::move(r));
    // Tested only after the entry is stored, because failReceiving() works on an entry in
    // receiving_.
    if (total > max_payload) {
        failReceiving(it, link, fmt::format("body of {} bytes is larger than the limit of {} bytes", total,
                                            max_payload));
        return;
    }
    // The piece that came with the request or response is treated as chunk 0. It is not the last,
    // since callers come here only when more is due.
    wire::Chunk head{id, 0, false, first};
    onChunk(handle, link, head);
}

void Node::onChunk(std::uint64_t handle, Link& link, const wire::Chunk& chunk) {
    auto it = receiving_.find(chunk.request_id);
    if (it == receiving_.end() || it->second.link != handle) return;  // failed or ended already
    Receiving& r = it->second;
    const std::size_t after = r.received + chunk.data.size();
    // Pieces must arrive without gaps or repeats; there is no reordering, and the first mismatch
    // ends the body.
    if (chunk.index != r.next_index) {
        failReceiving(it, link, fmt::format("piece {} of the body came where piece {} was due", chunk.index,
                                            r.next_index));
        return;
    }
    // The last mark and the byte count must agree. With 60 of 100 bytes received, a piece of 40
    // must be marked last, one of 30 must not be, and one of 50 is too much.
    if (after > r.total || chunk.last != (after == r.total)) {
        failReceiving(it, link, fmt::format("the body's pieces do not make its announced {} bytes", r.total));
        return;
    }
    auto& kept = r.ev.data;
    // Only the start is stored. Beyond r.keep the bytes are still counted and checked, so the full
    // size is known although the data is not held.
    if (kept.size() < r.keep) {
        const std::size_t n = std::min(chunk.data.size(), r.keep - kept.size());
        kept.insert(kept.end(), chunk.data.begin(), chunk.data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    r.received = after;
    ++r.next_index;
    // Removes the entry that r refers to, so it has to come last.
    if (chunk.last) finishReceiving(it, link);
}

void Node::finishReceiving(std::map<Hash, Receiving>::iterator it, Link& link) {
    // Everything needed is copied or moved out before the entry is erased.
    const Hash id = it->first;
    Event ev = std::move(it->second.ev);
    // Set for a body kept in full too, where it equals data.size() and so reports no cut.
    ev.whole_size = it->second.total;
    const std::uint64_t handle = it->second.link;
    receiving_.erase(it);
    if (link.initiator) {
        auto out = outgoing_.find(id);
        if (out == outgoing_.end() || out->second.link != handle) return;
        outgoing_.erase(out);
    } else {
        // Only now can the program answer: until the body is complete its request id is unknown to
        // respond().
        incoming_.insert_or_assign(id, handle);
    }
    queueEvent(std::move(ev));
}

void Node::failReceiving(std::map<Hash, Receiving>::iterator it, Link& link, const std::string& why) {
    const Hash id = it->first;
    const std::uint64_t handle = it->second.link;
    receiving_.erase(it);
    // Who is told depends on the side: for a request that fails to arrive the neighbour gets a
    // Failure and our program hears nothing, while for a response our program gets the event.
    if (!link.initiator) {
        sendRecord(link, wire::Failure{id, "request refused: " + why});
        return;
    }
    auto out = outgoing_.find(id);
    if (out == outgoing_.end() || out->second.link != handle) return;
    outgoing_.erase(out);
    Event ev = linkEvent(VEK_EV_REQUEST_FAILED, link);
    ev.has_request_id = true;
    ev.request_id = id;
    ev.error = "response failed: " + why;
    queueEvent(std::move(ev));
}

void Node::failReceivingOn(std::uint64_t handle, Link& link, const std::string& why) {
    for (auto it = receiving_.begin(); it != receiving_.end();) {
        // failReceiving() erases the entry it is given, so the next one is found beforehand.
        auto next = std::next(it);
        if (it->second.link == handle) failReceiving(it, link, why);
        it = next;
    }
}

void Node::dropBodiesOf(std::uint64_t handle, stack::PeerId peer) {
    std::erase_if(receiving_, [&](const auto& kv) { return kv.second.link == handle; });
    // A link's outgoing bodies all wait in the queue of its own neighbour, so no other queue needs
    // searching.
    auto it = sending_.find(peer);
    if (it == sending_.end()) return;
    std::erase_if(it->second, [&](const Sending& s) { return s.link == handle; });
    // Keeps the rule that no empty queue stays in sending_.
    if (it->second.empty()) sending_.erase(it);
}

void Node::refuseResponse(const Hash& request_id, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    if (!started_ || gone_) return;
    // Takes the request as respond() would, so it cannot be answered afterwards. The far program
    // gets a failed request with this text instead of waiting for its timeout.
    const auto entry = takeIncoming(request_id);
    if (!entry) return;
    sendRecord((*entry)->second, wire::Failure{request_id, fmt::format("the server's response of {} bytes is larger "
                                                                 "than the limit of {} bytes",
                                                                 size, max_payload)});
}

}  // namespace vek::node
