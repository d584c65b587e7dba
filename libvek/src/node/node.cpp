#include "node/node.hpp"

#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vek::node {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t queue_max_events = 1024;
constexpr std::size_t queue_max_bytes = 48u * 1024u * 1024u;
constexpr auto path_wait = 5000ms;       // link open without a path
constexpr auto handshake_wait = 5000ms;  // link request sent, no proof yet
constexpr auto wanted_lifetime = 60s;    // a path request stays pending this long
constexpr std::size_t wanted_max = wire::max_hello_wanted;
constexpr double path_lifetime_s = 1800;
constexpr std::size_t paths_max = 4096;
constexpr std::size_t unverified_max = 64;  // beyond this, announces are checked at once  // the oldest path gives way beyond this

std::string sysError(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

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

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Hash randomHash() {
    Hash h{};
    crypto::randomBytes(h);
    return h;
}

}  // namespace

core::HandleTable<Node>& destinationOwners() {
    static core::HandleTable<Node> table;
    return table;
}

core::HandleTable<Node>& linkOwners() {
    static core::HandleTable<Node> table;
    return table;
}

Node::Node(config::Config config, InterfaceFactory factory)
    : config_(std::move(config)),
      factory_(factory ? std::move(factory) : InterfaceFactory(&stack::LocalInterface::open)),
      node_id_(randomHash()),
      events_(queue_max_events, queue_max_bytes) {}

Node::~Node() { shutdown(); }

core::Result<> Node::checkAlive() const {
    if (gone_) return core::fail(VEK_ERR_INVALID_HANDLE, "node is destroyed");
    return {};
}

core::Result<> Node::checkStarted() const {
    if (gone_) return core::fail(VEK_ERR_INVALID_HANDLE, "node is destroyed");
    if (!started_) return core::fail(VEK_ERR_STATE, "node is not started");
    return {};
}

// ---------------------------------------------------------------- lifecycle

core::Result<> Node::start() {
    std::unique_lock lock(mutex_);
    if (auto ok = checkAlive(); !ok) return ok;
    if (started_) return core::fail(VEK_ERR_STATE, "node is already started");

    auto cleanup = [&] {
        local_.reset();
        if (wake_fd_ >= 0) ::close(wake_fd_);
        if (epoll_fd_ >= 0) ::close(epoll_fd_);
        wake_fd_ = epoll_fd_ = -1;
    };
    auto failed = [&](std::int32_t status, std::string text) {
        cleanup();
        return core::fail(status, std::move(text));
    };

    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return failed(VEK_ERR_IO, sysError("epoll_create1"));
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return failed(VEK_ERR_IO, sysError("eventfd"));
    epoll_event wev{};
    wev.events = EPOLLIN;
    wev.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wev) != 0) {
        return failed(VEK_ERR_IO, sysError("epoll_ctl"));
    }

    auto local = factory_(config_.local.dir, *this);
    if (!local) return failed(VEK_ERR_IO, "local interface: " + local.error());
    local_ = std::move(*local);
    iface_name_ = std::string(local_->name());
    epoll_event iev{};
    iev.events = EPOLLIN;
    iev.data.fd = local_->fd();
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, local_->fd(), &iev) != 0) {
        return failed(VEK_ERR_IO, sysError("epoll_ctl"));
    }
    if (!destinations_.empty()) {
        if (auto listening = local_->listen(); !listening) return failed(VEK_ERR_IO, listening.error());
    }

    stopping_ = false;
    paused_ = false;
    try {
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

void Node::stopLocked(std::unique_lock<std::mutex>& lock) {
    if (stopping_) {  // another thread is stopping this node: wait for it
        stopped_.wait(lock, [&] { return !stopping_; });
        return;
    }
    stopping_ = true;
    wake();
    lock.unlock();
    io_thread_.join();
    lock.lock();
    dropNetworkState();
    local_.reset();
    ::close(wake_fd_);
    ::close(epoll_fd_);
    wake_fd_ = epoll_fd_ = -1;
    io_thread_id_ = {};
    started_ = false;
    stopping_ = false;
    stopped_.notify_all();
}

// Links and paths do not outlive the interface. Links the program opened keep
// their handles (closed) until it closes them.
void Node::dropNetworkState() {
    for (auto it = links_.begin(); it != links_.end();) {
        if (it->second.initiator) {
            it->second.state = LinkState::closed;
            it->second.cipher.reset();
            it->second.deadline.reset();
            ++it;
        } else {
            linkOwners().take(it->first);
            it = links_.erase(it);
        }
    }
    link_ids_.clear();
    outgoing_.clear();
    incoming_.clear();
    peers_.clear();
    paths_.clear();
    wanted_.clear();
}

void Node::shutdown() {
    {
        std::unique_lock lock(mutex_);
        if (gone_) return;
        if (started_) stopLocked(lock);
        gone_ = true;
        links_.clear();
        destinations_.clear();
        events_ready_.notify_all();
    }
    // Outside the lock: these tables hold references to this node.
    destinationOwners().eraseAllOf(this);
    linkOwners().eraseAllOf(this);
}

// ---------------------------------------------------------------- events

core::Result<> Node::poll(vek_event_t& out, std::int32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    if (timeout_ms > 0 && events_.empty() && !gone_) {
        events_ready_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return !events_.empty() || gone_; });
    }
    if (auto ok = checkAlive(); !ok) return ok;
    if (events_.empty()) {
        return core::fail(VEK_ERR_TIMEOUT,
                          fmt::format("no event within {} ms", std::max(timeout_ms, 0)));
    }
    fill(events_.pop(), out);
    if (paused_ && !events_.full()) {
        paused_ = false;
        if (local_) local_->pauseReading(false);
        wake();
    }
    return {};
}

void Node::queueEvent(Event ev) {
    events_.push(std::move(ev));
    if (!paused_ && events_.full()) {
        paused_ = true;
        if (local_) local_->pauseReading(true);
    }
    // The I/O thread signals once it lets go of the lock, so that the poller
    // does not wake only to wait for the mutex.
    if (std::this_thread::get_id() == io_thread_id_) {
        notify_pending_ = true;
    } else {
        events_ready_.notify_all();
    }
}

crypto::KxKeyPair Node::takeExchangeKey() {
    if (!spare_exchange_) return crypto::KxKeyPair::generate();
    crypto::KxKeyPair pair = *spare_exchange_;
    spare_exchange_.reset();
    return pair;
}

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
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can go wrong here.
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Node::unlockSignalling(std::unique_lock<std::mutex>& lock) {
    const bool signal = std::exchange(notify_pending_, false);
    lock.unlock();
    if (signal) events_ready_.notify_all();
}

void Node::run() {
    std::unique_lock lock(mutex_);
    if (local_) local_->dispatch();
    while (!stopping_) {
        if (!unverified_.empty()) {
            verifyAnnounces(lock);
            continue;
        }
        if (!spare_exchange_) {
            // The next link's key pair, made now rather than on its road.
            unlockSignalling(lock);
            auto pair = crypto::KxKeyPair::generate();
            lock.lock();
            spare_exchange_ = pair;
            continue;
        }
        int timeout = -1;
        if (auto next = nextDeadline()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
        }
        unlockSignalling(lock);
        epoll_event ready[4];
        const int n = ::epoll_wait(epoll_fd_, ready, 4, timeout);
        lock.lock();
        if (stopping_) break;
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd == wake_fd_) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
            }
        }
        if (local_) local_->dispatch();
        fireTimers();
    }
    unverified_.clear();
    unlockSignalling(lock);
}

// Signatures are checked without the lock, one announce at a time, those
// that answer a path request of ours first: the program's calls and polls
// need not wait for announces it did not ask for.
void Node::verifyAnnounces(std::unique_lock<std::mutex>& lock) {
    auto batch = std::move(unverified_);
    unverified_.clear();
    std::stable_partition(batch.begin(), batch.end(),
                          [&](const Unverified& u) { return wanted_.contains(u.announce.destination); });
    for (auto& u : batch) {
        unlockSignalling(lock);
        const auto identity = checkAnnounce(u.announce);
        lock.lock();
        if (stopping_) return;
        // A neighbour that went away meanwhile is no path.
        if (identity && peers_.contains(u.peer)) acceptAnnounce(u.peer, u.announce, *identity);
    }
}

std::optional<Node::Clock::time_point> Node::nextDeadline() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](const std::optional<Clock::time_point>& t) {
        if (t && (!next || *t < *next)) next = t;
    };
    for (const auto& [handle, link] : links_) consider(link.deadline);
    for (const auto& [id, req] : outgoing_) consider(req.deadline);
    return next;
}

void Node::fireTimers() {
    const auto now = Clock::now();
    for (auto& [handle, link] : links_) {
        if (!link.deadline || *link.deadline > now) continue;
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
            failLink(handle, link, fmt::format("no link proof from destination {} within {} ms",
                                               hex(link.destination), handshake_wait.count()));
        }
    }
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
            auto link = links_.find(it->second.link);
            if (link != links_.end()) ev = linkEvent(VEK_EV_REQUEST_FAILED, link->second);
            ev.kind = VEK_EV_REQUEST_FAILED;
            ev.has_request_id = true;
            ev.request_id = it->first;
            ev.error = fmt::format("timed out after {} ms", it->second.timeout_ms);
            queueEvent(std::move(ev));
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
    if (!link.cipher) return false;
    // Header, then the record, sealed in place: a body is copied only once.
    const auto header = wire::linkDataHeader(link.id, link.cipher->nextCounter());
    std::vector<std::uint8_t> frame;
    frame.reserve(header.size() + wire::recordSize(record) + crypto::aead_overhead);  // no regrowth
    frame.assign(header.begin(), header.end());
    wire::encodeRecord(record, frame);
    link.cipher->sealInPlace(header, frame, header.size());
    return sendFrame(link.peer, frame);
}

wire::Announce Node::makeAnnounce(const Destination& dest, std::span<const std::uint8_t> app_data) {
    wire::Announce a;
    a.destination = dest.hash;
    a.name_hash = dest.name_hash;
    a.signing_key = dest.identity->publicKey();
    crypto::randomBytes(a.nonce);
    a.app_data.assign(app_data.begin(), app_data.end());
    a.signature = dest.identity->signingKey().sign(wire::announceSignedPart(a));
    return a;
}

const Node::Path* Node::livePath(const Hash& destination) const {
    auto it = paths_.find(destination);
    if (it == paths_.end() || it->second.expires < wallSeconds()) return nullptr;
    return &it->second;
}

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
    dest.hash = crypto::hash16({dest.name_hash, dest.identity->publicKey()});
    dest.accepts_links = accepts_links;
    if (localByHash(dest.hash)) {
        return core::fail(VEK_ERR_STATE,
                          fmt::format("destination {} ({}) already exists on this node",
                                      hex(dest.hash), name));
    }
    if (started_) {
        if (auto listening = local_->listen(); !listening) return core::fail(VEK_ERR_IO, listening.error());
    }
    const std::uint64_t handle = core::nextHandle();
    destinations_.emplace(handle, std::move(dest));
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
    dest.app_data.assign(app_data.begin(), app_data.end());
    dest.announced = true;
    const auto frame = wire::encode(makeAnnounce(dest, dest.app_data));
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
    const auto now = Clock::now();
    std::erase_if(wanted_, [&](const auto& kv) { return kv.second + wanted_lifetime < now; });
    if (wanted_.size() >= wanted_max && !wanted_.contains(destination)) {
        wanted_.erase(std::min_element(wanted_.begin(), wanted_.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        }));
    }
    // Remembered, so that neighbours that come up later are asked too.
    wanted_.insert_or_assign(destination, now);
    const auto frame = wire::encode(wire::PathRequest{destination});
    for (const auto& [peer, info] : peers_) sendFrame(peer, frame);
    return {};
}

core::Result<std::size_t> Node::pathTable(std::span<vek_path_entry_t> out, std::int32_t max_hops) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkAlive(); !ok) return std::unexpected(ok.error());
    const double now = wallSeconds();
    std::size_t n = 0;
    for (const auto& [hash, path] : paths_) {
        if (n == out.size()) break;
        if (path.expires < now) continue;
        const std::uint8_t hops = 1;
        if (max_hops >= 0 && hops > max_hops) continue;
        vek_path_entry_t& row = out[n++];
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
    link_ids_.emplace(it->second.id, handle);
    linkOwners().insertAs(handle, shared_from_this());
    if (const Path* path = livePath(destination)) {
        beginHandshake(handle, it->second, *path);
    } else {
        it->second.deadline = Clock::now() + path_wait;
        wanted_.insert_or_assign(destination, Clock::now());
        const auto frame = wire::encode(wire::PathRequest{destination});
        for (const auto& [peer, info] : peers_) sendFrame(peer, frame);
    }
    wake();  // the I/O thread recomputes its next deadline
    return handle;
}

void Node::beginHandshake(std::uint64_t, Link& link, const Path& path) {
    link.state = LinkState::handshake;
    link.peer = path.peer;
    link.destination_key = path.signing_key;
    link.exchange = takeExchangeKey();
    link.deadline = Clock::now() + handshake_wait;
    sendPacket(link.peer, wire::LinkRequest{link.id, link.destination, link.exchange->public_key});
}

void Node::failLink(std::uint64_t handle, Link& link, std::string why) {
    Event ev = linkEvent(VEK_EV_LINK_FAILED, link);
    ev.error = std::move(why);
    queueEvent(std::move(ev));
    endLink(handle, link, false, "link failed");
}

// Ends a link locally: its requests fail, its handle stays for the program
// (initiator) or goes (responder, removed by the caller's sweep).
void Node::endLink(std::uint64_t handle, Link& link, bool tell_program, const std::string& why) {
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
    std::erase_if(incoming_, [&](const auto& kv) { return kv.second == handle; });
    link_ids_.erase(link.id);
    link.state = LinkState::closed;
    link.cipher.reset();
    link.exchange.reset();
    link.deadline.reset();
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
    const Hash id = randomHash();
    if (!sendRecord(link, wire::Request{id, path, data})) {
        return core::fail(VEK_ERR_IO, "cannot send the request: the neighbour is gone");
    }
    Outgoing out;
    out.link = handle;
    out.timeout_ms = timeout_ms;
    if (timeout_ms > 0) out.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    outgoing_.insert_or_assign(id, out);
    if (out.deadline) wake();
    return id;
}

core::Result<> Node::respond(const Hash& request_id, std::span<const std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkStarted(); !ok) return ok;
    auto req = incoming_.find(request_id);
    if (req == incoming_.end()) {
        return core::fail(VEK_ERR_NOT_FOUND, fmt::format("unknown request id {}", hex(request_id)));
    }
    const std::uint64_t handle = req->second;
    incoming_.erase(req);
    auto it = links_.find(handle);
    if (it == links_.end() || it->second.state != LinkState::established) {
        return core::fail(VEK_ERR_NOT_FOUND, fmt::format("the link of request {} is closed", hex(request_id)));
    }
    if (!sendRecord(it->second, wire::Response{request_id, data})) {
        return core::fail(VEK_ERR_IO, "cannot send the response: the neighbour is gone");
    }
    return {};
}

core::Result<> Node::closeLink(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    if (auto ok = checkAlive(); !ok) return ok;
    auto it = links_.find(handle);
    if (it == links_.end()) {
        return core::fail(VEK_ERR_INVALID_HANDLE, fmt::format("unknown link handle {}", handle));
    }
    Link& link = it->second;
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
    std::erase_if(wanted_, [&](const auto& kv) { return kv.second + wanted_lifetime < now; });
    hello.wanted.reserve(wanted_.size());
    for (const auto& [dest, since] : wanted_) hello.wanted.push_back(dest);
    sendPacket(peer, hello);
    // Announces made before this neighbour was reachable.
    Peer& info = peers_.insert_or_assign(peer, Peer{}).first->second;
    for (const auto& [handle, dest] : destinations_) {
        if (!dest.announced) continue;
        announceTo(peer, dest);
        info.greeted.push_back(dest.hash);
    }
}

void Node::onPeerDown(stack::PeerId peer) {
    peers_.erase(peer);
    std::erase_if(paths_, [&](const auto& kv) { return kv.second.peer == peer; });
    for (auto& [handle, link] : links_) {
        if (link.peer != peer || link.state == LinkState::closed ||
            link.state == LinkState::awaiting_path) {
            continue;
        }
        if (link.state == LinkState::handshake && link.initiator) {
            failLink(handle, link, fmt::format("neighbour of destination {} went away during the handshake",
                                               hex(link.destination)));
        } else {
            endLink(handle, link, true, "link closed: the neighbour went away");
        }
    }
    std::erase_if(links_, [&](const auto& kv) {
        if (kv.second.initiator || kv.second.state != LinkState::closed) return false;
        linkOwners().take(kv.first);
        return true;
    });
}

void Node::onFrame(stack::PeerId peer, std::span<const std::uint8_t> frame) {
    auto packet = wire::decode(frame);
    if (!packet) return;  // malformed: dropped
    std::visit(
        [&](const auto& p) {
            using T = std::decay_t<decltype(p)>;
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

std::optional<Hash> Node::checkAnnounce(const wire::Announce& p) {
    auto identity = crypto::identityHash(p.signing_key);
    if (!identity) return std::nullopt;
    if (crypto::hash16({p.name_hash, p.signing_key}) != p.destination) return std::nullopt;
    if (!crypto::verify(p.signing_key, wire::announceSignedPart(p), p.signature)) return std::nullopt;
    return *identity;
}

void Node::onAnnounce(stack::PeerId peer, const wire::Announce& p) {
    if (localByHash(p.destination)) return;
    if (unverified_.size() < unverified_max) {
        unverified_.push_back({peer, p});  // checked once this round of I/O is done
        return;
    }
    if (auto identity = checkAnnounce(p)) acceptAnnounce(peer, p, *identity);
}

void Node::acceptAnnounce(stack::PeerId peer, const wire::Announce& p, const Hash& identity) {
    Path path;
    path.peer = peer;
    if (auto it = peers_.find(peer); it != peers_.end() && it->second.hello) {
        path.has_via = true;
        path.via = it->second.node_id;
    }
    path.signing_key = p.signing_key;
    path.timestamp = wallSeconds();
    path.expires = path.timestamp + path_lifetime_s;
    if (paths_.size() >= paths_max && !paths_.contains(p.destination)) {
        paths_.erase(std::min_element(paths_.begin(), paths_.end(), [](const auto& a, const auto& b) {
            return a.second.timestamp < b.second.timestamp;
        }));
    }
    const Path& stored = paths_.insert_or_assign(p.destination, path).first->second;
    wanted_.erase(p.destination);

    Event ev;
    ev.kind = VEK_EV_ANNOUNCE;
    ev.has_destination = true;
    ev.destination = p.destination;
    ev.has_identity = true;
    ev.identity = identity;
    ev.hops = 1;
    ev.data = p.app_data;
    queueEvent(std::move(ev));

    for (auto& [handle, link] : links_) {
        if (link.state == LinkState::awaiting_path && link.destination == p.destination) {
            beginHandshake(handle, link, stored);
        }
    }
}

void Node::onPathRequest(stack::PeerId peer, const wire::PathRequest& p) {
    Destination* dest = localByHash(p.destination);
    if (!dest) return;
    announceTo(peer, *dest);
}

void Node::announceTo(stack::PeerId peer, const Destination& dest) {
    sendPacket(peer, makeAnnounce(dest, dest.app_data));
}

void Node::onLinkRequest(stack::PeerId peer, const wire::LinkRequest& p) {
    if (link_ids_.contains(p.link_id)) return;
    auto reject = [&](std::string why) { sendPacket(peer, wire::LinkReject{p.link_id, std::move(why)}); };
    std::uint64_t dest_handle = 0;
    for (const auto& [handle, dest] : destinations_) {
        if (dest.hash == p.destination) dest_handle = handle;
    }
    if (dest_handle == 0) {
        reject(fmt::format("destination {} is unknown at the far node", hex(p.destination)));
        return;
    }
    const Destination& dest = destinations_.at(dest_handle);
    if (!dest.accepts_links) {
        reject(fmt::format("destination {} accepts no links", hex(p.destination)));
        return;
    }
    auto exchange = takeExchangeKey();
    auto keys = crypto::serverKeys(exchange, p.exchange_key);
    if (!keys) {
        reject("the link request's exchange key is not usable");
        return;
    }
    const auto transcript =
        wire::proofTranscript(p.link_id, p.destination, p.exchange_key, exchange.public_key);
    const auto signature = dest.identity->signingKey().sign(transcript);

    const std::uint64_t handle = core::nextHandle();
    Link link;
    link.id = p.link_id;
    link.destination = p.destination;
    link.initiator = false;
    link.state = LinkState::handshake;
    link.peer = peer;
    link.cipher = std::make_unique<crypto::LinkCipher>(*keys);
    link.deadline = Clock::now() + handshake_wait;
    link.local_destination = dest_handle;
    links_.emplace(handle, std::move(link));
    link_ids_.emplace(p.link_id, handle);
    linkOwners().insertAs(handle, shared_from_this());
    sendPacket(peer, wire::LinkProof{p.link_id, exchange.public_key, signature});
}

void Node::onLinkProof(stack::PeerId peer, const wire::LinkProof& p) {
    auto id = link_ids_.find(p.link_id);
    if (id == link_ids_.end()) return;
    const std::uint64_t handle = id->second;
    Link& link = links_.at(handle);
    if (!link.initiator || link.state != LinkState::handshake || link.peer != peer) return;
    const auto transcript = wire::proofTranscript(link.id, link.destination,
                                                  link.exchange->public_key, p.exchange_key);
    if (!crypto::verify(link.destination_key, transcript, p.signature)) {
        failLink(handle, link, fmt::format("link proof from destination {} does not verify",
                                           hex(link.destination)));
        return;
    }
    auto keys = crypto::clientKeys(*link.exchange, p.exchange_key);
    if (!keys) {
        failLink(handle, link, fmt::format("destination {} sent an unusable exchange key",
                                           hex(link.destination)));
        return;
    }
    link.cipher = std::make_unique<crypto::LinkCipher>(*keys);
    link.exchange.reset();
    link.deadline.reset();
    link.state = LinkState::established;
    sendRecord(link, wire::Confirm{});
    queueEvent(linkEvent(VEK_EV_LINK_ESTABLISHED, link));
}

void Node::onLinkReject(stack::PeerId peer, const wire::LinkReject& p) {
    auto id = link_ids_.find(p.link_id);
    if (id == link_ids_.end()) return;
    const std::uint64_t handle = id->second;
    Link& link = links_.at(handle);
    if (!link.initiator || link.state != LinkState::handshake || link.peer != peer) return;
    failLink(handle, link, "link refused: " + p.reason);
}

void Node::onLinkData(stack::PeerId peer, const wire::LinkData& p) {
    auto id = link_ids_.find(p.link_id);
    if (id == link_ids_.end()) return;
    const std::uint64_t handle = id->second;
    Link& link = links_.at(handle);
    if (link.peer != peer || !link.cipher) return;
    const auto header = wire::linkDataHeader(p.link_id, p.counter);
    auto plain = link.cipher->open(p.counter, header, p.sealed);
    if (!plain) return;  // forged, tampered or replayed: dropped, the link goes on
    auto record = wire::decodeRecord(*plain);
    if (!record) return;
    onRecord(handle, link, *record, *plain);
}

namespace {

// The body of a record for its event: the decrypted buffer it points into,
// taken whole rather than copied or moved down.
void takeBody(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& plain, Event& ev) {
    const auto start = static_cast<std::size_t>(body.data() - plain.data());
    if (body.empty() || body.data() < plain.data() || start + body.size() > plain.size()) return;
    plain.resize(start + body.size());
    ev.data = std::move(plain);
    ev.data_offset = start;
}

}  // namespace

void Node::onRecord(std::uint64_t handle, Link& link, const wire::Record& record,
                    std::vector<std::uint8_t>& plain) {
    if (std::holds_alternative<wire::Confirm>(record)) {
        if (link.initiator || link.state != LinkState::handshake) return;
        link.state = LinkState::established;
        link.deadline.reset();
        queueEvent(linkEvent(VEK_EV_LINK_ESTABLISHED, link));
        return;
    }
    if (link.state != LinkState::established) return;

    if (const auto* req = std::get_if<wire::Request>(&record)) {
        const Destination* dest = nullptr;
        if (auto it = destinations_.find(link.local_destination); it != destinations_.end()) {
            dest = &it->second;
        }
        if (!link.initiator && dest && dest->handlers.contains(req->path)) {
            incoming_.insert_or_assign(req->request_id, handle);
            Event ev = linkEvent(VEK_EV_REQUEST_INCOMING, link);
            ev.has_request_id = true;
            ev.request_id = req->request_id;
            ev.path = req->path;
            takeBody(req->data, plain, ev);
            queueEvent(std::move(ev));
        } else {
            sendRecord(link, wire::Failure{req->request_id, "no handler for " + req->path});
        }
    } else if (const auto* resp = std::get_if<wire::Response>(&record)) {
        auto it = outgoing_.find(resp->request_id);
        if (it == outgoing_.end() || it->second.link != handle) return;
        outgoing_.erase(it);
        Event ev = linkEvent(VEK_EV_REQUEST_RESPONSE, link);
        ev.has_request_id = true;
        ev.request_id = resp->request_id;
        takeBody(resp->data, plain, ev);
        queueEvent(std::move(ev));
    } else if (const auto* failure = std::get_if<wire::Failure>(&record)) {
        auto it = outgoing_.find(failure->request_id);
        if (it == outgoing_.end() || it->second.link != handle) return;
        outgoing_.erase(it);
        Event ev = linkEvent(VEK_EV_REQUEST_FAILED, link);
        ev.has_request_id = true;
        ev.request_id = failure->request_id;
        ev.error = failure->text;
        queueEvent(std::move(ev));
    } else if (std::holds_alternative<wire::Close>(record)) {
        endLink(handle, link, true, "link closed by the peer");
        if (!link.initiator) {
            links_.erase(handle);
            linkOwners().take(handle);
        }
    }
}

}  // namespace vek::node
