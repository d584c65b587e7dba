// The one door to standard error: every message of a program is formatted
// whole and written with one write while one process-wide lock is held, so
// that messages never interleave. A failure to write is ignored.
#pragma once

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kel {

// Writes one message, as it is.
void say(std::string_view message) noexcept;

// Formats one message and writes it whole.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) noexcept {
    fmt::memory_buffer buf;
    try {
        fmt::format_to(std::back_inserter(buf), format, std::forward<Args>(args)...);
    } catch (...) {
        return;  // out of memory while formatting: the message is lost, as a failed write would be
    }
    say(std::string_view{buf.data(), buf.size()});
}

// Where messages go: standard error unless a test redirects them. The sink
// is called with the lock held.
using Sink = void (*)(std::string_view message);
void setSink(Sink sink) noexcept;  // nullptr restores standard error

}  // namespace kel
