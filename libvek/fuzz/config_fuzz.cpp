// Configuration files as a user may write them, fed through the loader's one
// public door: the bytes go to a file in a private directory. Whatever the
// file holds, the loader either gives a configuration whose directory is
// absolute or the default, or refuses with an invalid-argument error that
// names the file (a readable file is never an I/O error).
#include "config/config.hpp"
#include "scratch.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vek::test::ScratchDir scratch;
    const std::string path =
        scratch.write("node.conf", std::string(reinterpret_cast<const char*>(data), size));
    const auto config = vek::config::load(path);
    if (config) {
        const std::string& dir = config->local.dir;
        if (dir != vek::config::defaultLocalDir() && (dir.empty() || dir.front() != '/')) std::abort();
        return 0;
    }
    if (config.error().status != VEK_ERR_INVALID_ARG) std::abort();
    if (config.error().text.find(path) == std::string::npos) std::abort();
    return 0;
}
