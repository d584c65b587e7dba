// A scriptable, in-process stand-in for every function of libvek's C
// interface, for unit tests of the binding and the programs.
//
// A test scripts what each function returns, call by call (Reply queues per
// function, then a default), and reads back every call with its arguments in
// order (Call). Tests reset it in their fixture's SetUp.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <vek.h>

namespace vekdouble {

using ByteVec = std::vector<std::uint8_t>;

// One call as the library saw it. Fields that a function does not have stay
// at their defaults.
struct Call {
    std::string fn;                           // "vek_node_create", ...
    std::vector<std::uint64_t> handles;       // handle arguments, in order
    std::optional<std::string> text;          // the string argument; nullopt = null
    bool aspects_null = false;                // vek_destination_create
    std::vector<std::string> aspects;         //   the aspect strings
    bool data_null = false;                   // data / request id address was null
    ByteVec data;                             // data bytes (len of them, when not null)
    ByteVec hash;                             // 16 bytes read at a hash address; request id
    std::uint64_t len = 0;                    // data length, aspect count, request id length
    std::uint64_t cap = 0;                    // capacity of an out buffer
    bool out_null = false;                    // the out buffer address was null
    bool written_null = false;                // the written address was null
    std::int64_t number = 0;                  // timeout_ms, max_hops, accepts_links
    bool event_null = false;                  // vek_event_poll got a null record
    vek_event_t event_in{};                   // the record as handed to vek_event_poll
};

// What one call returns. Unset parts take the function's usual answer.
struct Reply {
    std::int32_t status = VEK_OK;
    std::uint64_t handle = 0;                 // handle-returning functions; 0 = fail
    std::optional<std::uint64_t> written;     // count written back; default: bytes copied
    ByteVec out;                              // bytes to copy into out (cut to cap)
    std::vector<vek_path_entry_t> rows;       // vek_path_table rows (cut to cap)
    // vek_event_poll: the record to deliver. app_data and app_data_cap keep
    // the caller's values; payload goes into the lent buffer (cut to its cap),
    // setting app_data_len and app_data_truncated, unless raw_len is set,
    // which is written into app_data_len as it is.
    std::optional<vek_event_t> event;
    ByteVec payload;
    std::optional<std::uint64_t> raw_len;
    bool null_app_data = false;               // deliver app_data = null
    // Functions with a written count: leave it as the caller set it.
    bool leave_written = false;
};

class Double {
public:
    // Forget every script, call and setting.
    void reset();

    // Queues the reply to the next call of fn that has no reply queued yet.
    void script(const std::string& fn, Reply reply);
    // The reply for calls of fn once its queue is empty.
    void setDefault(const std::string& fn, Reply reply);

    std::optional<std::string> version = "1.2";  // nullopt: vek_version returns null
    std::string last_error;                       // text vek_last_error copies out
    std::int32_t last_error_status = VEK_OK;
    std::optional<std::uint64_t> last_error_written;  // reported count, as it is
    // After this many polls every further poll fails with VEK_ERR_INTERNAL, so
    // that an endless loop under test always ends.
    std::uint64_t max_polls = 100000;

    std::vector<Call> calls;
    // Lines written by the program under test, interleaved with the calls
    // (Call::fn is "stderr" and Call::text the line); see note().
    void note(std::string_view fn, std::string_view text);

    // The names of the calls in order, without notes.
    std::vector<std::string> names() const;
    // The names of the calls and the notes in order ("stderr: <text>").
    std::vector<std::string> transcript() const;
    std::size_t count(std::string_view fn) const;
    // The calls of fn, in order.
    std::vector<Call> callsOf(std::string_view fn) const;

    // Used by the C functions.
    Reply take(const std::string& fn);
    Call& record(std::string fn);
    std::uint64_t nextHandle() { return next_handle_++; }
    std::uint64_t polls = 0;

private:
    std::map<std::string, std::deque<Reply>, std::less<>> scripts_;
    std::map<std::string, Reply, std::less<>> defaults_;
    std::uint64_t next_handle_ = 100;
};

Double& dbl();

// A 16-byte hash whose bytes are first, first+1, ...
ByteVec seqHash(std::uint8_t first = 0);

// An event record of the given kind, all else zero.
vek_event_t eventOf(std::int32_t kind);

}  // namespace vekdouble
