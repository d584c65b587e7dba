// Running the real programs in the background for end-to-end tests.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {

using namespace std::chrono_literals;

// Starts a program as a child process and lets a test follow it through two files that take its
// standard output and standard error and are reread whole on each query. A test constructs a
// Background, polls waitFor for text that marks progress, then ends it with wait or kill. All
// three rest on running, which reaps an ended child and keeps its status.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A program left running in the background, its output going to files.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& cwd, const std::string& name)
        : out_(cwd + "/" + name + ".out"), err_(cwd + "/" + name + ".err") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // File actions run in the order they were added, so both output files are opened before
        // the directory changes. With a relative cwd the other order would apply it twice.
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, argv.at(0).c_str(), &actions, nullptr, args.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() { kill(); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // The program's process id; -1 once it has ended or did not start.
    pid_t pid() const { return pid_; }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

    // Waits until standard error holds `text`; false after `limit` or when the program ended.
    bool waitFor(const std::string& text, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (err().find(text) != std::string::npos) return true;
            // The program may write the text and end just after the read above, so the file is
            // read once more before giving up.
            if (!running()) return err().find(text) != std::string::npos;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    bool running() {
        if (pid_ < 0) return false;
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // Death by a signal becomes 128 plus its number, as in shells: SIGKILL, 9, gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Once reaped, the pid may be reused by another process, so later calls must neither
            // wait for it nor signal it.
            pid_ = -1;
            return false;
        }
        return true;
    }

    // Waits for the program to end by itself; its status, or -1 after `limit`.
    int wait(std::chrono::milliseconds limit = 30s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (running()) {
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(2ms);
        }
        return status_;
    }

    // Ends and reaps a live program without recording a status, so a later wait returns -1. One
    // found to have ended by itself keeps its status.
    void kill() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Writes a site directory `root`/site with `page` as its index page; its path.
inline std::string writeSite(const std::string& root, const std::string& page) {
    const std::string site = root + "/site";
    std::filesystem::create_directories(site + "/pages");
    std::ofstream(site + "/pages/index.qm", std::ios::binary) << page;
    return site;
}

// The destination hash, in hex, that vellumd printed on standard error.
inline std::string destHash(const Background& server) {
    const std::string err = server.err();
    const auto at = err.find("DEST_HASH=");
    return at == std::string::npos ? std::string() : err.substr(at + 10, 32);
}

}  // namespace e2e
