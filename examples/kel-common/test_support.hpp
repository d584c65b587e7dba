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

// A finished child process: its exit status (128 + signal when killed) and
// what it wrote.
struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `argv` (argv[0] is the program's path) as a child process in `cwd`
// (empty: this one), with `env` entries ("NAME=value") added to this
// process's environment, standard input from /dev/null, and waits for it,
// killing it after `timeout_ms`.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd = {},
                         const std::vector<std::string>& env = {}, int timeout_ms = 20000);

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // Writes `content` to the file `name` inside the directory; returns its path.
    std::string write(const std::string& name, std::string_view content) const;

private:
    std::string path_;
};

}  // namespace kel::testing
