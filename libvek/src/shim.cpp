// The C interface of the stack: every extern "C" function of vek.h but
// vek_version. Each one checks its arguments, looks its handles up in the
// tables, calls the C++ core and maps the outcome to a status. Nothing
// throws across this boundary, and every failure leaves a text in the
// calling thread's last error.
#include "config/config.hpp"
#include "core/handles.hpp"
#include "core/result.hpp"
#include "node/node.hpp"

#include <vek.h>

#include <fmt/format.h>

#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>

#define VEK_API extern "C" __attribute__((visibility("default")))

namespace {

using vek::core::Error;
using vek::core::Result;
using vek::node::Node;

thread_local std::string last_error;

vek::core::HandleTable<Node>& nodes() {
    static vek::core::HandleTable<Node> table;
    return table;
}

std::int32_t failWith(std::int32_t status, std::string text) {
    last_error = std::move(text);
    return status;
}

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
        try {
            return failWith(VEK_ERR_INTERNAL, fmt::format("{}: {}", fn, e.what()));
        } catch (...) {
            return VEK_ERR_INTERNAL;
        }
    } catch (...) {
        return VEK_ERR_INTERNAL;
    }
}

// As guarded(), for the functions that return a handle (0 on failure).
template <class F>
std::uint64_t guardedHandle(const char* fn, F&& body) noexcept {
    std::uint64_t handle = 0;
    const std::int32_t rc = guarded(fn, [&]() -> std::int32_t {
        auto r = body();
        if (!r) return failWith(r.error().status, r.error().text);
        handle = *r;
        return VEK_OK;
    });
    return rc == VEK_OK ? handle : 0;
}

std::shared_ptr<Node> findNode(std::uint64_t id) { return nodes().find(id); }

std::int32_t unknownNode(std::uint64_t id) {
    return failWith(VEK_ERR_INVALID_HANDLE, fmt::format("unknown node handle {}", id));
}

std::int32_t notSupported() { return failWith(VEK_ERR_STATE, "not supported yet"); }

}  // namespace

VEK_API int32_t vek_last_error(char* out, uint64_t cap, uint64_t* written) {
    return guarded("vek_last_error", [&]() -> std::int32_t {
        if (!written) return failWith(VEK_ERR_INVALID_ARG, "vek_last_error: written is null");
        *written = 0;
        if (!out && cap > 0) return failWith(VEK_ERR_INVALID_ARG, "vek_last_error: out is null");
        const std::uint64_t n = std::min<std::uint64_t>(last_error.size(), cap);
        if (n > 0) std::memcpy(out, last_error.data(), n);
        *written = n;
        return VEK_OK;
    });
}

VEK_API uint64_t vek_node_create(const char* config_path) {
    return guardedHandle("vek_node_create", [&]() -> Result<std::uint64_t> {
        vek::config::Config config;
        if (config_path) {
            auto loaded = vek::config::load(config_path);
            if (!loaded) return std::unexpected(loaded.error());
            config = std::move(*loaded);
        } else {
            config = vek::config::defaults();
        }
        return nodes().insert(std::make_shared<Node>(std::move(config)));
    });
}

VEK_API int32_t vek_node_start(uint64_t node) {
    return guarded("vek_node_start", [&]() -> std::int32_t {
        auto n = findNode(node);
        return n ? toStatus(n->start()) : unknownNode(node);
    });
}

VEK_API int32_t vek_node_stop(uint64_t node) {
    return guarded("vek_node_stop", [&]() -> std::int32_t {
        auto n = findNode(node);
        return n ? toStatus(n->stop()) : unknownNode(node);
    });
}

VEK_API int32_t vek_node_destroy(uint64_t node) {
    return guarded("vek_node_destroy", [&]() -> std::int32_t {
        auto n = nodes().take(node);
        if (!n) return unknownNode(node);
        n->shutdown();
        return VEK_OK;
    });
}

VEK_API int32_t vek_event_poll(uint64_t node, vek_event_t* event, int32_t timeout_ms) {
    return guarded("vek_event_poll", [&]() -> std::int32_t {
        if (!event) return failWith(VEK_ERR_INVALID_ARG, "vek_event_poll: event is null");
        auto n = findNode(node);
        return n ? toStatus(n->poll(*event, timeout_ms)) : unknownNode(node);
    });
}

VEK_API int32_t vek_node_set_identity(uint64_t, uint64_t) { return notSupported(); }
VEK_API uint64_t vek_identity_generate(void) { notSupported(); return 0; }
VEK_API uint64_t vek_identity_load(const char*) { notSupported(); return 0; }
VEK_API int32_t vek_identity_save(uint64_t, const char*) { return notSupported(); }
VEK_API int32_t vek_identity_destroy(uint64_t) { return notSupported(); }
VEK_API uint64_t vek_destination_create(uint64_t, uint64_t, const char*, const char* const*,
                                        uint64_t, int32_t) {
    notSupported();
    return 0;
}
VEK_API int32_t vek_destination_register_request_handler(uint64_t, const char*) {
    return notSupported();
}
VEK_API int32_t vek_destination_announce(uint64_t, const uint8_t*, uint64_t) {
    return notSupported();
}
VEK_API int32_t vek_destination_hash(uint64_t, uint8_t*, uint64_t, uint64_t*) {
    return notSupported();
}
VEK_API int32_t vek_destination_destroy(uint64_t) { return notSupported(); }
VEK_API int32_t vek_request_respond(uint64_t, const uint8_t*, uint64_t, const uint8_t*, uint64_t) {
    return notSupported();
}
VEK_API int32_t vek_path_request(uint64_t, const uint8_t*) { return notSupported(); }
VEK_API int32_t vek_path_table(uint64_t, vek_path_entry_t*, uint64_t, uint64_t*, int32_t) {
    return notSupported();
}
VEK_API uint64_t vek_link_open(uint64_t, const uint8_t*) {
    notSupported();
    return 0;
}
VEK_API int32_t vek_link_request(uint64_t, uint64_t, const char*, const uint8_t*, uint64_t, int32_t,
                                 uint8_t*, uint64_t, uint64_t*) {
    return notSupported();
}
VEK_API int32_t vek_link_close(uint64_t) { return notSupported(); }
