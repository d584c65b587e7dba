// The target's form, hash comparison and the path-table look-up.
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vek_double.hpp"
#include "vellumget.hpp"

namespace {

using vekdouble::dbl;
using vekdouble::Reply;
using vellumget::hashEq;
using vellumget::parseTarget;
using vellumget::pathKnown;

// The text form of the bytes 0x00 to 0x0f. Accepted rows built from it are compared with
// seqHash(0), so the two have to stay in step.
constexpr std::string_view hex = "000102030405060708090a0b0c0d0e0f";

// --- parseTarget ----------------------------------------------------------------

struct TargetCase {
    const char* name;
    std::string target;
    std::optional<std::string> page_path;  // nullopt: InvalidArg
    bool hash_untouched = false;           // for a refused target: hash_out kept as it was
};

class ParseTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ParseTarget, SplitsOrRefuses) {
    const TargetCase& c = GetParam();
    vek::Hash out;
    // No byte of seqHash(0) is 0xee, so a refused target that had already been decoded in part
    // would show here.
    out.fill(0xee);
    const auto got = parseTarget(c.target, out);
    if (!c.page_path) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), vek::Error::InvalidArg);
        // Rows refused by a colon test or by the length of the hash part set this flag. A bad
        // digit is met only while decoding, when leading bytes may already be written, so those
        // rows leave the array unchecked.
        if (c.hash_untouched) {
            EXPECT_THAT(out, ::testing::Each(0xee));
        }
        return;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *c.page_path);
    const auto want = vekdouble::seqHash(0);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), want.begin(), want.end()));
    // The page path is a view into the target, not a copy.
    EXPECT_GE(got->data(), c.target.data());
    // The end may touch the end of the target but not pass it. For "Plain" the view starts at
    // offset 33 and ends at 47, the full length of the target.
    EXPECT_LE(got->data() + got->size(), c.target.data() + c.target.size());
}

// A std::string, because the rows below join it with + and shorten it with substr.
const std::string h(hex);

// BasePrefix and Blank both keep 32 characters, so they are refused for a character and not for
// their length. In ColonInsideHash the first colon comes after 16 digits, so the hash part is too
// short and the later colon is not considered.
INSTANTIATE_TEST_SUITE_P(Table, ParseTarget, ::testing::Values(
    TargetCase{"Plain", h + ":/page/index.qm", "/page/index.qm"},
    TargetCase{"UpperCase", "000102030405060708090A0B0C0D0E0F:/p", "/p"},
    TargetCase{"MixedCase", "000102030405060708090a0B0c0D0e0F:/p", "/p"},
    TargetCase{"SecondColonKept", h + ":/a:b:", "/a:b:"},
    TargetCase{"NoLeadingSlash", h + ":x", "x"},
    TargetCase{"ColonOnlyPath", h + "::", ":"},
    TargetCase{"LongPathAccepted", h + ":/" + std::string(300, 'a'), "/" + std::string(300, 'a')},
    TargetCase{"NoColon", h, std::nullopt, true},
    TargetCase{"Empty", "", std::nullopt, true},
    TargetCase{"ColonFirst", ":/page", std::nullopt, true},
    TargetCase{"ColonOnly", ":", std::nullopt, true},
    TargetCase{"ColonLast", h + ":", std::nullopt, true},
    TargetCase{"Digits31", h.substr(1) + ":/p", std::nullopt, true},
    TargetCase{"Digits33", h + "0:/p", std::nullopt, true},
    TargetCase{"LetterBeyondF", "000102030405060708090a0b0c0d0e0g:/p", std::nullopt},
    TargetCase{"UpperBeyondF", "G00102030405060708090a0b0c0d0e0f:/p", std::nullopt},
    TargetCase{"Blank", "000102030405060708090a0b0c0d0e 0:/p", std::nullopt},
    TargetCase{"BasePrefix", "0x0102030405060708090a0b0c0d0e0f:/p", std::nullopt},
    TargetCase{"ColonInsideHash", "0001020304050607:8090a0b0c0d0e0f:/p", std::nullopt, true}),
    [](const auto& p) { return std::string(p.param.name); });

// --- hashEq ---------------------------------------------------------------------

struct EqCase {
    const char* name;
    std::vector<std::uint8_t> a, b;
    bool equal;
};

class HashEq : public ::testing::TestWithParam<EqCase> {};

TEST_P(HashEq, OnlySixteenEqualBytes) {
    EXPECT_EQ(hashEq(GetParam().a, GetParam().b), GetParam().equal);
    // The arguments are swapped because SixteenAndSeventeen has the wrong length on one side only;
    // either side must be enough to refuse.
    EXPECT_EQ(hashEq(GetParam().b, GetParam().a), GetParam().equal);
}

// Takes the 16 bytes counting up from `first`, then cuts them or pads them with 0x42. bytes(17)
// thus starts with exactly bytes(16), and only the length tells the two apart.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0) {
    auto v = vekdouble::seqHash(first);
    v.resize(n, 0x42);
    return v;
}

// Equal15, Equal17 and BothEmpty compare identical contents and still expect false: a pair of the
// wrong length does not count as an equal hash.
INSTANTIATE_TEST_SUITE_P(Table, HashEq, ::testing::Values(
    EqCase{"Equal16", bytes(16), bytes(16), true},
    EqCase{"LastByteDiffers", bytes(16), [] { auto v = bytes(16); v[15] ^= 1; return v; }(), false},
    EqCase{"FirstByteDiffers", bytes(16), bytes(16, 1), false},
    EqCase{"Equal15", bytes(15), bytes(15), false},
    EqCase{"SixteenAndSeventeen", bytes(16), bytes(17), false},
    EqCase{"Equal17", bytes(17), bytes(17), false},
    EqCase{"BothEmpty", {}, {}, false}),
    [](const auto& p) { return std::string(p.param.name); });

// --- pathKnown ------------------------------------------------------------------

vek_path_entry_t row(const vekdouble::ByteVec& hash, std::uint64_t hash_len) {
    vek_path_entry_t r;
    // Clears the whole entry first, so that the fields not set below hold zero and not whatever
    // was on the stack.
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.hash, hash.data(), std::min(hash.size(), sizeof r.hash));
    // Set apart from the bytes copied, so a row can carry the target's hash and yet claim a length
    // of 0, 15, 17 or 2^40.
    r.hash_len = hash_len;
    return r;
}

const auto target = vekdouble::seqHash(0x10);
const auto other = vekdouble::seqHash(0x60);

std::vector<vek_path_entry_t> others(std::size_t n) {
    return std::vector<vek_path_entry_t>(n, row(other, 16));
}

// Gives n rows in all, with `last` at index n - 1. n must be at least 1, since n - 1 is unsigned
// and would wrap for 0.
std::vector<vek_path_entry_t> endingWith(std::size_t n, vek_path_entry_t last) {
    auto rows = others(n - 1);
    rows.push_back(last);
    return rows;
}

struct PathCase {
    const char* name;
    Reply reply;
    vekdouble::ByteVec dest;
    bool known;
};

class PathKnown : public ::testing::TestWithParam<PathCase> {
protected:
    // The double is shared by all tests through dbl(); without the reset, scripted replies and
    // recorded calls would carry over.
    void SetUp() override { dbl().reset(); }
};

TEST_P(PathKnown, ReadsTheTableAsAnswered) {
    dbl().script("vek_path_table", GetParam().reply);
    EXPECT_EQ(pathKnown(vek::Node{7}, GetParam().dest), GetParam().known);
    // An ASSERT, because the look-up of call 0 below needs a recorded call. It also pins that one
    // pathKnown makes a single library call.
    ASSERT_EQ(dbl().names(), std::vector<std::string>{"vek_path_table"});
    const auto call = dbl().calls.at(0);
    EXPECT_EQ(call.handles, std::vector<std::uint64_t>{7});
    EXPECT_EQ(call.cap, 256U);
    EXPECT_EQ(call.number, -1);
    EXPECT_FALSE(call.out_null);
    EXPECT_FALSE(call.written_null);
}

// CallFails and UnknownStatus hand over a matching row together with the failing status, so code
// that read the rows without looking at the status would answer true and be caught.
INSTANTIATE_TEST_SUITE_P(Table, PathKnown, ::testing::Values(
    PathCase{"NoRows", Reply{}, target, false},
    PathCase{"CallFails", Reply{.status = VEK_ERR_STATE, .rows = {row(target, 16)}}, target, false},
    PathCase{"UnknownStatus", Reply{.status = 99, .rows = {row(target, 16)}}, target, false},
    PathCase{"OnlyRow", Reply{.rows = {row(target, 16)}}, target, true},
    PathCase{"OtherRowsOnly", Reply{.rows = others(3)}, target, false},
    PathCase{"LastOf256", Reply{.rows = endingWith(256, row(target, 16))}, target, true},
    PathCase{"Length15Row", Reply{.rows = {row(target, 15)}}, target, false},
    PathCase{"Dest15Bytes", Reply{.rows = {row(target, 16)}},
             vekdouble::ByteVec(target.begin(), target.end() - 1), false},
    PathCase{"Dest17Bytes", Reply{.rows = {row(target, 16)}},
             [] { auto v = target; v.push_back(0); return v; }(), false},
    // The library reported more rows than the table holds: only the 256 rows
    // are read (under ASan a read past them would abort).
    PathCase{"CountAbove256Clamped", Reply{.written = 100000, .rows = others(256)}, target, false},
    PathCase{"CountAbove256StillFinds",
             Reply{.written = 257, .rows = endingWith(256, row(target, 16))}, target, true},
    // Rows whose hash is not 16 bytes are skipped, although their 16 bytes
    // are the target's; later rows are still read.
    PathCase{"OversizedHashLenSkipped",
             Reply{.rows = {row(target, 17), row(target, 1ULL << 40), row(target, 16)}}, target,
             true},
    PathCase{"OnlyOversizedHashLen", Reply{.rows = {row(target, 17)}}, target, false},
    PathCase{"OnlyHugeHashLen", Reply{.rows = {row(target, 1ULL << 40)}}, target, false},
    PathCase{"OnlyEmptyHashLen", Reply{.rows = {row(target, 0)}}, target, false},
    // The first matching row decides: the rows after it, other or broken, do not undo it.
    PathCase{"FirstOf256", Reply{.rows = [] {
                 // Built in a lambda, since `others` gives equal rows and only the first one is to
                 // be replaced.
                 auto rows = others(256);
                 rows.front() = row(target, 16);
                 return rows;
             }()}, target, true},
    PathCase{"MatchThenBrokenRows",
             Reply{.rows = {row(target, 16), row(target, 17), row(other, 1ULL << 40)}}, target, true},
    // A count below the rows copied: the rows beyond it are not looked at.
    PathCase{"RowsBeyondCountIgnored",
             Reply{.written = 1, .rows = {row(other, 16), row(target, 16)}}, target, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
