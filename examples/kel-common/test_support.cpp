/*
 * Implements the fixtures the tests run against: captured standard error, an allocator and an Io
 * that fail on request, child processes with a deadline, and scratch directories. The captured
 * text is one process-wide string that a new StderrCapture clears, so two captures must not
 * overlap. The allocator and the Io keep their counters and records in the object, where a test
 * can read them afterwards.
 */
#include "test_support.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "report.hpp"
#include "vek_double.hpp"

namespace kel::testing {

namespace {

// Global because a Sink is a plain function pointer and cannot carry an object.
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
    // The counter has already been raised, so fail_at = 1 refuses the first call. With fail_from,
    // fail_at = 3 refuses the third and all later ones; without fail_at, fail_from has no effect.
    if ((fail_at && (allocations == *fail_at || (fail_from && allocations > *fail_at))) ||
        (fail_size && size == *fail_size)) {
        return nullptr;
    }
    // malloc(0) may return null, which would look like a failure. The size recorded stays 0, and
    // deallocate must be given that 0.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) live_[block] = size;
    return block;
}

void TestAllocator::deallocate(void* block, std::size_t size) noexcept {
    auto it = live_.find(block);
    if (it == live_.end()) std::abort();  // freed twice, or never ours
    // A wrong size is counted for the test to check, and the block is still freed.
    if (it->second != size) ++freed_with_wrong_size;
    live_.erase(it);
    std::free(block);
}

std::optional<vek::Buffer> FakeIo::readFile(vek::Allocator& allocator,
                                            std::string_view path) noexcept {
    // Recorded before the lookup, so requests for missing files are listed too.
    reads.emplace_back(path);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return vek::Buffer::copyOf(
        allocator, {reinterpret_cast<const std::uint8_t*>(it->second.data()), it->second.size()});
}

bool FakeIo::writeStdout(vek::Bytes bytes) noexcept {
    ++stdout_writes;
    // A write that would cross the limit is refused whole: with a limit of 4 and 3 bytes held, 2
    // more add nothing.
    if (stdout_limit && out.size() + bytes.size() > *stdout_limit) return false;
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace kel::testing

namespace kel::testing {

namespace {

long long nowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                         const std::vector<std::string>& env, int timeout_ms) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec drops the original pipe ends in the child, while the copies made by dup2 do
    // not carry the flag and survive.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    // The pointers are taken once env_strings is complete, since a later insertion could move the
    // strings.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
    // The parent's write ends are closed next, because a pipe reports end of file only when no
    // writer is left.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProcessResult result;
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        // posix_spawn returns the error number itself, so rc is used and not errno. The status
        // stays -1.
        result.err = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }

    const long long deadline = nowMs() + timeout_ms;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    bool killed = false;
    while (open_fds > 0) {
        const long long left = deadline - nowMs();
        // After the kill the loop goes on, to collect output still in the pipes.
        if (left <= 0 && !killed) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
        const int n = ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 1000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Once killed, a second without output ends the loop, even if a descendant still holds
            // a pipe open.
            if (killed) break;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a hang-up arrives as POLLHUP, and the read
            // then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // For example, a child killed at the deadline by SIGKILL, signal 9, gives 137.
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return result;
}

TempDir::TempDir() {
    char tmpl[] = "/tmp/vellum-test-XXXXXX";
    // mkdtemp writes the final name into its argument, so tmpl must be a writable array.
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, std::string_view content) const {
    const std::string file = path_ + "/" + name;
    // The name may contain directories: "sub/x" creates sub first.
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    // The temporary stream is destroyed at the end of this statement, which closes the file before
    // its path is returned.
    std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    return file;
}

}  // namespace kel::testing
