// Nodes: one instance of the network stack each, run by the library.
#pragma once

#include <string_view>

#include "types.hpp"

namespace vek::node {

// Longest configuration path, without its NUL.
inline constexpr std::size_t max_path_len = 4096;

// A node from the stack configuration file at `config_path`; an empty path
// selects the library's default configuration. InvalidArg for a path longer
// than 4096 bytes (no library call); Internal when the library gives no node.
Result<Node> create(std::string_view config_path) noexcept;

// Gives the node an identity; the caller keeps owning and destroys it.
Status setIdentity(Node node, Identity identity) noexcept;
Status start(Node node) noexcept;
Status stop(Node node) noexcept;
Status destroy(Node node) noexcept;

}  // namespace vek::node
