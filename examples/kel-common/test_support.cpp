#include "test_support.hpp"

#include <cstdlib>

#include "report.hpp"
#include "vek_double.hpp"

namespace kel::testing {

namespace {

std::string captured;

void captureSink(std::string_view message) {
    captured.append(message);
    vekdouble::dbl().note("stderr", message);
}

}  // namespace

StderrCapture::StderrCapture() {
    captured.clear();
    kel::setSink(captureSink);
}

StderrCapture::~StderrCapture() { kel::setSink(nullptr); }

const std::string& StderrCapture::text() const { return captured; }

void* TestAllocator::allocate(std::size_t size) noexcept {
    ++allocations;
    if ((fail_at && (allocations == *fail_at || (fail_from && allocations > *fail_at))) ||
        (fail_size && size == *fail_size)) {
        return nullptr;
    }
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) live_[block] = size;
    return block;
}

void TestAllocator::deallocate(void* block, std::size_t size) noexcept {
    auto it = live_.find(block);
    if (it == live_.end()) std::abort();  // freed twice, or never ours
    if (it->second != size) ++freed_with_wrong_size;
    live_.erase(it);
    std::free(block);
}

std::optional<vek::Buffer> FakeIo::readFile(vek::Allocator& allocator,
                                            std::string_view path) noexcept {
    reads.emplace_back(path);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return vek::Buffer::copyOf(
        allocator, {reinterpret_cast<const std::uint8_t*>(it->second.data()), it->second.size()});
}

bool FakeIo::writeStdout(vek::Bytes bytes) noexcept {
    ++stdout_writes;
    if (stdout_limit && out.size() + bytes.size() > *stdout_limit) return false;
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace kel::testing
