/*
 * Plays libvek's C interface from canned answers. Each C function appends a Call holding its
 * arguments to one shared Double. Apart from vek_version and vek_last_error, which read plain
 * members of it, a function then normally takes a Reply under its own name and hands back the
 * status or handle, with bytes, rows or an event where it has a place for them. Since all state
 * sits in that Double, a test that skips reset() sees the calls, queued replies and handle numbers
 * left by an earlier test in the same process.
 */
#include "vek_double.hpp"

#include <algorithm>
#include <cstring>

namespace vekdouble {

namespace {

// Keeps a null pointer apart from an empty string: null gives nullopt, "" gives an engaged
// optional holding "".
std::optional<std::string> textOf(const char* s) {
    return s == nullptr ? std::nullopt : std::optional<std::string>(s);
}

// A null p yields no bytes whatever n says, so callers record the length separately. A non-null p
// must have n readable bytes.
ByteVec bytesOf(const std::uint8_t* p, std::uint64_t n) {
    return p == nullptr ? ByteVec{} : ByteVec(p, p + n);
}

// Notes the out buffer a call was lent: whether its address and the count's
// address were null, and its capacity.
void recordOut(Call& c, const void* out, std::uint64_t cap, const std::uint64_t* written) {
    c.cap = cap;
    c.out_null = out == nullptr;
    c.written_null = written == nullptr;
}

// Copies the reply's items into (out, cap), cut to cap, and sets *written to
// the reply's count or to the items copied, unless the reply leaves it.
template <typename T>
void writeOut(const Reply& reply, const std::vector<T>& items, T* out, std::uint64_t cap,
              std::uint64_t* written) {
    // Counted in items, not bytes: 16 items with cap 10 give n = 10. T has to be trivially
    // copyable for the memcpy below.
    const auto n = std::min<std::uint64_t>(items.size(), cap);
    // The n > 0 test matters because an empty vector's data() may be null, which memcpy does not
    // accept even for zero bytes.
    if (out != nullptr && n > 0) std::memcpy(out, items.data(), n * sizeof(T));
    // A scripted count goes out unchecked and may exceed cap. Without one, n is reported even if
    // out is null, so 16 items with cap 16 report 16 though nothing was copied.
    if (written != nullptr && !reply.leave_written) *written = reply.written.value_or(n);
}

// Anything not named here answers VEK_OK with handle 0 and no bytes. An unscripted poll times out,
// as on an idle node, and the two hashes start at different bytes so that a test can tell them
// apart.
Reply defaultFor(const std::string& fn) {
    Reply r;
    if (fn == "vek_event_poll") r.status = VEK_ERR_TIMEOUT;
    if (fn == "vek_destination_hash") r.out = seqHash(0xa0);
    if (fn == "vek_link_request") r.out = seqHash(0xb0);
    return r;
}

// A function that returns a handle must be listed here, or its built-in answer is handle 0, which
// means failure.
bool returnsHandle(std::string_view fn) {
    return fn == "vek_node_create" || fn == "vek_identity_generate" ||
           fn == "vek_identity_load" || fn == "vek_destination_create" || fn == "vek_link_open";
}

}  // namespace

Double& dbl() {
    static Double instance;
    return instance;
}

// Handle numbers start at 100 again and the poll count at 0. References into calls, and a pointer
// got from vek_version, must not be used afterwards.
void Double::reset() { *this = Double{}; }

// A scripted reply is used exactly as given: one queued for vek_node_create without a handle
// returns 0, so that call fails.
void Double::script(const std::string& fn, Reply reply) { scripts_[fn].push_back(std::move(reply)); }

void Double::setDefault(const std::string& fn, Reply reply) { defaults_[fn] = std::move(reply); }

// Goes through record() so that notes and library calls share one order. fn must not begin with
// "vek_", the prefix by which names() and transcript() tell the two apart.
void Double::note(std::string_view fn, std::string_view text) {
    Call& call = record(std::string(fn));
    call.text = std::string(text);
}

Reply Double::take(const std::string& fn) {
    // A drained queue stays in the map, so finding the key is not enough; the queue must also hold
    // a reply.
    if (auto it = scripts_.find(fn); it != scripts_.end() && !it->second.empty()) {
        Reply r = std::move(it->second.front());
        it->second.pop_front();
        return r;
    }
    // Returned as a copy and never used up, so a default with handle 7 gives 7 on every call.
    if (auto it = defaults_.find(fn); it != defaults_.end()) return it->second;
    Reply r = defaultFor(fn);
    // Only built-in answers draw from the counter, which all handle functions share:
    // vek_node_create gets 100, then vek_identity_generate gets 101.
    if (returnsHandle(fn)) r.handle = nextHandle();
    return r;
}

// The reference points into the calls vector and may dangle once another call is recorded, so
// callers fill it in at once.
Call& Double::record(std::string fn) {
    calls.push_back(Call{});
    calls.back().fn = std::move(fn);
    return calls.back();
}

std::vector<std::string> Double::names() const {
    std::vector<std::string> out;
    for (const Call& c : calls) {
        if (c.fn.starts_with("vek_")) out.push_back(c.fn);
    }
    return out;
}

std::vector<std::string> Double::transcript() const {
    std::vector<std::string> out;
    for (const Call& c : calls) {
        // Looks at the prefix alone: a library call shows only its name, even when it carries
        // text.
        out.push_back(c.fn.starts_with("vek_") ? c.fn : c.fn + ": " + c.text.value_or(""));
    }
    return out;
}

std::size_t Double::count(std::string_view fn) const {
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.fn == fn; }));
}

std::vector<Call> Double::callsOf(std::string_view fn) const {
    std::vector<Call> out;
    for (const Call& c : calls) {
        if (c.fn == fn) out.push_back(c);
    }
    return out;
}

// Bytes wrap past 0xff: with 16 bytes, first = 0xf8 runs to 0xff and goes on from 0x00 to 0x07.
ByteVec seqHash(std::uint8_t first) {
    ByteVec h(VEK_HASH_LEN);
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(first + i);
    return h;
}

vek_event_t eventOf(std::int32_t kind) {
    vek_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.kind = kind;
    return ev;
}

}  // namespace vekdouble

using vekdouble::Call;
using vekdouble::dbl;
using vekdouble::Reply;

namespace {

// fn serves both as the recorded name and as the script key, so it must be spelled exactly as
// tests spell it.
std::int32_t handleCall(const char* fn, std::uint64_t handle) {
    Call& c = dbl().record(fn);
    c.handles = {handle};
    return dbl().take(fn).status;
}

std::int32_t handlePathCall(const char* fn, std::uint64_t handle, const char* path) {
    Call& c = dbl().record(fn);
    c.handles = {handle};
    c.text = vekdouble::textOf(path);
    return dbl().take(fn).status;
}

}  // namespace

extern "C" {

const char* vek_version(void) {
    dbl().record("vek_version");
    // The pointer refers to the Double's own string, so it lasts only until version is changed or
    // reset.
    return dbl().version ? dbl().version->c_str() : nullptr;
}

int32_t vek_last_error(char* out, uint64_t cap, uint64_t* written) {
    Call& c = dbl().record("vek_last_error");
    vekdouble::recordOut(c, out, cap, written);
    // A scripted failure returns before out or *written is touched; the call itself is already
    // recorded.
    if (dbl().last_error_status != VEK_OK) return dbl().last_error_status;
    const auto& text = dbl().last_error;
    // Cut to cap with no terminator added: "no path" with cap 4 copies "no p" and reports 4.
    const auto n = std::min<std::uint64_t>(text.size(), cap);
    if (out != nullptr) std::memcpy(out, text.data(), n);
    if (written != nullptr) *written = dbl().last_error_written.value_or(n);
    return VEK_OK;
}

uint64_t vek_node_create(const char* config_path) {
    Call& c = dbl().record("vek_node_create");
    c.text = vekdouble::textOf(config_path);
    return dbl().take("vek_node_create").handle;
}

int32_t vek_node_set_identity(uint64_t node, uint64_t identity) {
    Call& c = dbl().record("vek_node_set_identity");
    c.handles = {node, identity};
    return dbl().take("vek_node_set_identity").status;
}

int32_t vek_node_start(uint64_t node) { return handleCall("vek_node_start", node); }
int32_t vek_node_stop(uint64_t node) { return handleCall("vek_node_stop", node); }
int32_t vek_node_destroy(uint64_t node) { return handleCall("vek_node_destroy", node); }

uint64_t vek_identity_generate(void) {
    dbl().record("vek_identity_generate");
    return dbl().take("vek_identity_generate").handle;
}

uint64_t vek_identity_load(const char* path) {
    Call& c = dbl().record("vek_identity_load");
    c.text = vekdouble::textOf(path);
    return dbl().take("vek_identity_load").handle;
}

int32_t vek_identity_save(uint64_t identity, const char* path) {
    return handlePathCall("vek_identity_save", identity, path);
}

int32_t vek_identity_destroy(uint64_t identity) { return handleCall("vek_identity_destroy", identity); }

uint64_t vek_destination_create(uint64_t node, uint64_t identity, const char* app_name,
                                const char* const* aspects, uint64_t aspect_count,
                                int32_t accepts_links) {
    Call& c = dbl().record("vek_destination_create");
    c.handles = {node, identity};
    c.text = vekdouble::textOf(app_name);
    c.aspects_null = aspects == nullptr;
    c.len = aspect_count;
    // With a null array nothing is read, yet len still holds the claimed count.
    if (aspects != nullptr) {
        for (uint64_t i = 0; i < aspect_count; ++i) {
            // A null element becomes a visible marker, since a std::string cannot be built from a
            // null pointer.
            c.aspects.push_back(aspects[i] ? aspects[i] : "<null>");
        }
    }
    c.number = accepts_links;
    return dbl().take("vek_destination_create").handle;
}

int32_t vek_destination_register_request_handler(uint64_t destination, const char* path) {
    return handlePathCall("vek_destination_register_request_handler", destination, path);
}

int32_t vek_destination_announce(uint64_t destination, const uint8_t* data, uint64_t len) {
    Call& c = dbl().record("vek_destination_announce");
    c.handles = {destination};
    c.data_null = data == nullptr;
    c.data = vekdouble::bytesOf(data, len);
    c.len = len;
    return dbl().take("vek_destination_announce").status;
}

int32_t vek_destination_hash(uint64_t destination, uint8_t* out, uint64_t cap, uint64_t* written) {
    Call& c = dbl().record("vek_destination_hash");
    c.handles = {destination};
    vekdouble::recordOut(c, out, cap, written);
    const Reply r = dbl().take("vek_destination_hash");
    // Runs whatever the status is. A failing reply without bytes still sets *written to 0 unless
    // leave_written is set.
    vekdouble::writeOut(r, r.out, out, cap, written);
    return r.status;
}

int32_t vek_destination_destroy(uint64_t destination) {
    return handleCall("vek_destination_destroy", destination);
}

int32_t vek_request_respond(uint64_t node, const uint8_t* request_id, uint64_t request_id_len,
                            const uint8_t* data, uint64_t len) {
    Call& c = dbl().record("vek_request_respond");
    c.handles = {node};
    c.hash = vekdouble::bytesOf(request_id, request_id_len);
    // The id's length is kept in cap, because len holds the data's length for this function.
    c.cap = request_id_len;
    c.data_null = data == nullptr;
    c.data = vekdouble::bytesOf(data, len);
    c.len = len;
    return dbl().take("vek_request_respond").status;
}

int32_t vek_path_request(uint64_t node, const uint8_t* dest_hash) {
    Call& c = dbl().record("vek_path_request");
    c.handles = {node};
    // out_null here reports a null hash address; this function has no out buffer.
    c.out_null = dest_hash == nullptr;
    c.hash = vekdouble::bytesOf(dest_hash, VEK_HASH_LEN);
    return dbl().take("vek_path_request").status;
}

int32_t vek_path_table(uint64_t node, vek_path_entry_t* out, uint64_t cap, uint64_t* written,
                       int32_t max_hops) {
    Call& c = dbl().record("vek_path_table");
    c.handles = {node};
    vekdouble::recordOut(c, out, cap, written);
    c.number = max_hops;
    const Reply r = dbl().take("vek_path_table");
    // cap and the reported count are in rows, not bytes.
    vekdouble::writeOut(r, r.rows, out, cap, written);
    return r.status;
}

uint64_t vek_link_open(uint64_t node, const uint8_t* dest_hash) {
    Call& c = dbl().record("vek_link_open");
    c.handles = {node};
    c.out_null = dest_hash == nullptr;
    c.hash = vekdouble::bytesOf(dest_hash, VEK_HASH_LEN);
    return dbl().take("vek_link_open").handle;
}

int32_t vek_link_request(uint64_t node, uint64_t link, const char* path, const uint8_t* data,
                         uint64_t len, int32_t timeout_ms, uint8_t* id_out, uint64_t id_cap,
                         uint64_t* written) {
    Call& c = dbl().record("vek_link_request");
    c.handles = {node, link};
    c.text = vekdouble::textOf(path);
    c.data_null = data == nullptr;
    c.data = vekdouble::bytesOf(data, len);
    c.len = len;
    c.number = timeout_ms;
    vekdouble::recordOut(c, id_out, id_cap, written);
    const Reply r = dbl().take("vek_link_request");
    vekdouble::writeOut(r, r.out, id_out, id_cap, written);
    return r.status;
}

int32_t vek_link_close(uint64_t link) { return handleCall("vek_link_close", link); }

int32_t vek_event_poll(uint64_t node, vek_event_t* event, int32_t timeout_ms) {
    Call& c = dbl().record("vek_event_poll");
    c.handles = {node};
    c.number = timeout_ms;
    c.event_null = event == nullptr;
    // Taken before the record is overwritten, so a test can check what the caller put in it. The
    // copy is shallow: app_data is still the caller's pointer.
    if (event != nullptr) c.event_in = *event;
    // Counts first, then compares: with max_polls = 3 the fourth poll fails. It is recorded but
    // uses up no reply.
    if (++dbl().polls > dbl().max_polls) return VEK_ERR_INTERNAL;
    const Reply r = dbl().take("vek_event_poll");
    // Without a scripted event the caller's record stays untouched, as on a timeout.
    if (event == nullptr || !r.event) return r.status;
    // Saved because assigning the whole scripted event would replace the caller's buffer address
    // and capacity.
    uint8_t* const buf = event->app_data;
    const uint64_t cap = event->app_data_cap;
    *event = *r.event;
    event->app_data = r.null_app_data ? nullptr : buf;
    event->app_data_cap = cap;
    // A 10-byte payload into a 4-byte buffer copies 4, with length 4 and truncated 1. With a null
    // buffer nothing is copied and the length is 0, still marked truncated.
    const auto n = std::min<std::uint64_t>(r.payload.size(), buf == nullptr ? 0 : cap);
    if (n > 0) std::memcpy(buf, r.payload.data(), n);
    // With no payload, the length and truncated flag stay as the scripted event has them.
    if (!r.payload.empty()) {
        event->app_data_len = n;
        event->app_data_truncated = r.payload.size() > n ? 1 : 0;
    }
    // Must come last to override the copied length; it can claim more bytes than the buffer holds.
    if (r.raw_len) event->app_data_len = *r.raw_len;
    return r.status;
}

}  // extern "C"
