// Shared pieces of the binding's unit tests: a fixture that resets the
// library double, texts of exact lengths, the status table that every
// status-returning operation is run over, and a small counting allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "root.hpp"
#include "vek_double.hpp"

namespace vektest {

class DoubleTest : public ::testing::Test {
protected:
    void SetUp() override { vekdouble::dbl().reset(); }
};

// A text of exactly n bytes whose bytes vary (a, b, c, ...), so that a cut
// or shifted copy does not compare equal by chance.
inline std::string text(std::size_t n, char first = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + static_cast<char>(i % 26));
    return s;
}

inline vek::Bytes bytesOf(const std::vector<std::uint8_t>& v) { return {v.data(), v.size()}; }

// Fills the stack below the caller with `word`, where the next call's locals
// will live, so that a record or count that is not cleared before a library
// call shows it (a count of 16 would pass for a whole hash).
[[gnu::noinline]] inline void dirtyStack(std::uint64_t word = 0xa5a5a5a5a5a5a5a5) {
    volatile std::uint64_t junk[2048];
    for (auto& w : junk) w = word;
}

// An empty byte range whose address is not null.
inline vek::Bytes emptyAt(const std::vector<std::uint8_t>& v) { return {v.data(), 0}; }

// Destination hashes that are not 16 bytes, the hex text of one among them.
struct BadHash {
    const char* name;
    std::vector<std::uint8_t> bytes;
};

inline std::vector<BadHash> badHashes() {
    const std::string hex = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
    auto cut = [](std::size_t n) {
        auto h = vekdouble::seqHash(0x40);
        h.resize(n, 0x50);
        return h;
    };
    return {
        {"empty", {}},
        {"15 bytes", cut(15)},
        {"17 bytes", cut(17)},
        {"32 hex digits", std::vector<std::uint8_t>(hex.begin(), hex.end())},
    };
}

// A library status and the result the binding gives for it.
struct StatusCase {
    std::int32_t status;
    std::optional<vek::Error> error;  // nullopt: success
};

inline const std::vector<StatusCase>& statusCases() {
    static const std::vector<StatusCase> cases = {
        {VEK_OK, std::nullopt},
        {VEK_ERR_INVALID_ARG, vek::Error::InvalidArg},
        {VEK_ERR_INVALID_HANDLE, vek::Error::InvalidHandle},
        {VEK_ERR_NOT_FOUND, vek::Error::NotFound},
        {VEK_ERR_STATE, vek::Error::State},
        {VEK_ERR_IO, vek::Error::Io},
        {VEK_ERR_INTERNAL, vek::Error::Internal},
        {VEK_ERR_TIMEOUT, vek::Error::Timeout},
        {VEK_ERR_TRUNCATED, vek::Error::Truncated},
        {9, vek::Error::Internal},
        {42, vek::Error::Internal},
        {-1, vek::Error::Internal},
    };
    return cases;
}

// The error of a result, or nullopt on success.
template <typename T>
std::optional<vek::Error> errorOf(const vek::Result<T>& result) {
    return result ? std::nullopt : std::optional<vek::Error>(result.error());
}

// An operation that returns a library status as it is, the library
// function it calls and the handles that function must receive.
struct StatusOp {
    const char* fn;
    std::function<vek::Status()> call;
    std::vector<std::uint64_t> handles;
};

// Runs each operation once per row of statusCases(): exactly one call of its
// function, with its handles, and the status mapped.
inline void checkStatusOps(const std::vector<StatusOp>& ops) {
    for (const auto& op : ops) {
        for (const auto& c : statusCases()) {
            SCOPED_TRACE(::testing::Message() << op.fn << " status " << c.status);
            vekdouble::dbl().reset();
            vekdouble::dbl().script(op.fn, vekdouble::Reply{.status = c.status});
            EXPECT_EQ(errorOf(op.call()), c.error);
            ASSERT_EQ(vekdouble::dbl().names(), std::vector<std::string>{op.fn});
            EXPECT_EQ(vekdouble::dbl().calls[0].handles, op.handles);
        }
    }
}

// The heap, counting blocks that are still out; can be told to fail.
class CountingAllocator final : public vek::Allocator {
public:
    void* allocate(std::size_t size) noexcept override {
        ++allocations;
        if (fail) return nullptr;
        void* block = std::malloc(size == 0 ? 1 : size);
        if (block != nullptr) live_[block] = size;
        return block;
    }
    void deallocate(void* block, std::size_t size) noexcept override {
        auto it = live_.find(block);
        if (it == live_.end() || it->second != size) ++bad_frees;
        if (it != live_.end()) live_.erase(it);
        std::free(block);
    }
    std::size_t live() const { return live_.size(); }

    bool fail = false;
    std::size_t allocations = 0;
    std::size_t bad_frees = 0;  // unknown block, or freed with another size

private:
    std::map<void*, std::size_t> live_;
};

}  // namespace vektest
