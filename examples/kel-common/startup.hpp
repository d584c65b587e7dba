// The process start-up of the page server and the fetch client: the argument
// list as views of the arguments, then the program's main routine with the
// process heap and I/O. Its result is the exit status.
#pragma once

#include <expected>
#include <new>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "app_error.hpp"
#include "io.hpp"

namespace kel {

// The command line ended the program: its messages are printed, this is the status.
struct Exit {
    int status;
};

// What a program's option scan gives: the settings to run with, or the
// status to end with, or an error that ends the main routine.
template <typename Settings>
using ScanResult = std::expected<std::variant<Settings, Exit>, AppError>;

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
