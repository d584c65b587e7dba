// For tests of the local interface's stream protocol: hand-made frames and a
// neighbour on a raw socket that speaks the protocol itself.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace vek::stack::test_peer {

using Bytes = std::vector<std::uint8_t>;

// `body` after a length header that says `announced`, true or not.
inline Bytes frame(const Bytes& body, std::uint32_t announced) {
    Bytes f(4);
    for (std::size_t i = 0; i < 4; ++i) f[i] = static_cast<std::uint8_t>(announced >> (8 * i));
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// A header alone, claiming exactly `claim` bytes.
inline Bytes headerClaiming(std::size_t claim) { return frame({}, static_cast<std::uint32_t>(claim)); }

inline Bytes helloFrom(std::uint64_t nonce) {
    Bytes f = frame({'V', 'K', 'L', 'H'}, 12);
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
    return f;
}

inline Bytes acceptFrame() { return frame({'V', 'K', 'L', 'A'}, 4); }

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline sockaddr_un unixAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) std::abort();
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// A stream socket (`flags` such as SOCK_NONBLOCK) connected to `path`; -1 if
// the connect failed.
inline int connectUnix(const std::string& path, int flags = 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    const sockaddr_un addr = unixAddress(path);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

class RawPeer {
public:
    explicit RawPeer(const std::string& path) : fd_(connectUnix(path)) {}
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool write(const Bytes& b) {
        return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    }
    // Writes what the socket takes now of b, from `at` on; the new `at`.
    std::size_t writeSome(const Bytes& b, std::size_t at) {
        const ssize_t w = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        return w > 0 ? at + static_cast<std::size_t>(w) : at;
    }
    // Reads and drops what arrives; true once the other side has closed.
    bool ended() {
        pollfd p{fd_, POLLIN, 0};
        while (!ended_ && ::poll(&p, 1, 0) > 0) {
            std::uint8_t sink[256];
            ended_ = ::recv(fd_, sink, sizeof(sink), MSG_DONTWAIT) <= 0;
        }
        return ended_;
    }

private:
    int fd_;
    bool ended_ = false;
};

}  // namespace vek::stack::test_peer
