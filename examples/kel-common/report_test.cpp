// The standard-error door against a real pipe: a write that a signal cuts
// short, and one that a signal interrupts before it wrote anything, are taken
// up again until the whole message is out.
#include "report.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::atomic<int> interruptions{0};
void onSignal(int) { interruptions.fetch_add(1); }

// The scheduler state ('R', 'S', ...) of thread `tid` of this process.
char stateOf(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string line{std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>()};
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Waits until `done` holds, for at most `limit`.
template <typename Done>
bool within(std::chrono::milliseconds limit, Done done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Standard error is the write end of a one-page pipe while the test runs, and
// SIGUSR1 interrupts a blocked call instead of restarting it.
class StderrPipe : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end_ = fds[0];
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
        capacity_ = ::fcntl(fds[1], F_GETPIPE_SZ);
        ASSERT_GT(capacity_, 0);
        saved_stderr_ = ::dup(STDERR_FILENO);
        ASSERT_GE(saved_stderr_, 0);
        ASSERT_EQ(::dup2(fds[1], STDERR_FILENO), STDERR_FILENO);
        ::close(fds[1]);
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART
        ASSERT_EQ(::sigaction(SIGUSR1, &action, &old_action_), 0);
        interruptions = 0;
    }
    void TearDown() override {
        restoreStderr();
        ::sigaction(SIGUSR1, &old_action_, nullptr);
        ::close(read_end_);
    }
    // Puts standard error back; the pipe then has no write end left.
    void restoreStderr() {
        if (saved_stderr_ < 0) return;
        ::dup2(saved_stderr_, STDERR_FILENO);
        ::close(saved_stderr_);
        saved_stderr_ = -1;
    }
    bool pipeFull() const {
        int queued = 0;
        return ::ioctl(read_end_, FIONREAD, &queued) == 0 && queued == capacity_;
    }

    int read_end_ = -1;
    int capacity_ = 0;
    int saved_stderr_ = -1;
    struct sigaction old_action_ {};
};

TEST_F(StderrPipe, CutAndInterruptedWritesAreTakenUpUntilTheMessageIsOut) {
    std::string message;
    for (int i = 0; message.size() < 16u * static_cast<unsigned>(capacity_); ++i) {
        message += std::to_string(i) + ",";
    }
    const pthread_t writer_thread = ::pthread_self();
    std::atomic<pid_t> writer{0};
    int blocked = 0;
    std::string got;
    std::thread reader([&] {
        // Twice, with the pipe full and the writer asleep in its write, a
        // signal: the first cuts a write short after a page, the second
        // interrupts the next write before it wrote a byte.
        for (int i = 0; i < 2; ++i) {
            const bool asleep = within(20s, [&] {
                return writer.load() != 0 && pipeFull() && stateOf(writer.load()) == 'S';
            });
            if (!asleep) break;
            ++blocked;
            const int before = interruptions.load();
            ::pthread_kill(writer_thread, SIGUSR1);
            within(20s, [&] { return interruptions.load() > before; });
        }
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(read_end_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    writer = ::gettid();
    kel::say(message);
    restoreStderr();  // the reader sees the end of the pipe
    reader.join();
    EXPECT_EQ(blocked, 2);
    EXPECT_EQ(interruptions.load(), 2);
    EXPECT_EQ(got.size(), message.size());
    EXPECT_TRUE(got == message);
}

}  // namespace
