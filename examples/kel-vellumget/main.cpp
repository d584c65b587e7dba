#include <new>
#include <string_view>
#include <vector>

#include "app_error.hpp"
#include "io.hpp"
#include "vellumget.hpp"

int main(int argc, char** argv) {
    std::vector<std::string_view> args;
    try {
        args.assign(argv, argv + argc);
    } catch (const std::bad_alloc&) {
        return kel::escape(kel::AppError::OutOfMemory);
    }
    return vellumget::mainWith(args, vek::heapAllocator(), kel::processIo());
}
