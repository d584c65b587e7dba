// End to end: what the real programs do with the files the stack reads for
// them (the server's identity file, the configuration file) when those are
// absent, bad, shared or not files at all.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "path_state.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Background;
using kel::testing::ProcessResult;
using kel::testing::TempDir;

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = dir_.write("vek.conf", "[local]\ndir = " + dir_.path() + "/net\n");
    }

    std::vector<std::string> serverArgs(const std::string& identity) const {
        return {VELLUMD_PATH, "-c", config_, "-i", identity};
    }

    // A server run that is expected to end by itself.
    ProcessResult serve(const std::string& identity) const {
        return kel::testing::runProcess(serverArgs(identity), dir_.path(), {}, 60000);
    }

    // The bytes of a valid identity file, made by a first run of the server.
    std::string validIdentity() {
        const std::string path = dir_.path() + "/made-identity";
        Background first(serverArgs(path), dir_.path(), "maker");
        EXPECT_TRUE(first.waitFor("announce sent\n", 60s)) << first.err();
        first.kill();
        return e2e::readFile(path);
    }

    TempDir dir_;
    std::string config_;
};

// Eight servers started at once with the same absent identity file: one
// creates it; each of the others either loads that same identity or fails
// its save and ends. No server runs under a key that is not on disk.
TEST_F(Files, ConcurrentFirstRunsShareTheOneIdentityOnDisk) {
    constexpr int runs = 8;
    std::vector<std::unique_ptr<Background>> servers;
    for (int i = 0; i < runs; ++i) {
        servers.push_back(std::make_unique<Background>(serverArgs("identity"), dir_.path(),
                                                       "server" + std::to_string(i)));
    }
    int created = 0;
    int refused = 0;
    std::vector<std::string> hashes;
    for (auto& s : servers) {
        // Each one either comes up or ends: the announce line or the exit.
        if (s->waitFor("announce sent\n", 60s)) {
            const std::string err = s->err();
            if (err.find("created and saved identity to identity\n") != std::string::npos) {
                ++created;
            } else {
                EXPECT_NE(err.find("loaded identity from identity\n"), std::string::npos) << err;
            }
            hashes.push_back(e2e::destHash(*s));
        } else {
            ASSERT_EQ(s->wait(), 1) << s->err();
            ++refused;
            const std::string err = s->err();
            EXPECT_NE(err.find("identity load/create failed: identity file identity exists and "
                               "holds an identity; not replaced\n"),
                      std::string::npos)
                << err;
            EXPECT_EQ(err.find("created and saved"), std::string::npos) << err;
        }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(static_cast<int>(hashes.size()) + refused, runs);
    for (auto& s : servers) s->kill();

    // The identity on disk is the one every surviving server serves.
    Background later(serverArgs("identity"), dir_.path(), "later");
    ASSERT_TRUE(later.waitFor("announce sent\n", 60s)) << later.err();
    EXPECT_NE(later.err().find("loaded identity from identity\n"), std::string::npos);
    const std::string on_disk = e2e::destHash(later);
    ASSERT_EQ(on_disk.size(), 32u);
    for (const auto& h : hashes) EXPECT_EQ(h, on_disk);
}

// A file at the identity path that does not load is the user's to look at:
// the server ends with status 1 and leaves it exactly as it was.
TEST_F(Files, ABadIdentityFileIsNeverReplaced) {
    const std::string valid = validIdentity();
    ASSERT_EQ(valid.size(), 44u);
    std::string later_version = valid;
    later_version[8] = 2;
    const std::string broken = dir_.write("broken", valid.substr(0, 30));
    std::filesystem::create_symlink(broken, dir_.path() + "/link-to-broken");
    std::filesystem::create_symlink(dir_.path() + "/absent", dir_.path() + "/dangling");
    const std::string fifo = dir_.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string name;
        std::string text;  // after "identity file <name> "
    };
    std::vector<Case> cases = {
        {dir_.write("empty", "") , "exists and is not a valid identity (has 0 bytes, expected 44)"},
        {dir_.write("truncated", valid.substr(0, 43)),
         "exists and is not a valid identity (has 43 bytes, expected 44)"},
        {dir_.write("newline", valid + "\n"),
         "exists and is not a valid identity (has 45 bytes, expected 44)"},
        {dir_.write("later", later_version),
         "exists and is not a valid identity (has unsupported format version 2)"},
        {dir_.path() + "/link-to-broken",
         "is a symbolic link and is not a valid identity (has 30 bytes, expected 44)"},
        {dir_.path() + "/dangling",
         "is a symbolic link and cannot be read (No such file or directory)"},
        {fifo, "exists and cannot be read (a named pipe, not a regular file)"},
    };
    if (::geteuid() != 0) {  // root reads any file, so this one would load
        const std::string locked = dir_.write("locked", valid);
        ::chmod(locked.c_str(), 0200);
        cases.push_back({locked, "exists and cannot be read (Permission denied)"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto was = vek::test::pathState(c.name);
        ASSERT_TRUE(was);
        const auto r = serve(c.name);
        EXPECT_EQ(r.status, 1);
        const std::string last = "identity load/create failed: identity file " + c.name + " " +
                                 c.text + "; not replaced\n";
        EXPECT_TRUE(r.err.ends_with(last)) << r.err;
        EXPECT_EQ(r.err.find("created and saved"), std::string::npos);
        EXPECT_EQ(vek::test::pathState(c.name), was);
    }
    EXPECT_FALSE(vek::test::pathState(dir_.path() + "/absent")) << "nothing written through the dangling link";
}

// A named pipe given as a file never blocks a program: it is refused.
TEST_F(Files, ANamedPipeIsRefusedWithoutHanging) {
    const std::string fifo = dir_.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string refused =
        "vek.nodeCreate failed: cannot read configuration file " + fifo +
        ": a named pipe, not a regular file\n";
    const std::vector<std::vector<std::string>> runs = {
        {VELLUMGET_PATH, "-c", fifo, "-t", "5", std::string(32, 'a') + ":/page/index.qm"},
        {VELLUMD_PATH, "-c", fifo},
    };
    for (const auto& argv : runs) {
        SCOPED_TRACE(argv[0]);
        const auto r = kel::testing::runProcess(argv, dir_.path(), {}, 60000);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with(refused)) << r.err;
    }
}

// A start-up failure of the interface names its cause once.
TEST_F(Files, InterfaceFailureIsReportedWithOnePrefix) {
    const std::string not_a_dir = dir_.write("plain-file", "");
    const std::string config = dir_.write("bad.conf", "[local]\ndir = " + not_a_dir + "\n");
    const auto r = kel::testing::runProcess({VELLUMD_PATH, "-c", config}, dir_.path(), {}, 60000);
    EXPECT_EQ(r.status, 1);
    const std::string report = "vek.nodeStart failed: local interface: ";
    const auto at = r.err.rfind(report);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string cause = r.err.substr(at + report.size());
    EXPECT_EQ(cause.find("local interface"), std::string::npos) << r.err;
    EXPECT_NE(cause.find(not_a_dir), std::string::npos) << r.err;
    EXPECT_TRUE(cause.ends_with("\n")) << r.err;
}

}  // namespace
