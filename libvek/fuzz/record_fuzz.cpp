// The plaintext records of a link, as a peer that holds the link keys may send
// them: decodeRecord() must refuse or accept any bytes without reading outside
// them, and an accepted record encodes to the same bytes, of the size that
// recordSize() gives.
#include "check.hpp"
#include "wire/packet.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vek::wire::Bytes plain(data, size);
    const auto record = vek::wire::decodeRecord(plain);
    if (!record) return 0;
    std::vector<std::uint8_t> again;
    vek::wire::encodeRecord(*record, again);
    vek::fuzz::check(again.size() == vek::wire::recordSize(*record),
                     "recordSize differs from the encoded size");
    vek::fuzz::check(std::equal(again.begin(), again.end(), plain.begin(), plain.end()),
                     "an accepted record encodes to other bytes");
    return 0;
}
