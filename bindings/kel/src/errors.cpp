#include "errors.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal.hpp"

namespace vek {

std::string_view version() noexcept {
    const char* text = vek_version();
    return text == nullptr ? std::string_view{} : std::string_view{text};
}

Result<Buffer> lastError(Allocator& allocator) noexcept {
    std::array<char, last_error_cap> buf;
    std::uint64_t written = 0;
    if (auto status = mapCode(vek_last_error(buf.data(), buf.size(), &written)); !status) {
        return std::unexpected(status.error());
    }
    // The count may exceed what the buffer holds: 600 reported keeps 512 bytes, so the copy never
    // reads past the end.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(written, buf.size()));
    auto copy = Buffer::copyOf(allocator, {reinterpret_cast<const std::uint8_t*>(buf.data()), n});
    if (!copy) return std::unexpected(Error::Internal);
    return std::move(*copy);
}

}  // namespace vek
