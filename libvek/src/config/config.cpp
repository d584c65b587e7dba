/*
 * Reads the INI text that names the local directory, or supplies a default when there is no file.
 * load() hands the inih parser two callbacks that share one ParseState: countingReader feeds it
 * lines and checks section headers, while onEntry checks the keys. Both record problems through
 * noteError, and load() then weighs that record against the parser's return code.
 */
#include "config/config.hpp"

#include <fmt/format.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace vek::config {
namespace {

// The directory name must leave room for a socket name within sun_path.
constexpr std::size_t max_dir_len = 80;

// Passed to the parser as both its stream and its user pointer, so the handler can see which line
// the reader has reached.
struct ParseState {
    std::FILE* file = nullptr;
    int line = 0;
    bool at_line_start = true;
    bool seen_local = false;
    Config config;
    int error_line = 0;
    std::string error;  // the first error only
};

void noteError(ParseState& st, std::string text);

// The parser reports keys but not bare section headers, so headers are
// checked here, as the lines go by.
void noteSection(ParseState& st, std::string_view line) {
    // For "  [ local ]" start is 2 and the trimmed name is "local"; a blank name such as "[ ]"
    // becomes empty and is reported as unknown.
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] != '[') return;
    const std::size_t end = line.find(']', start);
    if (end == std::string_view::npos) return;  // the parser reports it
    std::string_view name = line.substr(start + 1, end - start - 1);
    const std::size_t a = name.find_first_not_of(" \t");
    const std::size_t b = name.find_last_not_of(" \t");
    name = a == std::string_view::npos ? std::string_view() : name.substr(a, b - a + 1);
    if (name != "local") {
        noteError(st, fmt::format("unknown section [{}]", name));
    } else if (st.seen_local) {
        noteError(st, "section [local] given twice");
    } else {
        st.seen_local = true;
    }
}

// fgets that counts lines, so the handler knows where it is even when a long
// line arrives in several pieces.
char* countingReader(char* str, int num, void* stream) {
    auto* st = static_cast<ParseState*>(stream);
    char* got = std::fgets(str, num, st->file);
    if (!got) return nullptr;
    const bool new_line = st->at_line_start;
    if (new_line) ++st->line;
    const std::size_t n = std::strlen(got);
    // A piece without a newline means the next read continues the same line, which must be neither
    // counted again nor checked for a header.
    st->at_line_start = n > 0 && got[n - 1] == '\n';
    if (new_line) noteSection(*st, got);
    return got;
}

void noteError(ParseState& st, std::string text) {
    if (!st.error.empty()) return;
    st.error_line = st.line;
    st.error = std::move(text);
}

// Returning 0 marks the entry as bad, which makes the parser's result nonzero; 1 accepts it.
int onEntry(void* user, const char* section, const char* name, const char* value) {
    auto& st = *static_cast<ParseState*>(user);
    const std::string_view sec(section);
    if (sec.empty()) {
        noteError(st, fmt::format("key '{}' outside any section", name));
        return 0;
    }
    if (sec != "local") {
        noteError(st, fmt::format("unknown section [{}]", sec));
        return 0;
    }
    const std::string_view key(name);
    if (key != "dir") {
        noteError(st, fmt::format("unknown key '{}' in section [local]", key));
        return 0;
    }
    const std::string_view dir(value ? value : "");
    if (dir.empty() || dir.front() != '/') {
        noteError(st, fmt::format("dir must be an absolute path, not '{}'", dir));
        return 0;
    }
    if (dir.size() > max_dir_len) {
        noteError(st, fmt::format("dir is longer than {} bytes", max_dir_len));
        return 0;
    }
    // A repeated dir replaces the earlier one.
    st.config.local.dir = std::string(dir);
    return 1;
}

}  // namespace

std::string defaultLocalDir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/vek";
    return fmt::format("/tmp/vek-{}", static_cast<unsigned long>(::getuid()));
}

Config defaults() { return Config{LocalConfig{defaultLocalDir()}}; }

core::Result<Config> load(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "re"),
                                                         &std::fclose);
    if (!file) {
        return core::fail(VEK_ERR_IO, fmt::format("cannot read configuration file {}: {}", path,
                                                  std::strerror(errno)));
    }
    struct stat info {};
    // fopen can succeed on a directory, so the file type is checked on the open descriptor.
    if (::fstat(::fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
        return core::fail(VEK_ERR_IO,
                          fmt::format("cannot read configuration file {}: not a regular file", path));
    }
    ParseState st;
    st.file = file.get();
    // Set before parsing, so a [local] section without dir keeps the default.
    st.config.local.dir = defaultLocalDir();
    const int rc = ini_parse_stream(&countingReader, &st, &onEntry, &st);
    if (rc < 0) {
        return core::fail(VEK_ERR_IO, fmt::format("cannot read configuration file {}", path));
    }
    // fgets returns null both at the end and on a read error, so without this check a partly read
    // file could pass as complete.
    if (std::ferror(file.get())) {
        return core::fail(VEK_ERR_IO, fmt::format("cannot read configuration file {}: read error",
                                                  path));
    }
    if (!st.error.empty() && (rc == 0 || st.error_line <= rc)) {
        return core::fail(VEK_ERR_INVALID_ARG,
                          fmt::format("{}:{}: {}", path, st.error_line, st.error));
    }
    if (rc > 0) {
        return core::fail(VEK_ERR_INVALID_ARG,
                          fmt::format("{}:{}: syntax error (expected [section] or key = value)",
                                      path, rc));
    }
    // An empty file parses without error and is refused here; a bare [local] header is enough to
    // pass.
    if (!st.seen_local) {
        return core::fail(VEK_ERR_INVALID_ARG,
                          fmt::format("{}: no interface configured (add a [local] section)", path));
    }
    return st.config;
}

}  // namespace vek::config
