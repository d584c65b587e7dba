// A wake-up for threads that wait for a condition that a mutex guards, as a
// condition variable does, with two differences that count when events come
// one at a time: a waiter woken after the notifier let go of the mutex takes
// it without contention (and so lets go of it without a wake-up call of its
// own), and a notify with nobody waiting makes no system call.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace vek::node {

class Wakeup {
public:
    using Clock = std::chrono::steady_clock;

    // The caller holds `lock` and has seen its condition false. Returns with
    // the lock held again: after a notify, at the deadline, or spuriously.
    void waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
        waiters_.fetch_add(1);
        const std::uint32_t seen = seq_.load();
        lock.unlock();
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() > 0) {
            timespec ts{};
            ts.tv_sec = static_cast<std::time_t>(left.count() / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
            // Returns at once when a notify came since `seen` was read.
            ::syscall(SYS_futex, &seq_, FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
        }
        lock.lock();
        waiters_.fetch_sub(1);
    }

    // Wakes every waiter. Any thread, with or without the mutex; the change
    // of the condition must have been made under it.
    void notifyAll() {
        seq_.fetch_add(1);
        if (waiters_.load() > 0) ::syscall(SYS_futex, &seq_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

private:
    // The futex word: the kernel reads it as a plain 32-bit integer.
    std::atomic<std::uint32_t> seq_{0};
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free);
    std::atomic<int> waiters_{0};
};

}  // namespace vek::node
