/*
 * Turns a command line into one page fetch. mainWith lets scan read the arguments and hands the
 * settings to run, which acquires node, identity, page buffer and link in turn and guards each, so
 * they are released in reverse on every return. The phases openLink, awaitEstablished and
 * fetchPage must run in that order, and they share one Fetch whose elapsed_ms carries the used
 * budget from each to the next. Failures met on the way are reported where they occur and become
 * status 1; a refused standard output and a bad number travel up as errors for mainWith to report.
 */
#include "vellumget.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "decimal.hpp"
#include "last_error.hpp"
#include "report.hpp"
#include "root.hpp"
#include "scope_exit.hpp"

namespace vellumget {

namespace {

// Equals ten phase 1 polls of 200 counted ms, so a silent network gets a new path request before
// every tenth poll.
constexpr std::int64_t path_retry_ms = 2000;
constexpr std::int32_t open_poll_ms = 200;      // phase 1
constexpr std::int32_t wait_poll_ms = 500;      // phases 2 and 3
constexpr std::int32_t least_request_ms = 1000;
constexpr std::size_t stdout_buf_len = 1024;

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();

// A -t too large to count in milliseconds saturates instead of being refused:
// such a budget never runs out in practice either way.
std::int64_t deadlineMs(std::int64_t timeout_sec) noexcept {
    std::int64_t ms = 0;
    // The builtin reports a product that does not fit instead of overflowing a signed value.
    // 9223372036854775 seconds still fit; one second more saturates.
    if (__builtin_mul_overflow(timeout_sec, 1000, &ms)) {
        // A hugely negative time-out saturates downwards, so the phase loops are not entered. scan
        // refuses such values, but run does not check them itself.
        return timeout_sec > 0 ? int64_max : std::numeric_limits<std::int64_t>::min();
    }
    return ms;
}

// Counted time never wraps, even under a saturated deadline.
std::int64_t counted(std::int64_t elapsed_ms, std::int32_t poll_ms) noexcept {
    // The test subtracts from the maximum so that it cannot overflow itself. Once the count
    // reaches int64_max it is no longer below any deadline, so the loops end even under a
    // saturated one.
    return elapsed_ms > int64_max - poll_ms ? int64_max : elapsed_ms + poll_ms;
}

vek::Bytes asBytes(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// What the three phases share.
struct Fetch {
    vek::Allocator& allocator;
    vek::Node node;
    vek::Bytes dest;             // the target's 16 hash bytes
    std::string_view dest_hex;
    vek::MutableBytes page_buf;  // lent whole to every poll
    std::int64_t deadline_ms;
    // Can pass the deadline by less than one poll, because the loops test it before polling: 1700
    // counted ms plus a 500 ms poll gives 2200 under a budget of 2000.
    std::int64_t elapsed_ms = 0;
};

// The kind of an event, or nothing for a value that names no kind (ignored
// like any other event a phase does not wait for).
std::optional<vek::EventKind> kindOf(const vek::Event& event) noexcept {
    return vek::toEventKind(event.kind);
}

// Phase 1: ask for a path every 2000 counted ms and open a link once the
// target's announce has been seen or a path to it is known. Nothing when the
// phase ends without a link (reported).
std::optional<vek::Link> openLink(Fetch& f) noexcept {
    // Starts one interval in the past: 0 - (-2000) reaches 2000, so the first pass asks for a path
    // at counted 0.
    std::int64_t last_path_req = -path_retry_ms;
    bool need_path_req = true;
    bool saw_announce = false;
    std::optional<vek::Link> link;
    while (f.elapsed_ms < f.deadline_ms && !link) {
        if (need_path_req || f.elapsed_ms - last_path_req >= path_retry_ms) {
            if (!vek::pathRequest(f.node, f.dest)) {
                kel::printLastError(f.allocator, "vek.pathRequest failed");
            }
            // Set after a failed request too, so a failure is retried after 2000 counted ms and
            // not on the very next pass.
            last_path_req = f.elapsed_ms;
            need_path_req = false;
            // This look-up only chooses the message. The link is opened further down, after an
            // announce or an idle poll.
            if (pathKnown(f.node, f.dest)) {
                kel::say("path known, waiting for destination identity announce\n");
            } else {
                kel::say("requesting path to {}\n", f.dest_hex);
            }
        }

        auto event = vek::eventPoll(f.node, open_poll_ms, f.page_buf);
        // A time-out is the normal answer of an idle poll and must be told apart from the other
        // errors, which end the phase.
        if (!event && event.error() == vek::Error::Timeout) {
            // Once the target is in sight, every idle poll retries the open, silently.
            if (saw_announce || pathKnown(f.node, f.dest)) {
                // A failed open leaves `link` empty, so the loop goes on to the next poll.
                if (auto opened = vek::linkOpen(f.node, f.dest)) link = *opened;
            }
        } else if (!event) {
            kel::printLastError(f.allocator, "vek.eventPoll failed");
            return std::nullopt;
        } else {
            const auto kind = kindOf(*event);
            // An empty optional compares unequal to every kind, so an event of unknown kind takes
            // neither branch.
            if (kind == vek::EventKind::announce &&
                hashEq(vek::eventDestinationHash(*event), f.dest)) {
                saw_announce = true;
                kel::say("announce for target (hops={})\n", static_cast<unsigned>(event->hops));
                if (auto opened = vek::linkOpen(f.node, f.dest)) {
                    link = *opened;
                } else {
                    kel::printLastError(f.allocator, "vek.linkOpen after announce");
                }
            } else if (kind == vek::EventKind::link_failed) {
                // Does not end the phase: no link is held yet, and a later announce or idle poll
                // can still open one.
                kel::say("link failed while opening: {}\n", vek::eventErrorMessage(*event));
            }
        }
        // Counted after a successful open as well: a link opened in the first poll starts phase 2
        // at 200, not at 0.
        f.elapsed_ms = counted(f.elapsed_ms, open_poll_ms);
    }
    if (!link) kel::say("timed out before link open\n");
    return link;
}

// Phase 2: wait for the link to be established. False when the phase ends
// otherwise (reported).
bool awaitEstablished(Fetch& f) noexcept {
    while (f.elapsed_ms < f.deadline_ms) {
        auto event = vek::eventPoll(f.node, wait_poll_ms, f.page_buf);
        // Counted before the result is looked at, because the `continue` for a time-out would
        // otherwise skip it and an idle link would be polled without end.
        f.elapsed_ms = counted(f.elapsed_ms, wait_poll_ms);
        if (!event) {
            if (event.error() == vek::Error::Timeout) continue;
            kel::printLastError(f.allocator, "vek.eventPoll failed");
            return false;
        }
        // Kinds without a name are mapped to `none` and so reach the default branch, which leaves
        // the switch and polls again.
        switch (kindOf(*event).value_or(vek::EventKind::none)) {
            case vek::EventKind::link_established:
                kel::say("link established\n");
                return true;
            case vek::EventKind::link_failed:
                kel::say("link establishment failed: {}\n", vek::eventErrorMessage(*event));
                return false;
            case vek::EventKind::link_closed:
                kel::say("link closed before establish\n");
                return false;
            default:
                break;
        }
    }
    kel::say("timed out waiting for link establishment\n");
    return false;
}

// Writes the body of a response to standard output, with a newline added when
// it does not end in one; an empty body writes nothing.
bool writeBody(kel::Io& io, vek::Bytes body) noexcept {
    // Must come first, since back() below is undefined for an empty body.
    if (body.empty()) return true;
    std::array<std::uint8_t, stdout_buf_len> stdout_buf;
    kel::BufferedStdout out(io, stdout_buf);
    bool ok = out.write(body);
    if (ok && body.back() != '\n') ok = out.write(asBytes("\n"));
    // flush stands on the left so that it runs even after a failed write; with the operands
    // swapped, && would skip it.
    return out.flush() && ok;
}

// Phase 3: one request for the page and the first response, printed.
std::expected<std::uint8_t, kel::AppError> fetchPage(Fetch& f, kel::Io& io, vek::Link link,
                                                     std::string_view page_path) noexcept {
    // The request's own time-out is at least 1000 ms; a remaining budget
    // beyond the 32-bit field saturates rather than wrapping.
    const std::int64_t remaining = f.deadline_ms - f.elapsed_ms;
    // The clamp comes before the cast, so the value fits 32 bits. With 700 ms used, a budget of
    // 2000 gives 1300 and one of 1000 gives 1000 instead of 300; a negative remainder gives 1000
    // too.
    const auto timeout_ms = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(remaining, least_request_ms, int32_max));
    if (!vek::linkRequest(f.node, link, page_path, {}, timeout_ms)) {
        kel::printLastError(f.allocator, "vek.linkRequest failed");
        return 1;
    }
    kel::say("request sent for {}\n", page_path);

    while (f.elapsed_ms < f.deadline_ms) {
        auto event = vek::eventPoll(f.node, wait_poll_ms, f.page_buf);
        f.elapsed_ms = counted(f.elapsed_ms, wait_poll_ms);
        if (!event) {
            if (event.error() == vek::Error::Timeout) continue;
            kel::printLastError(f.allocator, "vek.eventPoll failed");
            return 1;
        }
        switch (kindOf(*event).value_or(vek::EventKind::none)) {
            case vek::EventKind::request_response: {
                // The accessor never reaches past the lent buffer, whatever
                // length the library claims.
                const vek::Bytes body = vek::eventAppData(*event);
                kel::say("\n=== Page Content ({} bytes) ===\n", body.size());
                // Leaves before the warning and the end marker. Nothing is reported here; mainWith
                // does that from the error.
                if (!writeBody(io, body)) return std::unexpected(kel::AppError::WriteFailed);
                if (event->app_data_truncated != 0) {
                    kel::say("warning: response truncated to {} bytes\n", page_buf_cap);
                }
                kel::say("=== End of Page ===\n");
                // Half a page is no page: a caller that chains on the status
                // must not go on with it.
                return event->app_data_truncated != 0 ? 1 : 0;
            }
            case vek::EventKind::request_failed:
                kel::say("request failed: {}\n", vek::eventErrorMessage(*event));
                return 1;
            case vek::EventKind::link_closed:
                kel::say("link closed before response\n");
                return 1;
            default:
                break;
        }
    }
    kel::say("timed out waiting for page response\n");
    return 1;
}

}  // namespace

vek::Result<std::string_view> parseTarget(std::string_view target,
                                          std::span<std::uint8_t, vek::hash_len> hash_out) noexcept {
    const auto colon = target.find(':');
    // The last test catches an empty page path: 32 digits and a colon make 33 bytes, with the
    // colon at 32. It also ensures that the final substr returns at least one byte.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == target.size()) {
        return std::unexpected(vek::Error::InvalidArg);
    }
    if (auto read = vek::hexToHash(target.substr(0, colon), hash_out); !read) {
        return std::unexpected(read.error());
    }
    return target.substr(colon + 1);
}

bool hashEq(vek::Bytes a, vek::Bytes b) noexcept {
    // Both lengths are checked first because memcmp reads 16 bytes from each side.
    return a.size() == vek::hash_len && b.size() == vek::hash_len &&
           std::memcmp(a.data(), b.data(), vek::hash_len) == 0;
}

bool pathKnown(vek::Node node, vek::Bytes dest) noexcept {
    // Left uninitialised, so only rows covered by a successful call's count may be read.
    std::array<vek::PathEntry, path_table_cap> table;  // filled by the library
    const auto count = vek::pathTable(node, table, -1);
    if (!count) return false;
    const auto rows = std::min<std::uint64_t>(*count, table.size());
    for (std::size_t i = 0; i < rows; ++i) {
        const vek::PathEntry& row = table[i];
        // Only a row that claims exactly its 16-byte hash field is compared.
        if (row.hash_len == vek::hash_len && hashEq(row.hash, dest)) return true;
    }
    return false;
}

std::expected<std::uint8_t, kel::AppError> run(vek::Allocator& allocator, kel::Io& io,
                                               std::string_view config_path,
                                               std::string_view target,
                                               std::int64_t timeout_sec) noexcept {
    const std::string_view ver = vek::version();
    // Compares the whole text, so "1.2.0" is refused where "1.2" is wanted. It comes before
    // anything is acquired.
    if (ver != vek::api_version) {
        kel::say("libvek version mismatch: got {} want {}\n", ver, vek::api_version);
        return 1;
    }

    vek::Hash dest_hash{};
    const auto page_path = parseTarget(target, dest_hash);
    if (!page_path) {
        kel::say("target must be <32-hex-dest>:<page_path>\n");
        return 1;
    }
    std::array<char, 2 * vek::hash_len> dest_hex_buf;
    const auto dest_hex = vek::hashToHex(dest_hash, dest_hex_buf);
    if (!dest_hex) {
        kel::say("failed to encode destination hash\n");
        return 1;
    }

    const auto node = vek::nodeCreate(config_path);
    if (!node) {
        kel::printLastError(allocator, "vek.nodeCreate failed");
        return 1;
    }
    // Each guard is declared right after its acquisition succeeds, so a failure releases only what
    // exists. The cast drops the result: a failing release changes neither the messages nor the
    // status.
    const kel::ScopeExit destroy_node{[&] { (void)vek::nodeDestroy(*node); }};

    const auto identity = vek::identityGenerate();
    if (!identity) {
        kel::printLastError(allocator, "vek.identityGenerate failed");
        return 1;
    }
    const kel::ScopeExit destroy_identity{[&] { (void)vek::identityDestroy(*identity); }};

    if (!vek::nodeSetIdentity(*node, *identity)) {
        kel::printLastError(allocator, "vek.nodeSetIdentity failed");
        return 1;
    }
    if (!vek::nodeStart(*node)) {
        kel::printLastError(allocator, "vek.nodeStart failed");
        return 1;
    }
    // Declared only once the node has started, so a failed start destroys the node without
    // stopping it.
    const kel::ScopeExit stop_node{[&] { (void)vek::nodeStop(*node); }};

    kel::say("libvek {} fetching {} from {}\n", ver, *page_path, *dest_hex);

    auto page_buf = vek::Buffer::allocate(allocator, page_buf_cap);  // freed by its own end
    if (!page_buf) {
        kel::say("out of memory\n");
        return 1;
    }

    // Holds a reference and views to things owned by this call, such as dest_hash and the page
    // buffer, so it must not outlive them.
    Fetch fetch{.allocator = allocator,
                .node = *node,
                .dest = dest_hash,
                .dest_hex = *dest_hex,
                .page_buf = page_buf->bytes(),
                .deadline_ms = deadlineMs(timeout_sec)};

    const auto link = openLink(fetch);
    if (!link) return 1;
    const kel::ScopeExit close_link{[&] { (void)vek::linkClose(*link); }};

    if (!awaitEstablished(fetch)) return 1;
    return fetchPage(fetch, io, *link, *page_path);
}

void usage(std::string_view argv0) noexcept {
    kel::say("Usage: {} [-c config] [-t timeout_sec] <dest_hash>:<page_path>\n"
             "\n"
             "Fetch a Kestrowe / vellumd page over libvek (Kel bindings).\n"
             "\n"
             "Options:\n"
             "  -c path   Halvane config file (required for network interfaces)\n"
             "  -t sec    Overall timeout in seconds (default {})\n"
             "\n"
             "Example:\n"
             "  {} -c ../libvek-vellumget/config.example "
             "3f9a0c5e7b1d24680ace13579bdf0246:/page/index.qm\n",
             argv0, default_timeout_sec, argv0);
}

kel::ScanResult<Settings> scan(
    std::span<const std::string_view> args) noexcept {
    // front() on an empty span is undefined, so an empty argument list gets an empty program name.
    const std::string_view argv0 = args.empty() ? std::string_view{} : args.front();
    std::optional<std::string_view> config_path;
    std::optional<std::string_view> target;
    std::int64_t timeout_sec = default_timeout_sec;

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // False for an option in last place. A final "-c" or "-t" then falls through to the branch
        // for unknown options.
        const bool has_value = i + 1 < args.size();
        if (arg == "-c" && has_value) {
            // The increment consumes the value, whatever it looks like: in "-c -h" the config path
            // is "-h". A repeated option replaces the earlier value.
            config_path = args[++i];
        } else if (arg == "-t" && has_value) {
            const auto value = kel::parseDecimal(args[++i]);
            if (!value) return std::unexpected(value.error());
            if (*value <= 0) {
                kel::say("timeout must be positive\n");
                return Exit{1};
            }
            timeout_sec = *value;
        } else if (arg == "-h" || arg == "--help") {
            usage(argv0);
            // Ends the scan at once, so arguments after -h are not checked, while a mistake before
            // it has already been reported.
            return Exit{0};
        } else if (arg.starts_with('-')) {
            kel::say("unknown option: {}\n", arg);
            usage(argv0);
            return Exit{1};
        } else if (target) {
            kel::say("extra argument: {}\n", arg);
            usage(argv0);
            return Exit{1};
        } else {
            target = arg;
        }
    }
    // Can be tested only after the loop, because options and target may come in any order.
    if (!target || !config_path) {
        usage(argv0);
        return Exit{1};
    }
    return Settings{.config_path = *config_path, .target = *target, .timeout_sec = timeout_sec};
}

int mainWith(std::span<const std::string_view> args, vek::Allocator& allocator,
             kel::Io& io) noexcept {
    const auto scanned = scan(args);
    if (!scanned) return kel::escape(scanned.error());
    if (const auto* done = std::get_if<Exit>(&*scanned)) return done->status;
    const auto& settings = std::get<Settings>(*scanned);
    const auto code = run(allocator, io, settings.config_path, settings.target,
                          settings.timeout_sec);
    if (!code) return kel::escape(code.error());
    return *code;
}

}  // namespace vellumget
