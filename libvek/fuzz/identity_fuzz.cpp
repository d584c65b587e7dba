// Identity files as they may be found on disk, fed through the loader's one
// public door: the bytes go to a file in a private directory. The loader
// refuses anything but a well-formed file with an invalid-argument error, and
// an identity it accepts is the one made from the seed at bytes 12-43.
#include "crypto/identity.hpp"
#include "scratch.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vek::test::ScratchDir scratch;
    const std::string path =
        scratch.write("identity", std::string(reinterpret_cast<const char*>(data), size));
    const auto identity = vek::crypto::Identity::load(path);
    if (!identity) {
        if (identity.error().status != VEK_ERR_INVALID_ARG) std::abort();
        return 0;
    }
    if (size != vek::crypto::identity_file_size) std::abort();
    vek::crypto::Seed seed{};
    std::memcpy(seed.data(), data + 12, seed.size());
    if (identity->hash() != vek::crypto::Identity::fromSeed(seed).hash()) std::abort();
    return 0;
}
