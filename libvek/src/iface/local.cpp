/*
 * Links processes of one user on one machine through Unix stream sockets in a shared directory,
 * carrying frames behind a 4-byte little-endian length. start() binds and listens, then scan()
 * connects to the sockets found there; both ends send a hello with their nonce, and the lower
 * nonce decides which connection stays. The owner watches fd() and calls dispatch(), which
 * accepts, reads, flushes and makes the handler callbacks. send() writes directly and queues what
 * the socket does not take. There is no lock, so calls on one interface have to be serialised by
 * the caller.
 */
#include "iface/local.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <cstring>
#include <deque>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "iface/local_detail.hpp"

namespace vek::stack {
namespace {

// Keys stored with the epoll entries: three fixed sources, then streams from 4 upward. Stream keys
// are not reused, so an event left over for a closed stream finds no entry in streams_.
constexpr std::uint64_t listen_key = 1;
constexpr std::uint64_t wake_key = 2;
constexpr std::uint64_t retry_key = 3;
constexpr std::uint64_t first_stream_key = 4;

constexpr std::size_t read_chunk = 64u * 1024u;      // smallest read buffer
constexpr std::size_t keep_buffer = 1024u * 1024u;   // larger buffers are freed when empty
constexpr std::size_t coalesce_limit = 64u * 1024u;  // small frames share one queue chunk
constexpr std::size_t handshake_max = 64;            // longest frame before a peer is up
// Epoll is used level-triggered, so a stream with bytes left after this many reads is reported
// again at the next dispatch().
constexpr int reads_per_event = 16;                  // fairness between streams
constexpr int accepts_per_event = 64;
// This is 100 ms. It goes into tv_nsec alone, so it has to stay below one second.
constexpr long accept_retry_ns = 100'000'000;  // after running out of descriptors
constexpr int events_per_dispatch = 64;
constexpr std::size_t iov_per_write = 16;
// Asked of the kernel for every stream (it caps the value at its own limit):
// a frame of this size leaves in one write, without a copy into the queue or
// further wake-ups to push the rest out.
constexpr int send_buffer = 1024 * 1024;

constexpr std::array<std::uint8_t, 4> hello_magic{'V', 'K', 'L', 'H'};
constexpr std::array<std::uint8_t, 4> accept_magic{'V', 'K', 'L', 'A'};
constexpr std::size_t hello_size = hello_magic.size() + 8;

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Goes from the highest byte down: 05 01 00 00 becomes 0x105, that is 261, on a host of either
// byte order.
std::uint32_t getLe32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t getLe64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    // The source is left at -1, so that just one object closes the descriptor.
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Received bytes not yet delivered, [start, end) of one allocation. Grows to
// hold a whole frame at once, so a large frame is received straight into its
// final place; only a partial frame is ever moved, and only once.
class InBuffer {
public:
    std::span<const std::uint8_t> data() const { return {buf_.get() + start_, end_ - start_}; }
    std::size_t size() const { return end_ - start_; }

    // An emptied buffer starts again at offset 0, which spares a later move; a big one is given
    // back, so one large frame does not hold its memory on an idle stream. Spans taken from data()
    // earlier may dangle after this.
    void consume(std::size_t n) {
        start_ += n;
        if (start_ != end_) return;
        start_ = end_ = 0;
        if (cap_ > keep_buffer) {
            buf_.reset();
            cap_ = 0;
        }
    }

    // Room for more bytes such that `need` bytes from the start fit.
    std::span<std::uint8_t> space(std::size_t need) {
        const std::size_t have = size();
        // At least one byte beyond what is held, because recv() into an empty span returns 0 and
        // would look like the end of the stream.
        need = std::max({need, read_chunk, have + 1});
        if (start_ + need > cap_) {
            // The whole fits once the held bytes move to the front; otherwise a larger block
            // replaces this one. With a capacity of 65536, start at 60000 and 1000 bytes held, a
            // need of 65536 moves the 1000 bytes to offset 0 and leaves 64536 free.
            if (need <= cap_) {
                std::memmove(buf_.get(), buf_.get() + start_, have);
            } else {
                auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(need);
                if (have != 0) std::memcpy(bigger.get(), buf_.get() + start_, have);
                buf_ = std::move(bigger);
                cap_ = need;
            }
            start_ = 0;
            end_ = have;
        }
        return {buf_.get() + end_, cap_ - end_};
    }
    void commit(std::size_t n) { end_ += n; }

private:
    std::unique_ptr<std::uint8_t[]> buf_;
    std::size_t cap_ = 0;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

struct Chunk {
    std::vector<std::uint8_t> bytes;
    std::size_t written = 0;
};

// A stream begins in hello and goes up directly on the side with the lower nonce; the other side
// passes through await_accept.
enum class State { hello, await_accept, up };

// Owned through streams_ by unique_ptr, so the raw pointers in peers_ and up_by_nonce_ hold until
// closeStream() removes them. `queued` is the sum of unwritten bytes over `out`, and `peer` stays
// 0 until the stream is up.
struct Stream {
    Fd fd;
    std::uint64_t key = 0;
    bool outgoing = false;
    std::uint64_t target = 0;  // nonce from the socket's file name (outgoing), 0 if unknown
    std::uint64_t remote = 0;  // nonce from the hello
    State state = State::hello;
    PeerId peer = 0;
    InBuffer in;
    std::deque<Chunk> out;
    std::size_t queued = 0;
    std::uint32_t events = 0;  // current epoll interest
    bool registered = true;    // in the epoll set (false: parked while paused)
    bool write_dead = false;   // the socket refused a write; reading reports the end
};

// "n-<pid>-<16 hex digits>.sock": the nonce of the node that listens there, or 0.
std::uint64_t nonceFromName(std::string_view name) {
    constexpr std::string_view suffix = ".sock";
    if (name.size() < 16 + suffix.size() || !name.ends_with(suffix)) return 0;
    // Looks at the last 16 characters before the suffix: "n-12-00000000000000ff.sock" gives 255.
    // Uppercase digits make the nonce unknown, and the resulting 0 switches off the comparison
    // with the hello.
    std::string_view hex = name.substr(name.size() - suffix.size() - 16, 16);
    std::uint64_t v = 0;
    for (char c : hex) {
        int d = 0;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return 0;
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return v;
}

// mkdir -p, each directory created with mode 0700; then the checks that keep
// other users from joining or listening in.
std::expected<void, std::string> prepareDir(const std::string& dir) {
    if (dir.empty()) return std::unexpected(std::string("local interface: empty directory name"));
    // Walks the separators: "/run/vek" tries "/run" and then "/run/vek". Starting at 1 keeps a
    // leading slash from giving an empty prefix.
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
    struct stat st {};
    // Directories that existed before keep their mode, so the checks from here on look at the
    // final one; stat() follows a symbolic link and judges its target.
    if (::stat(dir.c_str(), &st) != 0)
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
    return {};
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

class LocalImpl final : public LocalInterface {
public:
    LocalImpl(LinkHandler& handler, std::uint64_t nonce) : handler_(handler), nonce_(nonce) {}

    ~LocalImpl() override {
        // Peers still up are dropped without an onPeerDown(). own_path_ is empty until the rename
        // in start() has succeeded, so nothing is unlinked for a start that failed before it.
        streams_.clear();
        listen_.reset();
        if (!own_path_.empty()) ::unlink(own_path_.c_str());
    }

    std::expected<void, std::string> start(const std::string& dir);
    void scan();
    std::size_t streamCount() const { return streams_.size(); }
    const std::string& ownPath() const { return own_path_; }

    int fd() const override { return epoll_.get(); }
    void dispatch() override;
    bool send(PeerId peer, std::span<const std::uint8_t> frame) override;
    std::size_t pending(PeerId peer) const override;
    void pauseReading(bool paused) override;
    std::string_view name() const override { return "local"; }

private:
    void connectTo(const std::string& path, std::uint64_t target);
    void acceptAll();
    Stream& addStream(Fd fd, bool outgoing, std::uint64_t target);
    void onEvent(Stream& s, std::uint32_t events);
    void readFrom(Stream& s);
    bool deliver(Stream& s);
    bool handshake(Stream& s, std::span<const std::uint8_t> frame);
    void becomeUp(Stream& s);
    void closeStream(Stream& s, bool report);
    void deliverBuffered();
    void armListen(bool on);

    bool enqueue(Stream& s, std::span<const std::uint8_t> frame);
    void flush(Stream& s);
    void writeFailed(Stream& s);
    void updateInterest(Stream& s);
    bool readingStopped(const Stream& s) const { return s.state == State::up && paused_; }
    bool hasOutgoingTo(std::uint64_t nonce, const Stream& except) const;

    LinkHandler& handler_;
    const std::uint64_t nonce_;
    std::string dir_;
    std::string own_name_;
    std::string own_path_;
    Fd epoll_;
    Fd wake_;
    Fd retry_;  // timer: listen again after accept ran out of descriptors
    Fd listen_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Stream>> streams_;
    std::unordered_map<PeerId, Stream*> peers_;
    std::unordered_map<std::uint64_t, Stream*> up_by_nonce_;
    std::uint64_t next_key_ = first_stream_key;
    PeerId next_peer_ = 1;
    bool paused_ = false;
    bool listen_armed_ = true;
};

std::expected<void, std::string> LocalImpl::start(const std::string& dir) {
    if (auto ok = prepareDir(dir); !ok) return ok;
    dir_ = dir;
    const auto pid = static_cast<long>(::getpid());
    own_name_ = fmt::format("n-{}-{:016x}.sock", pid, nonce_);
    const std::string path = dir + "/" + own_name_;
    // Bound under a name that scanners ignore and renamed once listening, so
    // that no other node mistakes the fresh socket for a stale one.
    const std::string temp = dir + "/" + fmt::format("n-{}-{:016x}.new", pid, nonce_);
    sockaddr_un addr{};
    // The final name is tested first. The temporary one is a character shorter, ending in .new
    // instead of .sock, so it fits as well and the second fillAddress() needs no check.
    if (!fillAddress(addr, path))
        return std::unexpected(
            fmt::format("local interface: directory path {} is too long for a socket path "
                        "(at most {} bytes with the socket name)",
                        dir, sizeof(addr.sun_path) - 1));

    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_)
        return std::unexpected(fmt::format("local interface: epoll: {}", errnoText(errno)));
    wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_)
        return std::unexpected(fmt::format("local interface: eventfd: {}", errnoText(errno)));
    retry_ = Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!retry_)
        return std::unexpected(fmt::format("local interface: timerfd: {}", errnoText(errno)));
    listen_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listen_)
        return std::unexpected(fmt::format("local interface: socket: {}", errnoText(errno)));

    fillAddress(addr, temp);
    ::unlink(temp.c_str());
    if (::bind(listen_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return std::unexpected(
            fmt::format("local interface: cannot bind {}: {}", temp, errnoText(errno)));
    if (::listen(listen_.get(), SOMAXCONN) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(
            fmt::format("local interface: cannot listen on {}: {}", path, errnoText(err)));
    }
    own_path_ = path;

    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = listen_key;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listen_.get(), &ev) != 0)
        return std::unexpected(fmt::format("local interface: epoll_ctl: {}", errnoText(errno)));
    ev.data.u64 = wake_key;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0)
        return std::unexpected(fmt::format("local interface: epoll_ctl: {}", errnoText(errno)));
    ev.data.u64 = retry_key;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, retry_.get(), &ev) != 0)
        return std::unexpected(fmt::format("local interface: epoll_ctl: {}", errnoText(errno)));
    return {};
}

void LocalImpl::scan() {
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return;
    // Names are gathered before connecting, because connectTo() may unlink stale sockets and so
    // change the directory under the reader.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n.ends_with(".sock") && n != own_name_) names.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) {
        const std::string path = dir_ + "/" + n;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        connectTo(path, nonceFromName(n));
    }
}

void LocalImpl::connectTo(const std::string& path, std::uint64_t target) {
    sockaddr_un addr{};
    if (!fillAddress(addr, path)) return;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return;
    // A Unix socket connects at once or fails, even in non-blocking mode, so there is no pending
    // connection to wait for.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        // Nobody listens: the node that bound it is gone. Anything else (a
        // full backlog, a file that vanished) is left alone.
        if (errno == ECONNREFUSED) ::unlink(path.c_str());
        return;
    }
    addStream(std::move(fd), true, target);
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
        ucred cred{};
        socklen_t len = sizeof(cred);
        // The kernel records the peer's credentials at connect time; a process of another
        // effective user is dropped as `fd` goes out of scope.
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.uid != ::geteuid())
            continue;
        addStream(std::move(fd), false, 0);
    }
}

Stream& LocalImpl::addStream(Fd fd, bool outgoing, std::uint64_t target) {
    auto owned = std::make_unique<Stream>();
    Stream& s = *owned;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    s.fd = std::move(fd);
    s.key = next_key_++;
    s.outgoing = outgoing;
    s.target = target;
    s.events = EPOLLIN;
    // Registered and stored before the hello is sent, because enqueue() may need to change the
    // epoll entry when the socket takes just a part.
    epoll_event ev{};
    ev.events = s.events;
    ev.data.u64 = s.key;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s.fd.get(), &ev);
    streams_.emplace(s.key, std::move(owned));

    std::array<std::uint8_t, hello_size> hello{};
    std::copy(hello_magic.begin(), hello_magic.end(), hello.begin());
    for (std::size_t i = 0; i < 8; ++i)
        hello[hello_magic.size() + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
    enqueue(s, hello);
    return s;
}

void LocalImpl::dispatch() {
    std::array<epoll_event, events_per_dispatch> evs{};
    // Timeout 0: the caller waits on fd(), and this call just collects. On an error n is -1 and
    // the loop is skipped.
    const int n = ::epoll_wait(epoll_.get(), evs.data(), events_per_dispatch, 0);
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        const auto& ev = evs[static_cast<std::size_t>(i)];
        if (ev.data.u64 == listen_key) {
            acceptAll();
        } else if (ev.data.u64 == retry_key) {
            std::uint64_t count = 0;
            // Reading resets the timer's count; left unread, the descriptor would stay ready and
            // keep waking the caller.
            [[maybe_unused]] auto r = ::read(retry_.get(), &count, sizeof(count));
            armListen(true);
        } else if (ev.data.u64 == wake_key) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto r = ::read(wake_.get(), &count, sizeof(count));
            woken = true;
        } else if (auto it = streams_.find(ev.data.u64); it != streams_.end()) {
            onEvent(*it->second, ev.events);
        }
    }
    if (woken) deliverBuffered();
}

void LocalImpl::onEvent(Stream& s, std::uint32_t events) {
    // flush() does not destroy the stream even on a write error, so `s` can still be used below. A
    // hang-up or error goes to the read path, where recv() yields the remaining bytes first and
    // then the end.
    if ((events & EPOLLOUT) != 0) flush(s);
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
    if (!readingStopped(s)) {
        readFrom(s);
        return;
    }
    // Paused: a hang-up is reported however little we ask for, so take the
    // stream out of the set until reading resumes, which then drains it.
    if ((events & (EPOLLHUP | EPOLLERR)) != 0 && s.registered) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.fd.get(), nullptr);
        s.registered = false;
        s.events = 0;
    }
}

void LocalImpl::readFrom(Stream& s) {
    // Frames kept from a pause go out before new bytes are read. This also checks the length
    // field, so the `need` computed below is no more than the current limit plus 4.
    if (!deliver(s) || readingStopped(s)) return;
    for (int i = 0; i < reads_per_event; ++i) {
        std::size_t need = 0;
        if (s.in.size() >= 4) need = 4 + std::size_t{getLe32(s.in.data().data())};
        auto room = s.in.space(need);
        const ssize_t got = ::recv(s.fd.get(), room.data(), room.size(), MSG_DONTWAIT);
        if (got > 0) {
            s.in.commit(static_cast<std::size_t>(got));
            if (!deliver(s) || readingStopped(s)) return;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        closeStream(s, true);  // end of stream, reset or another error
        return;
    }
}

// Hands every whole buffered frame on. False when the stream was closed.
bool LocalImpl::deliver(Stream& s) {
    // State and pause are looked at again for each frame, since a handshake frame can raise the
    // limit and a handler can pause; the frames after that stay buffered.
    while (!readingStopped(s)) {
        const auto data = s.in.data();
        if (data.size() < 4) return true;
        const std::size_t len = getLe32(data.data());
        const std::size_t limit = s.state == State::up ? max_frame : handshake_max;
        if (len > limit) {
            closeStream(s, true);
            return false;
        }
        if (data.size() < 4 + len) return true;
        const auto frame = data.subspan(4, len);
        if (s.state == State::up) {
            // The handler may call send() or pauseReading() from here: neither removes a stream.
            // `frame` points into the buffer and is consumed after the call, so it has to be
            // copied to be kept.
            handler_.onFrame(s.peer, frame);
        } else if (!handshake(s, frame)) {
            return false;
        }
        s.in.consume(4 + len);
    }
    return true;
}

bool LocalImpl::hasOutgoingTo(std::uint64_t nonce, const Stream& except) const {
    // Compares both nonces because the one from the file name is known before the other side's
    // hello has arrived.
    return std::any_of(streams_.begin(), streams_.end(), [&](const auto& kv) {
        const Stream& o = *kv.second;
        return &o != &except && o.outgoing && (o.target == nonce || o.remote == nonce);
    });
}

bool LocalImpl::handshake(Stream& s, std::span<const std::uint8_t> frame) {
    if (s.state == State::hello) {
        if (frame.size() != hello_size ||
            !std::equal(hello_magic.begin(), hello_magic.end(), frame.begin())) {
            closeStream(s, false);
            return false;
        }
        const std::uint64_t remote = getLe64(frame.data() + hello_magic.size());
        // 0 stands for unknown, our own nonce means we reached ourselves, and a mismatch with the
        // file name means that another node answers there.
        if (remote == 0 || remote == nonce_ || (s.target != 0 && remote != s.target)) {
            closeStream(s, false);
            return false;
        }
        s.remote = remote;
        // Two nodes that start together may connect to each other. With nonces 5 and 9, node 5
        // decides: it refuses the stream from 9 while its own to 9 exists, and 9 waits for the
        // accept frame instead of choosing by itself.
        if (nonce_ > remote) {
            s.state = State::await_accept;
            return true;
        }
        // This side decides: keep its own connection if it made one.
        if (up_by_nonce_.contains(remote) || (!s.outgoing && hasOutgoingTo(remote, s))) {
            closeStream(s, false);
            return false;
        }
        // The accept frame goes out before onPeerUp() can send, otherwise the peer would take a
        // data frame for it and close.
        enqueue(s, accept_magic);
        becomeUp(s);
        return true;
    }
    // await_accept
    if (frame.size() != accept_magic.size() ||
        !std::equal(accept_magic.begin(), accept_magic.end(), frame.begin())) {
        closeStream(s, false);
        return false;
    }
    // The deciding side accepted this stream: an older one to the same node
    // is gone there even if its end has not reached us yet.
    if (auto it = up_by_nonce_.find(s.remote); it != up_by_nonce_.end())
        closeStream(*it->second, true);
    becomeUp(s);
    return true;
}

void LocalImpl::becomeUp(Stream& s) {
    // The maps are filled before the callback, so the handler can already send to this peer.
    // updateInterest() is needed because pausing starts to apply once the stream is up.
    s.state = State::up;
    s.peer = next_peer_++;
    peers_[s.peer] = &s;
    up_by_nonce_[s.remote] = &s;
    updateInterest(s);
    handler_.onPeerUp(s.peer);
}

void LocalImpl::closeStream(Stream& s, bool report) {
    // Taken out first: erasing the entry destroys `s`, and callers must not touch it afterwards.
    // The report comes last, when send() to this peer already fails and pending() gives 0.
    const PeerId peer = s.state == State::up ? s.peer : 0;
    if (s.registered) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, s.fd.get(), nullptr);
    if (peer != 0) {
        peers_.erase(peer);
        if (auto it = up_by_nonce_.find(s.remote); it != up_by_nonce_.end() && it->second == &s)
            up_by_nonce_.erase(it);
    }
    streams_.erase(s.key);
    if (peer != 0 && report) handler_.onPeerDown(peer);
}

void LocalImpl::armListen(bool on) {
    if (on == listen_armed_) return;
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

void LocalImpl::deliverBuffered() {
    // Keys rather than iterators, since a delivery may close a stream and erase it from the map.
    std::vector<std::uint64_t> keys;
    for (const auto& [key, s] : streams_)
        if (s->state == State::up && s->in.size() != 0) keys.push_back(key);
    for (auto key : keys) {
        if (paused_) return;
        if (auto it = streams_.find(key); it != streams_.end()) deliver(*it->second);
    }
}

// True means written or queued, not received by the peer. Nothing here limits the queue; pending()
// tells the sender how much still waits.
bool LocalImpl::send(PeerId peer, std::span<const std::uint8_t> frame) {
    if (frame.size() > max_frame) return false;
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second->write_dead) return false;
    return enqueue(*it->second, frame);
}

std::size_t LocalImpl::pending(PeerId peer) const {
    auto it = peers_.find(peer);
    return it == peers_.end() ? 0 : it->second->queued;
}

// Writes at once what the socket takes when nothing is queued ahead; copies
// only the rest. False when the socket refused the write.
bool LocalImpl::enqueue(Stream& s, std::span<const std::uint8_t> frame) {
    if (s.write_dead) return false;
    std::array<std::uint8_t, 4> header{};
    putLe32(header.data(), static_cast<std::uint32_t>(frame.size()));
    const std::size_t total = header.size() + frame.size();
    std::size_t done = 0;
    // Writing past queued bytes would mix up the frames, so a direct write happens just with an
    // empty queue. Header and body go in one sendmsg(); after a partial write the next pass starts
    // at `done`.
    if (s.out.empty()) {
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
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            writeFailed(s);
            return false;
        }
        if (done == total) return true;
    }
    // A started frame has to be finished or the peer loses the frame boundaries. For a 10-byte
    // frame `total` is 14: with 2 bytes sent, the last 2 of the header and the whole body are
    // queued; with 7 sent, the body from offset 3.
    const std::size_t rest = total - done;
    // A frame that would take the last chunk past 64 KiB opens a new one, so a large frame does
    // not make an existing vector grow and copy its content.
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
    updateInterest(s);
    return true;
}

void LocalImpl::flush(Stream& s) {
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
            return;
        }
        // Spreads the written count over the chunks: with two fresh chunks of 100 and 50 bytes and
        // 120 written, the first is removed and the second is left with `written` at 20.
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
    updateInterest(s);
}

// The peer is gone or going; what it sent before is still read, and the end
// of its stream is reported from there.
void LocalImpl::writeFailed(Stream& s) {
    // The stream is not closed here, because callers up the stack, such as a handler inside
    // deliver(), may still use it. Clearing the queue ends the interest in EPOLLOUT, which could
    // otherwise keep waking dispatch().
    s.write_dead = true;
    s.out.clear();
    s.queued = 0;
    updateInterest(s);
}

void LocalImpl::updateInterest(Stream& s) {
    // To be called after a change to `out`, `paused_` or the state. The comparison with `events`
    // saves a system call; a parked stream gets its interest afresh in pauseReading().
    if (!s.registered) return;
    std::uint32_t want = 0;
    if (!readingStopped(s)) want |= EPOLLIN;
    if (!s.out.empty()) want |= EPOLLOUT;
    if (want == s.events) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = s.key;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, s.fd.get(), &ev);
    s.events = want;
}

void LocalImpl::pauseReading(bool paused) {
    if (paused == paused_) return;
    paused_ = paused;
    bool buffered = false;
    for (auto& [key, s] : streams_) {
        if (s->state != State::up) continue;
        // Streams parked by onEvent() after a hang-up come back here, and their end is then
        // reported by the read path.
        if (!s->registered && !paused) {
            s->registered = true;
            s->events = EPOLLIN | (s->out.empty() ? 0u : std::uint32_t{EPOLLOUT});
            epoll_event ev{};
            ev.events = s->events;
            ev.data.u64 = key;
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, s->fd.get(), &ev);
        } else {
            updateInterest(*s);
        }
        buffered = buffered || s->in.size() != 0;
    }
    // Frames already received do not wait for new bytes: wake dispatch().
    if (!paused && buffered) {
        // Going through the eventfd makes the handler run from dispatch() and not inside this
        // call, which may itself come from a handler. If just part of a frame is buffered, the
        // wake-up delivers nothing.
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof(one));
    }
}

}  // namespace

std::expected<std::unique_ptr<LocalInterface>, std::string> LocalInterface::open(
    const std::string& dir, LinkHandler& handler) {
    return detail::openLocal(dir, handler, {});
}

namespace detail {

std::expected<std::unique_ptr<LocalInterface>, std::string> openLocal(const std::string& dir,
                                                                      LinkHandler& handler,
                                                                      const LocalOptions& options) {
    std::uint64_t nonce = options.nonce;
    // 0 is reserved for unknown, so a drawn 0 is drawn again; a nonzero nonce in the options is
    // used as it is.
    while (nonce == 0) {
        if (::getrandom(&nonce, sizeof(nonce), 0) != static_cast<ssize_t>(sizeof(nonce)))
            return std::unexpected(fmt::format("local interface: getrandom: {}", errnoText(errno)));
    }
    auto impl = std::make_unique<LocalImpl>(handler, nonce);
    if (auto ok = impl->start(dir); !ok) return std::unexpected(std::move(ok.error()));
    // Scanning after start() means this node already listens, so of two nodes starting together at
    // least one finds the other. No handler call is made before the first dispatch().
    if (!options.defer_scan) impl->scan();
    return impl;
}

// This and the two functions below cast without a check, so `iface` has to come from openLocal()
// or LocalInterface::open().
void scanNow(LocalInterface& iface) { static_cast<LocalImpl&>(iface).scan(); }

std::size_t streamCount(const LocalInterface& iface) {
    return static_cast<const LocalImpl&>(iface).streamCount();
}

std::string socketPath(const LocalInterface& iface) {
    return static_cast<const LocalImpl&>(iface).ownPath();
}

}  // namespace detail
}  // namespace vek::stack
