#include "iface/local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "iface/frame_reader.hpp"
#include "iface/local_detail.hpp"

namespace vek::stack {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t listen_key = 1;
constexpr std::uint64_t wake_key = 2;
constexpr std::uint64_t retry_key = 3;
constexpr std::uint64_t tick_key = 4;
constexpr std::uint64_t watch_key = 5;
constexpr std::uint64_t first_stream_key = 8;

// One read buffer shared by every stream: a socket's worth of small frames,
// or a whole largest frame and more, in one call.
constexpr std::size_t scratch_size = LocalInterface::max_frame + 64u * 1024u;
constexpr std::size_t coalesce_limit = 64u * 1024u;  // small frames share one queue chunk
// Frames below this wait for the end of a dispatch to leave together; a
// larger one goes out at once (after those ahead of it), never copied for it.
constexpr std::size_t cork_limit = 16u * 1024u;
constexpr std::size_t handshake_max = 64;            // longest frame before a peer is up
constexpr std::size_t reserve_read = 4096;  // largest read over the input bound
constexpr int reads_per_event = 16;                  // fairness between streams
constexpr int accepts_per_event = 64;
constexpr long accept_retry_ns = 100'000'000;  // after running out of descriptors
constexpr long tick_ns = 250'000'000;          // checks of the time bounds, while any runs
constexpr int events_per_dispatch = 64;
constexpr std::size_t iov_per_write = 16;
// Asked of the kernel for a stream once a write does not go out whole (it caps
// the value at its own limit): a frame of this size then leaves in one write,
// without a copy into the queue or further wake-ups to push the rest out.
// Streams that only carry small frames never need it, and skip the call.
constexpr int send_buffer = 1024 * 1024;
constexpr std::uint32_t watch_mask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                     IN_EXCL_UNLINK;

constexpr std::array<std::uint8_t, 4> hello_magic{'V', 'K', 'L', 'H'};
constexpr std::array<std::uint8_t, 4> accept_magic{'V', 'K', 'L', 'A'};
constexpr std::size_t hello_size = hello_magic.size() + 8;

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t getLe64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

using core::Fd;

struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::size_t written = 0;
};

// A stream begins in hello and goes up directly on the side with the lower nonce; the other side
// passes through await_accept.
enum class State { hello, await_accept, up };

struct Stream {
    Fd fd;
    std::uint64_t key = 0;
    bool outgoing = false;
    std::uint64_t target = 0;  // outgoing: the nonce its socket's file name gives
    pid_t pid = 0;             // of the process at the other end, from the kernel
    std::uint64_t remote = 0;  // nonce from the hello
    State state = State::hello;
    PeerId peer = 0;
    FrameReader in{handshake_max};
    std::size_t held = 0;  // in.held() as counted in the interface's total
    std::deque<Chunk> out;
    std::size_t queued = 0;
    std::uint32_t events = 0;  // current epoll interest
    bool registered = true;    // in the epoll set (false: parked while reading is stopped)
    bool write_dead = false;   // the socket refused a write; reading reports the end
    bool big_buffer = false;   // the larger send buffer was asked for
    bool corked = false;       // holds frames queued during this dispatch
    bool over_queue = false;   // more than queue_limit queued: not read from
    bool window_full = false;  // send_window or more queued: onWritable when it falls
    Clock::time_point opened;
    Clock::time_point over_since;
};

// "n-<pid>-<16 hex digits>.sock", or ".new" while it is being bound: the
// only names this interface connects to or ever removes.
struct SocketName {
    pid_t pid = 0;
    std::uint64_t nonce = 0;
    bool temporary = false;
};

std::optional<SocketName> parseName(std::string_view name) {
    SocketName out;
    if (name.ends_with(".sock")) {
        name.remove_suffix(5);
    } else if (name.ends_with(".new")) {
        name.remove_suffix(4);
        out.temporary = true;
    } else {
        return std::nullopt;
    }
    if (!name.starts_with("n-") || name.size() < 2 + 1 + 1 + 16) return std::nullopt;
    name.remove_prefix(2);
    const std::string_view hex = name.substr(name.size() - 16);
    name.remove_suffix(16);
    if (!name.ends_with('-')) return std::nullopt;
    name.remove_suffix(1);
    if (name.empty() || name.size() > 9 || name[0] == '0') return std::nullopt;
    long pid = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    for (char c : hex) {
        int d = 0;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        out.nonce = (out.nonce << 4) | static_cast<std::uint64_t>(d);
    }
    out.pid = static_cast<pid_t>(pid);
    return out;
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// mkdir -p, each directory created with mode 0700; then the checks that keep
// other users from joining or listening in, made on the opened directory
// itself (never through a symbolic link in its place).
std::expected<Fd, std::string> prepareDir(const std::string& dir) {
    if (dir.empty()) return std::unexpected(std::string("local interface: empty directory name"));
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string prefix = dir.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            ::chmod(prefix.c_str(), 0700);  // regardless of the umask
        } else if (errno != EEXIST) {
            return std::unexpected(fmt::format("local interface: cannot create directory {}: {}",
                                               prefix, errnoText(errno)));
        }
    }
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(fmt::format(
                "local interface: {} is a symbolic link; the socket directory must be a directory "
                "of its own",
                dir));
        if (err == ENOTDIR)
            return std::unexpected(fmt::format("local interface: {} is not a directory", dir));
        return std::unexpected(
            fmt::format("local interface: cannot use directory {}: {}", dir, errnoText(err)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(
            fmt::format("local interface: cannot use directory {}: {}", dir, errnoText(errno)));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(fmt::format("local interface: {} is not a directory", dir));
    if (st.st_uid != ::geteuid())
        return std::unexpected(fmt::format(
            "local interface: directory {} is owned by another user (uid {})", dir, st.st_uid));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(
            fmt::format("local interface: directory {} may be written by group or others "
                        "(mode {:04o}); it must be private to its owner",
                        dir, st.st_mode & 07777));
    return fd;
}

bool sameFile(int fd, const std::string& path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool fillAddress(sockaddr_un& addr, const std::string& path) {
    addr = {};
    addr.sun_family = AF_UNIX;
    // Strictly shorter than the field, so the zeroed rest ends the path with a null byte; that is
    // 107 bytes at most on Linux, where the field has 108.
    if (path.size() >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

std::optional<ucred> peerCred(int fd, uid_t uid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != uid)
        return std::nullopt;
    return cred;
}

class LocalImpl final : public LocalInterface {
public:
    LocalImpl(LinkHandler& handler, std::uint64_t nonce, const detail::LocalOptions& options)
        : handler_(handler),
          nonce_(nonce),
          options_(options),
          uid_(::geteuid()),
          own_name_(fmt::format("n-{}-{:016x}.sock", static_cast<long>(::getpid()), nonce)),
          temp_name_(fmt::format("n-{}-{:016x}.new", static_cast<long>(::getpid()), nonce)),
          scratch_(std::make_unique_for_overwrite<std::uint8_t[]>(scratch_size)) {}

    ~LocalImpl() override {
        streams_.clear();
        listen_.reset();
        if (listening_ && dir_fd_) ::unlinkat(dir_fd_.get(), own_name_.c_str(), 0);
    }

    std::expected<void, std::string> start(const std::string& dir);
    void scan();
    std::size_t streamCount() const { return streams_.size(); }
    std::size_t inputHeld() const { return input_held_; }
    std::string ownPath() const { return listening_ ? dir_ + "/" + own_name_ : std::string(); }

    int fd() const override { return epoll_.get(); }
    void wait(int timeout_ms) override;
    void wake() override;
    std::expected<void, std::string> listen() override;
    void dispatch() override;
    bool send(PeerId peer, std::span<const std::uint8_t> frame) override;
    std::size_t pending(PeerId peer) const override;
    void pauseReading(bool paused) override;
    std::string_view name() const override { return "local"; }

private:
    std::expected<void, std::string> openDir();
    std::expected<void, std::string> bindListener();
    std::expected<void, std::string> recover();
    void onWatch();
    void consider(std::string_view name);
    bool knows(const SocketName& n) const;
    void connectTo(std::string_view name, const SocketName& n);
    void acceptAll();
    void pruneSilent();
    Stream& addStream(Fd fd, bool outgoing, std::uint64_t target, pid_t pid);
    void onEvent(std::uint64_t key, std::uint32_t events);
    // drain: read until the socket is empty (it hung up); else a short read
    // ends the round, as the socket then held no more and says so when it does.
    void readFrom(Stream& s, bool drain);
    bool deliver(Stream& s);
    bool handshake(Stream& s, std::span<const std::uint8_t> frame);
    bool claim(Stream& s, std::uint64_t remote, bool replace);
    void becomeUp(Stream& s);
    // Reports a peer that was up as down.
    void closeStream(Stream& s);
    void closeKey(std::uint64_t key);
    void deliverBuffered();
    void armListen(bool on);
    void tick();
    void shedInput();
    void updateTick();
    void account(Stream& s);
    void checkInput();
    void refresh(Stream& s);
    void refreshAll();
    void wakeSelf();
    void uncork();

    bool enqueue(Stream& s, std::span<const std::uint8_t> frame);
    void flush(Stream& s);
    bool writeQueued(Stream& s);
    void writeFailed(Stream& s);
    void clearOver(Stream& s);
    void updateInterest(Stream& s);
    // The epoll interest the stream's state asks for.
    std::uint32_t wanted(const Stream& s) const;
    void addToSet(Stream& s);
    // Whole frames are not handed on: the node paused, or the peer is over
    // its queue bound.
    bool deliveryStopped(const Stream& s) const {
        return s.state == State::up && (paused_ || s.over_queue);
    }
    // Nothing more is read: as above, or the input bound is reached. Over
    // the bound, a stream that keeps nothing is still read in small reads
    // (small frames keep flowing) until the reserve above the bound is used.
    bool readingStopped(const Stream& s) const {
        return deliveryStopped(s) ||
               (s.state == State::up && input_stopped_ && (s.held != 0 || reserve_used_));
    }
    bool hasOutgoingTo(std::uint64_t nonce, const Stream& except) const;

    LinkHandler& handler_;
    const std::uint64_t nonce_;
    const detail::LocalOptions options_;
    const uid_t uid_;
    const std::string own_name_;
    const std::string temp_name_;
    std::unique_ptr<std::uint8_t[]> scratch_;
    std::string dir_;
    Fd dir_fd_;
    Fd epoll_;
    Fd wake_;
    Fd retry_;  // timer: listen again after accept ran out of descriptors
    Fd tick_;   // timer: the time bounds, while any stream is subject to one
    Fd watch_;  // inotify on the directory
    int watch_wd_ = -1;
    Fd listen_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Stream>> streams_;
    std::unordered_map<PeerId, Stream*> peers_;
    std::unordered_map<std::uint64_t, Stream*> up_by_nonce_;
    std::uint64_t next_key_ = first_stream_key;
    PeerId next_peer_ = 1;
    std::size_t silent_ = 0;       // streams whose hello has not come
    std::deque<std::uint64_t> silent_order_;  // accepted silent streams, oldest first (some gone)
    std::size_t handshaking_ = 0;  // streams not up
    std::size_t over_count_ = 0;   // streams over queue_limit
    std::size_t input_held_ = 0;
    Clock::time_point input_since_;
    bool input_stopped_ = false;
    bool reserve_used_ = false;  // input over the bound and its reserve
    bool paused_ = false;
    bool listening_ = false;
    bool listen_armed_ = false;
    bool tick_armed_ = false;
    // While dispatch() runs, frames are queued, not written: each stream's
    // frames of one dispatch leave together in one write at its end.
    bool corked_ = false;
    std::vector<std::uint64_t> corked_keys_;
    // Events that wait() saw, for the next dispatch().
    std::array<epoll_event, events_per_dispatch> seen_{};
    int seen_count_ = 0;
    bool redeliver_ = false;  // wakeSelf(): frames held back may flow again
    bool dir_lost_ = false;  // the directory went away and is not back yet
    bool rescan_ = false;    // a listener may have been missed
    bool rebind_ = false;    // the node's socket file was removed
};

std::expected<void, std::string> LocalImpl::start(const std::string& dir) {
    dir_ = dir;
    sockaddr_un addr{};
    if (!fillAddress(addr, dir + "/" + own_name_))
        return std::unexpected(
            fmt::format("local interface: directory path {} is too long for a socket path "
                        "(at most {} bytes with the socket name)",
                        dir, sizeof(addr.sun_path) - 1));
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_)
        return std::unexpected(fmt::format("local interface: epoll: {}", errnoText(errno)));
    wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    retry_ = Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    tick_ = Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    watch_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    const std::array<std::pair<const Fd*, std::uint64_t>, 4> own = {
        {{&wake_, wake_key}, {&retry_, retry_key}, {&tick_, tick_key}, {&watch_, watch_key}}};
    for (const auto& [fd, key] : own) {
        if (!*fd)
            return std::unexpected(
                fmt::format("local interface: cannot make its descriptors: {}", errnoText(errno)));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = key;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd->get(), &ev) != 0)
            return std::unexpected(fmt::format("local interface: epoll_ctl: {}", errnoText(errno)));
    }
    return openDir();
}

// Opens, checks and watches the directory.
std::expected<void, std::string> LocalImpl::openDir() {
    auto fd = prepareDir(dir_);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (watch_wd_ >= 0) ::inotify_rm_watch(watch_.get(), watch_wd_);
    watch_wd_ = ::inotify_add_watch(watch_.get(), dir_.c_str(), watch_mask);
    if (watch_wd_ < 0)
        return std::unexpected(
            fmt::format("local interface: cannot watch directory {}: {}", dir_, errnoText(errno)));
    // The watch is on the path: it must be the directory just checked.
    if (!sameFile(fd->get(), dir_))
        return std::unexpected(
            fmt::format("local interface: directory {} was replaced while it was opened", dir_));
    dir_fd_ = std::move(*fd);
    return {};
}

std::expected<void, std::string> LocalImpl::listen() {
    if (listening_) return {};
    if (dir_lost_) {
        if (auto ok = recover(); !ok) return ok;
    }
    if (auto ok = bindListener(); !ok) return ok;
    listening_ = true;
    updateTick();
    return {};
}

// Binds the node's socket under a name that scanners leave alone and renames
// it once it listens; replaces the socket bound before, if any.
std::expected<void, std::string> LocalImpl::bindListener() {
    const std::string path = dir_ + "/" + own_name_;
    const std::string temp = dir_ + "/" + temp_name_;
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return std::unexpected(fmt::format("local interface: socket: {}", errnoText(errno)));
    sockaddr_un addr{};
    fillAddress(addr, temp);
    ::unlinkat(dir_fd_.get(), temp_name_.c_str(), 0);
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return std::unexpected(
            fmt::format("local interface: cannot bind {}: {}", temp, errnoText(errno)));
    // renameat in the checked directory: fails if the path led elsewhere.
    if (::listen(sock.get(), SOMAXCONN) != 0 ||
        ::renameat(dir_fd_.get(), temp_name_.c_str(), dir_fd_.get(), own_name_.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(dir_fd_.get(), temp_name_.c_str(), 0);
        return std::unexpected(
            fmt::format("local interface: cannot listen on {}: {}", path, errnoText(err)));
    }
    if (listen_) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listen_.get(), nullptr);
    listen_ = std::move(sock);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = listen_key;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_.get(), &ev) != 0)
        return std::unexpected(fmt::format("local interface: epoll_ctl: {}", errnoText(errno)));
    listen_armed_ = true;
    return {};
}

// The directory was removed or moved away: make it again, bind again, and
// meet the listeners there. Retried by the tick while it fails.
std::expected<void, std::string> LocalImpl::recover() {
    Fd old = std::move(dir_fd_);
    if (auto ok = openDir(); !ok) {
        dir_lost_ = true;
        dir_fd_ = std::move(old);  // openDir() sets it only when it succeeds
        return ok;
    }
    if (listening_) {
        // A directory moved away keeps no socket of ours.
        if (old && !sameFile(old.get(), dir_)) ::unlinkat(old.get(), own_name_.c_str(), 0);
        if (auto ok = bindListener(); !ok) {
            dir_lost_ = true;
            return ok;
        }
    }
    dir_lost_ = false;
    scan();
    return {};
}

void LocalImpl::scan() {
    const int fd = ::openat(dir_fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    for (const auto& n : names) consider(n);
    // Called outside dispatch() too: the streams it opened are timed from now.
    updateTick();
}

// A name seen in the directory: a listener to meet, or a temporary name that
// a process which is gone left behind.
void LocalImpl::consider(std::string_view name) {
    const auto parsed = parseName(name);
    if (!parsed || name == own_name_ || name == temp_name_) return;
    const std::string n(name);
    if (parsed->temporary) {
        if (processGone(parsed->pid)) ::unlinkat(dir_fd_.get(), n.c_str(), 0);
        return;
    }
    struct stat st {};
    if (knows(*parsed) || ::fstatat(dir_fd_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode))
        return;
    connectTo(name, *parsed);
}

bool LocalImpl::knows(const SocketName& n) const {
    return std::any_of(streams_.begin(), streams_.end(), [&](const auto& kv) {
        const Stream& s = *kv.second;
        return (s.outgoing && s.target == n.nonce) || (s.remote == n.nonce && s.pid == n.pid);
    });
}

void LocalImpl::connectTo(std::string_view name, const SocketName& n) {
    const std::string file(name);
    sockaddr_un addr{};
    if (!fillAddress(addr, dir_ + "/" + file)) return;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
        rescan_ = true;  // out of descriptors: try again later
        return;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Nobody listens: the node that bound it is gone. A full backlog is
        // tried again later; anything else (a file that vanished) is left.
        const int err = errno;
        if (err == ECONNREFUSED) ::unlinkat(dir_fd_.get(), file.c_str(), 0);
        if (err == EAGAIN) rescan_ = true;
        return;
    }
    // Only a listener of this user, in the process its name gives.
    const auto cred = peerCred(fd.get(), uid_);
    if (!cred || cred->pid != n.pid) return;
    addStream(std::move(fd), true, n.nonce, cred->pid);
}

void LocalImpl::acceptAll() {
    for (int i = 0; i < accepts_per_event; ++i) {
        Fd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            // Out of descriptors or memory: the connection stays in the backlog
            // and would wake us at once again, so stop listening for a while.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                armListen(false);
            return;
        }
        const auto cred = peerCred(fd.get(), uid_);
        if (!cred) continue;
        Stream& s = addStream(std::move(fd), false, 0, cred->pid);
        const std::uint64_t key = s.key;
        // A neighbour sends its hello as it connects: take it now, so that
        // only a stream that has not greeted counts against the cap.
        readFrom(s, false);
        if (auto it = streams_.find(key); it != streams_.end() && it->second->state == State::hello)
            silent_order_.push_back(key);
        // Past the cap the oldest silent stream goes: a neighbour whose hello
        // is a moment late is not refused for it.
        pruneSilent();
        while (silent_ > options_.max_silent && !silent_order_.empty()) {
            const std::uint64_t oldest = silent_order_.front();
            silent_order_.pop_front();
            closeStream(*streams_.at(oldest));
            pruneSilent();
        }
    }
}

// Drops the streams that are gone or have greeted from the front of
// silent_order_, so that its front is the oldest stream still silent.
void LocalImpl::pruneSilent() {
    while (!silent_order_.empty()) {
        auto it = streams_.find(silent_order_.front());
        if (it != streams_.end() && it->second->state == State::hello) return;
        silent_order_.pop_front();
    }
}

Stream& LocalImpl::addStream(Fd fd, bool outgoing, std::uint64_t target, pid_t pid) {
    auto owned = std::make_unique<Stream>();
    Stream& s = *owned;
    s.fd = std::move(fd);
    s.key = next_key_++;
    s.outgoing = outgoing;
    s.target = target;
    s.pid = pid;
    s.opened = Clock::now();
    addToSet(s);
    streams_.emplace(s.key, std::move(owned));
    ++silent_;
    ++handshaking_;

    std::array<std::uint8_t, hello_size> hello{};
    std::copy(hello_magic.begin(), hello_magic.end(), hello.begin());
    for (std::size_t i = 0; i < 8; ++i)
        hello[hello_magic.size() + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
    // The hello leaves at once, even during a dispatch: the other side's
    // answer may then come in the same read as its own hello.
    const bool corked = std::exchange(corked_, false);
    enqueue(s, hello);
    corked_ = corked;
    return s;
}

void LocalImpl::wait(int timeout_ms) {
    const int n = ::epoll_wait(epoll_.get(), seen_.data(), events_per_dispatch, timeout_ms);
    seen_count_ = std::max(n, 0);
}

void LocalImpl::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof(one));
}

void LocalImpl::dispatch() {
    // What wait() saw, or else what is ready now.
    int n = std::exchange(seen_count_, 0);
    if (n == 0) n = ::epoll_wait(epoll_.get(), seen_.data(), events_per_dispatch, 0);
    const auto& evs = seen_;
    bool woken = false;
    corked_ = true;
    for (int i = 0; i < n; ++i) {
        // Copied out: the fields of an epoll_event are not aligned.
        const std::uint64_t key = evs[static_cast<std::size_t>(i)].data.u64;
        const std::uint32_t events = evs[static_cast<std::size_t>(i)].events;
        std::uint64_t count = 0;
        if (key == listen_key) {
            if (listen_) acceptAll();
        } else if (key == retry_key) {
            [[maybe_unused]] auto r = ::read(retry_.get(), &count, sizeof(count));
            armListen(true);
        } else if (key == wake_key) {
            [[maybe_unused]] auto r = ::read(wake_.get(), &count, sizeof(count));
            woken = true;
        } else if (key == tick_key) {
            [[maybe_unused]] auto r = ::read(tick_.get(), &count, sizeof(count));
            tick();
        } else if (key == watch_key) {
            onWatch();
        } else {
            onEvent(key, events);
        }
    }
    if (woken && std::exchange(redeliver_, false)) deliverBuffered();
    uncork();
    updateTick();
}

void LocalImpl::uncork() {
    corked_ = false;
    // flush() may call the handler, which may queue more: to the stream
    // directly now.
    const auto keys = std::move(corked_keys_);
    corked_keys_.clear();
    for (auto key : keys) {
        auto it = streams_.find(key);
        if (it == streams_.end()) continue;
        it->second->corked = false;
        flush(*it->second);
    }
}

void LocalImpl::onWatch() {
    alignas(inotify_event) std::array<char, 4096> buf;
    bool lost = false, rebind = false;
    for (;;) {
        const ssize_t n = ::read(watch_.get(), buf.data(), buf.size());
        if (n <= 0) break;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(n);) {
            inotify_event ev{};
            std::memcpy(&ev, buf.data() + at, sizeof ev);
            const char* name_at = buf.data() + at + sizeof ev;
            at += sizeof ev + ev.len;
            if ((ev.mask & IN_Q_OVERFLOW) != 0) {
                rescan_ = true;
                continue;
            }
            if (ev.wd != watch_wd_) continue;
            if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
                lost = true;
                continue;
            }
            if (ev.len == 0) continue;
            const std::string_view name(name_at, ::strnlen(name_at, ev.len));
            if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && !lost) consider(name);
            if ((ev.mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && name == own_name_) rebind = true;
        }
    }
    if (lost) {
        if (watch_wd_ >= 0) ::inotify_rm_watch(watch_.get(), watch_wd_);
        watch_wd_ = -1;
        dir_lost_ = true;
        recover();  // else the tick tries again
    } else if (rebind && listening_) {
        // Bound again on the next tick, if the file is still missing then: the
        // whole directory may be on its way out, and a socket made in it now
        // would keep it from being removed.
        rebind_ = true;
    }
}

void LocalImpl::onEvent(std::uint64_t key, std::uint32_t events) {
    auto it = streams_.find(key);
    if (it == streams_.end()) return;
    Stream& s = *it->second;
    if ((events & EPOLLOUT) != 0) {
        flush(s);
        // onWritable may have been called; the stream itself stays.
    }
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
    if (!readingStopped(s)) {
        readFrom(s, (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
        return;
    }
    // Stopped: a hang-up is reported however little we ask for, so take the
    // stream out of the set until reading resumes, which then drains it.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0 && s.registered) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.fd.get(), nullptr);
        s.registered = false;
        s.events = 0;
    }
}

void LocalImpl::readFrom(Stream& s, bool drain) {
    if (!deliver(s) || readingStopped(s)) return;
    for (int i = 0; i < reads_per_event; ++i) {
        auto room = s.in.room({scratch_.get(), scratch_size});
        // Before a peer is up only its greeting is read: a new stream adds
        // next to nothing to the input held, whatever it sends.
        if (s.state != State::up) room = room.first(std::min(room.size(), 2 * (4 + handshake_max)));
        if (input_stopped_) room = room.first(std::min(room.size(), reserve_read));
        if (room.empty()) {
            // Not reached: deliver() took every whole frame and ended the
            // stream on an oversized length. Kept, as a read into no room
            // would look like the end of the stream.
            deliver(s);
            return;
        }
        const ssize_t got = ::recv(s.fd.get(), room.data(), room.size(), MSG_DONTWAIT);
        if (got > 0) {
            s.in.commit(static_cast<std::size_t>(got));
            if (!deliver(s)) return;
            s.in.detach();
            account(s);
            if (readingStopped(s)) {
                updateInterest(s);
                return;
            }
            // Level-triggered: what comes after a short read wakes us again.
            if (static_cast<std::size_t>(got) < room.size() && !drain) return;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        closeStream(s);  // end of stream, reset or another error
        return;
    }
}

// Hands every whole received frame on. False when the stream was closed.
bool LocalImpl::deliver(Stream& s) {
    while (!deliveryStopped(s)) {
        std::span<const std::uint8_t> frame;
        switch (s.in.next(frame)) {
            case FrameReader::Next::more:
                return true;
            case FrameReader::Next::oversized:
                closeStream(s);
                return false;
            case FrameReader::Next::frame:
                if (s.state == State::up) {
                    handler_.onFrame(s.peer, frame);
                } else if (!handshake(s, frame)) {
                    return false;
                }
        }
    }
    return true;
}

bool LocalImpl::hasOutgoingTo(std::uint64_t nonce, const Stream& except) const {
    return std::any_of(streams_.begin(), streams_.end(), [&](const auto& kv) {
        const Stream& o = *kv.second;
        return &o != &except && o.outgoing && o.target == nonce;
    });
}

// The nonce is only claimed; the process is known. A nonce held by another
// process is refused (false: `s` is closed), unless this stream's socket name
// (its process checked by the kernel) proves the claim, and then the other
// holder was lying and goes. A holder in the same process goes if `replace`.
bool LocalImpl::claim(Stream& s, std::uint64_t remote, bool replace) {
    auto it = up_by_nonce_.find(remote);
    if (it == up_by_nonce_.end()) return true;
    const bool other = it->second->pid != s.pid;
    if (other && !s.outgoing) {
        closeStream(s);
        return false;
    }
    if (other || replace) closeStream(*it->second);
    return true;
}

bool LocalImpl::handshake(Stream& s, std::span<const std::uint8_t> frame) {
    if (s.state == State::hello) {
        if (frame.size() != hello_size ||
            !std::equal(hello_magic.begin(), hello_magic.end(), frame.begin())) {
            closeStream(s);
            return false;
        }
        const std::uint64_t remote = getLe64(frame.data() + hello_magic.size());
        if (remote == 0 || remote == nonce_ || (s.outgoing && remote != s.target)) {
            closeStream(s);
            return false;
        }
        if (!claim(s, remote, false)) return false;
        s.remote = remote;
        s.state = State::await_accept;
        --silent_;
        if (nonce_ > remote) return true;
        // This side decides: keep its own connection if it made one.
        if (up_by_nonce_.contains(remote) || (!s.outgoing && hasOutgoingTo(remote, s))) {
            closeStream(s);
            return false;
        }
        enqueue(s, accept_magic);
        becomeUp(s);
        return true;
    }
    // await_accept
    if (frame.size() != accept_magic.size() ||
        !std::equal(accept_magic.begin(), accept_magic.end(), frame.begin())) {
        closeStream(s);
        return false;
    }
    // The deciding side accepted this stream: an older one to the same node
    // is gone there even if its end has not reached us yet.
    if (!claim(s, s.remote, true)) return false;
    becomeUp(s);
    return true;
}

void LocalImpl::becomeUp(Stream& s) {
    s.state = State::up;
    --handshaking_;
    s.in.setLimit(max_frame);
    s.peer = next_peer_++;
    peers_[s.peer] = &s;
    up_by_nonce_[s.remote] = &s;
    updateInterest(s);
    handler_.onPeerUp(s.peer);
}

void LocalImpl::closeStream(Stream& s) {
    const PeerId peer = s.state == State::up ? s.peer : 0;
    if (s.state == State::hello) --silent_;
    if (s.state != State::up) --handshaking_;
    if (s.over_queue) --over_count_;
    input_held_ -= s.held;
    if (s.registered) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.fd.get(), nullptr);
    if (peer != 0) {
        peers_.erase(peer);
        if (auto it = up_by_nonce_.find(s.remote); it != up_by_nonce_.end() && it->second == &s)
            up_by_nonce_.erase(it);
    }
    streams_.erase(s.key);
    checkInput();
    if (peer != 0) handler_.onPeerDown(peer);
}

void LocalImpl::closeKey(std::uint64_t key) {
    if (auto it = streams_.find(key); it != streams_.end())
        closeStream(*it->second);
}

void LocalImpl::armListen(bool on) {
    if (on == listen_armed_ || !listen_) return;
    epoll_event ev{};
    ev.events = on ? EPOLLIN : 0u;
    ev.data.u64 = listen_key;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listen_.get(), &ev);
    listen_armed_ = on;
    if (!on) {
        itimerspec retry{};
        retry.it_value.tv_nsec = accept_retry_ns;
        ::timerfd_settime(retry_.get(), 0, &retry, nullptr);
    }
}

// The time bounds: greeting, queue stall, input stall; and the directory.
void LocalImpl::tick() {
    const auto now = Clock::now();
    std::vector<std::uint64_t> doomed;
    for (const auto& [key, s] : streams_) {
        if ((s->state != State::up && now - s->opened >= options_.greet_time) ||
            (s->over_queue && now - s->over_since >= options_.stall_time))
            doomed.push_back(key);
    }
    for (auto key : doomed) closeKey(key);
    pruneSilent();
    if (input_stopped_ && !paused_ && now - input_since_ >= options_.stall_time) shedInput();
    if (dir_lost_) recover();
    if (std::exchange(rebind_, false) && !dir_lost_) {
        struct stat st {};
        if (::fstatat(dir_fd_.get(), own_name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
            !bindListener())
            dir_lost_ = true;
    }
    if (std::exchange(rescan_, false)) scan();
}

// Input stayed over its bound: the streams holding the most are dropped
// until it is down to half.
void LocalImpl::shedInput() {
    std::vector<std::pair<std::size_t, std::uint64_t>> by_size;
    for (const auto& [key, s] : streams_)
        if (s->held != 0) by_size.emplace_back(s->held, key);
    std::sort(by_size.begin(), by_size.end(), std::greater<>());
    for (const auto& [held, key] : by_size) {
        if (input_held_ <= options_.input_limit / 2) break;
        closeKey(key);
    }
    input_since_ = Clock::now();
}

void LocalImpl::updateTick() {
    const bool want =
        handshaking_ != 0 || over_count_ != 0 || input_stopped_ || dir_lost_ || rescan_ || rebind_;
    if (want == tick_armed_) return;
    itimerspec period{};
    if (want) period.it_value.tv_nsec = period.it_interval.tv_nsec = tick_ns;
    ::timerfd_settime(tick_.get(), 0, &period, nullptr);
    tick_armed_ = want;
}

void LocalImpl::account(Stream& s) {
    const std::size_t held = s.in.held();
    input_held_ = input_held_ - s.held + held;
    s.held = held;
    checkInput();
}

// Over the bound nothing more is read into a stream that keeps some input,
// and the others are read 4 KiB at a time until a reserve of a quarter of
// the bound is used too; under half of the bound, reading resumes.
void LocalImpl::checkInput() {
    const std::size_t limit = options_.input_limit;
    bool changed = false;
    if (!input_stopped_ && input_held_ > limit) {
        input_stopped_ = changed = true;
        input_since_ = Clock::now();
    } else if (input_stopped_ && input_held_ <= limit / 2) {
        input_stopped_ = false;
        changed = true;
    }
    const bool reserve_used = input_stopped_ && input_held_ > limit + limit / 4;
    if (reserve_used != reserve_used_) {
        reserve_used_ = reserve_used;
        changed = true;
    }
    if (changed) refreshAll();
}

void LocalImpl::deliverBuffered() {
    std::vector<std::uint64_t> keys;
    for (const auto& [key, s] : streams_)
        if (s->state == State::up && s->in.buffered() != 0) keys.push_back(key);
    for (auto key : keys) {
        auto it = streams_.find(key);
        if (it == streams_.end()) continue;
        Stream& s = *it->second;
        if (!deliver(s)) continue;
        s.in.detach();
        account(s);
        // Frames held back while the stream was stopped came out; what the
        // socket holds meanwhile is read on its next event.
    }
}

bool LocalImpl::send(PeerId peer, std::span<const std::uint8_t> frame) {
    if (frame.size() > max_frame) return false;
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second->write_dead) return false;
    Stream& s = *it->second;
    if (!enqueue(s, frame)) return false;
    if (s.queued >= send_window) s.window_full = true;
    if (!s.over_queue && s.queued > queue_limit) {
        s.over_queue = true;
        s.over_since = Clock::now();
        ++over_count_;
        updateInterest(s);
        updateTick();
    }
    return true;
}

std::size_t LocalImpl::pending(PeerId peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second->queued;
}

// Writes at once what the socket takes when nothing is queued ahead; copies
// only the rest. False when the socket refused the write.
bool LocalImpl::enqueue(Stream& s, std::span<const std::uint8_t> frame) {
    if (s.write_dead) return false;
    const bool cork = corked_ && frame.size() < cork_limit;
    if (!cork && s.corked) {
        // The frames held for the end of the dispatch go first; what the
        // socket does not take stays queued ahead of this one.
        s.corked = false;
        if (!writeQueued(s)) return false;
    }
    std::array<std::uint8_t, 4> header{};
    putLe32(header.data(), static_cast<std::uint32_t>(frame.size()));
    const std::size_t total = header.size() + frame.size();
    std::size_t done = 0;
    if (s.out.empty() && !cork) {
        while (done < total) {
            std::array<iovec, 2> iov{};
            std::size_t cnt = 0;
            if (done < header.size()) iov[cnt++] = {header.data() + done, header.size() - done};
            const std::size_t body = done < header.size() ? 0 : done - header.size();
            if (body < frame.size())
                iov[cnt++] = {const_cast<std::uint8_t*>(frame.data()) + body, frame.size() - body};
            msghdr msg{};
            msg.msg_iov = iov.data();
            msg.msg_iovlen = cnt;
            const ssize_t w = ::sendmsg(s.fd.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w >= 0) {
                done += static_cast<std::size_t>(w);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!std::exchange(s.big_buffer, true) &&
                    ::setsockopt(s.fd.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer) == 0)
                    continue;  // the larger buffer may take the rest at once
                break;
            }
            writeFailed(s);
            return false;
        }
        if (done == total) return true;
    }
    const std::size_t rest = total - done;
    if (s.out.empty() || s.out.back().bytes.size() + rest > coalesce_limit) {
        s.out.emplace_back();
        s.out.back().bytes.reserve(rest);
    }
    auto& bytes = s.out.back().bytes;
    if (done < header.size()) {
        bytes.insert(bytes.end(), header.begin() + static_cast<std::ptrdiff_t>(done), header.end());
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    } else {
        bytes.insert(bytes.end(), frame.begin() + static_cast<std::ptrdiff_t>(done - header.size()),
                     frame.end());
    }
    s.queued += rest;
    if (cork) {
        // Written at the end of the dispatch, which also sets the interest.
        if (!std::exchange(s.corked, true)) corked_keys_.push_back(s.key);
        return true;
    }
    updateInterest(s);
    return true;
}

void LocalImpl::flush(Stream& s) {
    if (!writeQueued(s)) return;
    updateInterest(s);
    if (s.over_queue && s.queued <= queue_limit / 2) clearOver(s);
    if (s.window_full && s.queued < send_window) {
        s.window_full = false;
        if (s.state == State::up) handler_.onWritable(s.peer);
    }
}

// Writes what the socket takes of the queue. False when it refused the write.
bool LocalImpl::writeQueued(Stream& s) {
    while (!s.out.empty()) {
        std::array<iovec, iov_per_write> iov{};
        std::size_t cnt = 0;
        for (auto& c : s.out) {
            if (cnt == iov.size()) break;
            iov[cnt++] = {c.bytes.data() + c.written, c.bytes.size() - c.written};
        }
        msghdr msg{};
        msg.msg_iov = iov.data();
        msg.msg_iovlen = cnt;
        const ssize_t w = ::sendmsg(s.fd.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            writeFailed(s);
            return false;
        }
        auto left = static_cast<std::size_t>(w);
        s.queued -= left;
        while (left != 0) {
            Chunk& c = s.out.front();
            const std::size_t take = std::min(left, c.bytes.size() - c.written);
            c.written += take;
            left -= take;
            if (c.written == c.bytes.size()) s.out.pop_front();
        }
    }
    return true;
}

// The peer is gone or going; what it sent before is still read, and the end
// of its stream is reported from there.
void LocalImpl::writeFailed(Stream& s) {
    s.write_dead = true;
    s.out.clear();
    s.queued = 0;
    s.window_full = false;
    if (s.over_queue) clearOver(s);
    updateInterest(s);
}

void LocalImpl::clearOver(Stream& s) {
    s.over_queue = false;
    --over_count_;
    refresh(s);
}

std::uint32_t LocalImpl::wanted(const Stream& s) const {
    std::uint32_t want = 0;
    if (!readingStopped(s)) want |= EPOLLIN | EPOLLRDHUP;
    if (!s.out.empty() && !s.corked) want |= EPOLLOUT;  // corked: the dispatch's end writes
    return want;
}

void LocalImpl::addToSet(Stream& s) {
    s.registered = true;
    s.events = wanted(s);
    epoll_event ev{};
    ev.events = s.events;
    ev.data.u64 = s.key;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s.fd.get(), &ev);
}

void LocalImpl::updateInterest(Stream& s) {
    if (!s.registered) return;
    const std::uint32_t want = wanted(s);
    if (want == s.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = s.key;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, s.fd.get(), &ev);
    s.events = want;
}

// Reading may have resumed: back into the set if it was parked, and frames
// already received do not wait for new bytes.
void LocalImpl::refresh(Stream& s) {
    if (!s.registered && !readingStopped(s)) {
        addToSet(s);
    } else {
        updateInterest(s);
    }
    if (!deliveryStopped(s) && s.in.buffered() != 0) wakeSelf();
}

void LocalImpl::refreshAll() {
    for (auto& [key, s] : streams_)
        if (s->state == State::up) refresh(*s);
}

void LocalImpl::wakeSelf() {
    redeliver_ = true;
    wake();
}

void LocalImpl::pauseReading(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    refreshAll();
}

}  // namespace

void LocalInterface::wait(int timeout_ms) {
    pollfd p{fd(), POLLIN, 0};
    [[maybe_unused]] int n = ::poll(&p, 1, timeout_ms);
}

std::expected<std::unique_ptr<LocalInterface>, std::string> LocalInterface::open(
    const std::string& dir, LinkHandler& handler) {
    return detail::openLocal(dir, handler, {});
}

namespace detail {

std::expected<std::unique_ptr<LocalInterface>, std::string> openLocal(const std::string& dir,
                                                                      LinkHandler& handler,
                                                                      const LocalOptions& options) {
    std::uint64_t nonce = options.nonce;
    while (nonce == 0) {
        if (::getrandom(&nonce, sizeof(nonce), 0) != static_cast<ssize_t>(sizeof(nonce)))
            return std::unexpected(fmt::format("local interface: getrandom: {}", errnoText(errno)));
    }
    auto impl = std::make_unique<LocalImpl>(handler, nonce, options);
    if (auto ok = impl->start(dir); !ok) return std::unexpected(std::move(ok.error()));
    if (!options.defer_scan) impl->scan();
    return impl;
}

// This and the two functions below cast without a check, so `iface` has to come from openLocal()
// or LocalInterface::open().
void scanNow(LocalInterface& iface) { static_cast<LocalImpl&>(iface).scan(); }

std::size_t streamCount(const LocalInterface& iface) {
    return static_cast<const LocalImpl&>(iface).streamCount();
}

std::size_t inputHeld(const LocalInterface& iface) {
    return static_cast<const LocalImpl&>(iface).inputHeld();
}

std::string socketPath(const LocalInterface& iface) {
    return static_cast<const LocalImpl&>(iface).ownPath();
}

}  // namespace detail
}  // namespace vek::stack
