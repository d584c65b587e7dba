// Frames as a neighbour sends them: decode() must refuse or accept any bytes
// without reading outside them, and a frame it accepts is canonical: encoding
// the decoded packet gives the same bytes back.
#include "check.hpp"
#include "wire/packet.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vek::wire::Bytes frame(data, size);
    const auto packet = vek::wire::decode(frame);
    if (!packet) return 0;
    const std::vector<std::uint8_t> again = vek::wire::encode(*packet);
    vek::fuzz::check(std::equal(again.begin(), again.end(), frame.begin(), frame.end()),
                     "an accepted frame encodes to other bytes");
    return 0;
}
