// Placeholder: replaced by the stack. Every call fails until then.
#include <vek.h>
#include <cstring>

namespace {
thread_local const char* last = nullptr;
}  // namespace

extern "C" {
#define VEK_API __attribute__((visibility("default")))
VEK_API int32_t vek_last_error(char* out, uint64_t cap, uint64_t* written) {
    if (!out || !written) return VEK_ERR_INVALID_ARG;
    const char* t = last ? last : "";
    uint64_t n = std::strlen(t);
    if (n > cap) n = cap;
    std::memcpy(out, t, n);
    *written = n;
    return VEK_OK;
}
VEK_API uint64_t vek_node_create(const char*) { last = "not supported yet"; return 0; }
VEK_API int32_t vek_node_set_identity(uint64_t, uint64_t) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API int32_t vek_node_start(uint64_t) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API int32_t vek_node_stop(uint64_t) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API int32_t vek_node_destroy(uint64_t) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API uint64_t vek_identity_generate(void) { last = "not supported yet"; return 0; }
VEK_API uint64_t vek_identity_load(const char*) { last = "not supported yet"; return 0; }
VEK_API int32_t vek_identity_save(uint64_t, const char*) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API int32_t vek_identity_destroy(uint64_t) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API uint64_t vek_destination_create(uint64_t, uint64_t, const char*, const char* const*, uint64_t, int32_t) { last = "not supported yet"; return 0; }
VEK_API int32_t vek_destination_register_request_handler(uint64_t, const char*) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API int32_t vek_destination_announce(uint64_t, const uint8_t*, uint64_t) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API int32_t vek_destination_hash(uint64_t, uint8_t*, uint64_t, uint64_t*) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API int32_t vek_destination_destroy(uint64_t) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API int32_t vek_request_respond(uint64_t, const uint8_t*, uint64_t, const uint8_t*, uint64_t) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API int32_t vek_path_request(uint64_t, const uint8_t*) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API int32_t vek_path_table(uint64_t, vek_path_entry_t*, uint64_t, uint64_t*, int32_t) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API uint64_t vek_link_open(uint64_t, const uint8_t*) { last = "not supported yet"; return 0; }
VEK_API int32_t vek_link_request(uint64_t, uint64_t, const char*, const uint8_t*, uint64_t, int32_t, uint8_t*, uint64_t, uint64_t*) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API int32_t vek_link_close(uint64_t) { last = "not supported yet"; return VEK_ERR_STATE; }
VEK_API int32_t vek_event_poll(uint64_t, vek_event_t*, int32_t) { last = "not supported yet"; return VEK_ERR_STATE; }
}
