// The C interface of the stack: every extern "C" function of vek.h but
// vek_version. Each one checks its arguments, looks its handles up in the
// tables, calls the C++ core and maps the outcome to a status. Nothing
// throws across this boundary, and every failure leaves a text in the
// calling thread's last error.
#include "config/config.hpp"
#include "core/handles.hpp"
#include "core/result.hpp"
#include "crypto/crypto.hpp"
#include "crypto/identity.hpp"
#include "node/node.hpp"
#include "wire/packet.hpp"

#include <vek.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string>

// Gives a function C linkage, so its name is not mangled and a C caller can link to it, and keeps
// the symbol exported even when the library is built with hidden visibility.
#define VEK_API extern "C" __attribute__((visibility("default")))

namespace {

using vek::core::Result;
using vek::crypto::Identity;
using vek::node::Node;

// Counts bytes without the terminator, and applies to the application name and to each aspect
// separately, not to the joined name.
constexpr std::size_t max_name_part = 255;
// Together with the limit above this bounds a joined destination name: 255 bytes plus 64 times a
// dot and 255 bytes makes 16639 at most.
constexpr std::uint64_t max_aspects = 64;
// Shared by the configuration path and the identity paths; request paths have their own limit in
// the node code.
constexpr std::size_t max_file_path = 4096;

// One text per thread, so it must be read on the thread whose call failed. Success does not clear
// it: the text stays until the next failure on that thread replaces it, so the status or a zero
// handle, not the text, tells whether a call failed.
thread_local std::string last_error;

// The table is built on the first call, which C++ makes thread-safe, so no use can come before its
// construction, not even from another file's static initialiser.
vek::core::HandleTable<Node>& nodes() {
    static vek::core::HandleTable<Node> table;
    return table;
}

// Holds identities as const, so several nodes and destinations can share one object and nothing
// reached through this table modifies it.
vek::core::HandleTable<const Identity>& identities() {
    static vek::core::HandleTable<const Identity> table;
    return table;
}

// Returns the status it was given, so a caller can record the text and leave in one return
// statement.
std::int32_t failWith(std::int32_t status, std::string text) {
    last_error = std::move(text);
    return status;
}

std::int32_t invalid(const char* fn, std::string_view what) {
    return failWith(VEK_ERR_INVALID_ARG, fmt::format("{}: {}", fn, what));
}

// Carries a core result over to C: the error's own status and text pass through unchanged, so the
// core decides which code the caller sees.
std::int32_t toStatus(const Result<>& r) {
    if (r) return VEK_OK;
    return failWith(r.error().status, r.error().text);
}

// Runs `body`, turning any escaping exception into VEK_ERR_INTERNAL.
template <class F>
std::int32_t guarded(const char* fn, F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return failWith(VEK_ERR_INTERNAL, fmt::format("{}: out of memory", fn));
    } catch (const std::exception& e) {
        // Formatting allocates and can throw as well. Since guarded() is noexcept, an exception
        // leaving this handler would end the process, so such a failure is reported by its status
        // alone.
        try {
            return failWith(VEK_ERR_INTERNAL, fmt::format("{}: {}", fn, e.what()));
        } catch (...) {
            return VEK_ERR_INTERNAL;
        }
    } catch (...) {
        // Something thrown that is not a std::exception has no message to read, so only the status
        // is returned.
        return VEK_ERR_INTERNAL;
    }
}

// As guarded(), for the functions that return a handle (0 on failure). The
// body sets `handle` and returns VEK_OK, or returns a failing status.
template <class F>
std::uint64_t guardedHandle(const char* fn, F&& body) noexcept {
    // 0 doubles as the failure value, so a real handle must never be 0; vek_destination_create
    // also relies on this when it reads identity 0 as "none".
    std::uint64_t handle = 0;
    // Wraps the one-argument body in the argument-free form that guarded() calls. The handle is
    // passed by reference and counts only with VEK_OK: a value set before a later failure is
    // dropped and 0 is returned.
    const std::int32_t rc = guarded(fn, [&]() -> std::int32_t { return body(handle); });
    return rc == VEK_OK ? handle : 0;
}

// A required C string of 1 to max bytes; false (with the last error set)
// for null, empty or longer. Never reads more than max + 1 bytes.
bool takeText(const char* fn, const char* what, const char* s, std::size_t max, std::string& out) {
    if (!s) {
        invalid(fn, fmt::format("{} is null", what));
        return false;
    }
    // Looking one byte past the limit tells "exactly max" from "too long". With max 255, a text of
    // 255 bytes gives 255 and passes, while one of 300 stops the scan at 256 and is refused below.
    const std::size_t n = ::strnlen(s, max + 1);
    if (n == 0) {
        invalid(fn, fmt::format("{} is empty", what));
        return false;
    }
    if (n > max) {
        invalid(fn, fmt::format("{} is longer than {} bytes", what, max));
        return false;
    }
    out.assign(s, n);
    return true;
}

// Data that is null exactly when its length is 0, at most max bytes.
bool takeData(const char* fn, const std::uint8_t* data, std::uint64_t len, std::size_t max,
              std::span<const std::uint8_t>& out) {
    // Only a null pointer with a length is refused here. Null with length 0 passes, and so does a
    // non-null pointer with length 0; both give an empty span.
    if (!data && len > 0) {
        invalid(fn, "data is null but its length is not 0");
        return false;
    }
    // Compared before the length is narrowed to size_t below, so a huge 64-bit length cannot wrap
    // to a small one on a 32-bit platform.
    if (len > max) {
        invalid(fn, fmt::format("data of {} bytes is larger than the limit of {} bytes", len, max));
        return false;
    }
    // The span borrows the caller's buffer and copies nothing, so the buffer must stay valid and
    // unchanged while the call uses it.
    out = len > 0 ? std::span<const std::uint8_t>(data, static_cast<std::size_t>(len))
                  : std::span<const std::uint8_t>();
    return true;
}

// The C interface passes no length with a destination hash, so only null can be detected; the
// caller must supply at least out.size() readable bytes.
bool takeHash(const char* fn, const std::uint8_t* p, vek::node::Hash& out) {
    if (!p) {
        invalid(fn, "destination hash is null");
        return false;
    }
    std::memcpy(out.data(), p, out.size());
    return true;
}

// The returned shared_ptr keeps the node alive until the calling function ends, even if another
// thread destroys the handle meanwhile. Callers therefore hold it in a local for the whole call.
std::shared_ptr<Node> findNode(std::uint64_t id) { return nodes().find(id); }

std::int32_t unknown(const char* kind, std::uint64_t id) {
    return failWith(VEK_ERR_INVALID_HANDLE, fmt::format("unknown {} handle {}", kind, id));
}

}  // namespace

VEK_API int32_t vek_last_error(char* out, uint64_t cap, uint64_t* written) {
    return guarded("vek_last_error", [&]() -> std::int32_t {
        // Checked first, because every later exit reports through this pointer. It is then set to
        // 0, so a failing call never leaves an old count behind.
        if (!written) return invalid("vek_last_error", "written is null");
        *written = 0;
        if (!out && cap > 0) return invalid("vek_last_error", "out is null");
        // A longer text is cut without a failing status: 40 bytes with cap 16 copy 16, set written
        // to 16 and return VEK_OK. No terminator is added, so the caller must go by written, and a
        // count equal to cap may mean a cut text.
        const std::uint64_t n = std::min<std::uint64_t>(last_error.size(), cap);
        if (n > 0) std::memcpy(out, last_error.data(), n);
        *written = n;
        return VEK_OK;
    });
}

// ---------------------------------------------------------------- nodes

VEK_API uint64_t vek_node_create(const char* config_path) {
    return guardedHandle("vek_node_create", [&](std::uint64_t& handle) -> std::int32_t {
        // libsodium has to be initialised before its functions are used. The calls that make a
        // node or an identity check this; the others that work on handles need one that came from
        // such a call.
        if (!vek::crypto::ready()) return failWith(VEK_ERR_INTERNAL, "libsodium cannot be initialised");
        vek::config::Config config;
        // Null selects the defaults. An empty string does not: takeText refuses it, and a file
        // that fails to load is an error rather than a fallback to the defaults.
        if (config_path) {
            std::string path;
            if (!takeText("vek_node_create", "configuration path", config_path, max_file_path, path)) {
                return VEK_ERR_INVALID_ARG;
            }
            auto loaded = vek::config::load(path);
            if (!loaded) return failWith(loaded.error().status, loaded.error().text);
            config = std::move(*loaded);
        } else {
            config = vek::config::defaults();
        }
        // Inserted last, so a failed load leaves no handle behind. The node is not started here;
        // that takes a call to vek_node_start.
        handle = nodes().insert(std::make_shared<Node>(std::move(config)));
        return VEK_OK;
    });
}

VEK_API int32_t vek_node_set_identity(uint64_t node, uint64_t identity) {
    return guarded("vek_node_set_identity", [&]() -> std::int32_t {
        auto n = findNode(node);
        if (!n) return unknown("node", node);
        // The node was looked up first, so when both handles are bad the error names the node.
        auto id = identities().find(identity);
        if (!id) return unknown("identity", identity);
        return toStatus(n->setIdentity(std::move(id)));
    });
}

VEK_API int32_t vek_node_start(uint64_t node) {
    return guarded("vek_node_start", [&]() -> std::int32_t {
        auto n = findNode(node);
        return n ? toStatus(n->start()) : unknown("node", node);
    });
}

VEK_API int32_t vek_node_stop(uint64_t node) {
    return guarded("vek_node_stop", [&]() -> std::int32_t {
        auto n = findNode(node);
        return n ? toStatus(n->stop()) : unknown("node", node);
    });
}

VEK_API int32_t vek_node_destroy(uint64_t node) {
    return guarded("vek_node_destroy", [&]() -> std::int32_t {
        // The local shared_ptr keeps the object alive through shutdown(). Calls on other threads
        // that found the node earlier hold their own, so the Node is destroyed only when the last
        // of them returns.
        auto n = nodes().take(node);
        if (!n) return unknown("node", node);
        n->shutdown();
        return VEK_OK;
    });
}

VEK_API int32_t vek_event_poll(uint64_t node, vek_event_t* event, int32_t timeout_ms) {
    return guarded("vek_event_poll", [&]() -> std::int32_t {
        if (!event) return invalid("vek_event_poll", "event is null");
        auto n = findNode(node);
        // The timeout is handed on unchecked, so poll() alone decides what zero or a negative
        // value means. The local `n` keeps the node alive while the call waits.
        return n ? toStatus(n->poll(*event, timeout_ms)) : unknown("node", node);
    });
}

// ---------------------------------------------------------------- identities

VEK_API uint64_t vek_identity_generate(void) {
    return guardedHandle("vek_identity_generate", [&](std::uint64_t& handle) -> std::int32_t {
        if (!vek::crypto::ready()) return failWith(VEK_ERR_INTERNAL, "libsodium cannot be initialised");
        handle = identities().insert(std::make_shared<const Identity>(Identity::generate()));
        return VEK_OK;
    });
}

VEK_API uint64_t vek_identity_load(const char* path) {
    return guardedHandle("vek_identity_load", [&](std::uint64_t& handle) -> std::int32_t {
        if (!vek::crypto::ready()) return failWith(VEK_ERR_INTERNAL, "libsodium cannot be initialised");
        std::string p;
        if (!takeText("vek_identity_load", "path", path, max_file_path, p)) return VEK_ERR_INVALID_ARG;
        auto loaded = Identity::load(p);
        if (!loaded) return failWith(loaded.error().status, loaded.error().text);
        handle = identities().insert(std::make_shared<const Identity>(std::move(*loaded)));
        return VEK_OK;
    });
}

VEK_API int32_t vek_identity_save(uint64_t identity, const char* path) {
    return guarded("vek_identity_save", [&]() -> std::int32_t {
        // The path is checked before the handle is looked up, so a bad path is reported even when
        // the identity is unknown too.
        std::string p;
        if (!takeText("vek_identity_save", "path", path, max_file_path, p)) return VEK_ERR_INVALID_ARG;
        auto id = identities().find(identity);
        if (!id) return unknown("identity", identity);
        return toStatus(id->save(p));
    });
}

VEK_API int32_t vek_identity_destroy(uint64_t identity) {
    return guarded("vek_identity_destroy", [&]() -> std::int32_t {
        // Drops only the reference taken here; the Identity itself lives on while anything else
        // still shares it.
        return identities().take(identity) ? VEK_OK : unknown("identity", identity);
    });
}

// ---------------------------------------------------------------- destinations

VEK_API uint64_t vek_destination_create(uint64_t node, uint64_t identity, const char* app_name,
                                        const char* const* aspects, uint64_t aspect_count,
                                        int32_t accepts_links) {
    constexpr const char* fn = "vek_destination_create";
    return guardedHandle(fn, [&](std::uint64_t& handle) -> std::int32_t {
        std::string name;
        if (!takeText(fn, "application name", app_name, max_name_part, name)) return VEK_ERR_INVALID_ARG;
        // The count is bounded before the array is touched, so a wild value cannot drive the loop
        // below through the caller's memory.
        if (aspect_count > max_aspects) {
            return invalid(fn, fmt::format("{} aspects, at most {} allowed", aspect_count, max_aspects));
        }
        if (aspect_count > 0 && !aspects) return invalid(fn, "aspects is null but the count is not 0");
        // Builds the dotted name in order: "chat" with the aspects "room" and "one" becomes
        // "chat.room.one". A null entry is caught by takeText, and the error gives its index
        // counted from 0.
        for (std::uint64_t i = 0; i < aspect_count; ++i) {
            std::string aspect;
            const std::string what = fmt::format("aspect {}", i);
            if (!takeText(fn, what.c_str(), aspects[i], max_name_part, aspect)) return VEK_ERR_INVALID_ARG;
            name += '.';
            name += aspect;
        }
        // Stricter than C truth: 2 or -1 is refused instead of being read as yes.
        if (accepts_links != 0 && accepts_links != 1) {
            return invalid(fn, fmt::format("accepts_links must be 0 or 1, not {}", accepts_links));
        }
        auto n = findNode(node);
        if (!n) return unknown("node", node);
        // Identity 0 leaves this pointer null, and createDestination receives it that way. Any
        // other value must be a known handle, so a stale one fails rather than passing as "none".
        std::shared_ptr<const Identity> id;
        if (identity != 0) {
            id = identities().find(identity);
            if (!id) return unknown("identity", identity);
        }
        auto created = n->createDestination(std::move(id), name, accepts_links == 1);
        if (!created) return failWith(created.error().status, created.error().text);
        handle = *created;
        return VEK_OK;
    });
}

VEK_API int32_t vek_destination_register_request_handler(uint64_t destination, const char* path) {
    constexpr const char* fn = "vek_destination_register_request_handler";
    return guarded(fn, [&]() -> std::int32_t {
        std::string p;
        if (!takeText(fn, "path", path, vek::node::max_request_path, p)) return VEK_ERR_INVALID_ARG;
        // The destination handle alone leads to its node, which is why the functions on an
        // existing destination take no node argument. The handle is still passed on, because the
        // node needs to know which destination is meant.
        auto n = vek::node::destinationOwners().find(destination);
        return n ? toStatus(n->registerHandler(destination, std::move(p)))
                 : unknown("destination", destination);
    });
}

VEK_API int32_t vek_destination_announce(uint64_t destination, const uint8_t* data, uint64_t len) {
    constexpr const char* fn = "vek_destination_announce";
    return guarded(fn, [&]() -> std::int32_t {
        std::span<const std::uint8_t> d;
        if (!takeData(fn, data, len, vek::wire::max_app_data, d)) return VEK_ERR_INVALID_ARG;
        auto n = vek::node::destinationOwners().find(destination);
        return n ? toStatus(n->announce(destination, d)) : unknown("destination", destination);
    });
}

VEK_API int32_t vek_destination_hash(uint64_t destination, uint8_t* out, uint64_t cap,
                                     uint64_t* written) {
    constexpr const char* fn = "vek_destination_hash";
    return guarded(fn, [&]() -> std::int32_t {
        if (!written) return invalid(fn, "written is null");
        *written = 0;
        // Required even with a capacity of 0, unlike in vek_last_error.
        if (!out) return invalid(fn, "out is null");
        auto n = vek::node::destinationOwners().find(destination);
        if (!n) return unknown("destination", destination);
        auto hash = n->destinationHash(destination);
        if (!hash) return failWith(hash.error().status, hash.error().text);
        const std::uint64_t k = std::min<std::uint64_t>(cap, hash->size());
        std::memcpy(out, hash->data(), k);
        *written = k;
        // The first bytes and their count have already been delivered at this point, so a caller
        // that gets VEK_ERR_TRUNCATED holds a valid prefix, not a whole hash.
        if (k < hash->size()) {
            return failWith(VEK_ERR_TRUNCATED,
                            fmt::format("{}: capacity {} is below the {} bytes of a hash", fn, cap,
                                        hash->size()));
        }
        return VEK_OK;
    });
}

VEK_API int32_t vek_destination_destroy(uint64_t destination) {
    return guarded("vek_destination_destroy", [&]() -> std::int32_t {
        auto n = vek::node::destinationOwners().find(destination);
        return n ? toStatus(n->destroyDestination(destination)) : unknown("destination", destination);
    });
}

// ---------------------------------------------------------------- requests

VEK_API int32_t vek_request_respond(uint64_t node, const uint8_t* request_id, uint64_t request_id_len,
                                    const uint8_t* data, uint64_t len) {
    constexpr const char* fn = "vek_request_respond";
    return guarded(fn, [&]() -> std::int32_t {
        if (!request_id) return invalid(fn, "request id is null");
        // The length must match exactly; a longer buffer is refused too, not cut.
        if (request_id_len != VEK_HASH_LEN) {
            return invalid(fn, fmt::format("request id has {} bytes, expected {}", request_id_len,
                                           static_cast<int>(VEK_HASH_LEN)));
        }
        vek::node::Hash id{};
        std::memcpy(id.data(), request_id, id.size());
        std::span<const std::uint8_t> d;
        if (!takeData(fn, data, len, vek::node::max_payload, d)) {
            // A body too large still ends its request: the client hears why at once.
            if (data && len > vek::node::max_payload) {
                // The test for data above leaves out a null pointer with a length, a misuse that
                // does not end the request. An unknown node is passed over here, since the call
                // returns VEK_ERR_INVALID_ARG in either case.
                if (auto n = findNode(node)) n->refuseResponse(id, len);
            }
            return VEK_ERR_INVALID_ARG;
        }
        auto n = findNode(node);
        if (!n) return unknown("node", node);
        return toStatus(n->respond(id, d));
    });
}

// ---------------------------------------------------------------- paths

VEK_API int32_t vek_path_request(uint64_t node, const uint8_t* dest_hash) {
    constexpr const char* fn = "vek_path_request";
    return guarded(fn, [&]() -> std::int32_t {
        vek::node::Hash hash{};
        if (!takeHash(fn, dest_hash, hash)) return VEK_ERR_INVALID_ARG;
        auto n = findNode(node);
        return n ? toStatus(n->pathRequest(hash)) : unknown("node", node);
    });
}

VEK_API int32_t vek_path_table(uint64_t node, vek_path_entry_t* out, uint64_t cap, uint64_t* written,
                               int32_t max_hops) {
    constexpr const char* fn = "vek_path_table";
    return guarded(fn, [&]() -> std::int32_t {
        if (!written) return invalid(fn, "written is null");
        *written = 0;
        if (!out && cap > 0) return invalid(fn, "out is null");
        auto n = findNode(node);
        if (!n) return unknown("node", node);
        // Clamps instead of casting directly. With a 32-bit size_t, a cap of 5000000000 becomes
        // 4294967295, where a plain cast would wrap it to 705032704.
        const auto rows = static_cast<std::size_t>(
            std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
        auto copied = n->pathTable(std::span<vek_path_entry_t>(out, out ? rows : 0), max_hops);
        if (!copied) return failWith(copied.error().status, copied.error().text);
        *written = *copied;
        return VEK_OK;
    });
}

// ---------------------------------------------------------------- links

VEK_API uint64_t vek_link_open(uint64_t node, const uint8_t* dest_hash) {
    constexpr const char* fn = "vek_link_open";
    return guardedHandle(fn, [&](std::uint64_t& handle) -> std::int32_t {
        vek::node::Hash hash{};
        if (!takeHash(fn, dest_hash, hash)) return VEK_ERR_INVALID_ARG;
        auto n = findNode(node);
        if (!n) return unknown("node", node);
        auto opened = n->openLink(hash);
        if (!opened) return failWith(opened.error().status, opened.error().text);
        handle = *opened;
        return VEK_OK;
    });
}

VEK_API int32_t vek_link_request(uint64_t node, uint64_t link, const char* path, const uint8_t* data,
                                 uint64_t len, int32_t timeout_ms, uint8_t* id_out, uint64_t id_cap,
                                 uint64_t* written) {
    constexpr const char* fn = "vek_link_request";
    return guarded(fn, [&]() -> std::int32_t {
        if (!written) return invalid(fn, "written is null");
        *written = 0;
        if (!id_out) return invalid(fn, "id_out is null");
        // All checks on the output come before the request is made, so no request goes out whose
        // id the caller has no room to receive. A larger capacity is fine.
        if (id_cap < VEK_HASH_LEN) {
            return invalid(fn, fmt::format("id capacity {} is below the {} bytes of a request id",
                                           id_cap, static_cast<int>(VEK_HASH_LEN)));
        }
        std::string p;
        if (!takeText(fn, "path", path, vek::node::max_request_path, p)) return VEK_ERR_INVALID_ARG;
        std::span<const std::uint8_t> d;
        if (!takeData(fn, data, len, vek::node::max_payload, d)) return VEK_ERR_INVALID_ARG;
        auto n = findNode(node);
        if (!n) return unknown("node", node);
        auto owner = vek::node::linkOwners().find(link);
        if (!owner) return unknown("link", link);
        // Both handles can be valid and still not fit together. If link 7 was opened on node 1 and
        // is passed with node 2, the owner found for the link is a different object, and the call
        // fails before anything is sent.
        if (owner != n) {
            return failWith(VEK_ERR_INVALID_HANDLE,
                            fmt::format("link {} does not belong to node {}", link, node));
        }
        auto id = n->request(link, p, d, timeout_ms);
        if (!id) return failWith(id.error().status, id.error().text);
        std::memcpy(id_out, id->data(), id->size());
        *written = id->size();
        return VEK_OK;
    });
}

VEK_API int32_t vek_link_close(uint64_t link) {
    return guarded("vek_link_close", [&]() -> std::int32_t {
        // As with destinations, the link handle is enough to find its node, so closing needs no
        // node argument.
        auto n = vek::node::linkOwners().find(link);
        return n ? toStatus(n->closeLink(link)) : unknown("link", link);
    });
}
