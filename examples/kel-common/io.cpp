#include "io.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {

namespace {

class ProcessIo final : public Io {
public:
    std::optional<vek::Buffer> readFile(vek::Allocator& allocator,
                                        std::string_view path) noexcept override;
    bool writeStdout(vek::Bytes bytes) noexcept override;
};

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::optional<vek::Buffer> ProcessIo::readFile(vek::Allocator& allocator,
                                               std::string_view path) noexcept {
    std::array<char, 4097> c_path;
    if (path.empty() || path.size() >= c_path.size() ||
        std::memchr(path.data(), '\0', path.size()) != nullptr) {
        return std::nullopt;
    }
    std::memcpy(c_path.data(), path.data(), path.size());
    c_path[path.size()] = '\0';

    const Fd file{::open(c_path.data(), O_RDONLY | O_CLOEXEC)};
    struct stat st;
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

    // The size is a hint: a file may grow or shrink while it is read. A file
    // that holds what fstat said is read straight into a buffer of its size.
    std::size_t cap = static_cast<std::size_t>(st.st_size);
    auto buf = vek::Buffer::allocate(allocator, cap);
    if (!buf) return std::nullopt;
    std::size_t used = 0;
    for (;;) {
        std::uint8_t probe = 0;
        std::uint8_t* at = used < cap ? buf->data() + used : &probe;
        const std::size_t room = used < cap ? cap - used : 1;
        const ssize_t n = ::read(file.fd, at, room);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (at == &probe) {
            // Longer than it said: grow, keeping the byte just read.
            const std::size_t bigger_cap = cap == 0 ? 4096 : cap * 2;
            auto bigger = vek::Buffer::allocate(allocator, bigger_cap);
            if (!bigger) return std::nullopt;
            if (used > 0) std::memcpy(bigger->data(), buf->data(), used);
            bigger->data()[used] = probe;
            *buf = std::move(*bigger);
            cap = bigger_cap;
        }
        used += static_cast<std::size_t>(n);
    }
    if (used == cap) return buf;
    auto exact = vek::Buffer::copyOf(allocator, {buf->data(), used});
    if (!exact) return std::nullopt;
    return exact;
}

bool ProcessIo::writeStdout(vek::Bytes bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Io& processIo() noexcept {
    static ProcessIo io;
    return io;
}

bool BufferedStdout::write(vek::Bytes bytes) noexcept {
    if (failed_) return false;
    if (bytes.size() > buf_.size() - used_) {
        if (!flush()) return false;
        // What would only pass through the buffer goes out in one write.
        if (bytes.size() >= buf_.size()) {
            failed_ = !io_.writeStdout(bytes);
            return !failed_;
        }
    }
    if (!bytes.empty()) std::memcpy(buf_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
}

bool BufferedStdout::flush() noexcept {
    if (!failed_ && used_ > 0) {
        failed_ = !io_.writeStdout(buf_.first(used_));
        used_ = 0;
    }
    return !failed_;
}

}  // namespace kel
