/*
 * Tests the buffering writer against in-memory Io objects and the real file reader against files
 * on disk. The writer's tests look at the size of each chunk that leaves the buffer as well as at
 * the joined bytes, so a change in when it flushes fails them even if the output is right. The
 * reader's tests also count live blocks to catch leaks and surplus copies.
 */
#include "io.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

vek::Bytes bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The writes that reach standard output for a sequence of writes and a flush.
struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::size_t> chunks;  // sizes handed to standard output, in order
};

class Buffered : public ::testing::TestWithParam<Case> {};

TEST_P(Buffered, CoalescesSmallWritesAndPassesLargeOnes) {
    // Records the size of each write that reaches standard output.
    struct Recorder final : kel::Io {
        std::optional<vek::Buffer> readFile(vek::Allocator&, std::string_view) noexcept override {
            return std::nullopt;
        }
        bool writeStdout(vek::Bytes b) noexcept override {
            sizes.push_back(b.size());
            out.append(reinterpret_cast<const char*>(b.data()), b.size());
            return true;
        }
        std::vector<std::size_t> sizes;
        std::string out;
    } io;
    std::array<std::uint8_t, 8> buf;
    kel::BufferedStdout writer(io, buf);
    std::string want;
    for (const auto& w : GetParam().writes) {
        ASSERT_TRUE(writer.write(bytesOf(w)));
        want += w;
    }
    ASSERT_TRUE(writer.flush());
    EXPECT_EQ(io.out, want);
    EXPECT_EQ(io.sizes, GetParam().chunks);
}

// With the 8-byte buffer, "abcdef" leaves 2 bytes free, so "ghi" first pushes out 6 and then waits
// for the flush: {6, 3}. Eight bytes fit an empty buffer exactly and stay there until "z" needs
// room, hence {8, 1}. No writes means no chunk, since an empty buffer is not flushed to standard
// output.
INSTANTIATE_TEST_SUITE_P(Table, Buffered, ::testing::Values(
    Case{"Nothing", {}, {}},
    Case{"Small", {"ab", "cd"}, {4}},
    Case{"FillsExactly", {"abcd", "efgh"}, {8}},
    Case{"Overflows", {"abcdef", "ghi"}, {6, 3}},
    Case{"LargeAlone", {std::string(20, 'x')}, {20}},
    Case{"LargeAfterSmall", {"ab", std::string(20, 'x'), "\n"}, {2, 20, 1}},
    Case{"BufferSized", {std::string(8, 'y'), "z"}, {8, 1}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BufferedFailure, AFailedWriteFailsEveryLaterOne) {
    kel::testing::FakeIo io;
    io.stdout_limit = 4;
    std::array<std::uint8_t, 4> buf;
    kel::BufferedStdout writer(io, buf);
    EXPECT_TRUE(writer.write(bytesOf("abc")));
    // Three of four bytes are taken, so two more force a flush.
    EXPECT_TRUE(writer.write(bytesOf("de")));   // "abc" goes out, "de" waits
    // 3 bytes are already out and 2 more would make 5, above the limit of 4.
    EXPECT_FALSE(writer.flush());               // beyond the limit
    EXPECT_FALSE(writer.write(bytesOf("f")));
    EXPECT_FALSE(writer.flush());
    EXPECT_EQ(io.out, "abc");
    EXPECT_EQ(io.stdout_writes, 2U);            // nothing is tried after the failure
}

}  // namespace

namespace {

TEST(ReadFile, WholeFilesOfAnySize) {
    const kel::testing::TempDir dir;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4096},
                                   std::size_t{3 * 1024 * 1024 + 7}}) {
        std::string content(size, '\0');
        // The pattern repeats after 256 bytes, so data that is lost or shifted by another distance
        // shows up in the comparison.
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7);
        const std::string path = dir.write("f" + std::to_string(size), content);
        kel::testing::TestAllocator alloc;
        {
            // The inner scope destroys the buffer before the count of live blocks is checked for
            // zero.
            auto read = kel::processIo().readFile(alloc, path);
            ASSERT_TRUE(read) << size;
            EXPECT_EQ(read->text(), content);
            EXPECT_LE(alloc.live(), 1u) << "no second copy is kept";
        }
        EXPECT_EQ(alloc.live(), 0u);
    }
}

TEST(ReadFile, AFileLongerThanItsStatedSizeIsReadWhole) {
    // Files under /proc claim a size of 0 but hold text.
    kel::testing::TestAllocator alloc;
    // A stated size of 0 sends the first byte through the reader's one-byte probe, after which the
    // buffer grows to 4096.
    auto read = kel::processIo().readFile(alloc, "/proc/self/status");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->text().starts_with("Name:"));
    EXPECT_EQ(read->text().back(), '\n');
}

TEST(ReadFile, RefusesWhatIsNoReadableFile) {
    const kel::testing::TempDir dir;
    dir.write("sub/x", "x");
    kel::testing::TestAllocator alloc;
    // In order: an empty path, a missing file, a directory, a path with a NUL inside, and one
    // longer than the 4096 characters the reader can hold.
    for (const std::string& path : {std::string(), dir.path() + "/missing", dir.path() + "/sub",
                                   std::string("a\0b", 3), std::string(5000, 'a')}) {
        EXPECT_FALSE(kel::processIo().readFile(alloc, path)) << path.size();
    }
    // A failed allocation is a failed read.
    alloc.fail_at = alloc.allocations + 1;
    // This file can be read, so the refused allocation is what makes the call fail.
    EXPECT_FALSE(kel::processIo().readFile(alloc, dir.path() + "/sub/x"));
    EXPECT_EQ(alloc.live(), 0u);
}

}  // namespace
