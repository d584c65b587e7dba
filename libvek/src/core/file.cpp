/*
 * Opens regular files only and reads them into a string. open() examines the descriptor it holds
 * rather than the path, so the file checked is the one read; read() takes the size found there as
 * a first guess only.
 */
#include "core/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vek::core {
namespace {

const char* kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "something";
}

}  // namespace

Result<InputFile> InputFile::open(const std::string& path) {
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang before the type check
    // could refuse it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return fail(VEK_ERR_IO, std::strerror(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(VEK_ERR_IO, std::strerror(errno));
    if (!S_ISREG(info.st_mode)) {
        return fail(VEK_ERR_IO, std::string(kindOf(info.st_mode)) + ", not a regular file");
    }
    return InputFile(std::move(fd), static_cast<std::uint64_t>(info.st_size));
}

Result<std::string> InputFile::read(std::size_t max) {
    std::string data;
    data.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size_, max)));
    std::size_t got = 0;
    while (got < max) {
        // The size may be stale or 0, so a full buffer grows until read() returns 0: a 10-byte
        // file fills 10 bytes, grows to 4096, then meets the end.
        if (got == data.size()) data.resize(std::min(max, std::max<std::size_t>(got * 2, 4096)));
        const ssize_t n = ::read(fd_.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(VEK_ERR_IO, std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}

}  // namespace vek::core
