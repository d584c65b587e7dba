// vellumd, the page server: joins the network with a persistent identity,
// publishes the destination "tallowmere.node", answers requests for its page
// path and its download path, and announces itself at start-up and then at an
// interval counted in polls. Every line it prints goes to standard error.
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

namespace vellumd {

// The page served when the page file cannot be read (144 bytes). Its links
// are fixed text: they stay the same when -P names another page path.
inline constexpr std::string_view fallback_page =
    "> Kel vellumd\n"
    "\n"
    "libvek via Halvane-Core\n"
    "\n"
    "Fallback page (file not found).\n"
    "\n"
    "`[Home`:/page/index.qm]\n"
    "`[Download Test File`:/file/test.txt]`_`f\n"
    "\n"
    "---\n";
// The download file served when the download file cannot be read (34 bytes).
inline constexpr std::string_view fallback_file = "Test file from Halvane-Core node!\n";

// Defaults of the command line; the usage text shows all but default_file_path.
inline constexpr std::string_view default_identity_path = "identity";
inline constexpr std::string_view default_page_file = "pages/index.qm";
inline constexpr std::string_view default_file_file = "files/test.txt";
inline constexpr std::string_view default_page_path = "/page/index.qm";
inline constexpr std::string_view default_file_path = "/file/test.txt";
inline constexpr std::int64_t default_announce_sec = 900;

// Bytes of the buffer lent to every poll.
inline constexpr std::size_t req_data_cap = 65536;
// Time-out of each poll, and the step by which the announce counter grows.
inline constexpr std::int32_t poll_ms = 200;

// --- Served content and identity ----------------------------------------------

// The whole page file at `path`, of any size, in a buffer from `allocator`.
// When it cannot be read for any reason, prints
// "warning: could not read <path>, using built-in page\n" and gives a copy of
// fallback_page instead; OutOfMemory (after the warning) when that copy
// cannot be allocated. The caller owns the body.
std::expected<vek::Buffer, kel::AppError> loadPage(vek::Allocator& allocator, kel::Io& io,
                                                   std::string_view path) noexcept;

// As loadPage for the download file: "... using built-in file\n" and fallback_file.
std::expected<vek::Buffer, kel::AppError> loadFile(vek::Allocator& allocator, kel::Io& io,
                                                   std::string_view path) noexcept;

// The identity stored at `path`, or when it cannot be loaded (for whatever
// reason) a new one saved there. Prints "loaded identity from <path>\n" or
// "created and saved identity to <path>\n" on success and nothing on failure.
// Gives the error of a failed generate, or of a failed save, in which case the
// new identity is destroyed before this returns. The caller owns the identity.
vek::Result<vek::Identity> loadOrCreateIdentity(std::string_view path) noexcept;

// --- The serving run ----------------------------------------------------------

// The page server: version check, page and download file, node with the
// persistent identity, destination with the two request paths, the start-up
// lines and the first announce, then an endless loop of 200 ms polls that
// answers requests and announces again every `announce_sec` seconds counted
// in polls (0: never again); no clock is read. Returns only when a step fails:
// 1 after a failure it has reported, or OutOfMemory. Everything acquired is
// released in reverse order before it returns, after the failure's report.
// `config_path` goes to the node as it is (empty: the library's default);
// `announce_sec` must not be negative.
std::expected<std::uint8_t, kel::AppError> run(vek::Allocator& allocator, kel::Io& io,
                                               std::string_view config_path,
                                               std::string_view identity_path,
                                               std::string_view page_file,
                                               std::string_view file_file,
                                               std::string_view request_path,
                                               std::string_view file_path,
                                               std::int64_t announce_sec) noexcept;

// --- The command line ---------------------------------------------------------

// The settings of one run; views into the arguments or the defaults above.
struct Settings {
    std::string_view config_path;
    std::string_view identity_path = default_identity_path;
    std::string_view page_file = default_page_file;
    std::string_view file_file = default_file_file;
    std::string_view request_path = default_page_path;
    std::string_view file_path = default_file_path;
    std::int64_t announce_sec = default_announce_sec;
};

using kel::Exit;

// Prints the usage text, naming `argv0` and the built-in defaults, as one
// message on standard error.
void usage(std::string_view argv0) noexcept;

// Reads the arguments (the program name first) strictly left to right:
// -c, -i, -a, -p, -f, -P each take the next argument whatever it is (the last
// one wins); -h/--help prints the usage and gives status 0; anything else,
// a value option with nothing after it included, prints
// "unknown option: <arg>\n" and the usage and gives 1. A negative -a prints
// "announce interval must be >= 0\n" and gives 1; an -a value that is no
// decimal number or leaves the signed 64-bit range gives InvalidCharacter or
// Overflow. Without -c after the scan: the usage alone and 1.
kel::ScanResult<Settings> scan(
    std::span<const std::string_view> args) noexcept;

// The program: scan, then run with the settings. Gives the exit status; an
// error that ends it is printed as "error: <Name>\n" and gives 1.
int mainWith(std::span<const std::string_view> args, vek::Allocator& allocator,
             kel::Io& io) noexcept;

}  // namespace vellumd
