// vellumget, the page fetch client: fetches one page from a page server by
// destination hash and page path, within a counted time budget, and writes
// its body to standard output. Every other line goes to standard error.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>

#include "app_error.hpp"
#include "io.hpp"
#include "startup.hpp"
#include "types.hpp"

namespace vellumget {

// Overall time-out in seconds when -t is not given; the usage text shows it.
inline constexpr std::int64_t default_timeout_sec = 60;
// Bytes of the buffer lent to every poll; also the size the truncation warning names.
inline constexpr std::size_t page_buf_cap = 524288;
// Rows of the path table offered to the library by pathKnown.
inline constexpr std::size_t path_table_cap = 256;

// --- The target and the path table -------------------------------------------

// Splits "<dest_hash>:<page_path>" at its first colon. The hash part must be
// exactly 32 hex digits (either case) and is written to `hash_out`; the page
// path is everything after the colon (at least one byte, further colons
// included) and is returned as a view into `target`. InvalidArg for a target
// without a colon, an empty hash part or an empty page path (hash_out then
// untouched), and for a hash part that is not 32 hex digits (hash_out may
// then hold some leading bytes). Prints nothing; calls no library function.
vek::Result<std::string_view> parseTarget(std::string_view target,
                                          std::span<std::uint8_t, vek::hash_len> hash_out) noexcept;

// True exactly when both are 16 bytes long and equal.
bool hashEq(vek::Bytes a, vek::Bytes b) noexcept;

// Whether the node's path table (all hops) holds `dest`. One library call per
// call, into a 256-row table on the stack; any failure reads as false. A
// broken answer is never read past the table or a row's 16-byte hash: a count
// above 256 is cut to 256, a row whose hash length is not 16 is skipped.
bool pathKnown(vek::Node node, vek::Bytes dest) noexcept;

// --- One fetch ----------------------------------------------------------------

// The whole fetch: version check, target, node with a fresh identity, then
// three phases (path and link opening, establishment, request and response)
// under one budget of `timeout_sec` seconds counted in poll time-outs; no
// clock is read. Gives 0 once the page body is written to `io`'s standard
// output, 1 after a failure it has reported on standard error (a body cut to
// the lent buffer too: written whole, warned of, then 1), or WriteFailed
// when standard output refuses the body. Everything acquired is released
// (link first) before it returns, on every path; a failure is reported before
// the first release. `config_path` goes to the node unchanged (empty: the
// library's default configuration). The page buffer comes from `allocator`,
// as does the copy of a last-error text.
std::expected<std::uint8_t, kel::AppError> run(vek::Allocator& allocator, kel::Io& io,
                                               std::string_view config_path,
                                               std::string_view target,
                                               std::int64_t timeout_sec) noexcept;

// --- The command line ---------------------------------------------------------

// What the command line asks to fetch; views into the arguments.
struct Settings {
    std::string_view config_path;
    std::string_view target;
    std::int64_t timeout_sec = default_timeout_sec;
};

using kel::Exit;

// Prints the usage text, naming `argv0` twice, as one message on standard error.
void usage(std::string_view argv0) noexcept;

// Reads the arguments (the program name first): -c path, -t seconds,
// -h/--help and one target, in any order. Gives the settings to run with, or
// the status to exit with once its messages (usage, unknown option, extra
// argument, "timeout must be positive") are printed; a -t value that is no
// decimal number or leaves the signed 64-bit range gives InvalidCharacter or
// Overflow. Both the target and -c are required.
kel::ScanResult<Settings> scan(
    std::span<const std::string_view> args) noexcept;

// The program: scan, then run with the settings. Gives the exit status; an
// error that ends it (a bad -t value, WriteFailed) is printed as
// "error: <Name>\n" and gives 1.
int mainWith(std::span<const std::string_view> args, vek::Allocator& allocator,
             kel::Io& io) noexcept;

}  // namespace vellumget
