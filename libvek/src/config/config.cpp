/*
 * Turns the text of a configuration file into a Config, or into one error that names the file and,
 * for a fault within a line, the line's number. load() reads the whole file, cuts it at newlines
 * and hands the lines in file order to one Parser, which starts from the defaults and remembers
 * whether [local] was opened. Order matters, because a key is accepted only after its section. The
 * first fault ends the load, so a partly filled Config is not returned.
 */
#include "config/config.hpp"

#include "core/file.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string_view>

namespace vek::config {
namespace {

// The directory name must leave room for a socket name within sun_path.
constexpr std::size_t max_dir_len = 80;

// The carriage return lets files with CRLF line ends parse; a newline is not needed here, as
// load() cuts the lines at it.
constexpr std::string_view blanks = " \t\r\f\v";
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
constexpr const char* syntax_error = "syntax error (expected [section] or key = value)";

bool isBlank(char c) { return blanks.find(c) != std::string_view::npos; }
bool isCommentMark(char c) { return c == '#' || c == ';'; }

std::string_view trim(std::string_view s) {
    const std::size_t a = s.find_first_not_of(blanks);
    if (a == std::string_view::npos) return {};
    return s.substr(a, s.find_last_not_of(blanks) - a + 1);
}

// What a line says, without its comment and its surrounding blanks.
std::string_view meaning(std::string_view line) {
    line = trim(line);
    if (line.empty() || isCommentMark(line.front())) return {};
    // Starts at 1: the first character is known not to be a mark, and line[i - 1] must exist. "dir
    // = /a #b" becomes "dir = /a", while "dir = /a#b" stays whole.
    for (std::size_t i = 1; i < line.size(); ++i) {
        if (isCommentMark(line[i]) && isBlank(line[i - 1])) return trim(line.substr(0, i));
    }
    return line;
}

struct Parser {
    bool seen_local = false;
    Config config = defaults();

    // Takes one line; the fault it has, or an empty text.
    std::string take(std::string_view line) {
        // Must come before meaning(), which would drop a NUL byte that stands in a comment.
        if (line.find('\0') != std::string_view::npos) return "NUL byte in the line";
        line = meaning(line);
        if (line.empty()) return {};
        if (line.front() == '[') {
            // A lone "[" fails here too, so the line below has at least two characters and size()
            // - 2 cannot wrap.
            if (line.back() != ']') return syntax_error;
            return open(trim(line.substr(1, line.size() - 2)));
        }
        // Only the first separator splits the line: "dir = /a:b" gives the key "dir" and the value
        // "/a:b".
        const std::size_t sep = line.find_first_of("=:");
        if (sep == std::string_view::npos) return syntax_error;
        const std::string_view key = trim(line.substr(0, sep));
        if (key.empty()) return syntax_error;
        return set(key, trim(line.substr(sep + 1)));
    }

    std::string open(std::string_view name) {
        if (name != "local") return fmt::format("unknown section [{}]", name);
        if (seen_local) return "section [local] given twice";
        seen_local = true;
        return {};
    }

    std::string set(std::string_view key, std::string_view value) {
        if (!seen_local) return fmt::format("key '{}' outside any section", key);
        if (key != "dir") return fmt::format("unknown key '{}' in section [local]", key);
        if (value.empty() || value.front() != '/') {
            return fmt::format("dir must be an absolute path, not '{}'", value);
        }
        // Counts bytes, not characters: 80 pass, 81 are refused. A second valid dir replaces the
        // first.
        if (value.size() > max_dir_len) return fmt::format("dir is longer than {} bytes", max_dir_len);
        config.local.dir = std::string(value);
        return {};
    }
};

}  // namespace

std::string defaultLocalDir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) return std::string(runtime) + "/vek";
    return fmt::format("/tmp/vek-{}", static_cast<unsigned long>(::getuid()));
}

Config defaults() { return Config{LocalConfig{defaultLocalDir()}}; }

core::Result<Config> load(const std::string& path) {
    auto file = core::InputFile::open(path);
    auto text = file ? file->read(std::numeric_limits<std::size_t>::max())
                     : core::Result<std::string>(std::unexpected(file.error()));
    if (!text) {
        return core::fail(VEK_ERR_IO, fmt::format("cannot read configuration file {}: {}", path,
                                                  text.error().text));
    }
    // A view into text, which must outlive the loop; set() copies the value it keeps.
    std::string_view rest = *text;
    if (rest.starts_with(byte_order_mark)) rest.remove_prefix(byte_order_mark.size());

    Parser parser;
    for (std::size_t line_no = 1; !rest.empty(); ++line_no) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (auto fault = parser.take(line); !fault.empty()) {
            return core::fail(VEK_ERR_INVALID_ARG, fmt::format("{}:{}: {}", path, line_no, fault));
        }
    }
    // An empty file, or one of comments only, ends up here, with no line to name.
    if (!parser.seen_local) {
        return core::fail(VEK_ERR_INVALID_ARG,
                          fmt::format("{}: no interface configured (add a [local] section)", path));
    }
    return parser.config;
}

}  // namespace vek::config
