#include "node.hpp"

#include <array>

#include "internal.hpp"

namespace vek::node {

Result<Node> create(std::string_view config_path) noexcept {
    std::array<char, max_path_len + 1> path_buf;
    // Unlike the path check for identities, this one lets an empty path through, which reaches the
    // library as null.
    auto path = util::toCString(config_path, path_buf);
    if (!path) return std::unexpected(path.error());
    const std::uint64_t id = vek_node_create(*path);
    if (id == 0) return std::unexpected(Error::Internal);
    return Node{id};
}

Status setIdentity(Node node, Identity identity) noexcept {
    return mapCode(vek_node_set_identity(asU64(node), asU64(identity)));
}

Status start(Node node) noexcept { return mapCode(vek_node_start(asU64(node))); }
Status stop(Node node) noexcept { return mapCode(vek_node_stop(asU64(node))); }
Status destroy(Node node) noexcept { return mapCode(vek_node_destroy(asU64(node))); }

}  // namespace vek::node
