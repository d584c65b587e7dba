#include "crypto/identity.hpp"

#include "core/file.hpp"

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

namespace {

// The seed in the identity file at `path`. A failure's text is the reason
// alone, without the path; its status is VEK_ERR_IO when the file cannot be
// read and VEK_ERR_INVALID_ARG when what it holds is no identity.
core::Result<Seed> readSeed(const std::string& path) {
    auto file = core::InputFile::open(path);
    if (!file) return std::unexpected(file.error());
    if (file->size() != identity_file_size) {
        return core::fail(VEK_ERR_INVALID_ARG, fmt::format("has {} bytes, expected {}",
                                                           file->size(), identity_file_size));
    }
    auto bytes = file->read(identity_file_size);
    if (!bytes) return std::unexpected(bytes.error());
    // The file's bytes hold the seed: wiped whichever way this returns.
    struct Wipe {
        std::string& bytes;
        ~Wipe() { sodium_memzero(bytes.data(), bytes.size()); }
    } wipe{*bytes};
    if (bytes->size() != identity_file_size) return core::fail(VEK_ERR_INVALID_ARG, "is truncated");
    const auto* buf = reinterpret_cast<const std::uint8_t*>(bytes->data());
    if (std::memcmp(buf, magic.data(), magic.size()) != 0) {
        return core::fail(VEK_ERR_INVALID_ARG, "has no identity file header");
    }
    if (buf[8] != format_version || buf[9] != 0 || buf[10] != 0 || buf[11] != 0) {
        return core::fail(VEK_ERR_INVALID_ARG,
                          fmt::format("has unsupported format version {}", unsigned{buf[8]}));
    }
    Seed seed{};
    std::memcpy(seed.data(), buf + 12, seed.size());
    return seed;
}

// The text of a failed load of `path`, given its reason.
std::string loadFailure(const std::string& path, const core::Error& why) {
    return why.status == VEK_ERR_IO ? fmt::format("cannot read identity file {}: {}", path, why.text)
                                    : fmt::format("identity file {} {}", path, why.text);
}

// Why a save must leave alone what is at `path` (found by lstat as `info`).
std::string notReplaced(const std::string& path, const struct stat& info) {
    const char* found = S_ISLNK(info.st_mode) ? "is a symbolic link" : "exists";
    auto seed = readSeed(path);
    if (seed) {
        sodium_memzero(seed->data(), seed->size());
        return fmt::format("identity file {} {} and holds an identity; not replaced", path, found);
    }
    const auto& why = seed.error();
    if (why.status == VEK_ERR_IO) {
        return fmt::format("identity file {} {} and cannot be read ({}); not replaced", path,
                           found, why.text);
    }
    return fmt::format("identity file {} {} and is not a valid identity ({}); not replaced", path,
                       found, why.text);
}

}  // namespace

core::Result<Identity> Identity::load(const std::string& path) {
    auto seed = readSeed(path);
    if (!seed) return core::fail(seed.error().status, loadFailure(path, seed.error()));
    Identity identity = fromSeed(*seed);
    sodium_memzero(seed->data(), seed->size());
    return identity;
}

core::Result<> Identity::save(const std::string& path) const {
    if (path.empty()) return core::fail(VEK_ERR_INVALID_ARG, "identity file path is empty");
    // Whatever is at the path already, even a dangling link, is the user's:
    // it may be a key that destinations and their clients depend on.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) return core::fail(VEK_ERR_IO, notReplaced(path, info));
    if (errno != ENOENT) {
        return core::fail(VEK_ERR_IO, fmt::format("cannot save identity file {}: {}", path, sysText()));
    }

    std::array<std::uint8_t, identity_file_size> buf{};
    std::memcpy(buf.data(), magic.data(), magic.size());
    buf[8] = format_version;
    std::memcpy(buf.data() + 12, state_->seed.data(), state_->seed.size());

    std::string tmp = path + ".tmp.XXXXXX";
    core::Fd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
    if (fd.get() < 0) {
        sodium_memzero(buf.data(), buf.size());
        return core::fail(VEK_ERR_IO,
                          fmt::format("cannot create a temporary file for {}: {}", path, sysText()));
    }
    const bool written = writeAll(fd.get(), buf.data(), buf.size()) && ::fsync(fd.get()) == 0;
    sodium_memzero(buf.data(), buf.size());
    const std::string why = written ? std::string() : sysText();
    if (!written || ::close(fd.release()) != 0) {
        ::unlink(tmp.c_str());
        return core::fail(VEK_ERR_IO, fmt::format("cannot write identity file {}: {}", path,
                                                  written ? sysText() : why));
    }
    // The whole file appears at once, and only where nothing is: a save
    // that races another one (two first runs of a server) fails here.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        if (err == EEXIST && ::lstat(path.c_str(), &info) == 0) {
            return core::fail(VEK_ERR_IO, notReplaced(path, info));
        }
        return core::fail(VEK_ERR_IO,
                          fmt::format("cannot save identity file {}: {}", path, std::strerror(err)));
    }
    ::unlink(tmp.c_str());
    // Make the new name itself durable; a failure here leaves a valid file.
    const std::string dir = path.find('/') == std::string::npos
                                ? std::string(".")
                                : path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
    core::Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() >= 0) ::fsync(dfd.get());
    return {};
}

}  // namespace vek::crypto
