// Configuration files as a user may write them, fed through the loader's one
// public door: the bytes go to a file in a private directory. Whatever the
// file holds, the loader either gives a configuration whose directory is
// absolute (or the default), or refuses with an invalid-argument error that
// names the file, and the line when it names one lies within the file (a
// readable file is never an I/O error). And comments are comments: cutting
// every comment line down to its mark changes nothing in the outcome (a NUL
// byte aside, which is refused in any line).
#include "check.hpp"
#include "config/config.hpp"
#include "scratch.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Every line whose first character after blanks is '#' or ';' cut down to
// that character; the file keeps its lines.
std::string blankComments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
        const std::size_t mark = line.find_first_not_of(" \t");
        if (mark != std::string_view::npos && (line[mark] == '#' || line[mark] == ';')) {
            line = line.substr(0, mark + 1);
        }
        out += line;
        if (end == std::string_view::npos) break;
        out += '\n';
        at = end + 1;
    }
    return out;
}

std::size_t lineCount(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n' ? 1 : 0;
    return n + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Loads `text` from the scratch file and checks what holds for any text;
// returns the outcome as one string, to compare two loads by.
std::string load(const vek::test::ScratchDir& scratch, const std::string& text) {
    const std::string path = scratch.write("node.conf", text);
    const auto config = vek::config::load(path);
    if (config) {
        const std::string& dir = config->local.dir;
        vek::fuzz::check(dir == vek::config::defaultLocalDir() || dir.starts_with('/'),
                         "the directory is neither absolute nor the default");
        return "dir " + dir;
    }
    const std::string& why = config.error().text;
    vek::fuzz::check(config.error().status == VEK_ERR_INVALID_ARG,
                     "a refusal of a readable file is not VEK_ERR_INVALID_ARG: " + why);
    vek::fuzz::check(why.find(path) != std::string::npos, "the error does not name the file: " + why);
    // "<path>:<line>: what": the line must be one of the file's.
    if (why.starts_with(path + ":")) {
        const char* first = why.data() + path.size() + 1;
        const char* last = why.data() + why.size();
        std::size_t line = 0;
        const auto [end, ec] = std::from_chars(first, last, line);
        const bool names_line = ec == std::errc() && end != last && *end == ':';
        vek::fuzz::check(!names_line || (line >= 1 && line <= lineCount(text)),
                         "the error names a line that the file does not have: " + why);
    }
    return "error " + why;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vek::test::ScratchDir scratch;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string blanked = blankComments(text);
    const std::string outcome = load(scratch, text);
    // A NUL byte is refused wherever it stands, comments included.
    if (blanked == text || text.find('\0') != std::string::npos) return 0;
    const std::string without = load(scratch, blanked);
    vek::fuzz::check(without == outcome, "comments change the outcome: with them " + outcome +
                                             "; without them " + without);
    return 0;
}
