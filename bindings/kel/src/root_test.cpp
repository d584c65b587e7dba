// What root.hpp offers a program, checked when this file compiles. That each
// flat name is its namespaced operation is asserted beside the declarations.
#include "root.hpp"

// The module's own helpers are not declared through root.hpp: each name below
// is declared here as a variable in the helper's namespace, which does not
// compile when root.hpp has already declared a function of that name there.
namespace vek {
[[maybe_unused]] constexpr int mapCode = 0;
[[maybe_unused]] constexpr int asU64 = 0;
[[maybe_unused]] constexpr int Handle = 0;
}  // namespace vek

namespace vek::util {
[[maybe_unused]] constexpr int toCString = 0;
[[maybe_unused]] constexpr int requireCString = 0;
[[maybe_unused]] constexpr int cstringField = 0;
[[maybe_unused]] constexpr int dataOrNull = 0;
}  // namespace vek::util
