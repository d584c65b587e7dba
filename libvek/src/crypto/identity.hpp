// An identity: an Ed25519 signing key, the X25519 key derived from it, and
// the 16-byte hash of both public keys.
//
// Identity file: 44 bytes, written with mode 0600; it appears whole (a
// temporary file in the same directory, fsync, linked into place):
//   bytes 0-7    magic "VEKIDENT"
//   byte  8      format version, 1
//   bytes 9-11   zero
//   bytes 12-43  the Ed25519 seed
// The same file always gives the same keys and so the same hashes.
#pragma once

#include "core/result.hpp"
#include "crypto/crypto.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vek::crypto {

inline constexpr std::size_t identity_file_size = 44;

// The key pair and the hash are derived from the seed on first use, once: an
// identity that is only made and set (as a fetch client's is) costs no
// curve arithmetic. Safe to use from several threads; copies share the keys.
class Identity {
public:
    static Identity generate();
    static Identity fromSeed(const Seed& seed);
    // Loads an identity file; refuses anything but a well-formed one. A
    // symbolic link is followed; a named pipe or device is refused without
    // blocking (VEK_ERR_IO, as for a file that cannot be read; a file that
    // holds no identity gives VEK_ERR_INVALID_ARG).
    static core::Result<Identity> load(const std::string& path);

    // Creates the identity file at `path` only when nothing is there (a
    // dangling symbolic link counts as something); never replaces a file.
    // Anything found at the path, or appearing there during the save, fails
    // the save with VEK_ERR_IO and a text that names the path, says what is
    // there and that it was not replaced.
    core::Result<> save(const std::string& path) const;

    const SigningKey& signingKey() const { return keys().key; }
    const PublicKey& publicKey() const { return keys().key.publicKey(); }
    const Hash16& hash() const { return keys().hash; }

private:
    struct Keys {
        SigningKey key;
        Hash16 hash{};
    };
    struct State {
        explicit State(const Seed& s) : seed(s) {}
        ~State();
        Seed seed;
        std::once_flag once;
        std::optional<Keys> keys;
    };

    explicit Identity(const Seed& seed);
    const Keys& keys() const;
    std::shared_ptr<State> state_;
};

// The identity hash that belongs to an Ed25519 public key; an error for a key
// that is no valid curve point.
core::Result<Hash16> identityHash(const PublicKey& signing_key);

}  // namespace vek::crypto
