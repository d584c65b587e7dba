// Test fixtures for the programs: captured standard error, an allocator that
// can be told to fail, and an in-memory I/O facility.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "io.hpp"
#include "types.hpp"

namespace kel::testing {

// While alive, messages go to a string instead of standard error, and each
// one is also noted in the library double's transcript as "stderr: <text>".
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Everything written so far.
    const std::string& text() const;
};

// The heap, counting live blocks; allocation number `fail_at` (1-based) and,
// with `fail_from`, every later one fails.
class TestAllocator final : public vek::Allocator {
public:
    void* allocate(std::size_t size) noexcept override;
    void deallocate(void* block, std::size_t size) noexcept override;

    std::optional<std::size_t> fail_at;
    bool fail_from = false;
    // Fail every allocation of exactly this size.
    std::optional<std::size_t> fail_size;
    std::size_t allocations = 0;        // attempts, failed ones included
    std::size_t live() const { return live_.size(); }
    std::size_t freed_with_wrong_size = 0;

private:
    std::map<void*, std::size_t> live_;
};

// Files held in memory by path; standard output collected in a string, or
// refused after `stdout_limit` bytes.
class FakeIo final : public kel::Io {
public:
    std::optional<vek::Buffer> readFile(vek::Allocator& allocator,
                                        std::string_view path) noexcept override;
    bool writeStdout(vek::Bytes bytes) noexcept override;

    std::map<std::string, std::string, std::less<>> files;
    std::string out;
    std::optional<std::size_t> stdout_limit;
    std::size_t stdout_writes = 0;
    std::vector<std::string> reads;  // paths asked for, in order
};

}  // namespace kel::testing
