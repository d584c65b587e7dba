// The C interface seen from a program: argument checks, handles, states and
// the last error. Uses nothing but vek.h.
#include "scratch.hpp"

#include <vek.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds the string from exactly n bytes, because vek_last_error() writes no terminating NUL and
// reading buf as a C string would run on past the text. A failing call gives a marker text instead
// of aborting, so the helper can be streamed into any assertion message.
std::string lastError() {
    char buf[1024];
    std::uint64_t n = 0;
    if (vek_last_error(buf, sizeof buf, &n) != VEK_OK) return "<vek_last_error failed>";
    return std::string(buf, n);
}

// Nonzero, so it differs from the 0 that the create calls return on failure. The tests rely on no
// live object having this value as its handle.
constexpr std::uint64_t bogus = 0x7fff'0000'1234ull;

// Gives each test a scratch directory, a configuration whose socket directory lies inside it, and
// a node that is created but not started. Tests that need a running node start it themselves, so
// the checks on stopped nodes can use the same fixture.
class Abi : public ::testing::Test {
protected:
    void SetUp() override {
        config_ = dir_.write("vek.conf", "[local]\ndir = " + dir_.file("sockets") + "\n");
        node_ = vek_node_create(config_.c_str());
        // A fatal failure here skips the test body but not TearDown(), which therefore has to cope
        // with a node_ of 0.
        ASSERT_NE(node_, 0u) << lastError();
    }
    // A test that destroys the node itself must set node_ to 0, or it would be destroyed a second
    // time here. The node goes before dir_, whose destructor runs after TearDown(), so its sockets
    // still have their directory while it shuts down.
    void TearDown() override {
        if (node_) vek_node_destroy(node_);
    }

    vek::test::ScratchDir dir_;
    std::string config_;
    std::uint64_t node_ = 0;
};

// The string is compared exactly, so it has to be changed together with the library's version.
TEST(AbiVersion, ReportsTheBuildsRevision) { EXPECT_STREQ(vek_version(), "1.2"); }

// A text cut to the capacity still counts as success here, unlike vek_destination_hash(), which
// reports VEK_ERR_TRUNCATED when it cuts.
TEST(AbiLastError, CopiesWithoutNulCutToCapacity) {
    ASSERT_EQ(vek_node_start(bogus), VEK_ERR_INVALID_HANDLE);
    const std::string full = lastError();
    ASSERT_THAT(full, HasSubstr("unknown node handle"));

    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // Starts at a value that no expected result has, so a call that leaves n unwritten is noticed.
    std::uint64_t n = 99;
    // The capacity given is 5 although buf has 8 bytes, which leaves buf[5] to buf[7] as guard
    // bytes. With "unknown node handle" somewhere in the text, the full message is longer than 5,
    // so the copy is certainly cut.
    ASSERT_EQ(vek_last_error(buf, 5, &n), VEK_OK);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::string(buf, 5), full.substr(0, 5));
    EXPECT_EQ(buf[5], 'x') << "nothing beyond the capacity";
    // A null buffer is accepted as long as the capacity is 0. The count pointer is different: it
    // is required even when the buffer is good.
    ASSERT_EQ(vek_last_error(nullptr, 0, &n), VEK_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(vek_last_error(buf, sizeof buf, nullptr), VEK_ERR_INVALID_ARG);
}

// The other thread's failing load must not replace the text that this thread's failing stop left
// behind.
TEST(AbiLastError, BelongsToTheCallingThread) {
    ASSERT_EQ(vek_node_stop(bogus), VEK_ERR_INVALID_HANDLE);
    const std::string mine = lastError();
    std::string theirs;
    // join() comes before theirs is read, so the string needs no lock. The text has to be fetched
    // inside the thread, since afterwards it could not be reached from here.
    std::thread([&] {
        vek_identity_load("/nonexistent/identity");
        theirs = lastError();
    }).join();
    EXPECT_THAT(theirs, HasSubstr("/nonexistent/identity"));
    EXPECT_EQ(lastError(), mine);
}

TEST(AbiNodeCreate, BadConfigurationsFailWithTheFileAndLine) {
    vek::test::ScratchDir dir;
    const auto missing = dir.file("missing.conf");
    EXPECT_EQ(vek_node_create(missing.c_str()), 0u);
    EXPECT_THAT(lastError(), HasSubstr("cannot read configuration file " + missing));

    // The unknown key stands on the second line, hence the ":2:" after the path in the expected
    // text.
    const auto bad = dir.write("bad.conf", "[local]\ncolour = blue\n");
    EXPECT_EQ(vek_node_create(bad.c_str()), 0u);
    EXPECT_THAT(lastError(), HasSubstr(bad + ":2: unknown key 'colour'"));

    EXPECT_EQ(vek_node_create(""), 0u);
    EXPECT_THAT(lastError(), HasSubstr("configuration path is empty"));
}

// Walks one node through created, started, stopped, started again and destroyed. Stopping is
// refused both before the first start and after a stop, and starting is refused while the node
// runs.
TEST_F(Abi, NodeStatesAreChecked) {
    EXPECT_EQ(vek_node_stop(node_), VEK_ERR_STATE);
    EXPECT_THAT(lastError(), HasSubstr("not started"));
    ASSERT_EQ(vek_node_start(node_), VEK_OK) << lastError();
    EXPECT_EQ(vek_node_start(node_), VEK_ERR_STATE);
    ASSERT_EQ(vek_node_stop(node_), VEK_OK);
    EXPECT_EQ(vek_node_stop(node_), VEK_ERR_STATE);
    ASSERT_EQ(vek_node_start(node_), VEK_OK) << "a stopped node starts again";
    ASSERT_EQ(vek_node_destroy(node_), VEK_OK) << "destroy stops first";
    vek_event_t ev{};
    // Once destroyed, the handle is unknown rather than in a wrong state, so both calls report
    // VEK_ERR_INVALID_HANDLE and not VEK_ERR_STATE.
    EXPECT_EQ(vek_event_poll(node_, &ev, 0), VEK_ERR_INVALID_HANDLE);
    EXPECT_EQ(vek_node_destroy(node_), VEK_ERR_INVALID_HANDLE);
    node_ = 0;
}

TEST(AbiNodeStart, AnInterfaceThatCannotOpenFailsTheStart) {
    vek::test::ScratchDir dir;
    // A regular file stands where a parent directory is needed, so "<blocker>/sockets" cannot be
    // created. This fails for every user, whereas a directory without write permission would not
    // stop root.
    const auto blocker = dir.write("not-a-directory", "x");
    const auto config = dir.write("vek.conf", "[local]\ndir = " + blocker + "/sockets\n");
    // Creating the node succeeds even so, because the interface is opened by the start and not by
    // the create.
    const std::uint64_t node = vek_node_create(config.c_str());
    ASSERT_NE(node, 0u) << lastError();
    EXPECT_EQ(vek_node_start(node), VEK_ERR_IO);
    EXPECT_THAT(lastError(), HasSubstr("local interface"));
    // A failed start leaves the node not started: there is nothing to stop, but the handle is
    // still valid and has to be destroyed.
    EXPECT_EQ(vek_node_stop(node), VEK_ERR_STATE);
    EXPECT_EQ(vek_node_destroy(node), VEK_OK);
}

TEST_F(Abi, IdlePollTimesOutWithAText) {
    ASSERT_EQ(vek_node_start(node_), VEK_OK) << lastError();
    // A negative timeout does not mean waiting for ever: -5 times out just as 10 and 0 do, with
    // the same beginning of the text.
    for (std::int32_t timeout : {10, 0, -5}) {
        vek_event_t ev{};
        EXPECT_EQ(vek_event_poll(node_, &ev, timeout), VEK_ERR_TIMEOUT);
        EXPECT_THAT(lastError(), StartsWith("no event within"));
        EXPECT_EQ(ev.kind, VEK_EV_NONE);
    }
}

TEST_F(Abi, DestroyWakesAPollWaitingInAnotherThread) {
    // Written by the poller and read after join(), so it needs no lock. The -1 would remain if the
    // poll never returned a status.
    int status = -1;
    std::thread poller([&] {
        vek_event_t ev{};
        // The timeout is far longer than the pause below, so if destroy failed to wake the poll
        // the test would end with VEK_ERR_TIMEOUT instead of hanging. The node is not started,
        // which does not keep a poll from waiting.
        status = vek_event_poll(node_, &ev, 20000);
    });
    // Gives the poller time to enter its wait. If destroy ran first, the poll would return the
    // same status without having been woken, and the test would pass without proving anything.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(vek_node_destroy(node_), VEK_OK);
    node_ = 0;
    poller.join();
    EXPECT_EQ(status, VEK_ERR_INVALID_HANDLE);
}

TEST_F(Abi, UnknownHandlesAreRefused) {
    vek_event_t ev{};
    std::uint8_t hash[16] = {};
    std::uint8_t out[16];
    std::uint64_t n = 0;
    vek_path_entry_t rows[1];
    // The calls run while the array is initialised, in the order listed, and the loop below merely
    // compares the stored statuses. lastError() would by then hold the text of a later call, so a
    // failure is reported by the call's name. The last row passes a live node handle to an
    // identity call: a handle is good for its own kind of object and no other.
    const struct {
        const char* call;
        std::int32_t status;
    } cases[] = {
        {"node_start", vek_node_start(bogus)},
        {"node_stop", vek_node_stop(bogus)},
        {"node_destroy", vek_node_destroy(bogus)},
        {"node_set_identity node", vek_node_set_identity(bogus, bogus)},
        {"node_set_identity identity", vek_node_set_identity(node_, bogus)},
        {"identity_save", vek_identity_save(bogus, dir_.file("id").c_str())},
        {"identity_destroy", vek_identity_destroy(bogus)},
        {"destination_register", vek_destination_register_request_handler(bogus, "/p")},
        {"destination_announce", vek_destination_announce(bogus, nullptr, 0)},
        {"destination_hash", vek_destination_hash(bogus, out, sizeof out, &n)},
        {"destination_destroy", vek_destination_destroy(bogus)},
        {"request_respond", vek_request_respond(bogus, hash, 16, nullptr, 0)},
        {"path_request", vek_path_request(bogus, hash)},
        {"path_table", vek_path_table(bogus, rows, 1, &n, -1)},
        {"link_close", vek_link_close(bogus)},
        {"link_request link", vek_link_request(node_, bogus, "/p", nullptr, 0, 0, out, 16, &n)},
        {"event_poll", vek_event_poll(bogus, &ev, 0)},
        {"node handle given as identity", vek_identity_destroy(node_)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, VEK_ERR_INVALID_HANDLE) << c.call;
    // Calls that return a handle have no status to give, so they report the failure as 0 and leave
    // the reason in the last error.
    EXPECT_EQ(vek_destination_create(bogus, 0, "app", nullptr, 0, 1), 0u);
    EXPECT_EQ(vek_link_open(bogus, hash), 0u);
    // This is the text of vek_link_open(), the latest call to fail.
    EXPECT_THAT(lastError(), HasSubstr("unknown node handle"));
}

TEST_F(Abi, BadArgumentsAreRefusedWithAText) {
    // The node is started and gets an identity before the table runs, so that a refusal can come
    // from the bad argument alone and not from the node's state.
    ASSERT_EQ(vek_node_start(node_), VEK_OK) << lastError();
    const std::uint64_t id = vek_identity_generate();
    ASSERT_NE(id, 0u);
    ASSERT_EQ(vek_node_set_identity(node_, id), VEK_OK);
    // An identity of 0 means the node's own, which is why vek_node_set_identity() has to come
    // first.
    const std::uint64_t dest = vek_destination_create(node_, 0, "app", nullptr, 0, 1);
    ASSERT_NE(dest, 0u) << lastError();
    std::uint8_t hash[16] = {};
    std::uint8_t out[16];
    std::uint64_t n = 0;
    const std::uint8_t data[4] = {};
    const char* null_aspect[] = {nullptr};
    const char* empty_aspect[] = {""};
    // Both strings are meant to exceed a limit: 5000 is above max_text (4096) in the wire format,
    // and 300 is the length refused for a name.
    const std::string long_path(5000, 'p');
    const std::string long_name(300, 'n');
    // Each row has one bad argument. The link request rows pass 1 as the link although this test
    // opens none, so the arguments have to be checked before the link is looked up; otherwise the
    // status would be VEK_ERR_INVALID_HANDLE. The oversized announce claims 1u << 20 bytes of a
    // 4-byte array, so its length must be refused before the data is read. Calls that return a
    // handle are turned into a status by testing for 0.
    const struct {
        const char* call;
        std::int32_t status;
    } cases[] = {
        {"poll without a record", vek_event_poll(node_, nullptr, 0)},
        {"path request without a hash", vek_path_request(node_, nullptr)},
        {"path table without written", vek_path_table(node_, nullptr, 0, nullptr, -1)},
        {"path table without rows", vek_path_table(node_, nullptr, 4, &n, -1)},
        {"handler path null", vek_destination_register_request_handler(dest, nullptr)},
        {"handler path empty", vek_destination_register_request_handler(dest, "")},
        {"handler path too long", vek_destination_register_request_handler(dest, long_path.c_str())},
        {"announce data null with a length", vek_destination_announce(dest, nullptr, 4)},
        {"announce data over the limit", vek_destination_announce(dest, data, 1u << 20)},
        {"hash without out", vek_destination_hash(dest, nullptr, 16, &n)},
        {"hash without written", vek_destination_hash(dest, out, 16, nullptr)},
        {"respond without an id", vek_request_respond(node_, nullptr, 16, nullptr, 0)},
        {"respond with a short id", vek_request_respond(node_, hash, 15, nullptr, 0)},
        {"respond data null with a length", vek_request_respond(node_, hash, 16, nullptr, 3)},
        {"request path null", vek_link_request(node_, 1, nullptr, nullptr, 0, 0, out, 16, &n)},
        {"request id capacity 15", vek_link_request(node_, 1, "/p", nullptr, 0, 0, out, 15, &n)},
        {"request without written", vek_link_request(node_, 1, "/p", nullptr, 0, 0, out, 16, nullptr)},
        {"identity load null", vek_identity_load(nullptr) == 0 ? VEK_ERR_INVALID_ARG : VEK_OK},
        {"identity save null", vek_identity_save(id, nullptr)},
        {"config path empty", vek_node_create("") == 0 ? VEK_ERR_INVALID_ARG : VEK_OK},
    };
    for (const auto& c : cases) EXPECT_EQ(c.status, VEK_ERR_INVALID_ARG) << c.call;

    // The same idea for calls that return a handle, where 0 is the only sign of refusal. A null
    // aspect list is refused with a count of 1 but accepted with a count of 0, as the creation of
    // dest above shows.
    const struct {
        const char* call;
        std::uint64_t handle;
    } creates[] = {
        {"name null", vek_destination_create(node_, 0, nullptr, nullptr, 0, 1)},
        {"name empty", vek_destination_create(node_, 0, "", nullptr, 0, 1)},
        {"name too long", vek_destination_create(node_, 0, long_name.c_str(), nullptr, 0, 1)},
        {"aspects null with a count", vek_destination_create(node_, 0, "app", nullptr, 1, 1)},
        {"aspect null", vek_destination_create(node_, 0, "app", null_aspect, 1, 1)},
        {"aspect empty", vek_destination_create(node_, 0, "app", empty_aspect, 1, 1)},
        {"accepts_links 2", vek_destination_create(node_, 0, "app", nullptr, 0, 2)},
        {"link to null hash", vek_link_open(node_, nullptr)},
    };
    for (const auto& c : creates) {
        EXPECT_EQ(c.handle, 0u) << c.call;
    }
    // Matches the last row of the table, since each failing call replaces the text of the one
    // before.
    EXPECT_THAT(lastError(), HasSubstr("destination hash is null"));
    vek_identity_destroy(id);
}

TEST_F(Abi, CallsThatNeedAStartedNodeOrAnIdentitySayWhy) {
    // Merely well-formed input: the calls below are refused or accepted because of the node's
    // state, not because of these bytes.
    std::uint8_t hash[16] = {};
    EXPECT_EQ(vek_path_request(node_, hash), VEK_ERR_STATE);
    EXPECT_EQ(vek_link_open(node_, hash), 0u);
    EXPECT_THAT(lastError(), HasSubstr("not started"));
    EXPECT_EQ(vek_destination_create(node_, 0, "tallowmere", nullptr, 0, 1), 0u);
    EXPECT_THAT(lastError(), HasSubstr("no identity"));

    ASSERT_EQ(vek_node_start(node_), VEK_OK) << lastError();
    // Opening succeeds without any neighbour, because it hands out a handle while the link is
    // still being set up. A request on it is therefore refused by state, not by handle.
    const std::uint64_t link = vek_link_open(node_, hash);
    ASSERT_NE(link, 0u) << lastError();
    std::uint8_t id[16];
    std::uint64_t n = 0;
    EXPECT_EQ(vek_link_request(node_, link, "/p", nullptr, 0, 0, id, 16, &n), VEK_ERR_STATE);
    EXPECT_THAT(lastError(), HasSubstr("not established"));
    // The arguments are well formed and the node runs, but no request with this id has arrived, so
    // the answer is VEK_ERR_NOT_FOUND.
    EXPECT_EQ(vek_request_respond(node_, hash, 16, nullptr, 0), VEK_ERR_NOT_FOUND);

    // Shares the configuration with node_ but is never started, so the two do not compete for the
    // socket directory. As the next call reports VEK_ERR_INVALID_HANDLE, a link's owner is checked
    // before the node's state.
    const std::uint64_t other = vek_node_create(config_.c_str());
    ASSERT_NE(other, 0u);
    EXPECT_EQ(vek_link_request(other, link, "/p", nullptr, 0, 0, id, 16, &n), VEK_ERR_INVALID_HANDLE);
    EXPECT_THAT(lastError(), HasSubstr("does not belong"));
    EXPECT_EQ(vek_link_close(link), VEK_OK);
    // Closing gives the handle up at once, even for a link that was never established.
    EXPECT_EQ(vek_link_close(link), VEK_ERR_INVALID_HANDLE);
    vek_node_destroy(other);
}

TEST_F(Abi, TheSameIdentityFileGivesTheSameDestinationHash) {
    const std::string file = dir_.file("identity");
    const std::uint64_t made = vek_identity_generate();
    ASSERT_EQ(vek_identity_save(made, file.c_str()), VEK_OK) << lastError();
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also holds. What remains must be exactly
    // 0600, so that nobody but the owner can read the saved identity.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Uses a fresh node for each call and always the same name and aspect, so the identity is the
    // one thing that can change the hash. The checks inside are EXPECT_ because ASSERT_ returns
    // without a value and would not compile in a lambda that returns a string.
    auto hashWith = [&](std::uint64_t identity) {
        const std::uint64_t node = vek_node_create(config_.c_str());
        EXPECT_EQ(vek_node_set_identity(node, identity), VEK_OK);
        const char* aspects[] = {"node"};
        const std::uint64_t dest = vek_destination_create(node, 0, "tallowmere", aspects, 1, 1);
        EXPECT_NE(dest, 0u) << lastError();
        std::uint8_t out[16] = {};
        std::uint64_t n = 0;
        EXPECT_EQ(vek_destination_hash(dest, out, sizeof out, &n), VEK_OK);
        EXPECT_EQ(n, 16u);
        vek_node_destroy(node);
        EXPECT_EQ(vek_destination_destroy(dest), VEK_ERR_INVALID_HANDLE) << "gone with its node";
        // The length is given because a hash may contain zero bytes, at which a C string would
        // end.
        return std::string(reinterpret_cast<char*>(out), 16);
    };
    // Loading the file twice gives two independent handles, each of which has to be destroyed, as
    // the loop further down does.
    const std::uint64_t first = vek_identity_load(file.c_str());
    const std::uint64_t second = vek_identity_load(file.c_str());
    ASSERT_NE(first, 0u) << lastError();
    const std::uint64_t stranger = vek_identity_generate();
    EXPECT_EQ(hashWith(first), hashWith(second));
    EXPECT_EQ(hashWith(first), hashWith(made));
    EXPECT_NE(hashWith(first), hashWith(stranger));
    for (auto id : {made, first, second, stranger}) EXPECT_EQ(vek_identity_destroy(id), VEK_OK);

    const std::string junk = dir_.write("junk", "not an identity");
    EXPECT_EQ(vek_identity_load(junk.c_str()), 0u);
    EXPECT_THAT(lastError(), HasSubstr(junk));
}

TEST_F(Abi, DestinationHashIsCutToTheCapacity) {
    const std::uint64_t id = vek_identity_generate();
    // Passes the identity directly, so the node needs neither an identity of its own nor a start.
    const std::uint64_t dest = vek_destination_create(node_, id, "app", nullptr, 0, 0);
    ASSERT_NE(dest, 0u) << lastError();
    std::uint8_t out[16];
    std::memset(out, 0xcc, sizeof out);
    std::uint64_t n = 0;
    // The first 8 of the 16 bytes are still delivered, and n tells how many were written, not how
    // many were needed. The 0xcc at out[8] shows that the copy stopped there.
    EXPECT_EQ(vek_destination_hash(dest, out, 8, &n), VEK_ERR_TRUNCATED);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(out[8], 0xcc);
    // Refused while the first one exists, since the same identity and name would give the same
    // destination.
    EXPECT_EQ(vek_destination_create(node_, id, "app", nullptr, 0, 0), 0u) << "the same destination twice";
    EXPECT_EQ(vek_destination_destroy(dest), VEK_OK);
    EXPECT_EQ(vek_destination_destroy(dest), VEK_ERR_INVALID_HANDLE);
    vek_identity_destroy(id);
}

TEST_F(Abi, EmptyPathTableWritesNothing) {
    vek_path_entry_t rows[2];
    // Starts at 7 so that the 0 expected below must have been written by the call.
    std::uint64_t n = 7;
    ASSERT_EQ(vek_path_table(node_, rows, 2, &n, -1), VEK_OK);
    EXPECT_EQ(n, 0u);
    // Null rows are fine with a capacity of 0; with a capacity of 4 the same call is an invalid
    // argument.
    ASSERT_EQ(vek_path_table(node_, nullptr, 0, &n, -1), VEK_OK);
}

}  // namespace
