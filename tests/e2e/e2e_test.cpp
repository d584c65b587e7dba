// End to end: the real vellumd and vellumget, as processes, over the
// stand-in stack. Each test has its own directory, configuration and mesh.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e_support.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Background;
using kel::testing::TempDir;

// 32 bytes, ending in a newline, so the client prints it unchanged.
const std::string page = "> Test page\n\nServed end to end.\n";
const std::string file = "downloadable bytes\n";

// Servers and clients of one test meet through the shared config_. A Background held by a test
// kills its process when it goes out of scope, which happens before dir_ is removed with the
// fixture.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = dir_.write("vek.conf", "[local]\ndir = " + dir_.path() + "/net\n");
    }

    // A server in its own directory `name` with `page_body` as its page.
    struct Server {
        // Held by pointer because a Background can be neither copied nor moved, while a Server is
        // returned by value.
        std::unique_ptr<Background> proc;
        std::string hash;
        std::string cwd;
    };

    // Starting the same name again restarts that server in the same directory, with whatever files
    // the earlier run left there.
    Server startServer(const std::string& name, const std::string& page_body = page,
                       const std::string& file_body = file) {
        Server s;
        s.cwd = dir_.path() + "/" + name;
        // Writes the site only if it has no page yet, so on a restart page_body and file_body are
        // ignored. Tests that need different pages must use different names.
        if (!std::ifstream(s.cwd + "/pages/index.qm")) {
            dir_.write(name + "/pages/index.qm", page_body);
            dir_.write(name + "/files/test.txt", file_body);
        }
        // Background truncates its output files on start, so after a restart the wait below cannot
        // match a line from the earlier run.
        s.proc = std::make_unique<Background>(std::vector<std::string>{VELLUMD_PATH, "-c", config_},
                                              s.cwd, "server");
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(s.proc->waitFor("announce sent\n")) << s.proc->err();
        // Empty if the server printed no DEST_HASH= line, so tests that rely on the hash check it
        // themselves or fail in their fetch.
        s.hash = e2e::destHash(*s.proc);
        return s;
    }

    std::vector<std::string> fetchArgs(const std::string& target, const std::string& timeout = "10") {
        return {VELLUMGET_PATH, "-c", config_, "-t", timeout, target};
    }

    // Blocks until the client has ended. Tests that must act while a client is running start a
    // Background with fetchArgs instead.
    kel::testing::ProcessResult fetch(const std::string& target, const std::string& timeout = "10") {
        return kel::testing::runProcess(fetchArgs(target, timeout), dir_.path(), {}, 30000);
    }

    TempDir dir_;
    std::string config_;
};

// The client's standard error for a fetch that worked: the first path
// request may find the path already known when the answer is very quick.
std::string expectedClientErr(const std::string& hash, const std::string& path, std::size_t bytes,
                              bool path_known_first) {
    // The whole text is compared, so any change to the client's messages or the library's version
    // has to be repeated here.
    std::string err = "libvek 1.2 fetching " + path + " from " + hash + "\n";
    err += path_known_first ? "path known, waiting for destination identity announce\n"
                            : "requesting path to " + hash + "\n";
    err += "announce for target (hops=1)\nlink established\nrequest sent for " + path + "\n";
    err += "\n=== Page Content (" + std::to_string(bytes) + " bytes) ===\n=== End of Page ===\n";
    return err;
}

void expectFetched(const kel::testing::ProcessResult& r, const std::string& hash,
                   const std::string& path, const std::string& body) {
    EXPECT_EQ(r.status, 0) << r.err;
    // The client ends its output with a newline if the body lacks one, but the header counts only
    // the body: "abc" prints as "abc\n" under "(3 bytes)".
    const std::string printed = body.empty() || body.back() == '\n' ? body : body + "\n";
    EXPECT_EQ(r.out, printed);
    // Picks the expected variant from the actual output, so either path line passes while all the
    // others must match exactly.
    const bool known = r.err.find("path known") != std::string::npos;
    EXPECT_EQ(r.err, expectedClientErr(hash, path, body.size(), known));
}

TEST_F(EndToEnd, ServesPageFileAndNotFound) {
    Server s = startServer("site");
    // 16 hash bytes in hex. Fatal, since every target below is built from it.
    ASSERT_EQ(s.hash.size(), 32u);
    const struct {
        std::string path;
        std::string body;
    } served[] = {
        {"/page/index.qm", page},
        {"/file/test.txt", file},
    };
    for (const auto& c : served) {
        SCOPED_TRACE(c.path);
        expectFetched(fetch(s.hash + ":" + c.path), s.hash, c.path, c.body);
    }
    // A path the server registered no handler for is refused by its stack,
    // before the server sees it.
    for (const std::string path : {"/page/other.qm", "/page/index.qm/", "/PAGE/index.qm"}) {
        SCOPED_TRACE(path);
        const auto r = fetch(s.hash + ":" + path);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("request sent for " + path + "\nrequest failed: no handler for " + path +
                             "\n"),
                  std::string::npos)
            << r.err;
    }
    const std::string err = s.proc->err();
    // One search string across two lines, so they must follow each other directly in the log.
    EXPECT_NE(err.find("request incoming path=/page/index.qm\nserved /page/index.qm (" +
                       std::to_string(page.size()) + " bytes)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("served /file/test.txt (" + std::to_string(file.size()) + " bytes)\n"),
              std::string::npos);
    // Shows the refusal came before the server: a request that reached it would have logged this
    // line.
    EXPECT_EQ(err.find("request incoming path=/page/other.qm\n"), std::string::npos);
    EXPECT_NE(err.find("inbound link established\n"), std::string::npos);
}

TEST_F(EndToEnd, LargePagesWholeAndTruncated) {
    // Exactly 524288 bytes, the largest body that still fits the client's buffer. The final
    // newline keeps the printed output equal to the body.
    std::string big(512 * 1024, 'x');
    big.back() = '\n';
    Server whole = startServer("whole", big);
    expectFetched(fetch(whole.hash + ":/page/index.qm"), whole.hash, "/page/index.qm", big);

    // Larger than the client's 512 KiB buffer: the first 512 KiB, a warning
    // and a failed status.
    std::string larger(3 * 1024 * 1024, 'y');
    // A new name is needed here, as "whole" would keep serving its first page.
    Server cut = startServer("cut", larger);
    const auto r = fetch(cut.hash + ":/page/index.qm");
    EXPECT_EQ(r.status, 1) << r.err;
    // The cut body ends in 'y', so the client adds a newline that the 524288 in the header does
    // not count.
    EXPECT_EQ(r.out, std::string(512 * 1024, 'y') + "\n");
    EXPECT_NE(r.err.find("\n=== Page Content (524288 bytes) ===\n"
                         "warning: response truncated to 524288 bytes\n=== End of Page ===\n"),
              std::string::npos)
        << r.err;
}

TEST_F(EndToEnd, SameIdentityGivesSameHashAfterRestart) {
    Server first = startServer("site");
    EXPECT_NE(first.proc->err().find("created and saved identity to identity\n"), std::string::npos);
    const std::string hash = first.hash;
    // SIGKILL leaves no time for a clean shutdown, so the identity must already be on disk. The
    // process must also be gone before the second start reuses its directory.
    first.proc->kill();

    Server second = startServer("site");
    EXPECT_NE(second.proc->err().find("loaded identity from identity\n"), std::string::npos);
    EXPECT_EQ(second.hash, hash);
    expectFetched(fetch(hash + ":/page/index.qm"), hash, "/page/index.qm", page);
}

TEST_F(EndToEnd, ClientStartedBeforeServerFindsItOnceUp) {
    // A server run once only to learn its hash; its identity file stays.
    Server once = startServer("site");
    const std::string hash = once.hash;
    once.proc->kill();

    Background client(fetchArgs(hash + ":/page/index.qm", "20"), dir_.path(), "client");
    // Proves the client was running and had asked for the path before any server was up.
    ASSERT_TRUE(client.waitFor("requesting path to " + hash + "\n"));
    // Keeps the client waiting a while longer with nobody to answer it.
    std::this_thread::sleep_for(300ms);
    Server again = startServer("site");
    ASSERT_EQ(again.hash, hash);
    // wait() allows 30 s, more than the client's own 20 s, so a client that finds nothing reports
    // its own timeout.
    EXPECT_EQ(client.wait(), 0) << client.err();
    EXPECT_EQ(client.out(), page);
}

TEST_F(EndToEnd, TwoServersSideBySide) {
    // Separate directories give separate identities on one mesh, and the differing bodies show
    // which server answered.
    Server a = startServer("a", "page of a\n");
    Server b = startServer("b", "page of b\n");
    ASSERT_NE(a.hash, b.hash);
    expectFetched(fetch(a.hash + ":/page/index.qm"), a.hash, "/page/index.qm", "page of a\n");
    expectFetched(fetch(b.hash + ":/page/index.qm"), b.hash, "/page/index.qm", "page of b\n");
}

TEST_F(EndToEnd, ServerKilledDuringFetchEndsClientQuickly) {
    // A response big enough to be still on its way when the server dies.
    Server s = startServer("site", std::string(24 * 1024 * 1024, 'z'));
    Background client(fetchArgs(s.hash + ":/page/index.qm", "30"), dir_.path(), "client");
    ASSERT_TRUE(client.waitFor("request sent for /page/index.qm\n"));
    s.proc->kill();
    // Started after the kill, so only the client's reaction to the lost server is timed.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.wait(), 1) << client.err();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "well within its 30 s budget";
    const std::string err = client.err();
    // Either message is accepted, as the client may notice the closed link or the failed request
    // first.
    EXPECT_TRUE(err.find("link closed before response\n") != std::string::npos ||
                err.find("request failed: ") != std::string::npos)
        << err;
    // Nothing of a partly received page may reach standard output.
    EXPECT_EQ(client.out(), "");
}

TEST_F(EndToEnd, UnknownDestinationTimesOut) {
    // A well-formed hash that no server owns; this test starts none, so the client's 2 s limit
    // must end it.
    const auto r = fetch("00112233445566778899aabbccddeeff:/page/index.qm", "2");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("timed out before link open\n"), std::string::npos) << r.err;
}

}  // namespace
