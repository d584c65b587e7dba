// What is at a path, as lstat sees it (a symbolic link is not followed), and
// what it holds: taken before and after an operation, it shows that the
// operation left the path exactly as it was.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vek::test {

struct PathState {
    ino_t inode = 0;
    mode_t mode = 0;
    std::string bytes;  // a file's bytes, or a link's target
    bool operator==(const PathState&) const = default;
};

// Nothing when nothing is at the path.
inline std::optional<PathState> pathState(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    PathState s{info.st_ino, info.st_mode, {}};
    if (S_ISLNK(info.st_mode)) {
        s.bytes = std::filesystem::read_symlink(path).string();
    } else if (S_ISREG(info.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        s.bytes = all.str();
    }
    return s;
}

}  // namespace vek::test
