/*
 * Answers requests that arrive over libvek with one of two bodies, a page or a download file.
 * mainWith scans the arguments into Settings and hands them to run, which loads both bodies once,
 * brings up node, identity and destination in that order, and then polls for events, passing
 * incoming requests to answer. The bodies stay in memory unchanged for the whole run, so a file
 * edited on disk is served only after a restart. Set-up failures and poll errors other than a
 * time-out end the run; a failed announce or a failed answer does not.
 */
#include "vellumd.hpp"

#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "decimal.hpp"
#include "last_error.hpp"
#include "report.hpp"
#include "root.hpp"
#include "scope_exit.hpp"

namespace vellumd {

namespace {

constexpr std::string_view app_name = "tallowmere";
constexpr std::string_view aspect = "node";
constexpr std::string_view announce_data = "libvek-kel-vellumd";
constexpr std::string_view not_found = "page not found\n";

// Views the characters as bytes without copying, so the text must outlive the view. The length
// comes from the view, so no closing NUL is counted.
vek::Bytes bytesOf(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Copies `fallback` only when the read fails, whatever the reason, an allocation failure during
// the read included. `what` is just the word put in the warning.
std::expected<vek::Buffer, kel::AppError> loadOrFallback(vek::Allocator& allocator, kel::Io& io,
                                                         std::string_view path,
                                                         std::string_view what,
                                                         std::string_view fallback) noexcept {
    // An empty file counts as read and gives an empty body; only a failed read goes on to the
    // built-in text.
    if (auto body = io.readFile(allocator, path)) return std::move(*body);
    // Printed before the copy is tried, so that the unreadable path is named even when the
    // allocation below fails.
    kel::say("warning: could not read {}, using built-in {}\n", path, what);
    // Copied although the text is constant, so that the caller gets an owning Buffer in both cases
    // and need not tell them apart.
    auto copy = vek::Buffer::copyOf(allocator, bytesOf(fallback));
    if (!copy) return std::unexpected(kel::AppError::OutOfMemory);
    return std::move(*copy);
}

// The interval in counted milliseconds. A product that does not fit a signed
// 64-bit integer saturates at its maximum instead of overflowing: such an
// interval is never reached, which is what so large a value asks for.
std::int64_t intervalMs(std::int64_t announce_sec) noexcept {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // Dividing the limit tests the product without computing it, since signed overflow is
    // undefined. max / 1000 is 9223372036854775: that many seconds still give 9223372036854775000,
    // and one second more gives max. The default of 900 gives 900000.
    return announce_sec > max / 1000 ? max : announce_sec * 1000;
}

// Answers one incoming request: the page path first, then the file path,
// else the not-found text. A failed answer is reported and serving goes on.
void answer(vek::Allocator& allocator, vek::Node node, const vek::Event& event,
            std::string_view request_path, std::string_view file_path,
            const vek::Buffer& page_body, const vek::Buffer& file_body) noexcept {
    const std::string_view path = vek::eventPath(event);
    kel::say("request incoming path={}\n", path);
    // The accessor clamps a request_id_len beyond the 16-byte field to the
    // field, so a broken record is never read past it.
    const vek::Bytes req_id = vek::eventRequestId(event);

    // Stays null when no path matches. The null pointer, not an empty body, marks a page that was
    // not found, so an empty page file is still answered with zero bytes and reported as served.
    const vek::Buffer* body = nullptr;
    std::string_view served;
    // Paths must be equal byte for byte; a trailing slash or another letter case does not match.
    // The page is tested first, so it wins when -P names the download path.
    if (path == request_path) {
        body = &page_body;
        served = request_path;
    } else if (path == file_path) {
        body = &file_body;
        served = file_path;
    }
    const vek::Bytes data = body != nullptr ? body->bytes() : bytesOf(not_found);
    // The answer goes out before the served line is printed, so that line stands only for answers
    // the library accepted.
    if (!vek::requestRespond(node, req_id, data)) {
        kel::printLastError(allocator, "vek.requestRespond failed");
        return;
    }
    if (body != nullptr) kel::say("served {} ({} bytes)\n", served, body->size());
}

}  // namespace

std::expected<vek::Buffer, kel::AppError> loadPage(vek::Allocator& allocator, kel::Io& io,
                                                   std::string_view path) noexcept {
    return loadOrFallback(allocator, io, path, "page", fallback_page);
}

std::expected<vek::Buffer, kel::AppError> loadFile(vek::Allocator& allocator, kel::Io& io,
                                                   std::string_view path) noexcept {
    return loadOrFallback(allocator, io, path, "file", fallback_file);
}

// Takes every load failure as a reason to create, so a file that is there but cannot be loaded
// also leads to a save at the same path.
vek::Result<vek::Identity> loadOrCreateIdentity(std::string_view path) noexcept {
    if (const auto loaded = vek::identityLoad(path)) {
        kel::say("loaded identity from {}\n", path);
        return *loaded;
    }
    const auto created = vek::identityGenerate();
    if (!created) return created;
    // `saved` holds the save's error while the new identity is destroyed, so a failing destroy
    // cannot replace what the caller is told.
    if (auto saved = vek::identitySave(*created, path); !saved) {
        (void)vek::identityDestroy(*created);
        return std::unexpected(saved.error());
    }
    kel::say("created and saved identity to {}\n", path);
    return *created;
}

std::expected<std::uint8_t, kel::AppError> run(vek::Allocator& allocator, kel::Io& io,
                                               std::string_view config_path,
                                               std::string_view identity_path,
                                               std::string_view page_file,
                                               std::string_view file_file,
                                               std::string_view request_path,
                                               std::string_view file_path,
                                               std::int64_t announce_sec) noexcept {
    const std::string_view ver = vek::version();
    // Compared as whole text, so 1.2.1 or 1.20 does not pass for 1.2. The check comes before any
    // file is read or handle created, so nothing has to be released here.
    if (ver != vek::api_version) {
        kel::say("libvek version mismatch: got {} want {}\n", ver, vek::api_version);
        return 1;
    }

    // Buffers free themselves and the handles are released by scope guards,
    // all in reverse order of acquisition: the request buffer first, the
    // page body last.
    auto page_body = loadPage(allocator, io, page_file);
    // The only error that arrives here is OutOfMemory from copying the built-in text; a failed
    // read has already been replaced by that text.
    if (!page_body) return std::unexpected(page_body.error());
    auto file_body = loadFile(allocator, io, file_file);
    if (!file_body) return std::unexpected(file_body.error());

    const auto node = vek::nodeCreate(config_path);
    if (!node) {
        kel::printLastError(allocator, "vek.nodeCreate failed");
        return 1;
    }
    // The guard is made only once the handle exists. Each failing step below prints its report
    // before it returns and the guards run after that, so the library's last error is read before
    // any release call.
    const kel::ScopeExit destroy_node{[&] { (void)vek::nodeDestroy(*node); }};

    const auto identity = loadOrCreateIdentity(identity_path);
    if (!identity) {
        kel::printLastError(allocator, "identity load/create failed");
        return 1;
    }
    // Declared after the node's guard, hence the identity is destroyed before the node.
    const kel::ScopeExit destroy_identity{[&] { (void)vek::identityDestroy(*identity); }};

    // Has to come before the destination is created, because that call passes identity 0 and so
    // depends on the one set here.
    if (!vek::nodeSetIdentity(*node, *identity)) {
        kel::printLastError(allocator, "vek.nodeSetIdentity failed");
        return 1;
    }
    if (!vek::nodeStart(*node)) {
        kel::printLastError(allocator, "vek.nodeStart failed");
        return 1;
    }
    // Set only after a successful start: when nodeStart fails, the node is destroyed without being
    // stopped.
    const kel::ScopeExit stop_node{[&] { (void)vek::nodeStop(*node); }};

    // Identity 0: the node's own identity, set above, is the destination's.
    const std::array<std::string_view, 1> aspects = {aspect};
    const auto dest = vek::destinationCreate(*node, vek::Identity{0}, app_name, aspects, true);
    if (!dest) {
        kel::printLastError(allocator, "vek.destinationCreate failed");
        return 1;
    }
    const kel::ScopeExit destroy_dest{[&] { (void)vek::destinationDestroy(*dest); }};

    // Both paths are registered before the first announce goes out, so that peers who learn of the
    // destination find its handlers in place.
    if (!vek::destinationRegisterRequestHandler(*dest, request_path)) {
        kel::printLastError(allocator, "vek.destinationRegisterRequestHandler failed");
        return 1;
    }
    if (!vek::destinationRegisterRequestHandler(*dest, file_path)) {
        kel::printLastError(allocator, "vek.destinationRegisterRequestHandler file failed");
        return 1;
    }
    const auto dest_hash = vek::destinationHash(*dest);
    if (!dest_hash) {
        kel::printLastError(allocator, "vek.destinationHash failed");
        return 1;
    }
    // Two hex digits for each hash byte, so 16 bytes give 32 characters, with no room for a
    // closing NUL.
    char dest_hex_buf[2 * vek::hash_len];
    const auto dest_hex = vek::hashToHex(*dest_hash, dest_hex_buf);
    if (!dest_hex) {
        kel::say("failed to encode destination hash\n");
        return 1;
    }

    kel::say("DEST_HASH={}\n", *dest_hex);
    kel::say("REQUEST_PATH={}\n", request_path);
    kel::say("FILE_PATH={}\n", file_path);
    kel::say("libvek {} vellumd listening as tallowmere.node\n", ver);
    kel::say("announce name=libvek-kel-vellumd interval={}s\n", announce_sec);
    kel::say("serving {} bytes from {}\n", page_body->size(), page_file);
    kel::say("serving {} bytes from {} as {}\n", file_body->size(), file_file, file_path);

    // A failed first announce is reported but does not end the run. The counter below starts at 0
    // either way, so the next try comes one full interval later, or not at all when announce_sec
    // is 0.
    if (vek::destinationAnnounce(*dest, bytesOf(announce_data))) {
        kel::say("announce sent\n");
    } else {
        kel::printLastError(allocator, "vek.destinationAnnounce failed");
    }

    // One buffer is lent to every poll, so what an event leaves in it lasts only until the next
    // poll; answer has returned by then. It is acquired last and therefore freed first.
    auto req_buf = vek::Buffer::allocate(allocator, req_data_cap);
    if (!req_buf) return std::unexpected(kel::AppError::OutOfMemory);

    // Time is counted in polls, never read from a clock: every pass adds the
    // poll's time-out, whether it waited or an event came at once.
    std::int64_t since_announce_ms = 0;
    const std::int64_t announce_every_ms = intervalMs(announce_sec);
    for (;;) {
        // The test for more than 0 is needed because an interval of 0 ms would be reached on every
        // pass. With 1 second the counter stands at 1000 after five polls of 200 ms, so the
        // refresh comes just before the sixth.
        if (announce_sec > 0 && since_announce_ms >= announce_every_ms) {
            // A failed refresh is not reported; the next try is a full interval later.
            if (vek::destinationAnnounce(*dest, bytesOf(announce_data))) {
                kel::say("announce refreshed\n");
            }
            // Starting from 0 loses no remainder: every interval below the saturated one is a
            // multiple of 1000 ms and so is hit exactly by steps of 200.
            since_announce_ms = 0;
        }

        const auto polled = vek::eventPoll(*node, poll_ms, req_buf->bytes());
        if (polled) {
            // A kind outside the nine known values is ignored like `none`.
            switch (vek::toEventKind(polled->kind).value_or(vek::EventKind::none)) {
                case vek::EventKind::link_established:
                    kel::say("inbound link established\n");
                    break;
                case vek::EventKind::link_closed:
                    kel::say("link closed\n");
                    break;
                case vek::EventKind::request_incoming:
                    answer(allocator, *node, *polled, request_path, file_path, *page_body,
                           *file_body);
                    break;
                case vek::EventKind::none:
                case vek::EventKind::announce:
                case vek::EventKind::link_failed:
                case vek::EventKind::link_data:
                case vek::EventKind::request_response:
                case vek::EventKind::request_failed:
                    break;
            }
        } else if (polled.error() != vek::Error::Timeout) {
            // A time-out is an ordinary quiet poll and goes on to the counter; every other error
            // ends the run here.
            kel::printLastError(allocator, "vek.eventPoll failed");
            return 1;
        }
        since_announce_ms += poll_ms;
    }
}

// The placeholders are filled by position, the program name first and then the defaults in the
// order in which the options are listed. A new option with a default needs its argument at the
// matching place.
void usage(std::string_view argv0) noexcept {
    kel::say(
        "Usage: {} -c config [-i identity] [-a announce_sec] [-p page_file] [-f file] "
        "[-P request_path]\n"
        "\n"
        "Serve a Kestrowe-compatible /page/ handler over libvek.\n"
        "Destination: tallowmere.node\n"
        "Announce app_data name: libvek-kel-vellumd\n"
        "\n"
        "Options:\n"
        "  -c path   Halvane config file (required)\n"
        "  -i path   Persistent identity file (default {})\n"
        "            Loaded when present, otherwise generated and saved\n"
        "  -a sec    Announce interval seconds (default {}, 0 = once)\n"
        "  -p file   Quenmark page file to serve (default {})\n"
        "  -f file   Download file to serve at /file/test.txt (default {})\n"
        "  -P path   Request path to register (default {})\n",
        argv0, default_identity_path, default_announce_sec, default_page_file, default_file_file,
        default_page_path);
}

// Gives one of three outcomes: settings to run with, an Exit whose message has already been
// printed, or an error left for mainWith to print.
kel::ScanResult<Settings> scan(
    std::span<const std::string_view> args) noexcept {
    const std::string_view argv0 = args.empty() ? std::string_view{} : args.front();
    Settings settings;
    // Kept apart from the settings so that a missing -c can be told from -c with an empty
    // argument, which is accepted.
    std::optional<std::string_view> config_path;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // False for the last argument, so a value option in that place fails each test that needs
        // a value and ends as an unknown option.
        const bool has_value = i + 1 < args.size();
        if (arg == "-c" && has_value) {
            // Stepping i over the value keeps it from being read as an option: `-c -h` takes -h as
            // the config path and prints no usage.
            config_path = args[++i];
        } else if (arg == "-i" && has_value) {
            settings.identity_path = args[++i];
        } else if (arg == "-a" && has_value) {
            const auto value = kel::parseDecimal(args[++i]);
            if (!value) return std::unexpected(value.error());
            if (*value < 0) {
                kel::say("announce interval must be >= 0\n");
                return Exit{1};
            }
            // A value beyond INT64_MAX / 1000 is accepted; run saturates its interval.
            settings.announce_sec = *value;
        } else if (arg == "-p" && has_value) {
            settings.page_file = args[++i];
        } else if (arg == "-f" && has_value) {
            settings.file_file = args[++i];
        } else if (arg == "-P" && has_value) {
            settings.request_path = args[++i];
        } else if (arg == "-h" || arg == "--help") {
            // Ends the scan at once, so help needs no -c and later arguments are not looked at; a
            // bad option further left has already ended it with 1.
            usage(argv0);
            return Exit{0};
        } else {
            kel::say("unknown option: {}\n", arg);
            usage(argv0);
            return Exit{1};
        }
    }
    if (!config_path) {
        usage(argv0);
        return Exit{1};
    }
    settings.config_path = *config_path;
    return settings;
}

int mainWith(std::span<const std::string_view> args, vek::Allocator& allocator,
             kel::Io& io) noexcept {
    const auto scanned = scan(args);
    if (!scanned) return kel::escape(scanned.error());
    if (const auto* exit = std::get_if<Exit>(&*scanned)) return exit->status;
    // Refers into `scanned`, whose views point in turn into the arguments or the constants, so all
    // of these must last until run returns.
    const auto& s = std::get<Settings>(*scanned);
    const auto code = run(allocator, io, s.config_path, s.identity_path, s.page_file, s.file_file,
                          s.request_path, s.file_path, s.announce_sec);
    if (!code) return kel::escape(code.error());
    return *code;
}

}  // namespace vellumd
