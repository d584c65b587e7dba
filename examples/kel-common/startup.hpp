// The process start-up of the page server and the fetch client: the argument
// list as views of the arguments, then the program's main routine with the
// process heap and I/O. Its result is the exit status.
#pragma once

#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "app_error.hpp"
#include "io.hpp"

namespace kel {

using MainRoutine = int (*)(std::span<const std::string_view> args, vek::Allocator& allocator,
                            Io& io) noexcept;

inline int startUp(int argc, char** argv, MainRoutine main_routine) noexcept {
    std::vector<std::string_view> args;
    try {
        args.assign(argv, argv + argc);
    } catch (const std::bad_alloc&) {
        return escape(AppError::OutOfMemory);
    }
    return main_routine(args, vek::heapAllocator(), processIo());
}

}  // namespace kel
