// End to end over the local interface's bounds: the real vellumd and
// vellumget as processes, with the socket directory taken away, or with
// hundreds of neighbours that connect and never say a word.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "scratch.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Background;
namespace fs = std::filesystem;

const std::string page = "> The page\n";

class LocalEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        net_ = dir_.file("net");
        config_ = dir_.write("vek.conf", "[local]\ndir = " + net_ + "\n");
        const std::string site = e2e::writeSite(dir_.path().string(), page);
        server_.emplace(std::vector<std::string>{VELLUMD_PATH, "-c", config_}, site, "server");
        ASSERT_TRUE(server_->waitFor("announce sent\n")) << server_->err();
        hash_ = e2e::destHash(*server_);
    }

    // Fetches the page; true when it came, whole.
    bool fetched(const std::string& timeout = "10") {
        Background client({VELLUMGET_PATH, "-c", config_, "-t", timeout, hash_ + ":/page/index.qm"},
                          dir_.path().string(), "client");
        return client.wait() == 0 && client.out() == page;
    }

    // The socket of the server's node, once it is there.
    std::string serverSocket() {
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(net_, ec))
                if (e.path().extension() == ".sock") return e.path().string();
            std::this_thread::sleep_for(10ms);
        }
        return {};
    }

    vek::test::ScratchDir dir_;
    std::string net_, config_, hash_;
    std::optional<Background> server_;
};

TEST_F(LocalEndToEnd, RemovedSocketDirectoryComesBackAndFetchesWorkAgain) {
    ASSERT_TRUE(fetched());
    fs::remove_all(net_);
    // The server notices and binds again by itself; a fetch started at once
    // finds it (a client waits for a listener that comes up later).
    ASSERT_TRUE(fetched("5")) << server_->err();
    EXPECT_FALSE(serverSocket().empty());
    EXPECT_EQ(server_->out(), "");
    EXPECT_TRUE(server_->running());
}

TEST_F(LocalEndToEnd, FourHundredSilentStreamsDoNotStopRealFetches) {
    const std::string target = serverSocket();
    ASSERT_FALSE(target.empty());
    // The server may hold 256 descriptors, as a small limit would give it.
    rlimit small{256, 256};
    ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_NOFILE, &small, nullptr), 0);
    std::vector<int> silent;
    for (int i = 0; i < 400; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, target.c_str());
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
            silent.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    EXPECT_GT(silent.size(), 200u);
    EXPECT_TRUE(fetched()) << server_->err();
    for (int fd : silent) ::close(fd);
    EXPECT_TRUE(fetched());
    EXPECT_TRUE(server_->running());
}

}  // namespace
