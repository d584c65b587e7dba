/*
 * Passes each message to the installed sink or to descriptor 2 under one mutex, which setSink also
 * takes, so the target cannot change in the middle of a message.
 */
#include "report.hpp"

#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace kel {

namespace {

std::mutex stderr_lock;
Sink sink = nullptr;

void writeStderr(std::string_view message) noexcept {
    while (!message.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, message.data(), message.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        message.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void say(std::string_view message) noexcept {
    const std::lock_guard guard(stderr_lock);
    if (sink != nullptr) {
        // The mutex is not recursive, so a sink must not call say or setSink.
        sink(message);
    } else {
        writeStderr(message);
    }
}

void setSink(Sink new_sink) noexcept {
    const std::lock_guard guard(stderr_lock);
    sink = new_sink;
}

}  // namespace kel
