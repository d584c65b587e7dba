/*
 * vek.h - the C interface of the Halvane network stack library libvek.
 *
 * This is the one declaration of the library's ABI: the binding module and
 * the stand-in library both include it, so the two cannot drift apart. Every
 * record shared with the library is checked here, at compile time, for its
 * size, its alignment and the offset of every field.
 *
 * Conventions of every function:
 *  - handles are 64-bit unsigned ids; 0 is never a valid handle, and a
 *    create, generate, load or open call that returns 0 has failed;
 *  - a status is 32-bit signed: VEK_OK, or one of the VEK_ERR_* values;
 *  - strings are NUL-terminated and read only during the call;
 *  - (out, cap, written): the caller's buffer, its capacity and the address
 *    of a count that the library sets; nothing is written beyond cap and the
 *    count never exceeds it;
 *  - data pointers are null exactly when their length is 0;
 *  - a failing call leaves a text in the calling thread's last error.
 */
#ifndef VEK_H
#define VEK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define VEK_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define VEK_ALIGNOF(type) alignof(type)
#else
#define VEK_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define VEK_ALIGNOF(type) _Alignof(type)
#endif

/* Status values. */
enum {
    VEK_OK = 0,
    VEK_ERR_INVALID_ARG = 1,
    VEK_ERR_INVALID_HANDLE = 2,
    VEK_ERR_NOT_FOUND = 3,
    VEK_ERR_STATE = 4,
    VEK_ERR_IO = 5,
    VEK_ERR_INTERNAL = 6,
    VEK_ERR_TIMEOUT = 7,
    VEK_ERR_TRUNCATED = 8
};

/* Event kinds; a zero-filled record has kind 0 (none). */
enum {
    VEK_EV_NONE = 0,
    VEK_EV_ANNOUNCE = 1,
    VEK_EV_LINK_ESTABLISHED = 2,
    VEK_EV_LINK_FAILED = 3,
    VEK_EV_LINK_DATA = 4,
    VEK_EV_LINK_CLOSED = 5,
    VEK_EV_REQUEST_INCOMING = 6,
    VEK_EV_REQUEST_RESPONSE = 7,
    VEK_EV_REQUEST_FAILED = 8
};

/* Bytes in a destination hash (and in every other hash or id field). */
enum { VEK_HASH_LEN = 16 };

/* Sizes of the fixed text fields. */
enum { VEK_PATH_FIELD_LEN = 256, VEK_ERROR_FIELD_LEN = 256, VEK_IFACE_FIELD_LEN = 64 };

/*
 * One event, filled whole by vek_event_poll. The caller may lend a payload
 * buffer (app_data, app_data_cap); the library writes a payload only there,
 * sets app_data_len, and sets app_data_truncated when the payload did not fit.
 * The reserved fields are the record's padding, named so that it is explicit.
 */
typedef struct vek_event {
    int32_t kind;
    uint8_t link_id[VEK_HASH_LEN];
    uint8_t reserved0[4];
    uint64_t link_id_len;
    uint8_t destination_hash[VEK_HASH_LEN];
    uint64_t destination_hash_len;
    uint8_t identity_hash[VEK_HASH_LEN];
    uint64_t identity_hash_len;
    uint8_t request_id[VEK_HASH_LEN];
    uint64_t request_id_len;
    uint8_t hops;
    char path[VEK_PATH_FIELD_LEN];
    uint8_t reserved1[3];
    int32_t path_truncated;
    char error_message[VEK_ERROR_FIELD_LEN];
    int32_t error_message_truncated;
    uint8_t reserved2[4];
    uint8_t* app_data;
    uint64_t app_data_len;
    uint64_t app_data_cap;
    int32_t app_data_truncated;
    uint8_t reserved3[4];
} vek_event_t;

VEK_STATIC_ASSERT(sizeof(vek_event_t) == 664, "vek_event_t size");
VEK_STATIC_ASSERT(VEK_ALIGNOF(vek_event_t) == 8, "vek_event_t alignment");
VEK_STATIC_ASSERT(offsetof(vek_event_t, kind) == 0, "kind");
VEK_STATIC_ASSERT(offsetof(vek_event_t, link_id) == 4, "link_id");
VEK_STATIC_ASSERT(offsetof(vek_event_t, reserved0) == 20, "reserved0");
VEK_STATIC_ASSERT(offsetof(vek_event_t, link_id_len) == 24, "link_id_len");
VEK_STATIC_ASSERT(offsetof(vek_event_t, destination_hash) == 32, "destination_hash");
VEK_STATIC_ASSERT(offsetof(vek_event_t, destination_hash_len) == 48, "destination_hash_len");
VEK_STATIC_ASSERT(offsetof(vek_event_t, identity_hash) == 56, "identity_hash");
VEK_STATIC_ASSERT(offsetof(vek_event_t, identity_hash_len) == 72, "identity_hash_len");
VEK_STATIC_ASSERT(offsetof(vek_event_t, request_id) == 80, "request_id");
VEK_STATIC_ASSERT(offsetof(vek_event_t, request_id_len) == 96, "request_id_len");
VEK_STATIC_ASSERT(offsetof(vek_event_t, hops) == 104, "hops");
VEK_STATIC_ASSERT(offsetof(vek_event_t, path) == 105, "path");
VEK_STATIC_ASSERT(offsetof(vek_event_t, reserved1) == 361, "reserved1");
VEK_STATIC_ASSERT(offsetof(vek_event_t, path_truncated) == 364, "path_truncated");
VEK_STATIC_ASSERT(offsetof(vek_event_t, error_message) == 368, "error_message");
VEK_STATIC_ASSERT(offsetof(vek_event_t, error_message_truncated) == 624, "error_message_truncated");
VEK_STATIC_ASSERT(offsetof(vek_event_t, reserved2) == 628, "reserved2");
VEK_STATIC_ASSERT(offsetof(vek_event_t, app_data) == 632, "app_data");
VEK_STATIC_ASSERT(offsetof(vek_event_t, app_data_len) == 640, "app_data_len");
VEK_STATIC_ASSERT(offsetof(vek_event_t, app_data_cap) == 648, "app_data_cap");
VEK_STATIC_ASSERT(offsetof(vek_event_t, app_data_truncated) == 656, "app_data_truncated");
VEK_STATIC_ASSERT(offsetof(vek_event_t, reserved3) == 660, "reserved3");

/* One row of a node's path table, as vek_path_table copies it out. */
typedef struct vek_path_entry {
    uint8_t hash[VEK_HASH_LEN];
    uint64_t hash_len;
    uint8_t via[VEK_HASH_LEN];
    uint64_t via_len;
    uint8_t hops;
    char iface[VEK_IFACE_FIELD_LEN];
    uint8_t reserved0[7];
    double timestamp; /* seconds since the epoch */
    double expires;   /* seconds since the epoch */
} vek_path_entry_t;

VEK_STATIC_ASSERT(sizeof(vek_path_entry_t) == 136, "vek_path_entry_t size");
VEK_STATIC_ASSERT(VEK_ALIGNOF(vek_path_entry_t) == 8, "vek_path_entry_t alignment");
VEK_STATIC_ASSERT(offsetof(vek_path_entry_t, hash) == 0, "hash");
VEK_STATIC_ASSERT(offsetof(vek_path_entry_t, hash_len) == 16, "hash_len");
VEK_STATIC_ASSERT(offsetof(vek_path_entry_t, via) == 24, "via");
VEK_STATIC_ASSERT(offsetof(vek_path_entry_t, via_len) == 40, "via_len");
VEK_STATIC_ASSERT(offsetof(vek_path_entry_t, hops) == 48, "hops");
VEK_STATIC_ASSERT(offsetof(vek_path_entry_t, iface) == 49, "iface");
VEK_STATIC_ASSERT(offsetof(vek_path_entry_t, reserved0) == 113, "reserved0");
VEK_STATIC_ASSERT(offsetof(vek_path_entry_t, timestamp) == 120, "timestamp");
VEK_STATIC_ASSERT(offsetof(vek_path_entry_t, expires) == 128, "expires");

/* The library's interface revision, such as "1.2"; may be null. */
const char* vek_version(void);

/* Copies the calling thread's last error text (no closing NUL) into out. */
int32_t vek_last_error(char* out, uint64_t cap, uint64_t* written);

/* Nodes. A null config_path selects the default configuration. */
uint64_t vek_node_create(const char* config_path);
int32_t vek_node_set_identity(uint64_t node, uint64_t identity);
int32_t vek_node_start(uint64_t node);
int32_t vek_node_stop(uint64_t node);
int32_t vek_node_destroy(uint64_t node);

/* Identities. */
uint64_t vek_identity_generate(void);
uint64_t vek_identity_load(const char* path);
int32_t vek_identity_save(uint64_t identity, const char* path);
int32_t vek_identity_destroy(uint64_t identity);

/* Destinations. identity 0 means the node's own identity. */
uint64_t vek_destination_create(uint64_t node, uint64_t identity, const char* app_name,
                                const char* const* aspects, uint64_t aspect_count,
                                int32_t accepts_links);
int32_t vek_destination_register_request_handler(uint64_t destination, const char* path);
int32_t vek_destination_announce(uint64_t destination, const uint8_t* data, uint64_t len);
int32_t vek_destination_hash(uint64_t destination, uint8_t* out, uint64_t cap,
                             uint64_t* written);
int32_t vek_destination_destroy(uint64_t destination);

/* Answers an incoming request, addressed by node and request id. */
int32_t vek_request_respond(uint64_t node, const uint8_t* request_id, uint64_t request_id_len,
                            const uint8_t* data, uint64_t len);

/* Paths. dest_hash points at VEK_HASH_LEN bytes; a negative max_hops is no limit. */
int32_t vek_path_request(uint64_t node, const uint8_t* dest_hash);
int32_t vek_path_table(uint64_t node, vek_path_entry_t* out, uint64_t cap, uint64_t* written,
                       int32_t max_hops);

/* Links. vek_link_open returns at once; establishment is reported by events. */
uint64_t vek_link_open(uint64_t node, const uint8_t* dest_hash);
int32_t vek_link_request(uint64_t node, uint64_t link, const char* path, const uint8_t* data,
                         uint64_t len, int32_t timeout_ms, uint8_t* id_out, uint64_t id_cap,
                         uint64_t* written);
int32_t vek_link_close(uint64_t link);

/* Waits up to timeout_ms for the node's next event; VEK_ERR_TIMEOUT when none came. */
int32_t vek_event_poll(uint64_t node, vek_event_t* event, int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* VEK_H */
