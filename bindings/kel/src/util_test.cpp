#include "util.hpp"

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "binding_test_support.hpp"
#include "internal.hpp"

namespace {

using vek::Error;

// The fill for character buffers; none of the expected outputs contains it, so a byte that differs
// was written by the call.
constexpr char untouched = '#';

using Convert = vek::Result<const char*> (*)(std::string_view, std::span<char>) noexcept;

// Null is a success that carries a null pointer, which is why it is kept apart from Rejected.
enum class Outcome { Null, Copied, Rejected };

// One call: a text of text_len characters, a buffer of buf_len bytes and the result they must
// give.
struct CStringCase {
    const char* name;
    Convert convert;
    std::size_t text_len;
    std::size_t buf_len;
    Outcome outcome;
};

// Convert includes noexcept, so these two definitions stop compiling if either function loses it.
constexpr Convert to = vek::util::toCString;
constexpr Convert require = vek::util::requireCString;

// The buffers of the operations: 4097 bytes for file paths, 256 for names
// and request paths, 128 for aspects; and the smallest buffers.
const CStringCase cstring_cases[] = {
    {"to empty", to, 0, 4097, Outcome::Null},
    {"to empty, no buffer", to, 0, 0, Outcome::Null},
    {"to 1 in 1", to, 1, 1, Outcome::Rejected},
    {"to 1 in 2", to, 1, 2, Outcome::Copied},
    {"to 4096 in 4097", to, 4096, 4097, Outcome::Copied},
    {"to 4097 in 4097", to, 4097, 4097, Outcome::Rejected},
    {"to 255 in 256", to, 255, 256, Outcome::Copied},
    {"to 256 in 256", to, 256, 256, Outcome::Rejected},
    {"require empty", require, 0, 4097, Outcome::Rejected},
    {"require empty, no buffer", require, 0, 0, Outcome::Rejected},
    {"require 1 in 2", require, 1, 2, Outcome::Copied},
    {"require 4096 in 4097", require, 4096, 4097, Outcome::Copied},
    {"require 4097 in 4097", require, 4097, 4097, Outcome::Rejected},
    {"require 255 in 256", require, 255, 256, Outcome::Copied},
    {"require 256 in 256", require, 256, 256, Outcome::Rejected},
    {"require 127 in 128", require, 127, 128, Outcome::Copied},
    {"require 128 in 128", require, 128, 128, Outcome::Rejected},
};

TEST(CString, BoundariesOfTheBuffers) {
    for (const auto& c : cstring_cases) {
        SCOPED_TRACE(c.name);
        const std::string text = vektest::text(c.text_len);
        std::vector<char> buf(c.buf_len + 1, untouched);  // one guard byte past the buffer
        // The span leaves out the guard, so a NUL written one place too far lands in a byte that
        // is checked.
        const auto result = c.convert(text, std::span<char>(buf.data(), c.buf_len));
        switch (c.outcome) {
            case Outcome::Null:
                ASSERT_TRUE(result);
                EXPECT_EQ(*result, nullptr);
                // Compares the buffer and the guard together: an empty text writes nothing, not
                // even a NUL.
                EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(buf.size(), untouched));
                break;
            case Outcome::Rejected:
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error(), Error::InvalidArg);
                // Shows that the size is checked before copying; a text cut to fit would change
                // these bytes.
                EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(buf.size(), untouched));
                break;
            case Outcome::Copied:
                ASSERT_TRUE(result);
                // The result points into the caller's buffer, not to storage of its own.
                EXPECT_EQ(*result, buf.data());
                EXPECT_EQ(std::string_view(buf.data(), c.text_len), text);
                EXPECT_EQ(buf[c.text_len], '\0');
                // For 255 in 256 the NUL is at index 255 and this is index 256, the guard.
                EXPECT_EQ(buf[c.buf_len], untouched);
                break;
        }
    }
}

TEST(CString, NulInsideIsCopiedWhole) {
    // The length is given because a view made from the literal alone would end at the first NUL.
    const std::string_view text("ab\0cd", 5);
    for (const Convert convert : {to, require}) {
        std::array<char, 8> buf;
        buf.fill(untouched);
        const auto result = convert(text, buf);
        ASSERT_TRUE(result);
        // Six bytes are compared: the five of the text and the closing NUL. The length is explicit
        // because reading the result as a C string would stop after "ab".
        EXPECT_EQ(std::string_view(*result, 6), std::string_view("ab\0cd\0", 6));
        EXPECT_EQ(buf[6], untouched);
    }
}

TEST(CStringField, ReadsUpToTheFirstNul) {
    struct Case {
        const char* name;
        std::size_t nul_at;  // 256: no NUL
        std::size_t expected;
    };
    const Case cases[] = {
        {"no NUL", 256, 256}, {"NUL first", 0, 0}, {"NUL inside", 9, 9}, {"NUL last", 255, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<char, 256> field;
        field.fill('x');
        // 256 lies past the last index, so that case keeps a field full of 'x' and expects all of
        // it.
        if (c.nul_at < field.size()) field[c.nul_at] = '\0';
        // With the first NUL at 255 there is no room for a second, and the condition skips it.
        if (c.nul_at + 1 < field.size()) field[c.nul_at + 1] = '\0';  // a second NUL is not the end
        const std::string_view view = vek::util::cstringField(field);
        // The view must start at the field itself, which shows that nothing was copied.
        EXPECT_EQ(view.data(), field.data());
        EXPECT_EQ(view.size(), c.expected);
    }
}

TEST(CStringField, AnEmptyFieldIsTheEmptyText) {
    EXPECT_EQ(vek::util::cstringField({}), "");
}

// Takes ints so that the tables can list byte values without a cast on each.
std::vector<std::uint8_t> hashFrom(std::initializer_list<int> bytes) {
    std::vector<std::uint8_t> out;
    for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(HashToHex, LowerCaseDigitsHighNibbleFirst) {
    struct Case {
        std::vector<std::uint8_t> hash;
        std::string hex;
    };
    // The value 10 must give "0a", so a lost leading zero would show. The last row is an empty
    // hash, which is a success with no digits.
    const Case cases[] = {
        {vekdouble::seqHash(0x00), "000102030405060708090a0b0c0d0e0f"},
        {vekdouble::seqHash(0xf0), "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"},
        {hashFrom({10}), "0a"},
        {hashFrom({0xab, 0xcd, 0xef, 0x01}), "abcdef01"},
        {{}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        // An exact fit for the 32 digits of a 16-byte hash; the shorter hashes use only its start.
        std::array<char, 32> out;
        out.fill(untouched);
        const auto hex = vek::util::hashToHex(vektest::bytesOf(c.hash), out);
        ASSERT_TRUE(hex);
        EXPECT_EQ(*hex, c.hex);
        EXPECT_EQ(hex->data(), out.data());
    }
}

TEST(HashToHex, OutputLengthDecidesAndTheTailIsKept) {
    struct Case {
        std::size_t hash_len;
        std::size_t out_len;
        bool fits;
    };
    // An odd length counts as the even one below it: 33 holds 16 bytes, while 31 holds 15 and is
    // too short. A hash of no bytes fits even in an output of length 0.
    const Case cases[] = {
        {16, 31, false}, {16, 32, true}, {16, 33, true}, {16, 40, true}, {16, 0, false},
        {1, 1, false},   {1, 2, true},   {0, 0, true},   {0, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hash_len << " into " << c.out_len);
        const auto hash = vekdouble::seqHash(0x10);
        std::vector<char> out(c.out_len + 1, untouched);  // one guard byte
        // Takes only the first hash_len bytes of the 16-byte sequence.
        const auto hex = vek::util::hashToHex(vek::Bytes(hash.data(), c.hash_len),
                                              std::span<char>(out.data(), c.out_len));
        // On failure this is 0, so the comparison at the end covers all of out and not just a
        // tail.
        const std::size_t digits = c.fits ? 2 * c.hash_len : 0;
        if (c.fits) {
            ASSERT_TRUE(hex);
            EXPECT_EQ(hex->size(), digits);
        } else {
            EXPECT_EQ(vektest::errorOf(hex), Error::Truncated);
        }
        // For 16 into 40, 32 digits are skipped and 9 bytes must be unchanged: the 8 spare ones
        // and the guard.
        EXPECT_EQ(std::string(out.begin() + static_cast<std::ptrdiff_t>(digits), out.end()),
                  std::string(out.size() - digits, untouched));
    }
}

// Gives each test an output filled with 0x5a, so that a rejected call can be checked for writes.
class HexToHash : public ::testing::Test {
protected:
    vek::Hash out{};
    // Runs once before each test, not between calls, so untouchedOut tells something only while no
    // earlier call in the same test has written to out.
    void SetUp() override { out.fill(0x5a); }
    bool untouchedOut() const {
        vek::Hash same;
        same.fill(0x5a);
        return out == same;
    }
};

TEST_F(HexToHash, ReadsBothCases) {
    const auto expected = vekdouble::seqHash(0xa0);
    // The same hash in lower case, upper case and a mixture; each must read as the bytes a0 to af.
    for (const char* hex : {"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF",
                            "a0A1a2A3a4A5a6A7a8A9aAAbAcaDaEAf"}) {
        SCOPED_TRACE(hex);
        ASSERT_TRUE(vek::util::hexToHash(hex, out));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), expected.begin()));
    }
    // Has the ends of the digit ranges, 0, 9, a and f, in both the high and the low half of a
    // byte.
    ASSERT_TRUE(vek::util::hexToHash("000a0b0c0d0e0f0f0009193909aaffff", out));
    EXPECT_EQ(out, (vek::Hash{0x00, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x0f, 0x00, 0x09, 0x19, 0x39,
                              0x09, 0xaa, 0xff, 0xff}));
}

TEST_F(HexToHash, RoundTripsWithHashToHex) {
    for (const std::uint8_t first : {std::uint8_t{0x00}, std::uint8_t{0x37}, std::uint8_t{0xf0}}) {
        const auto hash = vekdouble::seqHash(first);
        std::array<char, 32> hex;
        ASSERT_TRUE(vek::util::hashToHex(vektest::bytesOf(hash), hex));
        // The length is passed because hashToHex writes no NUL after the digits.
        ASSERT_TRUE(vek::util::hexToHash(std::string_view(hex.data(), hex.size()), out));
        EXPECT_TRUE(std::equal(out.begin(), out.end(), hash.begin()));
    }
}

TEST_F(HexToHash, WrongLengthIsRejectedBeforeAnyCharacter) {
    // The strings of '0' and 'a' hold valid digits, so only the length can reject them. 31 and 33
    // are one off on either side, and 16 is the number of bytes mistaken for the number of digits.
    for (const std::string& hex : {std::string(), std::string(31, '0'), std::string(33, '0'),
                                   std::string(31, 'g'), std::string(33, 'z'), std::string(64, 'a'),
                                   std::string(16, 'a')}) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(vektest::errorOf(vek::util::hexToHash(hex, out)), Error::InvalidArg);
        // A version that converted digits before checking the length would already have changed
        // out.
        EXPECT_TRUE(untouchedOut());
    }
}

TEST_F(HexToHash, ANonDigitAnywhereIsRejected) {
    for (std::size_t at = 0; at < 32; ++at) {
        std::string hex(32, 'f');
        hex[at] = 'g';
        SCOPED_TRACE(hex);
        EXPECT_EQ(vektest::errorOf(vek::util::hexToHash(hex, out)), Error::InvalidArg);
    }
}

TEST_F(HexToHash, CharactersNextToTheDigitRangesAreRejected) {
    // Neighbours of 0-9, a-f and A-F, blanks, NUL and bytes above 127.
    for (const char bad : {'/', ':', '@', 'G', '`', 'g', ' ', '\t', '\n', '\0', '-', 'x', '\x80',
                           '\xff', '\xb0'}) {
        SCOPED_TRACE(static_cast<int>(bad));
        std::string hex(32, '0');
        hex[17] = bad;
        EXPECT_EQ(vektest::errorOf(vek::util::hexToHash(hex, out)), Error::InvalidArg);
    }
    for (const char* blank : {" 0a1a2a3a4a5a6a7a8a9aaabacadaeaf", "a0a1a2a3a4a5a6a7a8a9aaabacadaea "}) {
        EXPECT_EQ(vektest::errorOf(vek::util::hexToHash(blank, out)), Error::InvalidArg);
    }
}

}  // namespace
