/*
 * Checks link opening, closing and requests against the scripted double. Each test varies one
 * input or one part of the reply and looks at the recorded call and the mapped result. Most
 * request tests go through a local helper with a fixed node and link, and loops that expect calls
 * reset the double for each case.
 */
#include "link.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binding_test_support.hpp"

namespace {

using ::testing::ElementsAre;
using vek::Error;
using vekdouble::dbl;
using vekdouble::Reply;

// Node and link have different values, so handles passed in the wrong order would show.
constexpr vek::Node node{0x61};
constexpr vek::Link link{0x62};

class LinkTest : public vektest::DoubleTest {};

TEST_F(LinkTest, OpenTakesExactlySixteenBytes) {
    // Needs no reset between cases: a hash of the wrong size makes no call, so the list must stay
    // empty throughout.
    for (const auto& bad : vektest::badHashes()) {
        SCOPED_TRACE(bad.name);
        EXPECT_EQ(vektest::errorOf(vek::link::open(node, vektest::bytesOf(bad.bytes))), Error::InvalidArg);
        EXPECT_TRUE(dbl().calls.empty());
    }
    const auto hash = vekdouble::seqHash(0x40);
    dbl().script("vek_link_open", Reply{.handle = 0xabc});
    const auto opened = vek::link::open(node, vektest::bytesOf(hash));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->id, 0xabcu);
    ASSERT_THAT(dbl().names(), ElementsAre("vek_link_open"));
    EXPECT_EQ(dbl().calls[0].handles, std::vector<std::uint64_t>{node.id});
    EXPECT_EQ(dbl().calls[0].hash, hash);
}

TEST_F(LinkTest, OpenGivingNoLinkIsInternal) {
    dbl().script("vek_link_open", Reply{.handle = 0});
    // The hash has the right size, so handle 0 is the only possible cause of the error.
    const auto hash = vekdouble::seqHash(0);
    EXPECT_EQ(vektest::errorOf(vek::link::open(node, vektest::bytesOf(hash))), Error::Internal);
}

TEST_F(LinkTest, ClosePassesTheHandleAndMapsTheStatus) {
    vektest::checkStatusOps({
        {"vek_link_close", [] { return vek::link::close(link); }, {link.id}},
    });
}

// Supplies the fixed handles and valid defaults, so that a test names only the argument it is
// about.
vek::Result<vek::Hash> request(std::string_view path, vek::Bytes data = {}, std::int32_t timeout_ms = 1000) {
    return vek::link::request(node, link, path, data, timeout_ms);
}

TEST_F(LinkTest, RequestPathBoundaries) {
    // 255 bytes and the NUL fill the 256-byte buffer; a path of 256 bytes has no room for its NUL
    // and is refused.
    const std::pair<std::size_t, bool> cases[] = {
        {0, false}, {1, true}, {255, true}, {256, false}, {4097, false},
    };
    for (const auto& [len, reaches] : cases) {
        SCOPED_TRACE(len);
        dbl().reset();
        const std::string path = vektest::text(len, '/');
        const auto id = request(path);
        if (reaches) {
            EXPECT_TRUE(id);
            ASSERT_THAT(dbl().names(), ElementsAre("vek_link_request"));
            EXPECT_EQ(dbl().calls[0].text, path);
        } else {
            EXPECT_EQ(vektest::errorOf(id), Error::InvalidArg);
            EXPECT_TRUE(dbl().calls.empty());
        }
    }
}

TEST_F(LinkTest, RequestArgumentsAsTheLibraryTakesThem) {
    const auto id = request("/page/index.mu", {}, 1000);
    ASSERT_TRUE(id);
    // Nothing was scripted, so this is the id the double writes by default; it must come through
    // whole.
    EXPECT_TRUE(std::ranges::equal(*id, vekdouble::seqHash(0xb0)));
    const auto& call = dbl().calls.at(0);
    // The order matters: the node first, then the link.
    EXPECT_EQ(call.handles, (std::vector<std::uint64_t>{node.id, link.id}));
    // This is the room for the returned id, not the size of the request data.
    EXPECT_EQ(call.cap, 16u);
    EXPECT_FALSE(call.out_null);
    EXPECT_FALSE(call.written_null);
}

TEST_F(LinkTest, RequestDataOrNull) {
    // The 0 in the middle shows that data goes by length: all three bytes must arrive, not just
    // the first.
    const std::vector<std::uint8_t> data = {'q', 0, 'r'};
    struct Case {
        const char* name;
        vek::Bytes bytes;
        bool null;
    };
    // An empty span with an address must also arrive as null, so the library sees a single form of
    // "no data".
    const Case cases[] = {
        {"data", vektest::bytesOf(data), false},
        {"empty with an address", vektest::emptyAt(data), true},
        {"empty", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dbl().reset();
        ASSERT_TRUE(request("/p", c.bytes));
        const auto& call = dbl().calls.at(0);
        EXPECT_EQ(call.data_null, c.null);
        EXPECT_EQ(call.len, c.bytes.size());
        EXPECT_EQ(call.data, std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
    }
}

TEST_F(LinkTest, RequestTimeoutIsPassedUnchanged) {
    // request neither clamps a timeout nor gives negative values a meaning, so both ends of the
    // range must arrive intact.
    for (const std::int32_t timeout : {0, -1, 1, 1000, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(timeout);
        dbl().reset();
        ASSERT_TRUE(request("/p", {}, timeout));
        EXPECT_EQ(dbl().calls.at(0).number, timeout);
    }
}

TEST_F(LinkTest, RequestStatusComesBeforeTheCount) {
    struct Case {
        std::int32_t status;
        std::uint64_t written;
        std::optional<Error> error;
    };
    // A full count of 16 does not rescue a failed status, and a timeout with count 0 stays Timeout
    // rather than Truncated. With VEK_OK, 15 and 17 are both refused, as the count must be exactly
    // 16. The statuses 9, 42 and -1 all become Internal.
    const Case cases[] = {
        {VEK_OK, 16, std::nullopt},
        {VEK_OK, 0, Error::Truncated},
        {VEK_OK, 15, Error::Truncated},
        {VEK_OK, 17, Error::Truncated},
        {VEK_ERR_STATE, 16, Error::State},
        {VEK_ERR_IO, 16, Error::Io},
        {VEK_ERR_TIMEOUT, 0, Error::Timeout},
        {9, 16, Error::Internal},
        {42, 16, Error::Internal},
        {-1, 16, Error::Internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " with " << c.written);
        dbl().reset();
        dbl().script("vek_link_request",
                     Reply{.status = c.status, .written = c.written, .out = vekdouble::seqHash(0x70)});
        const auto id = request("/p");
        EXPECT_EQ(vektest::errorOf(id), c.error);
        if (id) {
            EXPECT_TRUE(std::ranges::equal(*id, vekdouble::seqHash(0x70)));
        }
        // Exactly one call, so a failure is not answered with a second attempt.
        EXPECT_EQ(dbl().count("vek_link_request"), 1u);
    }
}

TEST_F(LinkTest, RequestCountLeftAtZeroIsTruncated) {
    // The reply writes an id but leaves the count alone, so the result depends on request's own
    // starting value of 0. The dirtied stack helps to expose a count without one.
    dbl().script("vek_link_request", Reply{.out = vekdouble::seqHash(1), .leave_written = true});
    vektest::dirtyStack(16);
    EXPECT_EQ(vektest::errorOf(request("/p")), Error::Truncated);
}

TEST_F(LinkTest, RequestPathIsCutByTheLibraryAtANulInside) {
    // The explicit length of 4 keeps the NUL and the 'b' in the view. The binding accepts the path
    // by its length, but a C string ends at the first NUL.
    ASSERT_TRUE(request(std::string_view("/a\0b", 4)));
    EXPECT_EQ(dbl().calls.at(0).text, "/a");
}

}  // namespace
