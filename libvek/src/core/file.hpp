// Reading the stack's own small files (configuration, identity) safely.
#pragma once

#include "core/fd.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace vek::core {

// A regular file opened for reading. A symbolic link is followed; the open
// never blocks, so a named pipe without a writer or a device cannot hang the
// caller, and anything but a regular file is refused.
class InputFile {
public:
    // On failure the error's status is VEK_ERR_IO and its text the reason
    // alone, without the path: the system's text for a failed open ("No such
    // file or directory"), or what was found ("a named pipe, not a regular
    // file").
    static Result<InputFile> open(const std::string& path);

    // The size the file had when it was opened.
    std::uint64_t size() const { return size_; }

    // Reads from the current position until `max` bytes or the end of the
    // file; the error text is the system's reason, as for open().
    Result<std::string> read(std::size_t max);

private:
    InputFile(Fd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
    Fd fd_;
    std::uint64_t size_;
};

}  // namespace vek::core
