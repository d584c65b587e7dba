#include "identity.hpp"

#include <array>

#include "internal.hpp"

namespace vek::identity {

Result<Identity> generate() noexcept {
    const std::uint64_t id = vek_identity_generate();
    if (id == 0) return std::unexpected(Error::Internal);
    return Identity{id};
}

Result<Identity> load(std::string_view path) noexcept {
    // One byte more than the limit leaves room for the NUL.
    std::array<char, max_path_len + 1> path_buf;
    auto c_path = util::requireCString(path, path_buf);
    if (!c_path) return std::unexpected(c_path.error());
    const std::uint64_t id = vek_identity_load(*c_path);
    if (id == 0) return std::unexpected(Error::Io);
    return Identity{id};
}

Status save(Identity identity, std::string_view path) noexcept {
    // Must live until the library call returns, as the C string may lie in it.
    std::array<char, max_path_len + 1> path_buf;
    auto c_path = util::requireCString(path, path_buf);
    if (!c_path) return std::unexpected(c_path.error());
    return mapCode(vek_identity_save(asU64(identity), *c_path));
}

Status destroy(Identity identity) noexcept {
    return mapCode(vek_identity_destroy(asU64(identity)));
}

}  // namespace vek::identity
