// The process start-up: the argument list as views of the arguments, and no
// main routine when that list cannot be allocated.
#include "startup.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

// When set, the next allocation through the global operator new fails.
std::atomic<bool> fail_next_new{false};

}  // namespace

// The whole test program allocates through these; they differ from the
// standard ones only while fail_next_new is set. Not inlined, so that the
// compiler does not pair a call of one with the malloc or free inside the other.
[[gnu::noinline]] void* operator new(std::size_t size) {
    if (fail_next_new.exchange(false)) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* block) noexcept { std::free(block); }
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

std::vector<std::string> seen;
bool main_ran = false;

int recordArgs(std::span<const std::string_view> args, vek::Allocator&, kel::Io&) noexcept {
    main_ran = true;
    seen.assign(args.begin(), args.end());
    return 7;
}

class StartUp : public ::testing::Test {
protected:
    void SetUp() override {
        seen.clear();
        main_ran = false;
    }
    char a0_[8] = "prog", a1_[8] = "-c", a2_[8] = "";
    char* argv_[4] = {a0_, a1_, a2_, nullptr};
};

TEST_F(StartUp, TheMainRoutineGetsEveryArgumentAndGivesTheStatus) {
    kel::testing::StderrCapture err;
    EXPECT_EQ(kel::startUp(3, argv_, recordArgs), 7);
    EXPECT_TRUE(main_ran);
    EXPECT_EQ(seen, (std::vector<std::string>{"prog", "-c", ""}));
    EXPECT_EQ(err.text(), "");
}

TEST_F(StartUp, NoRoomForTheArgumentListEndsWithOutOfMemory) {
    kel::testing::StderrCapture err;
    fail_next_new = true;
    const int status = kel::startUp(3, argv_, recordArgs);
    EXPECT_FALSE(fail_next_new.exchange(false)) << "the argument list took no memory";
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(main_ran);
    EXPECT_EQ(err.text(), "error: OutOfMemory\n");
}

}  // namespace
