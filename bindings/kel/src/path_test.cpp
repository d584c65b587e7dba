#include "path.hpp"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binding_test_support.hpp"

namespace {

using ::testing::ElementsAre;
using vek::Error;
using vekdouble::dbl;
using vekdouble::Reply;

constexpr vek::Node node{0x71};

class PathTest : public vektest::DoubleTest {};

TEST_F(PathTest, RequestTakesExactlySixteenBytes) {
    for (const auto& bad : vektest::badHashes()) {
        SCOPED_TRACE(bad.name);
        EXPECT_EQ(vektest::errorOf(vek::path::request(node, vektest::bytesOf(bad.bytes))), Error::InvalidArg);
        EXPECT_TRUE(dbl().calls.empty());
    }
    const auto hash = vekdouble::seqHash(0x90);
    vektest::checkStatusOps({
        {"vek_path_request", [&] { return vek::path::request(node, vektest::bytesOf(hash)); }, {node.id}},
    });
    // Relies on the shared status check leaving its recorded calls in place, since it looks at the
    // hash of the first one.
    EXPECT_EQ(dbl().calls.at(0).hash, hash);
}

// Builds a table row whose hash and hop count both follow from `first`, so rows with different
// arguments can be told apart.
vek::PathEntry row(std::uint8_t first) {
    vek::PathEntry e;
    // Clears the padding too, because the rows are later compared with memcmp.
    std::memset(&e, 0, sizeof e);
    const auto h = vekdouble::seqHash(first);
    std::memcpy(e.hash, h.data(), h.size());
    e.hash_len = 16;
    e.hops = first;
    return e;
}

TEST_F(PathTest, TableOfAnEmptyArrayIsRejectedWithoutACall) {
    EXPECT_EQ(vektest::errorOf(vek::path::table(node, {}, -1)), Error::InvalidArg);
    vek::PathEntry one[1];
    // The span has an address but no elements; it must be refused by its size, just like the one
    // without an address.
    EXPECT_EQ(vektest::errorOf(vek::path::table(node, std::span(one, 0), -1)), Error::InvalidArg);
    EXPECT_TRUE(dbl().calls.empty());
}

TEST_F(PathTest, TablePassesCapacityAndMaxHopsUnchanged) {
    struct Case {
        std::size_t capacity;
        std::int32_t max_hops;
    };
    // The capacity is counted in rows, not bytes, and negative hop limits go through without a
    // check.
    for (const Case c : {Case{1, -1}, Case{3, 0}, Case{256, 5}, Case{256, INT32_MIN}, Case{2, INT32_MAX}}) {
        SCOPED_TRACE(testing::Message() << c.capacity << " rows, max_hops " << c.max_hops);
        dbl().reset();
        std::vector<vek::PathEntry> out(c.capacity);
        const auto n = vek::path::table(node, out, c.max_hops);
        ASSERT_TRUE(n);
        // No rows are scripted: an empty table is a success with count 0, not an error, whatever
        // the capacity.
        EXPECT_EQ(*n, 0u);
        ASSERT_THAT(dbl().names(), ElementsAre("vek_path_table"));
        const auto& call = dbl().calls[0];
        EXPECT_EQ(call.handles, std::vector<std::uint64_t>{node.id});
        EXPECT_EQ(call.cap, c.capacity);
        EXPECT_EQ(call.number, c.max_hops);
        EXPECT_FALSE(call.out_null);
        EXPECT_FALSE(call.written_null);
    }
}

// Rows go straight into the caller's array; the rest of it is neither cleared nor read.
TEST_F(PathTest, TableRowsLandInTheCallersArray) {
    std::vector<vek::PathEntry> out(4);
    // Marks every byte of the array, so that any write outside the three delivered rows can be
    // seen.
    std::memset(out.data(), 0x77, out.size() * sizeof(vek::PathEntry));
    // Three rows go into four places, so the last one must keep this content.
    const vek::PathEntry keep = out[3];
    dbl().script("vek_path_table", Reply{.rows = {row(0x10), row(0x20), row(0x30)}});
    const auto n = vek::path::table(node, out, -1);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // For i of 0, 1 and 2 this gives 0x10, 0x20 and 0x30, the order in which the rows were
        // scripted.
        const vek::PathEntry expected = row(static_cast<std::uint8_t>(0x10 * (i + 1)));
        EXPECT_EQ(std::memcmp(&out[i], &expected, sizeof expected), 0) << i;
    }
    EXPECT_EQ(std::memcmp(&out[3], &keep, sizeof keep), 0);
}

TEST_F(PathTest, TableCountIsReturnedAsTheLibraryGaveIt) {
    std::vector<vek::PathEntry> out(2);
    // The count of 5 exceeds the two places in the array, which shows that table does not limit it
    // to the capacity.
    dbl().script("vek_path_table", Reply{.written = 5});
    const auto n = vek::path::table(node, out, -1);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 5u);
}

TEST_F(PathTest, TableMapsTheStatusAndGivesNoCountOnFailure) {
    for (const auto& c : vektest::statusCases()) {
        SCOPED_TRACE(c.status);
        dbl().reset();
        std::vector<vek::PathEntry> out(2);
        // The row comes with every status, including failures, so a failed call must yield its
        // error even though there is something to count.
        dbl().script("vek_path_table", Reply{.status = c.status, .rows = {row(1)}});
        const auto n = vek::path::table(node, out, -1);
        EXPECT_EQ(vektest::errorOf(n), c.error);
        if (n) {
            EXPECT_EQ(*n, 1u);
        }
    }
}

}  // namespace
