/*
 * Wraps libsodium for random bytes, hashing, signatures, key exchange and packet encryption over
 * fixed-size arrays. ready() has to succeed before the other functions are used. A key exchange
 * yields one receive and one transmit key, which LinkCipher uses with a counter as nonce: seal()
 * returns the counter, and the receiving side hands the same value to open(). The cipher's
 * counters carry no lock, so calls on one cipher have to be serialised by the caller.
 */
#include "crypto/crypto.hpp"

#include <cstring>
#include <string>

namespace vek::crypto {
namespace {

using Nonce = std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES>;

// The counter fills the first 8 of 24 bytes in little-endian order and the rest stay zero: 0x0102
// gives 02 01 00 and so on. A nonce may not repeat under one key, so two ciphers must not send
// with the same transmit key.
Nonce nonceFor(std::uint64_t counter) {
    Nonce n{};
    for (std::size_t i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return n;
}

}  // namespace

bool ready() {
    // sodium_init() returns 1 when the library was already initialised, so just a negative result
    // is a failure.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

void randomBytes(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

Hash16 hash16(std::initializer_list<Bytes> parts) {
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 16);
    // No lengths or separators go in, so "ab", "c" hashes like "a", "bc"; where that matters, the
    // caller has to pass parts of fixed size.
    for (Bytes part : parts) crypto_generichash_update(&state, part.data(), part.size());
    Hash16 out{};
    crypto_generichash_final(&state, out.data(), out.size());
    return out;
}

SigningKey SigningKey::generate() {
    Seed seed{};
    randomBytes(seed);
    SigningKey key = fromSeed(seed);
    sodium_memzero(seed.data(), seed.size());
    return key;
}

SigningKey SigningKey::fromSeed(const Seed& seed) {
    SigningKey key;
    key.seed_ = seed;
    crypto_sign_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
    return key;
}

SigningKey::~SigningKey() {
    sodium_memzero(seed_.data(), seed_.size());
    sodium_memzero(secret_.data(), secret_.size());
}

Signature SigningKey::sign(Bytes message) const {
    Signature sig{};
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
    return sig;
}

bool verify(const PublicKey& key, Bytes message, const Signature& signature) {
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                       key.data()) == 0;
}

KxKeyPair KxKeyPair::generate() {
    KxKeyPair pair;
    crypto_kx_keypair(pair.public_key.data(), pair.secret_key.data());
    return pair;
}

// The two sides must call opposite functions: the client's rx is the server's tx and the other way
// round.
core::Result<SessionKeys> clientKeys(const KxKeyPair& mine, const PublicKey& server) {
    SessionKeys keys;
    if (crypto_kx_client_session_keys(keys.rx.data(), keys.tx.data(), mine.public_key.data(),
                                      mine.secret_key.data(), server.data()) != 0) {
        return core::fail(VEK_ERR_INTERNAL, "key exchange refused the peer's key");
    }
    return keys;
}

core::Result<SessionKeys> serverKeys(const KxKeyPair& mine, const PublicKey& client) {
    SessionKeys keys;
    if (crypto_kx_server_session_keys(keys.rx.data(), keys.tx.data(), mine.public_key.data(),
                                      mine.secret_key.data(), client.data()) != 0) {
        return core::fail(VEK_ERR_INTERNAL, "key exchange refused the peer's key");
    }
    return keys;
}

std::uint64_t LinkCipher::seal(Bytes ad, Bytes plain, std::vector<std::uint8_t>& out) {
    // Counted up before use, so the first packet carries 1; open() starts from 0 and would refuse
    // a 0.
    const std::uint64_t counter = ++tx_counter_;
    const Nonce nonce = nonceFor(counter);
    const std::size_t start = out.size();
    out.resize(start + plain.size() + aead_overhead);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + start, &written, plain.data(),
                                               plain.size(), ad.data(), ad.size(), nullptr,
                                               nonce.data(), keys_.tx.data());
    out.resize(start + static_cast<std::size_t>(written));
    return counter;
}

std::uint64_t LinkCipher::sealInPlace(Bytes ad, std::vector<std::uint8_t>& buffer, std::size_t offset) {
    const std::uint64_t counter = ++tx_counter_;
    const Nonce nonce = nonceFor(counter);
    // `offset` may not exceed the buffer size, and `ad` may not point into the buffer, as growing
    // can move it. With 50 bytes and offset 10, 40 are encrypted, the buffer grows to 66 and 56
    // are written.
    const std::size_t plain_len = buffer.size() - offset;
    buffer.resize(buffer.size() + aead_overhead);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(buffer.data() + offset, &written, buffer.data() + offset,
                                               plain_len, ad.data(), ad.size(), nullptr, nonce.data(),
                                               keys_.tx.data());
    buffer.resize(offset + static_cast<std::size_t>(written));
    return counter;
}

core::Result<std::vector<std::uint8_t>> LinkCipher::open(std::uint64_t counter, Bytes ad,
                                                         Bytes sealed) {
    if (counter <= rx_counter_) {
        return core::fail(VEK_ERR_INVALID_ARG, "replayed or old packet counter");
    }
    // Guards the subtraction below against wrapping; exactly 16 bytes is an empty plaintext with
    // its tag.
    if (sealed.size() < aead_overhead) return core::fail(VEK_ERR_INVALID_ARG, "packet too short");
    const Nonce nonce = nonceFor(counter);
    std::vector<std::uint8_t> plain(sealed.size() - aead_overhead);
    unsigned long long written = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr, sealed.data(),
                                                   sealed.size(), ad.data(), ad.size(),
                                                   nonce.data(), keys_.rx.data()) != 0) {
        return core::fail(VEK_ERR_INVALID_ARG, "packet failed authentication");
    }
    plain.resize(static_cast<std::size_t>(written));
    // Moved on after the tag check, otherwise a damaged packet with a high counter would shut out
    // the genuine ones after it. Gaps are fine: after 5, a 9 is accepted, and a late 7 is then
    // refused.
    rx_counter_ = counter;
    return plain;
}

}  // namespace vek::crypto
