// White-box tests of the local interface: several interfaces in one process,
// each in a private temporary directory, driven by a bounded loop of poll on
// fd() and dispatch().
#include "iface/local.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "iface/local_detail.hpp"
#include "iface/local_test_peer.hpp"

namespace vek::stack {
namespace {

namespace fs = std::filesystem;
using namespace test_peer;
using Clock = std::chrono::steady_clock;

// Default limit of one pump() call, not of a whole test; a condition that is met sooner ends the
// wait at once.
constexpr auto budget = std::chrono::seconds(5);

// Content that can be computed again at the check. The seed tells frames apart, and the i >> 8
// term keeps the bytes from repeating every 256: with seed 1, index 0 gives 7 and index 256 gives
// 8, so a shifted block shows up.
Bytes pattern(std::size_t size, std::uint32_t seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>((i * 131u + seed * 7u + (i >> 8)) & 0xffu);
    return b;
}

// Owns one fresh directory and removes it with all its content at the end of the scope. It cannot
// be copied, because two owners would remove the same tree.
class ScratchDir {
public:
    ScratchDir() {
        std::string templ = "/tmp/vek-iface-XXXXXX";
        // mkdtemp() replaces the X characters inside the string itself, so the name is final only
        // after the call.
        if (::mkdtemp(templ.data()) == nullptr) std::abort();
        path_ = templ;
    }
    ~ScratchDir() {
        std::error_code ec;
        // Restores the owner's access first, so that a directory whose mode was changed can still
        // be emptied. With an error code passed in, a failed step does not throw out of the
        // destructor.
        fs::permissions(path_, fs::perms::owner_all, ec);
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Keeps the events of each kind in the order they came. The order between kinds is not kept, so a
// test that cares about it has to choose its moment of checking.
struct Recorder : LinkHandler {
    std::vector<PeerId> ups;
    std::vector<PeerId> downs;
    std::vector<std::pair<PeerId, Bytes>> frames;
    std::vector<PeerId> writable;
    std::function<void(PeerId, std::span<const std::uint8_t>)> hook;

    void onPeerUp(PeerId peer) override { ups.push_back(peer); }
    void onPeerDown(PeerId peer) override { downs.push_back(peer); }
    void onFrame(PeerId peer, std::span<const std::uint8_t> frame) override {
        // Copies the bytes, because the span is valid only during the call. The frame is stored
        // before the hook runs, so a hook that pauses reading does not lose it.
        frames.emplace_back(peer, Bytes(frame.begin(), frame.end()));
        if (hook) hook(peer, frame);
    }
    void onWritable(PeerId peer) override { writable.push_back(peer); }
    // The neighbour that came up last, even if it has gone down since, or 0 before the first. A
    // test with several neighbours saves the id it needs or reads ups.
    PeerId peer() const { return ups.empty() ? 0 : ups.back(); }
};

// One node: a handler and its interface (the handler stays in place).
struct Node {
    // Members are destroyed in reverse order, so the interface closes while the handler it was
    // opened with still exists.
    Recorder rec;
    std::unique_ptr<LocalInterface> iface;
    LocalInterface* operator->() const { return iface.get(); }
};

// A node that listens, as one holding a destination does, unless `listen` is false.
std::unique_ptr<Node> openNode(const std::string& dir, detail::LocalOptions options = {},
                               bool listen = true) {
    // On the heap because the interface is given a reference to rec: passing the pointer on leaves
    // the handler at the same address.
    auto n = std::make_unique<Node>();
    auto r = detail::openLocal(dir, n->rec, options);
    if (!r) {
        // The ASSERT macros return void and cannot be used in a function with a result, so the
        // failure is recorded here and the caller tests for null.
        ADD_FAILURE() << r.error();
        return nullptr;
    }
    n->iface = std::move(*r);
    if (listen) {
        if (auto ok = n->iface->listen(); !ok) {
            ADD_FAILURE() << ok.error();
            return nullptr;
        }
    }
    return n;
}

// One round: waits for any of the nodes, then dispatches those that poll() found ready. Work that
// one dispatch() creates for a node not marked ready is picked up by the next round.
void dispatchReady(const std::vector<Node*>& nodes, int timeout_ms) {
    std::vector<pollfd> fds;
    for (auto* n : nodes) fds.push_back({n->iface->fd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if ((fds[i].revents & POLLIN) != 0) nodes[i]->iface->dispatch();
}

// Drives the nodes until `done` holds or the time budget is spent.
bool pump(const std::vector<Node*>& nodes, const std::function<bool()>& done,
          std::chrono::milliseconds limit = budget) {
    const auto deadline = Clock::now() + limit;
    // The condition comes before the deadline, so one that already holds needs no I/O, and one met
    // in the last round still counts as success.
    while (!done()) {
        if (Clock::now() > deadline) return false;
        // The short wait also serves conditions that no node's descriptor signals, such as the
        // exit of a child process: they are looked at again after 20 ms at the latest, plus the
        // time the dispatching takes.
        dispatchReady(nodes, 20);
    }
    return true;
}

// Drives the nodes for a while, for checks that nothing (more) happens.
void settle(const std::vector<Node*>& nodes,
            std::chrono::milliseconds span = std::chrono::milliseconds(100)) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) dispatchReady(nodes, 10);
}

bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    // True for whatever poll() reports, a hang-up or an error included, not for POLLIN alone.
    return ::poll(&p, 1, timeout_ms) > 0;
}

// How often the node had work during `span`: a few timer ticks at most when
// it waits, thousands when it spins.
int wakeups(Node& n, std::chrono::milliseconds span) {
    int count = 0;
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
        // A quiet descriptor uses up the 10 ms here, while one that stays ready returns at once.
        // That difference is what the count shows.
        if (readable(n->fd(), 10)) {
            ++count;
            n->dispatch();
        }
    }
    return count;
}

// Asks for exactly one up event on each side, so a pair that is reported twice fails here as well.
// It fits only nodes that have met nobody else.
bool linked(const Node& a, const Node& b) { return a.rec.ups.size() == 1 && b.rec.ups.size() == 1; }

class LocalTest : public ::testing::Test {
protected:
    // The framework builds a new fixture for each test, so tests share no sockets. Nodes are
    // locals of the test body and are gone before this directory is removed.
    ScratchDir dir;

    // Two linked nodes; `first_low` decides which of them holds the lower nonce.
    std::pair<std::unique_ptr<Node>, std::unique_ptr<Node>> pair(bool first_low = true) {
        const std::uint64_t lo = 0x1000, hi = 0x2000;
        // The order of opening stays the same and only the nonces are swapped, so the deciding
        // side changes independently of who was there first.
        auto a = openNode(dir.path(), {.nonce = first_low ? lo : hi});
        auto b = openNode(dir.path(), {.nonce = first_low ? hi : lo});
        // Gives back two null pointers, which is why callers assert a && b before they use the
        // nodes.
        if (!a || !b) return {};
        EXPECT_TRUE(pump({a.get(), b.get()}, [&] { return linked(*a, *b); }));
        return {std::move(a), std::move(b)};
    }
};

// --- the directory ---------------------------------------------------------

TEST(LocalDir, CreatesMissingDirectoriesPrivate) {
    ScratchDir scratch;
    // Three levels are missing, so the mode is checked on each directory that gets created and not
    // just on the last one.
    const std::string dir = scratch.file("a/b/c");
    Recorder rec;
    auto iface = LocalInterface::open(dir, rec);
    ASSERT_TRUE(iface) << iface.error();
    EXPECT_EQ((*iface)->name(), "local");
    for (const char* p : {"a", "a/b", "a/b/c"}) {
        struct stat st {};
        ASSERT_EQ(::stat(scratch.file(p).c_str(), &st), 0) << p;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
}

// Each case prepares a path in a scratch directory of its own. The refusal has to contain both the
// reason and the full path of the entry at fault, so a case that fails for some other reason is
// noticed.
TEST(LocalDir, RefusesUnsafeOrUnusablePaths) {
    struct Case {
        const char* what;
        std::function<std::string(const ScratchDir&)> make;  // returns the path to open
        const char* text;
        std::string named;  // what the message names, relative to the scratch directory
    };
    const std::vector<Case> cases = {
        {"world-writable",
         [](const ScratchDir& s) {
             // The mode passed to mkdir() is reduced by the umask, which usually clears the very
             // write bits this case needs; chmod() sets them exactly.
             const std::string p = s.file("open");
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0777);
             return p;
         },
         "may be written by group or others", "open"},
        {"group-writable",
         [](const ScratchDir& s) {
             const std::string p = s.file("group");
             ::mkdir(p.c_str(), 0700);
             ::chmod(p.c_str(), 0770);
             return p;
         },
         "may be written by group or others", "group"},
        {"owned by another user",
         [](const ScratchDir& s) {
             const std::string p = s.file("theirs");
             ::mkdir(p.c_str(), 0700);
             // Only root can give a directory away. For other users the loop below skips this case
             // before make() runs, so the directory is never tested with the wrong owner.
             if (::geteuid() == 0 && ::chown(p.c_str(), 65534, 65534) != 0) std::abort();
             return p;
         },
         "owned by another user", "theirs"},
        {"a file",
         [](const ScratchDir& s) {
             const std::string p = s.file("plain");
             std::ofstream(p) << "x";
             return p;
         },
         "is not a directory", "plain"},
        {"below a file",
         [](const ScratchDir& s) {
             const std::string p = s.file("plain2");
             std::ofstream(p) << "x";
             // The check for plain2 also accepts a message that names the whole path, because
             // plain2 is the beginning of it.
             return p + "/sub";
         },
         "cannot create directory", "plain2"},
        {"a symbolic link to a private directory",
         [](const ScratchDir& s) {
             const std::string real = s.file("real");
             ::mkdir(real.c_str(), 0700);
             // The target alone meets the rules, being private and owned by this user, so the link
             // is the one thing left to refuse.
             const std::string p = s.file("link");
             if (::symlink(real.c_str(), p.c_str()) != 0) std::abort();
             return p;
         },
         "is a symbolic link", "link"},
        {"too long",
         [](const ScratchDir& s) {
             // The scratch prefix is 22 characters with its slash, which makes the path 112 long.
             // On Linux a socket address has 108 bytes for its path, so this is too much even
             // before a file name is added.
             std::string p = s.file(std::string(90, 'd'));
             ::mkdir(p.c_str(), 0700);
             return p;
         },
         "too long", std::string(90, 'd')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.what == std::string("owned by another user") && ::geteuid() != 0)
            continue;  // needs chown
        ScratchDir scratch;
        const std::string path = c.make(scratch);
        Recorder rec;
        auto r = LocalInterface::open(path, rec);
        // Has to stop the test: asking a result that holds a value for its error is undefined.
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(scratch.file(c.named)), std::string::npos) << r.error();
    }
}

// --- peers -------------------------------------------------------------------

// Either node may hold the lower nonce, that is, decide which stream is kept.
class LocalOrder : public LocalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LocalOrder, PeersSeeEachOtherAndExchangeFrames) {
    auto [a, b] = pair(GetParam());
    ASSERT_TRUE(a && b);
    const Bytes ping = pattern(100, 1), pong = pattern(200, 2);
    // Peer ids are local to an interface, so each node addresses the other by the id from its own
    // up event.
    ASSERT_TRUE(a->iface->send(a->rec.peer(), ping));
    ASSERT_TRUE(b->iface->send(b->rec.peer(), pong));
    ASSERT_TRUE(pump({a.get(), b.get()},
                     [&] { return a->rec.frames.size() == 1 && b->rec.frames.size() == 1; }));
    EXPECT_EQ(b->rec.frames[0], std::make_pair(b->rec.peer(), ping));
    EXPECT_EQ(a->rec.frames[0], std::make_pair(a->rec.peer(), pong));
    // One stream serves both directions; a count of 2 would mean that the surplus connection of
    // the pair was kept.
    EXPECT_EQ(detail::streamCount(*a->iface), 1u);
    EXPECT_EQ(detail::streamCount(*b->iface), 1u);
}

TEST_P(LocalOrder, SimultaneousConnectKeepsOneStreamPerPair) {
    const std::uint64_t lo = 0x1000, hi = 0x2000;
    // With the scan deferred, both sockets exist before either node connects, so the two
    // connections cross. The parameter decides which node holds the lower nonce and so picks the
    // stream.
    auto a = openNode(dir.path(), {.nonce = GetParam() ? lo : hi, .defer_scan = true});
    auto b = openNode(dir.path(), {.nonce = GetParam() ? hi : lo, .defer_scan = true});
    ASSERT_TRUE(a && b);
    detail::scanNow(*a->iface);
    detail::scanNow(*b->iface);
    // Nothing has been dispatched yet, so the connection coming in is not accepted and the count
    // covers just the outgoing one.
    ASSERT_EQ(detail::streamCount(*a->iface), 1u);  // each has connected to the other
    ASSERT_EQ(detail::streamCount(*b->iface), 1u);
    // Waits for the counts as well as the up events, because the stream that is given up may still
    // be open when both sides are up.
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] {
        return linked(*a, *b) && detail::streamCount(*a->iface) == 1 &&
               detail::streamCount(*b->iface) == 1;
    }));
    // Leaves time for a late second up event, or for a down event caused by closing the duplicate;
    // the checks below would catch either.
    settle({a.get(), b.get()});
    EXPECT_EQ(a->rec.ups.size(), 1u);
    EXPECT_EQ(b->rec.ups.size(), 1u);
    EXPECT_TRUE(a->rec.downs.empty());
    EXPECT_TRUE(b->rec.downs.empty());
    EXPECT_EQ(detail::streamCount(*a->iface), 1u);
    EXPECT_EQ(detail::streamCount(*b->iface), 1u);

    // A frame each way shows that both sides kept the same stream; had they kept different ones,
    // both would be closed by now.
    ASSERT_TRUE(a->iface->send(a->rec.peer(), pattern(10, 3)));
    ASSERT_TRUE(b->iface->send(b->rec.peer(), pattern(10, 4)));
    ASSERT_TRUE(pump({a.get(), b.get()},
                     [&] { return a->rec.frames.size() == 1 && b->rec.frames.size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Nonces, LocalOrder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "FirstLower" : "FirstHigher";
                         });

TEST_F(LocalTest, ThreeNodesStartingTogetherFormOneStreamPerPair) {
    std::vector<std::unique_ptr<Node>> nodes;
    // The nodes start in an order that is not the order of their nonces. Three pairs make three
    // streams, and each node is an end of two of them, hence the 2 in the condition below.
    for (std::uint64_t nonce : {0x30u, 0x10u, 0x20u})
        nodes.push_back(openNode(dir.path(), {.nonce = nonce, .defer_scan = true}));
    std::vector<Node*> all;
    for (auto& n : nodes) {
        ASSERT_TRUE(n);
        all.push_back(n.get());
    }
    for (auto* n : all) detail::scanNow(*n->iface);
    const auto done = [&] {
        for (auto* n : all)
            if (n->rec.ups.size() != 2 || detail::streamCount(*n->iface) != 2) return false;
        return true;
    };
    ASSERT_TRUE(pump(all, done));
    // The condition must still hold after a quiet period, since a further up event or a lost
    // stream would come late.
    settle(all);
    EXPECT_TRUE(done());
    for (auto* n : all) EXPECT_TRUE(n->rec.downs.empty());

    // Every node reaches both others.
    for (std::size_t i = 0; i < all.size(); ++i)
        for (PeerId p : all[i]->rec.ups)
            ASSERT_TRUE(all[i]->iface->send(p, pattern(8, static_cast<std::uint32_t>(i))));
    // Each node gets one frame from each of the other two, six in all, so each pair has carried
    // data both ways.
    ASSERT_TRUE(pump(all, [&] {
        for (auto* n : all)
            if (n->rec.frames.size() != 2) return false;
        return true;
    }));
}

// A socket bound at `path` that nobody listens on (the file stays), or that
// listens when `listening`; the descriptor, to close.
int boundSocket(const std::string& path, bool listening) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = unixAddress(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
    // A bound socket without listen() refuses connections, just as the file left behind by a
    // finished process does.
    if (listening && ::listen(fd, 8) != 0) std::abort();
    return fd;
}

// A process id that is free: a child that has exited and was reaped.
pid_t deadPid() {
    // Reaping matters: a child that has exited but was not waited for still occupies its process
    // id and would look alive.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_F(LocalTest, OnlyTheStacksOwnStaleNamesAreRemoved) {
    // Builds names in the interface's own form. The nonce part is fixed, so only the process id
    // and the extension decide what happens to a file.
    const auto name = [](long pid, const char* ext) {
        return "n-" + std::to_string(pid) + "-00000000000000ff." + ext;
    };
    const std::string stale = dir.file(name(deadPid(), "sock"));
    ::close(boundSocket(stale, false));
    const std::string dead_temp = dir.file(name(deadPid(), "new"));
    std::ofstream(dead_temp) << "";
    // Named after this process, which is alive, so the temporary name has to be left alone.
    const std::string live_temp = dir.file(name(::getpid(), "new"));  // being bound right now
    std::ofstream(live_temp) << "";
    const std::string foreign = dir.file("other.sock");  // a socket of something else
    ::close(boundSocket(foreign, false));
    // Ends in .sock but lacks the rest of the form, so the extension alone must not be a reason to
    // remove it.
    const std::string plain = dir.file("notes.sock");
    std::ofstream(plain) << "not a socket";

    // No dispatch() runs before the checks below, so the scan and the removals have to be done
    // while the node is being opened.
    auto a = openNode(dir.path(), {}, false);
    ASSERT_TRUE(a);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(dead_temp));
    EXPECT_TRUE(fs::exists(live_temp));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(plain));
    EXPECT_EQ(detail::streamCount(*a->iface), 0u);
}

TEST_F(LocalTest, ListenerNotInTheProcessItsNameGivesIsNotSpokenTo) {
    // Named after process 1, bound by this one.
    const std::string path = dir.file("n-1-00000000000000aa.sock");
    // A real listener of the right user: the process id is the one thing that does not match,
    // since the name says 1 and this process bound the socket.
    const int fd = boundSocket(path, true);
    auto a = openNode(dir.path(), {}, false);
    ASSERT_TRUE(a);
    EXPECT_EQ(detail::streamCount(*a->iface), 0u);
    EXPECT_TRUE(fs::exists(path));
    pollfd p{fd, POLLIN, 0};
    // The process behind a socket can be asked for only once connected, so a connection is
    // allowed. What counts is that it was closed without a byte being sent.
    if (::poll(&p, 1, 0) > 0) {  // connected and dropped: the listener sees it
        const int c = ::accept(fd, nullptr, nullptr);
        char byte = 0;
        // 0 is the end of the stream and a negative value an error; 1 would mean that the first
        // byte of a hello had arrived.
        EXPECT_LE(::recv(c, &byte, 1, 0), 0) << "a hello went to the impostor";
        ::close(c);
    }
    ::close(fd);
}

TEST_F(LocalTest, ListenerOfAnotherUserIsNotSpokenTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to change user";
    // The child writes to this pipe once it listens, so the node is not opened before there is a
    // listener to find.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Carries the child's own process id, so that the user is the only thing that does not
        // match.
        const std::string path = dir.file("n-" + std::to_string(::getpid()) + "-00000000000000bb.sock");
        const int fd = boundSocket(path, false);
        ::chmod(path.c_str(), 0777);
        // Comes before listen(), because the kernel reports the credentials a listener had when it
        // called listen(). The group is changed first: without root's rights it could no longer be
        // changed.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
        ::listen(fd, 8);
        char byte = 1;
        [[maybe_unused]] auto w = ::write(ready[1], &byte, 1);
        ::pause();
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    auto a = openNode(dir.path(), {}, false);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // Checked only after the child was killed and reaped, so a failure here leaves no process
    // behind.
    ASSERT_TRUE(a);
    EXPECT_EQ(detail::streamCount(*a->iface), 0u);
}

TEST_F(LocalTest, DestroyedPeerGoesDownAndItsSocketFileGoes) {
    auto [a, b] = pair();
    ASSERT_TRUE(a && b);
    // Saved now, because rec.peer() will give the newcomer's id once another node has linked.
    const PeerId to_b = a->rec.peer();
    const std::string b_path = detail::socketPath(*b->iface);
    ASSERT_TRUE(fs::exists(b_path));
    // Destroying the node closes its streams and removes its socket file within this statement; a
    // learns of it only when it is driven again.
    b.reset();
    EXPECT_FALSE(fs::exists(b_path));
    ASSERT_TRUE(pump({a.get()}, [&] { return !a->rec.downs.empty(); }));
    EXPECT_EQ(a->rec.downs, std::vector<PeerId>{to_b});
    // An id that went down is treated like an unknown one: sends are refused and nothing counts as
    // queued.
    EXPECT_FALSE(a->iface->send(to_b, pattern(4, 0)));
    EXPECT_EQ(a->iface->pending(to_b), 0u);

    // A newcomer gets a fresh peer id.
    auto c = openNode(dir.path());
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        pump({a.get(), c.get()}, [&] { return a->rec.ups.size() == 2 && c->rec.ups.size() == 1; }));
    // With a reused id, whoever still held the old one would send to the newcomer by mistake.
    EXPECT_NE(a->rec.ups[1], to_b);
}

TEST_F(LocalTest, SendRefusesUnknownPeersAndOversizedFrames) {
    auto [a, b] = pair();
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->iface->send(a->rec.peer() + 100, pattern(4, 0)));
    EXPECT_EQ(a->iface->pending(a->rec.peer() + 100), 0u);
    // One byte above the limit, 262145 in all; the size test below shows that exactly max_frame is
    // accepted.
    const Bytes huge(LocalInterface::max_frame + 1);
    EXPECT_FALSE(a->iface->send(a->rec.peer(), huge));
    // A refused frame must leave nothing in the queue, not even its length field, or the stream
    // would lose its framing.
    EXPECT_EQ(a->iface->pending(a->rec.peer()), 0u);
}

// --- frames ------------------------------------------------------------------

TEST_F(LocalTest, FramesOfEverySizeArriveWholeAndInOrder) {
    auto [a, b] = pair();
    ASSERT_TRUE(a && b);
    // Covers the edges: an empty frame, sizes around that of the 4-byte length field, both sides
    // of 64 KiB and the two largest sizes allowed.
    const std::vector<std::size_t> sizes = {0,     1,     3,      4,      5,
                                            1000,  65535, 65536,  65537,  200000,
                                            LocalInterface::max_frame - 1, LocalInterface::max_frame};
    std::vector<Bytes> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        sent.push_back(pattern(sizes[i], static_cast<std::uint32_t>(i)));
        // Both queues fill before either node is driven, so each side has to read while it still
        // has output of its own.
        ASSERT_TRUE(a->iface->send(a->rec.peer(), sent.back()));
        ASSERT_TRUE(b->iface->send(b->rec.peer(), sent.back()));
    }
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] {
        return a->rec.frames.size() == sizes.size() && b->rec.frames.size() == sizes.size();
    }));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(b->rec.frames[i].second, sent[i]) << "a to b, size " << sizes[i];
        EXPECT_EQ(a->rec.frames[i].second, sent[i]) << "b to a, size " << sizes[i];
    }
    EXPECT_EQ(a->iface->pending(a->rec.peer()), 0u);
}

TEST_F(LocalTest, ManySmallFramesKeepTheirOrder) {
    auto [a, b] = pair();
    ASSERT_TRUE(a && b);
    // The sizes run from 0 to 39 and start over, so frame boundaries fall at uneven offsets in the
    // stream. The seed changes with each frame, so neighbours of similar size still differ.
    constexpr std::uint32_t count = 20000;
    for (std::uint32_t i = 0; i < count; ++i)
        ASSERT_TRUE(a->iface->send(a->rec.peer(), pattern(i % 40, i)));
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] { return b->rec.frames.size() == count; }));
    for (std::uint32_t i = 0; i < count; ++i)
        ASSERT_EQ(b->rec.frames[i].second, pattern(i % 40, i)) << i;
}

TEST_F(LocalTest, LargestFramesBeyondTheSocketBufferArriveWhole) {
    auto [a, b] = pair();
    ASSERT_TRUE(a && b);
    constexpr std::uint32_t count = 24;  // 6 MiB, above the socket buffers
    for (std::uint32_t i = 0; i < count; ++i)
        ASSERT_TRUE(a->iface->send(a->rec.peer(), pattern(LocalInterface::max_frame, i)));
    // Proves that the socket did not take everything, so the rest of the test really runs on
    // frames written out later by dispatch().
    EXPECT_GT(a->iface->pending(a->rec.peer()), 0u);
    // A small frame that would fit into the socket sooner must still wait its turn behind the
    // large ones.
    ASSERT_TRUE(a->iface->send(a->rec.peer(), pattern(5, 10)));
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] { return b->rec.frames.size() == count + 1; }));
    for (std::uint32_t i = 0; i < count; ++i)
        EXPECT_TRUE(b->rec.frames[i].second == pattern(LocalInterface::max_frame, i)) << i;
    EXPECT_EQ(b->rec.frames[count].second, pattern(5, 10));
    EXPECT_EQ(a->iface->pending(a->rec.peer()), 0u);
}

// --- back-pressure -----------------------------------------------------------

TEST_F(LocalTest, PausedReaderHoldsBackTheSenderWithoutLoss) {
    auto [a, b] = pair();
    ASSERT_TRUE(a && b);
    b->iface->pauseReading(true);
    constexpr std::uint32_t count = 160;  // 10 MiB, far above the socket buffers
    for (std::uint32_t i = 0; i < count; ++i)
        ASSERT_TRUE(a->iface->send(a->rec.peer(), pattern(64 * 1024, i)));
    settle({a.get(), b.get()}, std::chrono::milliseconds(200));
    EXPECT_TRUE(b->rec.frames.empty());
    const std::size_t stuck = a->iface->pending(a->rec.peer());
    // b reads nothing and the socket buffers hold only a small part of the 10 MiB, so most of it
    // stays queued at the sender.
    EXPECT_GT(stuck, 4u << 20);
    // Nothing to do on either side while stuck: no spinning.
    EXPECT_LT(wakeups(*a, std::chrono::milliseconds(300)), 10);
    // Unread bytes wait for b in its socket, yet a paused node must not be reported as ready
    // because of them.
    EXPECT_FALSE(readable(b->iface->fd(), 50));

    // The queue of a is above queue_limit here. The pause lasted about 550 ms (200, 300 and 50),
    // far less than the default stall time of 5 s, after which a would have dropped b.
    b->iface->pauseReading(false);
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] { return b->rec.frames.size() == count; }));
    for (std::uint32_t i = 0; i < count; ++i)
        ASSERT_TRUE(b->rec.frames[i].second == pattern(64 * 1024, i)) << i;
    EXPECT_EQ(a->iface->pending(a->rec.peer()), 0u);
}

TEST_F(LocalTest, ResumeDeliversFramesAlreadyBuffered) {
    auto [a, b] = pair();
    ASSERT_TRUE(a && b);
    // Pausing from inside the handler leaves the rest of one read in the buffer.
    b->rec.hook = [&](PeerId, std::span<const std::uint8_t>) { b->iface->pauseReading(true); };
    for (std::uint32_t i = 0; i < 10; ++i)
        ASSERT_TRUE(a->iface->send(a->rec.peer(), pattern(16, i)));
    // Only b is driven, so this works because send() itself hands the bytes to the socket when
    // there is room.
    ASSERT_TRUE(pump({b.get()}, [&] { return !b->rec.frames.empty(); }));
    settle({a.get(), b.get()});
    // The pause takes effect right after the frame during which it was asked for, although the
    // others are there already.
    EXPECT_EQ(b->rec.frames.size(), 1u);

    // Cleared before resuming, or the next frame would pause the node again.
    b->rec.hook = nullptr;
    b->iface->pauseReading(false);  // no new bytes arrive after this
    // pump() dispatches only when fd() is ready, so resuming has to make it ready for bytes the
    // node has already read, with no help from the socket.
    ASSERT_TRUE(pump({b.get()}, [&] { return b->rec.frames.size() == 10; }));
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(b->rec.frames[i].second, pattern(16, i));
}

TEST_F(LocalTest, PeerGoneWhilePausedIsReportedAfterItsFrames) {
    auto [a, b] = pair();
    ASSERT_TRUE(a && b);
    b->iface->pauseReading(true);
    for (std::uint32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(a->iface->send(a->rec.peer(), pattern(100, i)));
    // Closes the stream while b has five frames unread; what was written before the close can
    // still be read after it.
    a.reset();
    settle({b.get()});
    EXPECT_TRUE(b->rec.frames.empty());
    // The end is held back during the pause: reporting it now would tell the handler that no more
    // frames come, with five still waiting.
    EXPECT_TRUE(b->rec.downs.empty());
    EXPECT_FALSE(readable(b->iface->fd(), 50));  // the hang-up does not spin

    b->iface->pauseReading(false);
    ASSERT_TRUE(pump({b.get()}, [&] { return !b->rec.downs.empty(); }));
    // All five must be recorded by the time the down event is seen; had the end been handled
    // first, the frames would be missing.
    EXPECT_EQ(b->rec.frames.size(), 5u);
}

TEST_F(LocalTest, SendingToAPeerThatVanishedNeverKills) {
    auto [a, b] = pair();
    ASSERT_TRUE(a && b);
    const PeerId to_b = a->rec.peer();
    b.reset();  // a has not noticed yet
    // Writing to a stream whose other end is closed raises SIGPIPE by default, which would end the
    // whole test program. The results are not checked, because a may notice the loss during any of
    // these calls.
    for (int i = 0; i < 3; ++i) a->iface->send(to_b, pattern(100000, 1));
    ASSERT_TRUE(pump({a.get()}, [&] { return a->rec.downs.size() == 1; }));
    EXPECT_FALSE(a->iface->send(to_b, pattern(1, 1)));
}

// --- faults ------------------------------------------------------------------

TEST_F(LocalTest, FrameTricklingInByteByByteArrivesWhole) {
    auto a = openNode(dir.path(), {.nonce = 0x1000});
    ASSERT_TRUE(a);
    RawPeer raw(detail::socketPath(*a->iface));
    ASSERT_TRUE(raw.connected());
    // 1 is below 0x1000, so a leaves the decision to the raw side and reports it as up when the
    // accept arrives.
    ASSERT_TRUE(raw.write(helloFrom(1) + acceptFrame()));  // nonce 1: the raw side decides
    ASSERT_TRUE(pump({a.get()}, [&] { return a->rec.ups.size() == 1; }));
    const Bytes body = pattern(9, 5);
    // Four bytes of length and nine of body make 13 writes, so the length field arrives in pieces
    // too.
    const Bytes whole = frame({}, 9) + body;
    for (std::uint8_t byte : whole) {
        ASSERT_TRUE(raw.write({byte}));
        // Lets a read each byte by itself; without the pause several would be read together and
        // the partial states would be skipped.
        settle({a.get()}, std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(pump({a.get()}, [&] { return a->rec.frames.size() == 1; }));
    EXPECT_EQ(a->rec.frames[0].second, body);
}

TEST_F(LocalTest, RunningOutOfDescriptorsNeitherSpinsNorStopsListening) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' own checks need descriptors too and misreport without them.
    GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
    auto a = openNode(dir.path());
    ASSERT_TRUE(a);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    std::vector<int> fillers;
    {
        RawPeer raw(detail::socketPath(*a->iface));
        // The connection is complete on this side but waits in the listen queue of a, since a has
        // not been driven. It is made before the limit drops because it needs a descriptor itself.
        ASSERT_TRUE(raw.connected());
        int top = ::dup(0);
        ASSERT_GE(top, 0);
        rlimit low = old;
        // dup() gives the lowest free number, and the limit is one above the highest number
        // allowed. With top = 9 the limit becomes 10, so nothing above 9 can be opened.
        low.rlim_cur = static_cast<rlim_t>(top) + 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        fillers.push_back(top);
        for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);  // fill every hole below

        a->iface->dispatch();  // accept fails for want of a descriptor
        EXPECT_EQ(detail::streamCount(*a->iface), 0u);
        // The connection still waits in the listen queue, which would keep a watched listening
        // socket ready. Quiet here means the node has stopped waiting on it for now.
        EXPECT_FALSE(readable(a->iface->fd(), 30));

        for (int fd : fillers) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
        // Nobody connects anew, so the node has to return to the waiting connection on its own.
        ASSERT_TRUE(pump({a.get()}, [&] { return detail::streamCount(*a->iface) == 1; }));
    }
}

TEST_F(LocalTest, FramingFaultClosesOnlyThatStream) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool was_up;  // the raw peer counts as up before its fault
    };
    // The second argument of frame() is the length claimed. Cases with an empty body send the
    // length field alone, so the stream has to end without waiting for the rest; 1u << 20 is four
    // times max_frame. Nonce 1 is lower than that of a, so only the accept brings the raw peer up.
    const std::vector<Case> cases = {
        {"wrong hello magic", frame({'X', 'X', 'X', 'X', 1, 2, 3, 4, 5, 6, 7, 8}, 12), false},
        {"short hello", frame({'V', 'K', 'L', 'H', 1}, 5), false},
        {"oversized during hello", frame({}, 0x7fffffff), false},
        {"oversized once up",
         helloFrom(1) + acceptFrame() +
             frame({}, static_cast<std::uint32_t>(LocalInterface::max_frame + 1)),
         true},
        {"a mebibyte claimed once up", helloFrom(1) + acceptFrame() + frame({}, 1u << 20), true},
        {"second hello instead of an accept", helloFrom(1) + helloFrom(1), false},
    };
    auto [a, b] = pair();
    ASSERT_TRUE(a && b);
    const PeerId to_b = a->rec.peer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one recorder, so up events are counted from here.
        const std::size_t ups = a->rec.ups.size();
        RawPeer raw(detail::socketPath(*a->iface));
        ASSERT_TRUE(raw.connected());
        ASSERT_TRUE(raw.write(c.bytes));
        // The raw stream sees a's hello (and whatever follows), then its end.
        ASSERT_TRUE(pump({a.get(), b.get()}, [&] { return raw.ended(); }));
        if (c.was_up) {
            // The accept comes before the fault in the same write, so the peer is first reported
            // up and then down, once each.
            ASSERT_EQ(a->rec.ups.size(), ups + 1);
            EXPECT_EQ(a->rec.downs, std::vector<PeerId>{a->rec.ups.back()});
            // Emptied so that the comparison in the next case again expects a single entry.
            a->rec.downs.clear();
        } else {
            EXPECT_EQ(a->rec.ups.size(), ups);
            EXPECT_TRUE(a->rec.downs.empty());
        }
        // What is left is the stream to b; the faulty one is no longer counted.
        EXPECT_EQ(detail::streamCount(*a->iface), 1u);

        // The stream to b is untouched.
        const std::size_t got = b->rec.frames.size();
        // Uses the saved id, because rec.peer() may by now name a raw peer that has gone.
        ASSERT_TRUE(a->iface->send(to_b, pattern(7, 7)));
        ASSERT_TRUE(pump({a.get(), b.get()}, [&] { return b->rec.frames.size() == got + 1; }));
    }
}

// --- who meets whom -------------------------------------------------------------

TEST_F(LocalTest, NodesMeetOnlyListenersAndALateListenerAtOnce) {
    // Three nodes that only fetch, started before the one that listens.
    std::vector<std::unique_ptr<Node>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(openNode(dir.path(), {}, false));
        ASSERT_TRUE(clients.back());
        EXPECT_EQ(detail::socketPath(*clients.back()->iface), "");
    }
    auto server = openNode(dir.path(), {}, false);
    ASSERT_TRUE(server);
    std::vector<Node*> all{server.get()};
    for (auto& c : clients) all.push_back(c.get());
    settle(all);
    // Four nodes share the directory, but none has a socket in it, so there is nothing to connect
    // to.
    for (auto* n : all) EXPECT_EQ(detail::streamCount(*n->iface), 0u);

    ASSERT_TRUE(server->iface->listen());
    ASSERT_TRUE(server->iface->listen());  // once is enough
    const auto met = [&] {
        if (server->rec.ups.size() != clients.size()) return false;
        for (auto& c : clients)
            if (c->rec.ups.size() != 1) return false;
        return true;
    };
    // The clients scanned long before this socket existed, so they find it only by watching the
    // directory.
    ASSERT_TRUE(pump(all, met));
    settle(all);
    EXPECT_TRUE(met());
    EXPECT_EQ(detail::streamCount(*server->iface), clients.size());
    for (auto& c : clients) EXPECT_EQ(detail::streamCount(*c->iface), 1u);

    // A client that starts listening later keeps its stream to the server,
    // and the other two meet it.
    ASSERT_TRUE(clients[0]->iface->listen());
    // Up events add up: one from the server earlier and one from each of the other two clients
    // make 3.
    ASSERT_TRUE(pump(all, [&] { return clients[0]->rec.ups.size() == 3; }));
    settle(all);
    EXPECT_EQ(detail::streamCount(*clients[0]->iface), 3u);
    // The server and this client both listen now and could connect to each other a second time;
    // the count stays at 3 because their existing stream is kept.
    EXPECT_EQ(detail::streamCount(*server->iface), clients.size());
    EXPECT_EQ(clients[0]->rec.downs.size(), 0u);
    EXPECT_EQ(server->rec.downs.size(), 0u);
}

// The ways in which the node's place can vanish: the directory is gone, it was moved aside with an
// empty one put in its place, or only the socket file is missing.
enum class Gone { directory, replaced, socket };

std::string goneName(Gone g) {
    switch (g) {
        case Gone::directory: return "Removed";
        case Gone::replaced: return "Replaced";
        case Gone::socket: return "SocketRemoved";
    }
    return "";
}

class LocalDirGone : public LocalTest, public ::testing::WithParamInterface<Gone> {};

TEST_P(LocalDirGone, DirectoryIsMadeAgainAndTheSocketBoundAgain) {
    // A level below the scratch directory, so it can be removed or renamed while the scratch
    // directory itself stays.
    const std::string sockets = dir.file("net");
    auto a = openNode(sockets);
    ASSERT_TRUE(a);
    const std::string own = detail::socketPath(*a->iface);
    switch (GetParam()) {
        case Gone::directory:
            fs::remove_all(sockets);
            break;
        case Gone::replaced:
            // A rename keeps the old directory and the socket file in it alive under another path,
            // so the node has to notice that its own path now leads elsewhere.
            fs::rename(sockets, dir.file("away"));
            fs::create_directory(sockets);
            // Sets exactly 0700 whatever the umask left, since the node makes the same checks on a
            // directory it finds as on opening.
            fs::permissions(sockets, fs::perms::owner_all);
            break;
        case Gone::socket:
            fs::remove(own);
            break;
    }
    // The file name is made from the process id and the nonce, and neither changes, so the socket
    // is expected at the same path as before.
    ASSERT_TRUE(pump({a.get()}, [&] { return fs::exists(own); }));
    struct stat st {};
    ASSERT_EQ(::stat(sockets.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (GetParam() == Gone::replaced) {
        // The old socket file must not stay behind in the directory that was moved away.
        EXPECT_FALSE(fs::exists(dir.file("away/" + fs::path(own).filename().string())));
    }

    // A file at the path does not prove that somebody listens on it; a newcomer that links through
    // it does. It does not listen itself, so the link can come only from the new socket.
    auto b = openNode(sockets, {}, false);
    ASSERT_TRUE(b);
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] { return linked(*a, *b); }));
}

INSTANTIATE_TEST_SUITE_P(Ways, LocalDirGone,
                         ::testing::Values(Gone::directory, Gone::replaced, Gone::socket),
                         [](const ::testing::TestParamInfo<Gone>& p) { return goneName(p.param); });

// --- bounds ------------------------------------------------------------------------

TEST_F(LocalTest, QueueOverItsBoundStopsReadingThatPeerUntilItDrains) {
    auto [a, b] = pair();
    ASSERT_TRUE(a && b);
    b->iface->pauseReading(true);
    const PeerId to_b = a->rec.peer();
    std::uint32_t sent = 0;
    // Stops with the first frame that takes the queue over 4 MiB. The cap of 1000 frames, 62.5
    // MiB, ends the loop should the queue never get there.
    while (a->iface->pending(to_b) <= LocalInterface::queue_limit && sent < 1000)
        ASSERT_TRUE(a->iface->send(to_b, pattern(64 * 1024, sent++)));
    ASSERT_GT(a->iface->pending(to_b), LocalInterface::queue_limit);
    // b's new frames wait while a's queue to b is over the bound.
    ASSERT_TRUE(b->iface->send(b->rec.peer(), pattern(9, 9)));
    settle({a.get(), b.get()}, std::chrono::milliseconds(200));
    // The frame from b was sent but not read, and the queue has not yet fallen below send_window,
    // so neither event may have come.
    EXPECT_TRUE(a->rec.frames.empty());
    EXPECT_TRUE(a->rec.writable.empty());

    b->iface->pauseReading(false);
    ASSERT_TRUE(pump({a.get(), b.get()},
                     [&] { return b->rec.frames.size() == sent && a->rec.frames.size() == 1; }));
    EXPECT_EQ(a->rec.frames[0].second, pattern(9, 9));
    // While it drains, the queue passes 512 KiB once, so a second entry would mean the event came
    // without a new fall.
    EXPECT_EQ(a->rec.writable, std::vector<PeerId>{to_b});  // once, on the way down
    for (std::uint32_t i = 0; i < sent; ++i)
        ASSERT_TRUE(b->rec.frames[i].second == pattern(64 * 1024, i)) << i;
    EXPECT_TRUE(a->rec.downs.empty());
}

TEST_F(LocalTest, PeerThatStaysOverTheQueueBoundIsDropped) {
    // A stall time of 300 ms lets the drop happen well within the budget of one pump() call.
    auto a = openNode(dir.path(), {.nonce = 0x1000, .stall_time = std::chrono::milliseconds(300)});
    ASSERT_TRUE(a);
    RawPeer raw(detail::socketPath(*a->iface));  // never reads
    ASSERT_TRUE(raw.connected());
    ASSERT_TRUE(raw.write(helloFrom(1) + acceptFrame()));
    ASSERT_TRUE(pump({a.get()}, [&] { return a->rec.ups.size() == 1; }));
    for (std::uint32_t i = 0; i < 200 && a->iface->pending(a->rec.peer()) <= LocalInterface::queue_limit; ++i)
        ASSERT_TRUE(a->iface->send(a->rec.peer(), pattern(64 * 1024, i)));
    // The raw side neither reads nor closes, so nothing but the stall time can end this stream.
    ASSERT_TRUE(pump({a.get()}, [&] { return a->rec.downs.size() == 1; }));
    EXPECT_EQ(a->rec.downs[0], a->rec.ups[0]);
    EXPECT_EQ(detail::streamCount(*a->iface), 0u);
}

TEST_F(LocalTest, InputAcrossStreamsIsBoundedAndItsHoldersDropped) {
    constexpr std::size_t limit = 1u << 20;
    auto a = openNode(dir.path(), {.nonce = 0x1000,
                                   .stall_time = std::chrono::milliseconds(300),
                                   .input_limit = limit});
    auto b = openNode(dir.path(), {.nonce = 0x2000}, false);
    ASSERT_TRUE(a && b);
    // b is linked before any raw peer connects, which makes it ups[0]; the last check relies on
    // that.
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] { return linked(*a, *b); }));
    // Eight neighbours each park most of a largest frame.
    std::vector<std::unique_ptr<RawPeer>> raws;
    std::vector<std::size_t> at;
    // The header claims a full frame but the body is 16 bytes short, so it never completes and its
    // bytes stay held. Eight of them offer almost 2 MiB against a limit of 1 MiB.
    const Bytes parked = headerClaiming(LocalInterface::max_frame) +
                         Bytes(LocalInterface::max_frame - 16, 0x55);
    for (std::uint64_t n = 1; n <= 8; ++n) {
        raws.push_back(std::make_unique<RawPeer>(detail::socketPath(*a->iface)));
        ASSERT_TRUE(raws.back()->connected());
        ASSERT_TRUE(raws.back()->write(helloFrom(n) + acceptFrame()));
        at.push_back(0);
    }
    std::size_t peak = 0;
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] {
        // Done inside the condition, so each round of pump() lets the raw peers go on from where
        // the socket last stopped taking bytes.
        for (std::size_t i = 0; i < raws.size(); ++i) at[i] = raws[i]->writeSome(parked, at[i]);
        peak = std::max(peak, detail::inputHeld(*a->iface));
        return a->rec.downs.size() >= 4;
    }));
    // The bound comes to 1.75 MiB, below the nearly 2 MiB on offer, so a node without a limit
    // could exceed it.
    EXPECT_LE(peak, limit + limit / 4 + 2 * LocalInterface::max_frame);  // one read past it
    // With four holders dropped, the other four can keep at most 4 x 262132 = 1048528 bytes,
    // counting each length field, which is just under 1048576.
    EXPECT_LE(detail::inputHeld(*a->iface), limit);
    // The honest neighbour is heard again.
    ASSERT_TRUE(b->iface->send(b->rec.peer(), pattern(3, 3)));
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] {
        return std::any_of(a->rec.frames.begin(), a->rec.frames.end(),
                           [&](const auto& f) { return f.second == pattern(3, 3); });
    }));
    // b kept no partial frame, so it must not be among those dropped for holding input.
    EXPECT_TRUE(std::find(a->rec.downs.begin(), a->rec.downs.end(), a->rec.ups[0]) ==
                a->rec.downs.end());
}

TEST_F(LocalTest, SilentStreamsAreCappedAndClosedAfterTheGreetingTime) {
    constexpr std::size_t cap = 4;
    // The greeting time is long enough for the check of the cap to run first, and short enough to
    // pass within one pump() call.
    auto a = openNode(dir.path(), {.greet_time = std::chrono::milliseconds(1500), .max_silent = cap});
    ASSERT_TRUE(a);
    std::vector<std::unique_ptr<RawPeer>> raws;
    for (int i = 0; i < 10; ++i) {
        raws.push_back(std::make_unique<RawPeer>(detail::socketPath(*a->iface)));
        ASSERT_TRUE(raws.back()->connected());
    }
    const auto ended = [&] {
        return static_cast<std::size_t>(
            std::count_if(raws.begin(), raws.end(), [](auto& r) { return r->ended(); }));
    };
    // Past the cap at once (the oldest go); the rest after the greeting time.
    ASSERT_TRUE(pump({a.get()}, [&] { return ended() >= raws.size() - cap; }));
    // Ten streams came and at least six have ended, so no more than the four allowed by the cap
    // are left.
    EXPECT_LE(detail::streamCount(*a->iface), cap);
    ASSERT_TRUE(pump({a.get()}, [&] { return ended() == raws.size(); }));
    EXPECT_EQ(detail::streamCount(*a->iface), 0u);

    // A neighbour that greets is served as ever.
    auto b = openNode(dir.path(), {}, false);
    ASSERT_TRUE(b);
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] { return linked(*a, *b); }));
}

TEST_F(LocalTest, ListenerThatNeverGreetsIsLeftAfterTheGreetingTime) {
    // Found by the first scan, with nothing else to wake the node.
    const std::string path = dir.file("n-" + std::to_string(::getpid()) + "-00000000000000bb.sock");
    // Named after this very process, so the checks of user and process pass. Nobody accepts or
    // answers, yet the connection succeeds, because the kernel completes it in the listen queue.
    const int fd = boundSocket(path, true);
    auto a = openNode(dir.path(), {.greet_time = std::chrono::milliseconds(300)}, false);
    ASSERT_TRUE(a);
    ASSERT_EQ(detail::streamCount(*a->iface), 1u);
    // No I/O will happen on this stream, so the node has to be woken by the greeting time alone,
    // even for a stream made while opening.
    EXPECT_TRUE(pump({a.get()}, [&] { return detail::streamCount(*a->iface) == 0; }));
    EXPECT_TRUE(a->rec.ups.empty());
    ::close(fd);
}

TEST_F(LocalTest, HelloClaimingTheNonceOfAnotherProcessCannotCutItsStream) {
    auto [a, b] = pair();  // a holds the lower nonce
    ASSERT_TRUE(a && b);
    const std::string b_path = detail::socketPath(*b->iface);
    // A neighbour is known by its process id as well as its nonce. A second connection from this
    // process would carry the same id as a, so the claim has to come from another one.
    const pid_t child = ::fork();
    if (child == 0) {
        // Another process, claiming a's nonce and the decision; it exits 0
        // once b has ended its stream, 2 if that does not come.
        const int fd = connectUnix(b_path);
        // The child leaves through _exit() and never returns from the test body: its copies of the
        // nodes and of the scratch directory would be destroyed and take the parent's files with
        // them.
        if (fd < 0) ::_exit(1);
        const Bytes claim = helloFrom(0x1000) + acceptFrame();
        if (::write(fd, claim.data(), claim.size()) != static_cast<ssize_t>(claim.size())) ::_exit(1);
        // At most 100 rounds of 100 ms, about 10 s, when nothing arrives. The parent waits 15 s,
        // so the child's own exit code normally arrives before the parent gives up.
        for (int round = 0; round < 100; ++round) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            std::uint8_t sink[64];
            // b may send its hello first, so bytes are read and ignored; only the end of the
            // stream or an error counts as the refusal.
            if (::recv(fd, sink, sizeof sink, 0) <= 0) ::_exit(0);
        }
        ::_exit(2);
    }
    // Not before b has dealt with the claim.
    int status = -1;
    // WNOHANG keeps the parent driving the nodes. A blocking wait would never end well, because
    // the child waits for b to act and b acts only when dispatched.
    const bool exited = pump({a.get(), b.get()}, [&] { return ::waitpid(child, &status, WNOHANG) == child; },
                             std::chrono::seconds(15));
    if (!exited) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the claim was not refused";
    EXPECT_TRUE(b->rec.downs.empty());
    EXPECT_TRUE(a->rec.downs.empty());
    EXPECT_EQ(b->rec.ups.size(), 1u);
    ASSERT_TRUE(a->iface->send(a->rec.peer(), pattern(6, 6)));
    ASSERT_TRUE(pump({a.get(), b.get()}, [&] { return b->rec.frames.size() == 1; }));
    // The frame arrives under the id of the first up event, so it came over the original stream
    // and not over a replacement.
    EXPECT_EQ(b->rec.frames[0].first, b->rec.ups[0]);
}

}  // namespace
}  // namespace vek::stack
