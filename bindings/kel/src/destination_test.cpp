/*
 * Checks the destination operations and link::respond against the library double, which records
 * the arguments of each call and plays back scripted replies. Tests that expect a rejection also
 * check that no call was recorded, so a validation error is told apart from a library error.
 * Operations that only return a status go through the shared status table, while create, hash and
 * the request id have tests of their own.
 */
#include "destination.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binding_test_support.hpp"

namespace {

using ::testing::ElementsAre;
using vek::Error;
using vekdouble::dbl;
using vekdouble::Reply;

// The three handles differ, so an operation that passes the wrong one, or two in the wrong order,
// does not compare equal.
constexpr vek::Node node{0x51};
constexpr vek::Identity ident{0x52};
constexpr vek::Destination dest{0x53};

class DestinationTest : public vektest::DoubleTest {};

// `count` aspects of `len` bytes each, no two alike.
std::vector<std::string> longAspects(std::size_t count, std::size_t len = 127) {
    std::vector<std::string> out;
    // Each aspect starts one letter later than the one before (a, b, c, ...), so aspects that swap
    // slots are noticed.
    for (std::size_t i = 0; i < count; ++i) out.push_back(vektest::text(len, static_cast<char>('a' + i)));
    return out;
}

// Lets the cases own their aspects as strings. The views built here point into the caller's
// vector, which outlives the call.
vek::Result<vek::Destination> create(std::string_view name, const std::vector<std::string>& aspects,
                                     bool accepts_links = true, vek::Identity identity = ident) {
    const std::vector<std::string_view> views(aspects.begin(), aspects.end());
    return vek::destination::create(node, identity, name, views, accepts_links);
}

// Each limit is tried at its last accepted value and one past it: 255 and 256 bytes for the name,
// 8 and 9 aspects, 127 and 128 bytes for an aspect. A 128-byte aspect would fill its 128-byte slot
// and leave no room for the NUL.
TEST_F(DestinationTest, CreateTextBoundaries) {
    struct Case {
        const char* name;
        std::string app_name;
        std::vector<std::string> aspects;
        bool reaches_library;
    };
    // Starts from eight valid 10-byte aspects and replaces the one at `at`, so a rejection can
    // only come from that position. Trying the first, middle and last slots shows that the loop
    // checks beyond the first aspect.
    auto withAspect = [](std::size_t at, std::string aspect) {
        auto aspects = longAspects(8, 10);
        aspects[at] = std::move(aspect);
        return aspects;
    };
    // Rows that break two rules at once expect the same InvalidArg, so they do not depend on which
    // check runs first.
    const Case cases[] = {
        {"1-byte name, no aspects", "a", {}, true},
        {"255-byte name, 8 aspects of 127", vektest::text(255), longAspects(8), true},
        {"1-byte aspect", "app", {"x"}, true},
        {"empty name", "", {"x"}, false},
        {"256-byte name", vektest::text(256), {}, false},
        {"9 aspects", "app", longAspects(9, 5), false},
        {"empty name and 9 aspects", "", longAspects(9, 5), false},
        {"256-byte name and 9 aspects", vektest::text(256), longAspects(9, 5), false},
        {"128-byte first aspect", "app", withAspect(0, vektest::text(128)), false},
        {"128-byte fifth aspect", "app", withAspect(4, vektest::text(128)), false},
        {"128-byte last aspect", "app", withAspect(7, vektest::text(128)), false},
        {"empty first aspect", "app", withAspect(0, ""), false},
        {"empty second aspect", "app", withAspect(1, ""), false},
        {"empty fourth aspect", "app", withAspect(3, ""), false},
        {"empty last aspect", "app", withAspect(7, ""), false},
        {"only aspect empty", "app", {""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the calls of the previous row, so that calls[0] belongs to this one.
        dbl().reset();
        const auto made = create(c.app_name, c.aspects);
        if (c.reaches_library) {
            ASSERT_TRUE(made);
            ASSERT_THAT(dbl().names(), ElementsAre("vek_destination_create"));
            const auto& call = dbl().calls[0];
            EXPECT_EQ(call.text, c.app_name);
            EXPECT_EQ(call.len, c.aspects.size());
            EXPECT_EQ(call.aspects, c.aspects) << "each aspect in its own slot, in order";
        } else {
            EXPECT_EQ(vektest::errorOf(made), Error::InvalidArg);
            EXPECT_TRUE(dbl().calls.empty());
        }
    }
}

// The first span is empty but has a non-null address. The library must still get null, so the
// choice has to rest on the size and not on the pointer.
TEST_F(DestinationTest, CreateWithoutAspectsPassesNullAndZero) {
    const std::string_view one[] = {"never read"};
    ASSERT_TRUE(vek::destination::create(node, ident, "app", std::span(one, 0), true));
    ASSERT_TRUE(vek::destination::create(node, ident, "app", {}, true));
    for (const auto& call : dbl().callsOf("vek_destination_create")) {
        EXPECT_TRUE(call.aspects_null);
        EXPECT_EQ(call.len, 0u);
    }
}

TEST_F(DestinationTest, CreatePassesHandlesAndAcceptsLinksAsOneOrZero) {
    struct Case {
        vek::Identity identity;
        bool accepts_links;
        std::int64_t flag;
    };
    // Identity 0 is a valid argument that must reach the library unchanged, unlike a returned
    // handle of 0, which is an error.
    for (const Case c : {Case{ident, true, 1}, Case{ident, false, 0}, Case{vek::Identity{0}, true, 1},
                         Case{vek::Identity{0}, false, 0}}) {
        SCOPED_TRACE(testing::Message() << c.identity.id << " " << c.accepts_links);
        dbl().reset();
        ASSERT_TRUE(create("app", {"web", "page"}, c.accepts_links, c.identity));
        const auto& call = dbl().calls.at(0);
        EXPECT_EQ(call.handles, (std::vector<std::uint64_t>{node.id, c.identity.id}));
        EXPECT_EQ(call.number, c.flag);
        EXPECT_FALSE(call.aspects_null);
    }
}

// The two replies are used in the order they were scripted: the first create gets 0x777 and the
// second gets 0.
TEST_F(DestinationTest, CreateGivesTheHandleOrInternal) {
    dbl().script("vek_destination_create", Reply{.handle = 0x777});
    dbl().script("vek_destination_create", Reply{.handle = 0});
    const auto made = create("app", {});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->id, 0x777u);
    EXPECT_EQ(vektest::errorOf(create("app", {})), Error::Internal);
}

// The capacity must be the full 16 bytes of the hash, and both out pointers must be set, since the
// library writes the bytes through one and their count through the other.
TEST_F(DestinationTest, HashAsksForSixteenBytes) {
    const auto hash = vek::destination::hash(dest);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(std::ranges::equal(*hash, vekdouble::seqHash(0xa0)));
    const auto& call = dbl().calls.at(0);
    EXPECT_EQ(call.handles, std::vector<std::uint64_t>{dest.id});
    EXPECT_EQ(call.cap, 16u);
    EXPECT_FALSE(call.out_null);
    EXPECT_FALSE(call.written_null);
}

// The lambdas capture data and id by reference; both outlive the checkStatusOps call that runs
// them. The respond row expects the node handle, as the request is named by its id and not by a
// handle.
TEST_F(DestinationTest, StatusOperationsPassTheHandleAndMapTheStatus) {
    const std::vector<std::uint8_t> data = {1, 2};
    const std::vector<std::uint8_t> id = vekdouble::seqHash(0x30);
    vektest::checkStatusOps({
        {"vek_destination_announce", [&] { return vek::destination::announce(dest, vektest::bytesOf(data)); },
         {dest.id}},
        {"vek_destination_register_request_handler",
         [] { return vek::destination::registerRequestHandler(dest, "/page/index.mu"); }, {dest.id}},
        {"vek_destination_destroy", [] { return vek::destination::destroy(dest); }, {dest.id}},
        {"vek_request_respond", [&] { return vek::link::respond(node, vektest::bytesOf(id), {}); },
         {node.id}},
    });
}

class RespondTest : public vektest::DoubleTest {};

// Covers both forms of an empty id, one without an address and one with a non-null address; each
// is refused because the check looks at the size.
TEST_F(RespondTest, AnEmptyRequestIdIsRejectedWithoutACall) {
    const std::vector<std::uint8_t> data = {1, 2, 3};
    EXPECT_EQ(vektest::errorOf(vek::link::respond(node, {}, vektest::bytesOf(data))), Error::InvalidArg);
    EXPECT_EQ(vektest::errorOf(vek::link::respond(node, vektest::emptyAt(data), {})), Error::InvalidArg);
    EXPECT_TRUE(dbl().calls.empty());
}

// The binding refuses an empty id but does not insist on 16 bytes; judging any other length is
// left to the library.
TEST_F(RespondTest, TheRequestIdGoesWithItsLengthWhateverItIs) {
    for (const std::size_t len : {1u, 15u, 16u, 17u, 64u}) {
        SCOPED_TRACE(len);
        dbl().reset();
        std::vector<std::uint8_t> id(len);
        // The bytes count up from 0xc0, so a cut or shifted id does not match. The longest id, 64
        // bytes, ends at 0xff and so does not wrap around.
        for (std::size_t i = 0; i < len; ++i) id[i] = static_cast<std::uint8_t>(0xc0 + i);
        ASSERT_TRUE(vek::link::respond(node, vektest::bytesOf(id), {}));
        const auto& call = dbl().calls.at(0);
        EXPECT_EQ(call.hash, id);
        EXPECT_EQ(call.cap, len) << "the id length";
    }
}

}  // namespace
