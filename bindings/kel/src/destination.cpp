/*
 * Turns typed handles, string views and byte ranges into the plain arguments of the C library, and
 * its answers into results. Texts are checked and copied into NUL-terminated stack buffers before
 * the call, so a bad text returns early and never reaches the library.
 */
#include "destination.hpp"

#include <array>

#include "internal.hpp"

namespace vek::destination {

Result<Destination> create(Node node, Identity identity, std::string_view app_name,
                           std::span<const std::string_view> aspects, bool accepts_links) noexcept {
    // The extra byte holds the NUL: a 255-byte name fills all 256 bytes.
    std::array<char, max_app_name_len + 1> app_buf;
    auto name = util::requireCString(app_name, app_buf);
    if (!name) return std::unexpected(name.error());
    // Must precede the loop, which would write past both arrays at index 8 if given 9 aspects.
    if (aspects.size() > max_aspects) return std::unexpected(Error::InvalidArg);

    // The pointers handed to the library point into this storage, so it has to live until the call
    // returns. Entries of aspect_ptrs past aspects.size() stay unset.
    std::array<std::array<char, max_aspect_len + 1>, max_aspects> aspect_storage;
    std::array<const char*, max_aspects> aspect_ptrs;
    for (std::size_t i = 0; i < aspects.size(); ++i) {
        auto aspect = util::requireCString(aspects[i], aspect_storage[i]);
        if (!aspect) return std::unexpected(aspect.error());
        aspect_ptrs[i] = *aspect;
    }

    const std::uint64_t id = vek_destination_create(
        asU64(node), asU64(identity), *name, aspects.empty() ? nullptr : aspect_ptrs.data(),
        aspects.size(), accepts_links ? 1 : 0);
    // The library returns a bare handle with no status, so 0 can only become a general error.
    if (id == 0) return std::unexpected(Error::Internal);
    return Destination{id};
}

Status announce(Destination destination, Bytes app_data) noexcept {
    return mapCode(vek_destination_announce(asU64(destination), util::dataOrNull(app_data), app_data.size()));
}

Result<Hash> hash(Destination destination) noexcept {
    Hash out;
    std::uint64_t written = 0;
    if (auto status = mapCode(vek_destination_hash(asU64(destination), out.data(), out.size(), &written));
        !status) {
        return std::unexpected(status.error());
    }
    // Reached on success only; a count of 15 or 17 is an error even so.
    if (written != hash_len) return std::unexpected(Error::Truncated);
    return out;
}

Status registerRequestHandler(Destination destination, std::string_view path) noexcept {
    std::array<char, max_request_path_len + 1> path_buf;
    auto c_path = util::requireCString(path, path_buf);
    if (!c_path) return std::unexpected(c_path.error());
    return mapCode(vek_destination_register_request_handler(asU64(destination), *c_path));
}

Status destroy(Destination destination) noexcept {
    return mapCode(vek_destination_destroy(asU64(destination)));
}

}  // namespace vek::destination

namespace vek::link {

Status respond(Node node, Bytes request_id, Bytes data) noexcept {
    // The id is passed without dataOrNull, unlike the data, so an empty one is stopped here.
    if (request_id.empty()) return std::unexpected(Error::InvalidArg);
    return mapCode(vek_request_respond(asU64(node), request_id.data(), request_id.size(),
                                       util::dataOrNull(data), data.size()));
}

}  // namespace vek::link
