#include "link.hpp"

#include <array>

#include "internal.hpp"

namespace vek::link {

Result<Link> open(Node node, Bytes dest_hash) noexcept {
    // The library gets only an address and no length, so the size must be checked here.
    if (dest_hash.size() != hash_len) return std::unexpected(Error::InvalidArg);
    const std::uint64_t id = vek_link_open(asU64(node), dest_hash.data());
    if (id == 0) return std::unexpected(Error::Internal);
    return Link{id};
}

Status close(Link link) noexcept { return mapCode(vek_link_close(asU64(link))); }

Result<Hash> request(Node node, Link link, std::string_view path, Bytes data,
                     std::int32_t timeout_ms) noexcept {
    std::array<char, max_request_path_len + 1> path_buf;
    auto c_path = util::requireCString(path, path_buf);
    if (!c_path) return std::unexpected(c_path.error());
    Hash request_id;
    // Starts at 0 so that a count the library leaves alone ends as Truncated.
    std::uint64_t written = 0;
    if (auto status = mapCode(vek_link_request(asU64(node), asU64(link), *c_path,
                                               util::dataOrNull(data), data.size(),
                                               timeout_ms, request_id.data(), request_id.size(),
                                               &written));
        !status) {
        return std::unexpected(status.error());
    }
    // Comes after the status check, so a failed call keeps its own error.
    if (written != hash_len) return std::unexpected(Error::Truncated);
    return request_id;
}

}  // namespace vek::link
