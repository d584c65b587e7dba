#include "types.hpp"

#include <climits>
#include <cstring>
#include <type_traits>

#include <gtest/gtest.h>

#include "binding_test_support.hpp"
#include "internal.hpp"

namespace {

using vek::Error;
using vek::EventKind;

// Handles are distinct types and cross to the library unchanged.
static_assert(!std::is_convertible_v<vek::Node, vek::Identity>);
static_assert(!std::is_convertible_v<vek::Identity, vek::Node>);
static_assert(!std::is_convertible_v<vek::Destination, vek::Link>);
// A bare integer does not turn into a handle by itself; callers have to write Node{id}.
static_assert(!std::is_convertible_v<std::uint64_t, vek::Node>);
static_assert(vek::asU64(vek::Node{UINT64_MAX}) == UINT64_MAX);
static_assert(vek::asU64(vek::Identity{1}) == 1);
// Only the top bit is set, so a detour through a narrower type would lose the id.
static_assert(vek::asU64(vek::Destination{0x8000000000000000u}) == 0x8000000000000000u);
static_assert(vek::asU64(vek::Link{42}) == 42);
static_assert(vek::hash_len == 16);

TEST(MapCode, EveryStatusOfTheTable) {
    for (const auto& c : vektest::statusCases()) {
        // Names the failing status in the output, since all rows share one check.
        SCOPED_TRACE(c.status);
        EXPECT_EQ(vektest::errorOf(vek::mapCode(c.status)), c.error);
    }
}

TEST(MapCode, ValuesOutsideZeroToEightAreInternal) {
    // 256 and 257 catch a mapping that looks at the low byte only.
    for (const std::int32_t code : {INT32_MIN, INT32_MIN + 1, -8, -1, 9, 10, 255, 256, 257, 65537,
                                    INT32_MAX}) {
        SCOPED_TRACE(code);
        const auto status = vek::mapCode(code);
        // ASSERT, because the next line reads error(), which is valid only when there is no value.
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), Error::Internal);
    }
}

TEST(ErrorName, EachMemberIsSpelledAsDeclared) {
    const std::pair<Error, std::string_view> cases[] = {
        {Error::InvalidArg, "InvalidArg"}, {Error::InvalidHandle, "InvalidHandle"},
        {Error::NotFound, "NotFound"},     {Error::State, "State"},
        {Error::Io, "Io"},                 {Error::Internal, "Internal"},
        {Error::Timeout, "Timeout"},       {Error::Truncated, "Truncated"},
    };
    for (const auto& [error, name] : cases) EXPECT_EQ(vek::errorName(error), name);
}

TEST(ToEventKind, OnlyZeroToEightAreKinds) {
    // The numbers are written out rather than taken from the enumeration, so a shifted constant
    // fails here. 256 and 257 would pass for 0 and 1 if only the low byte were compared.
    const std::pair<std::int32_t, std::optional<EventKind>> cases[] = {
        {INT32_MIN, std::nullopt},
        {-1, std::nullopt},
        {0, EventKind::none},
        {1, EventKind::announce},
        {2, EventKind::link_established},
        {3, EventKind::link_failed},
        {4, EventKind::link_data},
        {5, EventKind::link_closed},
        {6, EventKind::request_incoming},
        {7, EventKind::request_response},
        {8, EventKind::request_failed},
        {9, std::nullopt},
        {256, std::nullopt},
        {257, std::nullopt},
        {INT32_MAX, std::nullopt},
    };
    for (const auto& [value, kind] : cases) {
        SCOPED_TRACE(value);
        EXPECT_EQ(vek::toEventKind(value), kind);
    }
}

// The literal has to match the revision that this test's build sets for api_version.
TEST(ApiVersion, IsTheRevisionTheBuildGave) { EXPECT_EQ(vek::api_version, "1.2"); }

class BufferTest : public ::testing::Test {
protected:
    // Built anew for each test, so the counts start fresh. It is declared in the fixture and
    // therefore outlives the buffers local to a test body.
    vektest::CountingAllocator alloc;
};

TEST_F(BufferTest, EmptyTakesNothingFromTheAllocator) {
    auto empty = vek::Buffer::allocate(alloc, 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The source here is a span with a null address and no bytes.
    auto copy = vek::Buffer::copyOf(alloc, {});
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->text(), "");
    EXPECT_EQ(alloc.allocations, 0u);
}

TEST_F(BufferTest, CopyIsReleasedWithItsSizeToItsAllocator) {
    // The zero in the middle shows that the copy goes by length and does not stop at a NUL.
    const std::uint8_t bytes[] = {1, 0, 2};
    {
        // The inner scope ends the buffer's life before the counts are read again.
        auto copy = vek::Buffer::copyOf(alloc, bytes);
        ASSERT_TRUE(copy);
        ASSERT_EQ(copy->size(), 3u);
        EXPECT_EQ(std::memcmp(copy->data(), bytes, 3), 0);
        EXPECT_EQ(alloc.live(), 1u);
    }
    EXPECT_EQ(alloc.live(), 0u);
    EXPECT_EQ(alloc.bad_frees, 0u);
}

TEST_F(BufferTest, FailedAllocationGivesNothing) {
    alloc.fail = true;
    const std::uint8_t bytes[] = {1};
    EXPECT_FALSE(vek::Buffer::copyOf(alloc, bytes));
    // The size must not be 0, as an empty buffer succeeds without asking the allocator.
    EXPECT_FALSE(vek::Buffer::allocate(alloc, 1));
    EXPECT_EQ(alloc.live(), 0u);
}

TEST_F(BufferTest, MovesHandOverOwnershipAndReleaseOnce) {
    const std::uint8_t a[] = {1, 2};
    const std::uint8_t b[] = {3};
    auto first = vek::Buffer::copyOf(alloc, a);
    auto second = vek::Buffer::copyOf(alloc, b);
    // Both must hold a value before they are dereferenced below; two blocks are live from here.
    ASSERT_TRUE(first && second);
    vek::Buffer moved(std::move(*first));
    EXPECT_TRUE(first->empty());
    EXPECT_EQ(moved.size(), 2u);
    moved = std::move(*second);  // releases the two bytes it held
    // Of the two blocks only the one-byte block is left: the assignment freed the old one and took
    // over the other without a copy.
    EXPECT_EQ(alloc.live(), 1u);
    EXPECT_EQ(moved.size(), 1u);
    moved.release();
    // The second call finds no block and must not free again. The destructors of first, second and
    // moved then have nothing to do either.
    moved.release();
    EXPECT_EQ(alloc.live(), 0u);
    EXPECT_EQ(alloc.bad_frees, 0u);
}

TEST(HeapAllocator, GivesUsableMemory) {
    const std::uint8_t bytes[] = {9, 8, 7};
    auto copy = vek::Buffer::copyOf(vek::heapAllocator(), bytes);
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::memcmp(copy->data(), bytes, 3), 0);
}

}  // namespace
