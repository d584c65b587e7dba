// The process's I/O facility as the programs use it: whole-file reads and
// standard output. Passed into each program's run so that tests can make a
// read or a write fail.
#pragma once

#include <optional>
#include <string_view>

#include "types.hpp"

namespace kel {

class Io {
public:
    // The whole file at `path` (relative to the working directory), of any
    // size, in a buffer from `allocator`; nothing when it cannot be read for
    // any reason (missing, a directory, no permission, no memory).
    virtual std::optional<vek::Buffer> readFile(vek::Allocator& allocator,
                                                std::string_view path) noexcept = 0;
    // Writes all of `bytes` to standard output; false when that fails.
    virtual bool writeStdout(vek::Bytes bytes) noexcept = 0;

protected:
    ~Io() = default;
};

// The real process I/O.
Io& processIo() noexcept;

// A writer that collects small writes into a caller's buffer and hands them
// to Io::writeStdout when it is full and on flush; a write at least as large
// as the buffer goes out directly, after what is buffered. Once a write has
// failed, every later write and flush fails too.
class BufferedStdout {
public:
    BufferedStdout(Io& io, vek::MutableBytes buffer) noexcept : io_(io), buf_(buffer) {}
    bool write(vek::Bytes bytes) noexcept;
    bool flush() noexcept;

private:
    Io& io_;
    vek::MutableBytes buf_;
    std::size_t used_ = 0;
    bool failed_ = false;
};

}  // namespace kel
