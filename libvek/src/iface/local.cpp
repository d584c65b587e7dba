#include "iface/local.hpp"

namespace vek::stack {

std::expected<std::unique_ptr<LocalInterface>, std::string> LocalInterface::open(
    const std::string& dir, LinkHandler&) {
    return std::unexpected("local interface not built yet: " + dir);
}

}  // namespace vek::stack
