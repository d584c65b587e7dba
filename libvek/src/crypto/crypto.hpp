// The stack's cryptography, behind a few functions over libsodium.
//
//  - hash16: BLAKE2b with a 16-byte output, for name, identity and
//    destination hashes;
//  - SigningKey / verify: Ed25519, for identities, announces and link proofs;
//  - KxKeyPair / clientKeys / serverKeys: X25519 with fresh keys per link,
//    giving one key per direction;
//  - LinkCipher: XChaCha20-Poly1305 with a counter nonce per direction; a
//    packet that fails authentication or whose counter is not above the last
//    accepted one is refused.
#pragma once

#include "core/result.hpp"

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace vek::crypto {

using Bytes = std::span<const std::uint8_t>;
using Hash16 = std::array<std::uint8_t, 16>;
using PublicKey = std::array<std::uint8_t, 32>;
using Seed = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Initialises libsodium once; false when it cannot be used at all.
bool ready();

void randomBytes(std::span<std::uint8_t> out);

// BLAKE2b-128 over the concatenation of the parts.
Hash16 hash16(std::initializer_list<Bytes> parts);

inline Bytes bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class SigningKey {
public:
    static SigningKey generate();
    static SigningKey fromSeed(const Seed& seed);
    ~SigningKey();
    SigningKey(const SigningKey&) = default;
    SigningKey& operator=(const SigningKey&) = default;

    const Seed& seed() const { return seed_; }
    const PublicKey& publicKey() const { return public_; }
    Signature sign(Bytes message) const;

private:
    SigningKey() = default;
    Seed seed_{};
    PublicKey public_{};
    std::array<std::uint8_t, 64> secret_{};
};

bool verify(const PublicKey& key, Bytes message, const Signature& signature);

// Every copy wipes its secret key when it goes.
struct KxKeyPair {
    PublicKey public_key{};
    std::array<std::uint8_t, 32> secret_key{};
    static KxKeyPair generate();
    ~KxKeyPair() { sodium_memzero(secret_key.data(), secret_key.size()); }
};

// Every copy wipes itself, temporaries included.
struct SessionKeys {
    std::array<std::uint8_t, 32> rx{};
    std::array<std::uint8_t, 32> tx{};
    ~SessionKeys() {
        sodium_memzero(rx.data(), rx.size());
        sodium_memzero(tx.data(), tx.size());
    }
};

// The link's initiator is the client of the exchange, its destination the server.
core::Result<SessionKeys> clientKeys(const KxKeyPair& mine, const PublicKey& server);
core::Result<SessionKeys> serverKeys(const KxKeyPair& mine, const PublicKey& client);

inline constexpr std::size_t aead_overhead = 16;

class LinkCipher {
public:
    explicit LinkCipher(const SessionKeys& keys) : keys_(keys) {}
    ~LinkCipher() { sodium_memzero(&keys_, sizeof keys_); }
    LinkCipher(const LinkCipher&) = delete;
    LinkCipher& operator=(const LinkCipher&) = delete;

    // The counter that the next seal() uses.
    std::uint64_t nextCounter() const { return tx_counter_ + 1; }

    // Encrypts `plain` under the next counter, authenticating `ad` with it,
    // and appends ciphertext and tag to `out`.
    std::uint64_t seal(Bytes ad, Bytes plain, std::vector<std::uint8_t>& out);

    // As seal(), for a plaintext that already stands in `buffer` from
    // `offset` to its end: encrypted where it is, the tag appended.
    std::uint64_t sealInPlace(Bytes ad, std::vector<std::uint8_t>& buffer, std::size_t offset);

    // Checks and decrypts; refuses a counter not above the last accepted one.
    // The counter is accepted only when the packet authenticates.
    core::Result<std::vector<std::uint8_t>> open(std::uint64_t counter, Bytes ad, Bytes sealed);

private:
    SessionKeys keys_;
    std::uint64_t tx_counter_ = 0;
    std::uint64_t rx_counter_ = 0;
};

}  // namespace vek::crypto
