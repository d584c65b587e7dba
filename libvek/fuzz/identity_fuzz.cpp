// Identity files as they may be found on disk, fed through the loader's one
// public door: the bytes go to a file in a private directory. The loader
// refuses anything but a well-formed file with an invalid-argument error, and
// an identity it accepts is the one made from the seed at bytes 12-43.
#include "check.hpp"
#include "crypto/identity.hpp"
#include "scratch.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const vek::test::ScratchDir scratch;
    const std::string path =
        scratch.write("identity", std::string(reinterpret_cast<const char*>(data), size));
    const auto identity = vek::crypto::Identity::load(path);
    if (!identity) {
        vek::fuzz::check(identity.error().status == VEK_ERR_INVALID_ARG,
                         "a refusal of a readable file is not VEK_ERR_INVALID_ARG");
        return 0;
    }
    vek::fuzz::check(size == vek::crypto::identity_file_size, "a file of the wrong size is accepted");
    vek::crypto::Seed seed{};
    std::memcpy(seed.data(), data + 12, seed.size());
    vek::fuzz::check(identity->hash() == vek::crypto::Identity::fromSeed(seed).hash(),
                     "the identity is not the one of the file's seed");
    return 0;
}
