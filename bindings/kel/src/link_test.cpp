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

}  // namespace
