/*
 * Exercises signatures, key exchange and the link cipher with both ends of a link in one process.
 * Handshake makes the keys and a signed transcript; the Cipher fixture derives session keys from
 * one, gives the client's to the sender and the server's to the receiver, and the tests seal on
 * one side and open on the other. The receiver remembers the counters it has accepted, so the
 * order of the opens decides their results. Tests assert ready() before they generate keys.
 */
#include "crypto/crypto.hpp"
#include "wire/packet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <new>

namespace vek::crypto {
namespace {

// Both ends of a link after the handshake: the destination signs the
// transcript, the initiator checks it and both derive per-direction keys.
struct Handshake {
    SigningKey destination = SigningKey::generate();
    KxKeyPair initiator_kx = KxKeyPair::generate();
    KxKeyPair responder_kx = KxKeyPair::generate();
    // Sets the first byte only; the other fifteen are zero.
    wire::Id link_id{1};
    wire::Id dest_hash{2};
    // Members are initialised in the order they are declared, so the transcript has to come after
    // the ids and key pairs it reads, and the proof after the transcript it signs.
    std::vector<std::uint8_t> transcript =
        wire::proofTranscript(link_id, dest_hash, initiator_kx.public_key, responder_kx.public_key);
    Signature proof = destination.sign(transcript);
};

TEST(Handshake, ProofVerifiesOnlyForTheSignedTranscriptAndKey) {
    ASSERT_TRUE(ready());
    Handshake h;
    // The untouched proof must verify first. Each later check changes one thing, so its refusal
    // can be put down to that change.
    EXPECT_TRUE(verify(h.destination.publicKey(), h.transcript, h.proof));

    const auto impostor = SigningKey::generate();
    EXPECT_FALSE(verify(impostor.publicKey(), h.transcript, h.proof));

    // A proof replayed onto another link or with other exchange keys fails.
    wire::Id other_link{3};
    EXPECT_FALSE(verify(h.destination.publicKey(),
                        wire::proofTranscript(other_link, h.dest_hash, h.initiator_kx.public_key,
                                              h.responder_kx.public_key),
                        h.proof));
    const auto mitm = KxKeyPair::generate();
    // Only the responder's exchange key differs, which shows that the signature binds the keys of
    // the exchange and not just the ids.
    EXPECT_FALSE(verify(h.destination.publicKey(),
                        wire::proofTranscript(h.link_id, h.dest_hash, h.initiator_kx.public_key,
                                              mitm.public_key),
                        h.proof));
}

TEST(Handshake, BothEndsDeriveMatchingDirectionalKeys) {
    ASSERT_TRUE(ready());
    Handshake h;
    auto client = clientKeys(h.initiator_kx, h.responder_kx.public_key);
    auto server = serverKeys(h.responder_kx, h.initiator_kx.public_key);
    ASSERT_TRUE(client && server);
    EXPECT_EQ(client->tx, server->rx);
    EXPECT_EQ(client->rx, server->tx);
    // One shared key for both directions would pass the two crossed checks above; this line rules
    // it out.
    EXPECT_NE(client->tx, client->rx);
}

// Session keys and exchange secrets wipe every copy as it goes: the
// handshake's temporaries (results, copies made for a cipher) included.
TEST(Handshake, EveryCopyOfTheKeysIsWipedWhenItGoes) {
    ASSERT_TRUE(ready());
    Handshake h;
    auto keys = clientKeys(h.initiator_kx, h.responder_kx.public_key);
    ASSERT_TRUE(keys);
    // Builds the copy in a plain byte buffer and calls the destructor by hand, so the bytes can
    // still be looked at after the object is gone. Every byte of the buffer must be zero, so a
    // member that its destructor does not wipe has to be cleared by the callback.
    auto wipedAfter = [](const auto& value, auto&& use) {
        using T = std::decay_t<decltype(value)>;
        alignas(T) unsigned char storage[sizeof(T)];
        T* copy = new (storage) T(value);  // a copy, as a temporary would hold
        use(*copy);
        copy->~T();
        return std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; });
    };
    // The callback first checks that the key is not zero; otherwise zeros afterwards would prove
    // nothing.
    EXPECT_TRUE(wipedAfter(*keys, [](SessionKeys& k) { EXPECT_NE(k.tx, decltype(k.tx){}); }));
    // The public key is cleared by hand because only the secret has to be wiped, while the scan
    // covers the whole object.
    EXPECT_TRUE(wipedAfter(h.initiator_kx, [](KxKeyPair& k) { k.public_key = {}; }))
        << "a key pair wipes its secret";
    using Expected = decltype(keys);
    alignas(Expected) unsigned char storage[sizeof(Expected)];
    auto* result = new (storage) Expected(clientKeys(h.initiator_kx, h.responder_kx.public_key));
    ASSERT_TRUE(*result);
    // The address of the inner value is taken while the result is still alive. Only the keys'
    // bytes are scanned, as the result's own has-value flag need not end up zero.
    const auto* inner = reinterpret_cast<const unsigned char*>(&**result);
    result->~Expected();
    EXPECT_TRUE(std::all_of(inner, inner + sizeof(SessionKeys), [](unsigned char b) { return b == 0; }))
        << "the handshake's result is wiped";
}

class Cipher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ready());
        Handshake h;
        auto c = clientKeys(h.initiator_kx, h.responder_kx.public_key);
        auto s = serverKeys(h.responder_kx, h.initiator_kx.public_key);
        ASSERT_TRUE(c && s);
        sender = std::make_unique<LinkCipher>(*c);
        receiver = std::make_unique<LinkCipher>(*s);
    }

    struct Sealed {
        std::uint64_t counter;
        std::vector<std::uint8_t> ad;
        std::vector<std::uint8_t> bytes;
    };

    // The sender picks the counter and returns it; it is kept with the associated data because
    // open() needs both unchanged.
    Sealed seal(std::string_view text) {
        Sealed s;
        s.ad = {7, 7, 7};
        s.counter = sender->seal(s.ad, bytesOf(text), s.bytes);
        return s;
    }

    // A successful open uses up the counter, so a second call with the same record gives false.
    bool opens(const Sealed& s) { return receiver->open(s.counter, s.ad, s.bytes).has_value(); }

    std::unique_ptr<LinkCipher> sender;
    std::unique_ptr<LinkCipher> receiver;
};

TEST_F(Cipher, SealedRecordOpensToItsPlaintext) {
    const auto s = seal("hello link");
    auto plain = receiver->open(s.counter, s.ad, s.bytes);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "hello link");
}

TEST_F(Cipher, ReplayedAndOldCountersAreRefused) {
    const auto first = seal("one");
    const auto second = seal("two");
    // The newer record is opened first. The older one is then refused although it was never
    // opened, so records that arrive out of order are not accepted.
    ASSERT_TRUE(opens(second));
    EXPECT_FALSE(opens(second)) << "the same packet again";
    EXPECT_FALSE(opens(first)) << "an older counter";
    EXPECT_TRUE(opens(seal("three")));
}

TEST_F(Cipher, TamperingAnywhereIsRefusedAndTheLinkGoesOn) {
    const auto good = seal("payload that matters");
    struct Damage {
        const char* name;
        void (*apply)(Sealed&);
    };
    // The raised counter is newer than any the receiver has accepted, so its refusal comes from
    // authentication and not from the replay check.
    const Damage damages[] = {
        {"ciphertext byte", [](Sealed& s) { s.bytes[0] ^= 1; }},
        {"tag byte", [](Sealed& s) { s.bytes.back() ^= 0x80; }},
        {"associated data", [](Sealed& s) { s.ad[1] ^= 1; }},
        {"counter", [](Sealed& s) { s.counter += 1; }},
        {"cut short", [](Sealed& s) { s.bytes.resize(s.bytes.size() - 1); }},
        {"only a partial tag", [](Sealed& s) { s.bytes.resize(aead_overhead - 1); }},
    };
    for (const auto& d : damages) {
        // Each damage starts from a fresh copy, so they do not add up and the good record stays
        // intact for the last check.
        Sealed bad = good;
        d.apply(bad);
        EXPECT_FALSE(opens(bad)) << d.name;
    }
    // A refused packet does not move the replay window.
    EXPECT_TRUE(opens(good));
}

TEST_F(Cipher, KeysOfAnotherLinkDoNotOpen) {
    const auto s = seal("secret");
    Handshake other;
    auto keys = serverKeys(other.responder_kx, other.initiator_kx.public_key);
    ASSERT_TRUE(keys);
    // This cipher has opened nothing yet and holds keys for the right direction, so only the
    // different handshake can explain the refusal.
    LinkCipher stranger(*keys);
    EXPECT_FALSE(stranger.open(s.counter, s.ad, s.bytes));
}

}  // namespace
}  // namespace vek::crypto
