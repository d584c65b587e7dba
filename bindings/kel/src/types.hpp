// Handles, the error set, event kinds, constants and the caller's allocator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "c.hpp"

namespace vek {

// Handles: one 64-bit id each, issued by the library and never 0. Distinct
// types, so that a Node cannot stand where an Identity is wanted.
struct Node { std::uint64_t id; };
struct Identity { std::uint64_t id; };
struct Destination { std::uint64_t id; };
struct Link { std::uint64_t id; };

// The error of every binding operation, in the order of the library's statuses 1 to 8.
enum class Error : std::uint8_t {
    InvalidArg = 1,
    InvalidHandle,
    NotFound,
    State,
    Io,
    Internal,
    Timeout,
    Truncated,
};

// The member's name, spelled as in the enumeration ("InvalidArg", ...).
std::string_view errorName(Error error) noexcept;

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The kind of an Event.
enum class EventKind : std::int32_t {
    none = 0,
    announce = VEK_EV_ANNOUNCE,
    link_established = VEK_EV_LINK_ESTABLISHED,
    link_failed = VEK_EV_LINK_FAILED,
    link_data = VEK_EV_LINK_DATA,
    link_closed = VEK_EV_LINK_CLOSED,
    request_incoming = VEK_EV_REQUEST_INCOMING,
    request_response = VEK_EV_REQUEST_RESPONSE,
    request_failed = VEK_EV_REQUEST_FAILED,
};

// The kind that the record's integer names, or nothing for a value outside 0 to 8.
std::optional<EventKind> toEventKind(std::int32_t kind) noexcept;

// The library revision this deliverable is built for ("1.2" or "1.5"); the
// build gives each deliverable its own.
extern const std::string_view api_version;

// Bytes in a destination hash; its hex form has twice as many digits.
inline constexpr std::size_t hash_len = VEK_HASH_LEN;

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;
using Hash = std::array<std::uint8_t, hash_len>;

// The caller's general-purpose allocator. allocate gives null when it cannot.
class Allocator {
public:
    virtual void* allocate(std::size_t size) noexcept = 0;
    virtual void deallocate(void* block, std::size_t size) noexcept = 0;

protected:
    ~Allocator() = default;
};

// The process heap.
Allocator& heapAllocator() noexcept;

// Bytes owned by their holder, released to the allocator they came from.
class Buffer {
public:
    Buffer() noexcept = default;
    // size bytes from allocator, or nothing when it cannot give them. An empty
    // buffer takes nothing from the allocator.
    static std::optional<Buffer> allocate(Allocator& allocator, std::size_t size) noexcept;
    // A copy of bytes, or nothing when it cannot be allocated.
    static std::optional<Buffer> copyOf(Allocator& allocator, Bytes bytes) noexcept;

    Buffer(Buffer&& other) noexcept
        : allocator_(std::exchange(other.allocator_, nullptr)),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            release();
            allocator_ = std::exchange(other.allocator_, nullptr);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { release(); }

    std::uint8_t* data() noexcept { return data_; }
    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    MutableBytes bytes() noexcept { return {data_, size_}; }
    Bytes bytes() const noexcept { return {data_, size_}; }
    std::string_view text() const noexcept {
        return {reinterpret_cast<const char*>(data_), size_};
    }
    // Frees the bytes now; the buffer is then empty.
    void release() noexcept;

private:
    Buffer(Allocator* allocator, std::uint8_t* data, std::size_t size) noexcept
        : allocator_(allocator), data_(data), size_(size) {}

    Allocator* allocator_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace vek
