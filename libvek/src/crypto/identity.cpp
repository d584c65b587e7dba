/*
 * Makes, loads and saves identities. An identity is a seed in a State shared by its copies; keys()
 * derives the key pair and hash from it at the first request, and save() writes just the seed
 * without deriving anything. load() checks the file step by step before it takes the seed out and
 * hands it to fromSeed(). generate() and load() wipe their local seed once the State holds its
 * own.
 */
#include "crypto/identity.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vek::crypto {
namespace {

constexpr std::array<std::uint8_t, 8> magic = {'V', 'E', 'K', 'I', 'D', 'E', 'N', 'T'};
constexpr std::uint8_t format_version = 1;

// Reads errno, so it has to run before another call can overwrite it.
std::string sysText() { return std::strerror(errno); }

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Gives up ownership, so that a caller can close the descriptor itself and see the result.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

bool writeAll(int fd, const std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        // write() may take less than asked: if 30 of 44 bytes go, the next pass sends the other
        // 14.
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

Identity::State::~State() { sodium_memzero(seed.data(), seed.size()); }

Identity::Identity(const Seed& seed) : state_(std::make_shared<State>(seed)) {}

const Identity::Keys& Identity::keys() const {
    State& st = *state_;
    // Concurrent first callers wait here until one has filled `keys`. The reference returned stays
    // valid while an Identity sharing this State exists.
    std::call_once(st.once, [&] {
        SigningKey key = SigningKey::fromSeed(st.seed);
        // A key made by libsodium itself is always a valid point.
        const Hash16 hash = identityHash(key.publicKey()).value_or(Hash16{});
        st.keys.emplace(Keys{std::move(key), hash});
    });
    return *st.keys;
}

Identity Identity::generate() {
    Seed seed{};
    randomBytes(seed);
    Identity identity(seed);
    sodium_memzero(seed.data(), seed.size());
    return identity;
}

Identity Identity::fromSeed(const Seed& seed) { return Identity(seed); }

core::Result<Hash16> identityHash(const PublicKey& signing_key) {
    PublicKey exchange{};
    // Fails for bytes that are no usable Ed25519 key. Otherwise the hash covers 64 bytes, the
    // signing key first and the X25519 key derived from it after.
    if (crypto_sign_ed25519_pk_to_curve25519(exchange.data(), signing_key.data()) != 0) {
        return core::fail(VEK_ERR_INVALID_ARG, "public key is not a valid curve point");
    }
    return hash16({signing_key, exchange});
}

core::Result<Identity> Identity::load(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        return core::fail(VEK_ERR_IO, fmt::format("cannot open identity file {}: {}", path, sysText()));
    }
    struct stat info {};
    // Asked of the open descriptor, not the path, so the checks hold for the very file that is
    // read below even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0) {
        return core::fail(VEK_ERR_IO, fmt::format("cannot stat identity file {}: {}", path, sysText()));
    }
    if (S_ISDIR(info.st_mode)) {
        return core::fail(VEK_ERR_IO, fmt::format("identity file {} is a directory", path));
    }
    if (!S_ISREG(info.st_mode)) {
        return core::fail(VEK_ERR_IO, fmt::format("identity file {} is not a regular file", path));
    }
    if (info.st_size != static_cast<off_t>(identity_file_size)) {
        return core::fail(VEK_ERR_INVALID_ARG,
                          fmt::format("identity file {} has {} bytes, expected {}", path,
                                      info.st_size, identity_file_size));
    }
    std::array<std::uint8_t, identity_file_size> buf{};
    std::size_t got = 0;
    while (got < buf.size()) {
        const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            return core::fail(VEK_ERR_IO, fmt::format("cannot read identity file {}: {}", path, sysText()));
        }
        // The file shrank after the size check; the count below then falls short of 44.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != buf.size()) {
        return core::fail(VEK_ERR_INVALID_ARG, fmt::format("identity file {} is truncated", path));
    }
    if (std::memcmp(buf.data(), magic.data(), magic.size()) != 0) {
        return core::fail(VEK_ERR_INVALID_ARG, fmt::format("{} is not an identity file", path));
    }
    if (buf[8] != format_version || buf[9] != 0 || buf[10] != 0 || buf[11] != 0) {
        return core::fail(VEK_ERR_INVALID_ARG,
                          fmt::format("identity file {} has unsupported format version {}", path,
                                      buf[8]));
    }
    Seed seed{};
    std::memcpy(seed.data(), buf.data() + 12, seed.size());
    sodium_memzero(buf.data(), buf.size());
    Identity identity = fromSeed(seed);
    sodium_memzero(seed.data(), seed.size());
    return identity;
}

core::Result<> Identity::save(const std::string& path) const {
    if (path.empty()) return core::fail(VEK_ERR_INVALID_ARG, "identity file path is empty");
    std::array<std::uint8_t, identity_file_size> buf{};
    std::memcpy(buf.data(), magic.data(), magic.size());
    buf[8] = format_version;
    std::memcpy(buf.data() + 12, state_->seed.data(), state_->seed.size());

    // In the target's directory, since rename() replaces a file just within one file system.
    // mkostemp() overwrites the X's in place, so `tmp` then holds the real name.
    std::string tmp = path + ".tmp.XXXXXX";
    Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
    if (fd.get() < 0) {
        sodium_memzero(buf.data(), buf.size());
        return core::fail(VEK_ERR_IO,
                          fmt::format("cannot create a temporary file for {}: {}", path, sysText()));
    }
    // Synced before the rename, or a crash could leave the final name on a file whose content had
    // not reached the disk.
    const bool written = writeAll(fd.get(), buf.data(), buf.size()) && ::fsync(fd.get()) == 0;
    sodium_memzero(buf.data(), buf.size());
    const std::string why = written ? std::string() : sysText();
    // close() can still report a write error, so its result counts. release() comes first, which
    // keeps the destructor from closing the same number a second time.
    if (!written || ::close(fd.release()) != 0) {
        ::unlink(tmp.c_str());
        return core::fail(VEK_ERR_IO, fmt::format("cannot write identity file {}: {}", path,
                                                  written ? sysText() : why));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string err = sysText();
        ::unlink(tmp.c_str());
        return core::fail(VEK_ERR_IO, fmt::format("cannot replace identity file {}: {}", path, err));
    }
    // Make the rename itself durable; a failure here leaves a valid file.
    const std::string dir = path.find('/') == std::string::npos
                                ? std::string(".")
                                : path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    // The parent of "a/b/id" is "a/b"; "/id" gives "/" because at least one character is kept; a
    // bare "id" gives ".".
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

}  // namespace vek::crypto
