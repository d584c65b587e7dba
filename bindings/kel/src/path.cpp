#include "path.hpp"

#include "internal.hpp"

namespace vek::path {

Status request(Node node, Bytes dest_hash) noexcept {
    if (dest_hash.size() != hash_len) return std::unexpected(Error::InvalidArg);
    return mapCode(vek_path_request(asU64(node), dest_hash.data()));
}

Result<std::uint64_t> table(Node node, std::span<PathEntry> out, std::int32_t max_hops) noexcept {
    if (out.empty()) return std::unexpected(Error::InvalidArg);
    std::uint64_t written = 0;
    if (auto status = mapCode(vek_path_table(asU64(node), out.data(), out.size(), &written, max_hops));
        !status) {
        return std::unexpected(status.error());
    }
    // Not compared with out.size(): a caller must do so before using it as a bound.
    return written;
}

}  // namespace vek::path
