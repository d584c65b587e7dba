#include "types.hpp"

// Compiled into each deliverable with its own KEL_API_VERSION.
namespace vek {
extern const std::string_view api_version = KEL_API_VERSION;
}
