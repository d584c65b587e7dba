#include "util.hpp"

#include <cstring>
#include <optional>

#include "internal.hpp"

namespace vek::util {

namespace {

constexpr std::string_view hex_digits = "0123456789abcdef";

constexpr std::optional<std::uint8_t> hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

Result<const char*> toCString(std::string_view text, std::span<char> buf) noexcept {
    // Tested before the size, so an empty text succeeds even with an empty buffer.
    if (text.empty()) return nullptr;
    // 4096 characters need 4097 bytes with the NUL.
    if (text.size() + 1 > buf.size()) return std::unexpected(Error::InvalidArg);
    std::memcpy(buf.data(), text.data(), text.size());
    buf[text.size()] = '\0';
    return buf.data();
}

Result<const char*> requireCString(std::string_view text, std::span<char> buf) noexcept {
    if (text.empty()) return std::unexpected(Error::InvalidArg);
    return toCString(text, buf);
}

std::string_view cstringField(std::span<const char> field) noexcept {
    // memchr must not see the null address of an empty span.
    if (field.empty()) return {};
    const void* nul = std::memchr(field.data(), '\0', field.size());
    const std::size_t n =
        nul == nullptr ? field.size() : static_cast<std::size_t>(static_cast<const char*>(nul) - field.data());
    return {field.data(), n};
}

Result<std::string_view> hashToHex(Bytes hash, std::span<char> out) noexcept {
    // Halving out avoids doubling the hash size, which could overflow. For 16 bytes, 31 / 2 = 15
    // is too short and 33 / 2 = 16 fits.
    if (out.size() / 2 < hash.size()) return std::unexpected(Error::Truncated);
    for (std::size_t i = 0; i < hash.size(); ++i) {
        out[2 * i] = hex_digits[hash[i] >> 4];
        out[2 * i + 1] = hex_digits[hash[i] & 0x0f];
    }
    return std::string_view{out.data(), 2 * hash.size()};
}

Status hexToHash(std::string_view hex_str, std::span<std::uint8_t, hash_len> out) noexcept {
    if (hex_str.size() != 2 * hash_len) return std::unexpected(Error::InvalidArg);
    for (std::size_t i = 0; i < hash_len; ++i) {
        const auto high = hexValue(hex_str[2 * i]);
        const auto low = hexValue(hex_str[2 * i + 1]);
        // Bytes before the bad pair are already written by now.
        if (!high || !low) return std::unexpected(Error::InvalidArg);
        // "a0" gives 10 and 0, so the byte is (10 << 4) | 0 = 160.
        out[i] = static_cast<std::uint8_t>((*high << 4) | *low);
    }
    return {};
}

}  // namespace vek::util
