#include "types.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include "internal.hpp"

namespace vek {

namespace {

// Indexed by the error's number minus 1, so the order must follow the enumeration.
constexpr std::array<std::string_view, 8> error_names = {
    "InvalidArg", "InvalidHandle", "NotFound", "State",
    "Io",         "Internal",      "Timeout",  "Truncated",
};

constexpr std::array<EventKind, 9> event_kinds = {
    EventKind::none,
    EventKind::announce,
    EventKind::link_established,
    EventKind::link_failed,
    EventKind::link_data,
    EventKind::link_closed,
    EventKind::request_incoming,
    EventKind::request_response,
    EventKind::request_failed,
};

class HeapAllocator final : public Allocator {
public:
    void* allocate(std::size_t size) noexcept override { return std::malloc(size); }
    void deallocate(void* block, std::size_t) noexcept override { std::free(block); }
};

}  // namespace

std::string_view errorName(Error error) noexcept {
    // Timeout is 7, so its index is 6. A value of 0 wraps to the largest size_t, which the bound
    // check also turns into "Internal".
    const auto index = static_cast<std::size_t>(error) - 1;
    return index < error_names.size() ? error_names[index] : "Internal";
}

Status mapCode(std::int32_t code) noexcept {
    switch (code) {
        case VEK_OK: return {};
        case VEK_ERR_INVALID_ARG: return std::unexpected(Error::InvalidArg);
        case VEK_ERR_INVALID_HANDLE: return std::unexpected(Error::InvalidHandle);
        case VEK_ERR_NOT_FOUND: return std::unexpected(Error::NotFound);
        case VEK_ERR_STATE: return std::unexpected(Error::State);
        case VEK_ERR_IO: return std::unexpected(Error::Io);
        case VEK_ERR_INTERNAL: return std::unexpected(Error::Internal);
        case VEK_ERR_TIMEOUT: return std::unexpected(Error::Timeout);
        case VEK_ERR_TRUNCATED: return std::unexpected(Error::Truncated);
        default: return std::unexpected(Error::Internal);
    }
}

std::optional<EventKind> toEventKind(std::int32_t kind) noexcept {
    for (const EventKind known : event_kinds) {
        if (static_cast<std::int32_t>(known) == kind) return known;
    }
    return std::nullopt;
}

Allocator& heapAllocator() noexcept {
    static HeapAllocator heap;
    return heap;
}

std::optional<Buffer> Buffer::allocate(Allocator& allocator, std::size_t size) noexcept {
    // Handled first, so that an empty buffer succeeds even when the allocator cannot give memory.
    if (size == 0) return Buffer{};
    auto* data = static_cast<std::uint8_t*>(allocator.allocate(size));
    if (data == nullptr) return std::nullopt;
    return Buffer(&allocator, data, size);
}

std::optional<Buffer> Buffer::copyOf(Allocator& allocator, Bytes bytes) noexcept {
    auto buffer = allocate(allocator, bytes.size());
    // memcpy must not be given the null address of an empty buffer.
    if (buffer && !bytes.empty()) std::memcpy(buffer->data(), bytes.data(), bytes.size());
    return buffer;
}

void Buffer::release() noexcept {
    // An empty buffer has no allocator to call.
    if (data_ != nullptr) allocator_->deallocate(data_, size_);
    // Clearing the fields makes a second release, or the destructor after one, do nothing.
    allocator_ = nullptr;
    data_ = nullptr;
    size_ = 0;
}

}  // namespace vek
