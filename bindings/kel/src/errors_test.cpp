/*
 * Checks the version view and the last-error copy against the library double. For the copy, a
 * counting allocator belongs to the fixture, and its teardown demands that each block was given
 * back with the size it was taken with. Tests therefore need no leak checks of their own.
 */
#include "errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binding_test_support.hpp"

namespace {

using ::testing::ElementsAre;
using vek::Error;
using vekdouble::dbl;

class Version : public vektest::DoubleTest {};

TEST_F(Version, IsTheLibrarysTextWithoutACopy) {
    dbl().version = "1.2";
    const std::string_view v = vek::version();
    EXPECT_EQ(v, "1.2");
    // Equal addresses, not just equal texts, prove that the view points at the library's own
    // storage.
    EXPECT_EQ(v.data(), dbl().version->c_str());
    EXPECT_THAT(dbl().names(), ElementsAre("vek_version"));
}

TEST_F(Version, NullOrEmptyGivesTheEmptyText) {
    for (const std::optional<std::string>& text : {std::optional<std::string>(), std::optional<std::string>("")}) {
        dbl().version = text;
        EXPECT_EQ(vek::version(), "");
    }
}

class LastError : public vektest::DoubleTest {
protected:
    vektest::CountingAllocator alloc;
    // Runs after the test body has ended, so results held in its locals are already destroyed and
    // must have returned their blocks.
    void TearDown() override {
        EXPECT_EQ(alloc.live(), 0u);
        EXPECT_EQ(alloc.bad_frees, 0u);
    }
};

TEST_F(LastError, AsksForAtMost512BytesWithACount) {
    dbl().last_error = "node not found";
    auto text = vek::lastError(alloc);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), "node not found");
    const auto call = dbl().callsOf("vek_last_error").at(0);
    EXPECT_EQ(call.cap, 512u);
    EXPECT_FALSE(call.out_null);
    EXPECT_FALSE(call.written_null);
    EXPECT_THAT(dbl().names(), ElementsAre("vek_last_error"));
}

TEST_F(LastError, FailingStatusGivesItsErrorAndAllocatesNothing) {
    const std::pair<std::int32_t, Error> cases[] = {
        {VEK_ERR_INVALID_ARG, Error::InvalidArg}, {VEK_ERR_STATE, Error::State},
        {VEK_ERR_TRUNCATED, Error::Truncated},    {9, Error::Internal},
        {-1, Error::Internal},
    };
    // The allocation count is never reset between rows, so one allocation in any row would show.
    for (const auto& [status, error] : cases) {
        SCOPED_TRACE(status);
        dbl().last_error = "never copied";
        dbl().last_error_status = status;
        auto text = vek::lastError(alloc);
        EXPECT_EQ(vektest::errorOf(text), error);
        EXPECT_EQ(alloc.allocations, 0u);
    }
}

// The reported count decides how many bytes are kept, cut to the 512 asked for.
TEST_F(LastError, KeepsTheCountedBytesUpTo512) {
    struct Case {
        std::size_t text_len;
        std::uint64_t written;
        std::size_t expected_len;
    };
    // The length kept is the smaller of the count and 512: a 20-byte text with count 7 keeps 7
    // bytes, and count 513 keeps 512. The UINT64_MAX row shows that the limit is applied to the
    // full 64-bit count.
    const Case cases[] = {
        {0, 0, 0}, {20, 0, 0}, {20, 7, 7}, {511, 511, 511}, {512, 512, 512},
        {600, 600, 512}, {600, 513, 512}, {600, UINT64_MAX, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        dbl().last_error = vektest::text(c.text_len);
        dbl().last_error_written = c.written;
        auto text = vek::lastError(alloc);
        ASSERT_TRUE(text);
        EXPECT_EQ(text->text(), vektest::text(c.expected_len));
        // An empty text holds no block at all.
        EXPECT_EQ(alloc.live(), c.expected_len == 0 ? 0u : 1u);
    }
}

// The count of 9 covers the final NUL, so the copy must go by the count and not stop at a
// terminator.
TEST_F(LastError, ACountedNulStaysInTheText) {
    dbl().last_error = std::string("no route\0", 9);
    auto text = vek::lastError(alloc);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), std::string_view("no route\0", 9));
}

// The allocator counts the attempt before it fails: one try is made, with no retry, and teardown
// finds no live block.
TEST_F(LastError, AllocationFailureIsInternalWithNothingLeft) {
    dbl().last_error = "some text";
    alloc.fail = true;
    auto text = vek::lastError(alloc);
    EXPECT_EQ(vektest::errorOf(text), Error::Internal);
    EXPECT_EQ(alloc.allocations, 1u);
}

TEST_F(LastError, CopyComesFromTheCallersAllocator) {
    dbl().last_error = "abc";
    auto text = vek::lastError(alloc);
    ASSERT_TRUE(text);
    EXPECT_EQ(alloc.allocations, 1u);
    EXPECT_EQ(alloc.live(), 1u);
    // Releases by hand, after which the local's destruction must not free the block again;
    // teardown would count that as a bad free.
    text->release();
}

}  // namespace
