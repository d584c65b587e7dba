// One fetch against the library double: start-up, the three phases under the
// counted budget, the page output and the releases on every return.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vek_double.hpp"
#include "vellumget.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using vekdouble::ByteVec;
using vekdouble::dbl;
using vekdouble::Reply;
using Names = std::vector<std::string>;

// The three ids differ, so the handle checks below notice a node, identity or link passed in place
// of another.
constexpr std::uint64_t node_id = 7;
constexpr std::uint64_t identity_id = 8;
constexpr std::uint64_t link_id = 9;

const ByteVec target_hash = vekdouble::seqHash(0x10);
// Must spell out target_hash: the run decodes this text, and announces are matched against the
// decoded bytes.
const std::string target_hex = "101112131415161718191a1b1c1d1e1f";
const std::string page_path = "/page/index.qm";
const std::string target = target_hex + ":" + page_path;

const std::string started_line =
    "libvek 1.2 fetching " + page_path + " from " + target_hex + "\n";
const std::string requesting_line = "requesting path to " + target_hex + "\n";
// The 3 is the hop count that announceOf puts into its event.
const std::string announce_line = "announce for target (hops=3)\n";

// The calls expected after a failure, by how far the run got. Each list puts one more release in
// front of the previous one, because the latest acquisition is released first.
const Names released_node = {"vek_node_destroy"};
const Names released_identity = {"vek_identity_destroy", "vek_node_destroy"};
const Names released_started = {"vek_node_stop", "vek_identity_destroy", "vek_node_destroy"};
const Names released_link = {"vek_link_close", "vek_node_stop", "vek_identity_destroy",
                             "vek_node_destroy"};

// --- Events as the library would deliver them ------------------------------------

vek_event_t event(std::int32_t kind) { return vekdouble::eventOf(kind); }

// `len` is what the event claims and is independent of the bytes copied, so a test can announce
// the right bytes with a length of 15 or 1000.
vek_event_t announceOf(const ByteVec& hash, std::uint64_t len = VEK_HASH_LEN) {
    vek_event_t ev = event(VEK_EV_ANNOUNCE);
    std::memcpy(ev.destination_hash, hash.data(), std::min(hash.size(), sizeof ev.destination_hash));
    ev.destination_hash_len = len;
    ev.hops = 3;
    return ev;
}

vek_event_t withError(std::int32_t kind, const char* text) {
    vek_event_t ev = event(kind);
    // Copies at most one byte less than the field holds, which leaves its last byte as eventOf set
    // it.
    std::strncpy(ev.error_message, text, sizeof ev.error_message - 1);
    return ev;
}

// A response that names some other link and request: events are told apart by kind alone.
vek_event_t response() {
    vek_event_t ev = event(VEK_EV_REQUEST_RESPONSE);
    std::memset(ev.link_id, 0x77, sizeof ev.link_id);
    ev.link_id_len = 16;
    std::memset(ev.request_id, 0x55, sizeof ev.request_id);
    ev.request_id_len = 16;
    return ev;
}

// Queues the answer for one poll; answers are used up in the order they were queued. Polls beyond
// the queue time out, so a test scripts only the polls that matter to it.
void poll(vek_event_t ev, ByteVec payload = {}) {
    dbl().script("vek_event_poll", Reply{.event = ev, .payload = std::move(payload)});
}
// The answer of an idle poll. Unlike the error below it does not end a phase; it only uses up
// counted time.
void pollTimeout() { dbl().script("vek_event_poll", Reply{.status = VEK_ERR_TIMEOUT}); }
void pollFails() { dbl().script("vek_event_poll", Reply{.status = VEK_ERR_INTERNAL}); }
void idlePolls(int n) {
    for (int i = 0; i < n; ++i) pollTimeout();
}

// The first poll brings the target's announce and the link opens; the next one
// establishes it.
void toPhase2() { poll(announceOf(target_hash)); }
// Uses 700 counted ms: 200 for the poll with the announce and 500 for the one that establishes the
// link. A budget of one second then has room for a single further poll.
void toPhase3() {
    toPhase2();
    poll(event(VEK_EV_LINK_ESTABLISHED));
}

ByteVec bytesOf(std::string_view text) { return ByteVec(text.begin(), text.end()); }

class Fetch : public ::testing::Test {
protected:
    void SetUp() override {
        dbl().reset();
        // Leaves room for the longest run here, 60 seconds of silence with 300 polls.
        dbl().max_polls = 1000;
        // The text that follows the label in reports read from the library's last error, as in
        // "vek.nodeStart failed: boom".
        dbl().last_error = "boom";
        // A default answers every call that has no scripted reply, so a test that scripts one
        // failing open gets link_id again from the next open.
        dbl().setDefault("vek_node_create", Reply{.handle = node_id});
        dbl().setDefault("vek_identity_generate", Reply{.handle = identity_id});
        dbl().setDefault("vek_link_open", Reply{.handle = link_id});
    }
    void TearDown() override {
        // Checked after every test, so each failure path is also a test that the page buffer and
        // any last-error copy were freed.
        EXPECT_EQ(alloc.live(), 0U) << "every block is given back";
        EXPECT_EQ(alloc.freed_with_wrong_size, 0U);
    }

    // The default of one second allows five polls in phase 1, or one poll for each of announce,
    // establishment and response.
    std::expected<std::uint8_t, kel::AppError> fetch(std::int64_t timeout_sec = 1,
                                                    std::string_view what = target,
                                                    std::string_view config = "net.conf") {
        return vellumget::run(alloc, io, config, what, timeout_sec);
    }

    // The calls after the last message: the releases, and nothing else.
    Names afterLastMessage() const {
        const Names all = dbl().transcript();
        // Searches from the back. The base() of a reverse iterator is the element after the one
        // found, so the copy below starts right behind the last message, or at the beginning if
        // there was none.
        const auto last = std::find_if(all.rbegin(), all.rend(),
                                       [](const std::string& s) { return s.starts_with("stderr: "); });
        return Names(last.base(), all.end());
    }
    std::string lastMessage() const {
        const Names all = dbl().transcript();
        const auto last = std::find_if(all.rbegin(), all.rend(),
                                       [](const std::string& s) { return s.starts_with("stderr: "); });
        // Drops the 8 characters of "stderr: ".
        return last == all.rend() ? std::string() : last->substr(8);
    }
    std::vector<std::int64_t> pollTimeouts() const {
        std::vector<std::int64_t> out;
        // For a poll, `number` holds the time-out that was passed, so this gives the sequence of
        // phases as 200s and 500s.
        for (const auto& c : dbl().callsOf("vek_event_poll")) out.push_back(c.number);
        return out;
    }

    kel::testing::StderrCapture err;
    kel::testing::TestAllocator alloc;
    kel::testing::FakeIo io;
};

// --- A whole fetch -----------------------------------------------------------------

TEST_F(Fetch, PrintsThePageAndReleasesInReverseOrder) {
    toPhase3();
    poll(response(), bytesOf("<h1>hi</h1>\n"));
    EXPECT_EQ(fetch(60), 0);
    EXPECT_EQ(io.out, "<h1>hi</h1>\n");
    EXPECT_EQ(err.text(), started_line + requesting_line + announce_line +
                              "link established\n"
                              "request sent for /page/index.qm\n"
                              "\n=== Page Content (12 bytes) ===\n"
                              "=== End of Page ===\n");
    // The transcript mixes library calls with messages, so this pins their order to each other as
    // well. The request follows "link established", and the first release follows the end marker.
    EXPECT_THAT(dbl().transcript(), ElementsAre(
        "vek_version", "vek_node_create", "vek_identity_generate", "vek_node_set_identity",
        "vek_node_start", "stderr: " + started_line,
        "vek_path_request", "vek_path_table", "stderr: " + requesting_line,
        "vek_event_poll", "stderr: " + announce_line, "vek_link_open",
        "vek_event_poll", "stderr: link established\n",
        "vek_link_request", "stderr: request sent for /page/index.qm\n",
        "vek_event_poll", "stderr: \n=== Page Content (12 bytes) ===\n",
        "stderr: === End of Page ===\n",
        "vek_link_close", "vek_node_stop", "vek_identity_destroy", "vek_node_destroy"));

    // Call 0 is vek_version, so call 1 is the creation of the node.
    EXPECT_EQ(dbl().calls.at(1).text, "net.conf");
    EXPECT_EQ(dbl().callsOf("vek_node_set_identity").at(0).handles,
              (std::vector<std::uint64_t>{node_id, identity_id}));
    for (const char* fn : {"vek_path_request", "vek_link_open"}) {
        const auto c = dbl().callsOf(fn).at(0);
        EXPECT_EQ(c.handles, std::vector<std::uint64_t>{node_id}) << fn;
        EXPECT_EQ(c.hash, target_hash) << fn;
    }
    EXPECT_EQ(dbl().callsOf("vek_path_table").at(0).number, -1);

    const auto request = dbl().callsOf("vek_link_request").at(0);
    EXPECT_EQ(request.handles, (std::vector<std::uint64_t>{node_id, link_id}));
    EXPECT_EQ(request.text, page_path);
    EXPECT_TRUE(request.data_null);
    EXPECT_EQ(request.len, 0U);
    // The whole budget less 200 ms for the announce poll and 500 ms for the establishing poll.
    EXPECT_EQ(request.number, 60000 - 700);
    EXPECT_EQ(request.cap, 16U);

    // The same 524288-byte buffer is lent to every poll; 200 ms in phase 1, 500 after.
    EXPECT_THAT(pollTimeouts(), ElementsAre(200, 500, 500));
    const auto polls = dbl().callsOf("vek_event_poll");
    for (const auto& c : polls) {
        EXPECT_EQ(c.handles, std::vector<std::uint64_t>{node_id});
        EXPECT_EQ(c.event_in.app_data_cap, vellumget::page_buf_cap);
        // Checked for null before the pointers are compared, since null pointers in every call
        // would be equal too.
        EXPECT_NE(c.event_in.app_data, nullptr);
        EXPECT_EQ(c.event_in.app_data, polls.front().event_in.app_data);
    }
    for (const char* fn : {"vek_link_close"}) {
        EXPECT_EQ(dbl().callsOf(fn).at(0).handles, std::vector<std::uint64_t>{link_id});
    }
    for (const char* fn : {"vek_node_stop", "vek_node_destroy", "vek_node_start"}) {
        EXPECT_EQ(dbl().callsOf(fn).at(0).handles, std::vector<std::uint64_t>{node_id}) << fn;
    }
    EXPECT_EQ(dbl().callsOf("vek_identity_destroy").at(0).handles,
              std::vector<std::uint64_t>{identity_id});
}

TEST_F(Fetch, EmptyConfigPathAsksForTheDefaultConfiguration) {
    EXPECT_EQ(fetch(1, target, ""), 1);
    // An empty path has to reach the library as no text at all and not as an empty string. Nothing
    // is scripted, so the run itself ends in a time-out with status 1.
    EXPECT_FALSE(dbl().callsOf("vek_node_create").at(0).text.has_value());
}

TEST_F(Fetch, FailingReleasesAreIgnored) {
    toPhase3();
    poll(response(), bytesOf("x\n"));
    for (const char* fn : {"vek_link_close", "vek_node_stop", "vek_identity_destroy",
                           "vek_node_destroy"}) {
        // All four releases fail, yet all four are still expected: one failure must not keep the
        // next from running.
        dbl().script(fn, Reply{.status = VEK_ERR_INVALID_HANDLE});
    }
    EXPECT_EQ(fetch(), 0);
    EXPECT_EQ(lastMessage(), "=== End of Page ===\n");
    EXPECT_EQ(afterLastMessage(), released_link);
    // The reason of a failed release is not even asked for, as nothing would print it.
    EXPECT_EQ(dbl().count("vek_last_error"), 0U);
}

// --- Every failure that ends the run ------------------------------------------------

struct FailCase {
    const char* name;
    // Takes the allocator because some cases make an allocation fail instead of a library call.
    std::function<void(kel::testing::TestAllocator&)> arrange;
    std::string message;  // the last line printed
    Names releases;       // the calls after it, in order
    // The tail fields have defaults, so a row names a target or budget only when it needs another
    // one or has to reach the last flag.
    std::string what = target;
    std::int64_t timeout_sec = 1;
    bool reads_last_error = false;  // a printLastError report, fetched right before it
};

// Uses WithParamInterface because Fetch already derives from ::testing::Test; TestWithParam would
// bring in a second copy of that base.
class FetchFails : public Fetch, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FetchFails, ReportsThenReleasesWhatWasAcquired) {
    const FailCase& c = GetParam();
    // Runs after SetUp, so what it scripts takes precedence over the fixture's defaults.
    c.arrange(alloc);
    EXPECT_EQ(fetch(c.timeout_sec, c.what), 1);
    EXPECT_EQ(lastMessage(), c.message);
    EXPECT_EQ(afterLastMessage(), c.releases);
    EXPECT_EQ(io.out, "");
    const Names all = dbl().transcript();
    const auto at = std::find(all.begin(), all.end(), "stderr: " + c.message);
    ASSERT_NE(at, all.end());
    // The message must appear once only, so a failure is not reported again by a caller on the way
    // out.
    EXPECT_EQ(std::count(all.begin(), all.end(), "stderr: " + c.message), 1);
    if (c.reads_last_error) {
        // Keeps the step back to the previous entry inside the transcript.
        ASSERT_NE(at, all.begin());
        EXPECT_EQ(*(at - 1), "vek_last_error");
    }
}

// Leaves the double at its defaults: a malformed target then fails before the node exists, and a
// good one meets only idle polls.
auto nothing = [](kel::testing::TestAllocator&) {};
// Wraps a callable without parameters into the type `arrange` needs and ignores the allocator. The
// callable is captured by value, so the row keeps its own copy.
template <typename F>
std::function<void(kel::testing::TestAllocator&)> with(F f) {
    return [f](kel::testing::TestAllocator&) { f(); };
}

// A row's releases show how far the run got: an empty list until the node exists, then one of the
// four lists above. VersionBeforeTarget is wrong in both respects and expects only the version
// message, which pins the order of those checks.
INSTANTIATE_TEST_SUITE_P(Table, FetchFails, ::testing::Values(
    FailCase{"VersionMismatch", with([] { dbl().version = "1.5"; }),
             "libvek version mismatch: got 1.5 want 1.2\n", {}},
    FailCase{"NoVersionText", with([] { dbl().version = std::nullopt; }),
             "libvek version mismatch: got  want 1.2\n", {}},
    FailCase{"VersionPrefix", with([] { dbl().version = "1.2.0"; }),
             "libvek version mismatch: got 1.2.0 want 1.2\n", {}},
    FailCase{"VersionBeforeTarget", with([] { dbl().version = "1.5"; }),
             "libvek version mismatch: got 1.5 want 1.2\n", {}, "not-a-target"},
    FailCase{"MalformedTarget", nothing, "target must be <32-hex-dest>:<page_path>\n", {},
             "not-a-target"},
    FailCase{"EmptyTarget", nothing, "target must be <32-hex-dest>:<page_path>\n", {}, ""},
    FailCase{"NodeCreate", with([] { dbl().script("vek_node_create", Reply{.handle = 0}); }),
             "vek.nodeCreate failed: boom\n", {}, target, 1, true},
    FailCase{"NodeCreateNoText",
             with([] {
                 dbl().script("vek_node_create", Reply{.handle = 0});
                 // With an empty text the label is printed alone, without the colon that would
                 // introduce the reason.
                 dbl().last_error.clear();
             }),
             "vek.nodeCreate failed\n", {}, target, 1, true},
    // The library cannot tell its last error, or its copy cannot be allocated:
    // the label stands alone.
    FailCase{"NodeCreateNoLastError",
             with([] {
                 dbl().script("vek_node_create", Reply{.handle = 0});
                 dbl().last_error_status = VEK_ERR_STATE;
             }),
             "vek.nodeCreate failed\n", {}, target, 1, true},
    FailCase{"NodeCreateLastErrorCopyRefused",
             [](kel::testing::TestAllocator& a) {
                 dbl().script("vek_node_create", Reply{.handle = 0});
                 // Refuses the first allocation, which in this run is the copy of the last-error
                 // text: the page buffer is requested only after the node has started.
                 a.fail_at = 1;
             },
             "vek.nodeCreate failed\n", {}, target, 1, true},
    // The library's text is printed as it is, blanks and newline included.
    FailCase{"NodeCreateTextUntrimmed",
             with([] {
                 dbl().script("vek_node_create", Reply{.handle = 0});
                 // The text ends in a newline and the report adds its own, hence the two at the
                 // end of the expected message.
                 dbl().last_error = " no such file \n";
             }),
             "vek.nodeCreate failed:  no such file \n\n", {}, target, 1, true},
    FailCase{"IdentityGenerate",
             with([] { dbl().script("vek_identity_generate", Reply{.handle = 0}); }),
             "vek.identityGenerate failed: boom\n", released_node, target, 1, true},
    FailCase{"NodeSetIdentity",
             with([] { dbl().script("vek_node_set_identity", Reply{.status = VEK_ERR_STATE}); }),
             "vek.nodeSetIdentity failed: boom\n", released_identity, target, 1, true},
    FailCase{"NodeStartNeverStops",
             with([] { dbl().script("vek_node_start", Reply{.status = VEK_ERR_IO}); }),
             "vek.nodeStart failed: boom\n", released_identity, target, 1, true},
    FailCase{"PageBuffer",
             [](kel::testing::TestAllocator& a) { a.fail_size = vellumget::page_buf_cap; },
             "out of memory\n", released_started},
    FailCase{"PollInPhase1", with([] { pollFails(); }), "vek.eventPoll failed: boom\n",
             released_started, target, 1, true},
    FailCase{"PollUnknownStatusInPhase1",
             with([] { dbl().script("vek_event_poll", Reply{.status = 1234}); }),
             "vek.eventPoll failed: boom\n", released_started, target, 1, true},
    FailCase{"NoLinkInPhase1", nothing, "timed out before link open\n", released_started},
    FailCase{"PollInPhase2",
             with([] {
                 toPhase2();
                 // An idle poll comes first to show that phase 2 passes over a time-out but ends
                 // on another error. After it 700 ms are counted, so a budget of one second still
                 // allows the failing poll.
                 pollTimeout();
                 pollFails();
             }),
             "vek.eventPoll failed: boom\n", released_link, target, 1, true},
    FailCase{"LinkFailedInPhase2",
             with([] {
                 toPhase2();
                 poll(withError(VEK_EV_LINK_FAILED, "peer refused"));
             }),
             "link establishment failed: peer refused\n", released_link},
    FailCase{"LinkClosedInPhase2",
             with([] {
                 toPhase2();
                 poll(event(VEK_EV_LINK_CLOSED));
             }),
             "link closed before establish\n", released_link},
    FailCase{"NoEstablishmentInPhase2", with([] { toPhase2(); }),
             "timed out waiting for link establishment\n", released_link},
    FailCase{"LinkRequest",
             with([] {
                 toPhase3();
                 dbl().script("vek_link_request", Reply{.status = VEK_ERR_STATE});
             }),
             "vek.linkRequest failed: boom\n", released_link, target, 1, true},
    // The library accepted the request but gave an id of 8 bytes.
    FailCase{"RequestIdNot16Bytes",
             with([] {
                 toPhase3();
                 auto id = vekdouble::seqHash(0xb0);
                 // The call itself succeeds here; only the short id makes the request count as
                 // failed.
                 id.resize(8);
                 dbl().script("vek_link_request", Reply{.out = id});
             }),
             "vek.linkRequest failed: boom\n", released_link, target, 1, true},
    FailCase{"PollInPhase3",
             with([] {
                 toPhase3();
                 pollFails();
             }),
             "vek.eventPoll failed: boom\n", released_link, target, 2, true},
    FailCase{"RequestFailedInPhase3",
             with([] {
                 toPhase3();
                 poll(withError(VEK_EV_REQUEST_FAILED, "no such page"));
             }),
             "request failed: no such page\n", released_link, target, 2},
    FailCase{"LinkClosedInPhase3",
             with([] {
                 toPhase3();
                 poll(event(VEK_EV_LINK_CLOSED));
             }),
             "link closed before response\n", released_link, target, 2},
    FailCase{"NoResponseInPhase3", with([] { toPhase3(); }),
             "timed out waiting for page response\n", released_link, target, 2}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Fetch, EarlyFailuresMakeNoFurtherCalls) {
    // A hash part of four digits is refused before a node is created, so the version check remains
    // the only library call.
    EXPECT_EQ(fetch(1, "0011:/p"), 1);
    EXPECT_THAT(dbl().names(), ElementsAre("vek_version"));
    // Clears the record of the first run, so names() below shows the second one alone.
    dbl().reset();
    dbl().version = "1.0";
    EXPECT_EQ(fetch(1, target), 1);
    EXPECT_THAT(dbl().names(), ElementsAre("vek_version")) << "the version is read once";
}

// A page path that no request can carry passes the target check and fails
// only at the request, without reaching the library.
TEST_F(Fetch, PagePathOf256BytesFailsOnlyAtTheRequest) {
    // The slash and 255 letters make 256 bytes, one more than the longest path that can be
    // requested.
    const std::string long_path = "/" + std::string(255, 'p');
    toPhase3();
    EXPECT_EQ(fetch(1, target_hex + ":" + long_path), 1);
    EXPECT_EQ(err.text(), "libvek 1.2 fetching " + long_path + " from " + target_hex + "\n" +
                              requesting_line + announce_line + "link established\n" +
                              "vek.linkRequest failed: boom\n");
    // The request is refused before the library sees it, although the report still reads and
    // prints the library's last error.
    EXPECT_EQ(dbl().count("vek_link_request"), 0U);
    EXPECT_EQ(afterLastMessage(), released_link);
}

TEST_F(Fetch, PagePathOf255BytesIsRequested) {
    const std::string path = "/" + std::string(254, 'p');
    toPhase3();
    // The status is 1 because no response is scripted; what counts here is that all 255 bytes
    // reached the library.
    EXPECT_EQ(fetch(1, target_hex + ":" + path), 1);
    EXPECT_EQ(dbl().callsOf("vek_link_request").at(0).text, path);
}

// --- The budget -----------------------------------------------------------------------

TEST_F(Fetch, SixtySecondsOfSilence) {
    EXPECT_EQ(fetch(60), 1);
    // 60000 counted ms in polls of 200 make 300 polls, and a path request every 2000 makes 30.
    EXPECT_EQ(dbl().count("vek_event_poll"), 300U);
    EXPECT_EQ(dbl().count("vek_path_request"), 30U);
    EXPECT_THAT(pollTimeouts(), ::testing::Each(200));
    // A path request goes out before polls 1, 11, 21, ...: at counted 0, 2000, ..., 58000.
    std::size_t polls = 0;
    // Holds, for each path request, how many polls came before it: 0, 10, 20 and so on up to 290.
    std::vector<std::size_t> requested_after;
    for (const auto& name : dbl().names()) {
        if (name == "vek_event_poll") ++polls;
        if (name == "vek_path_request") requested_after.push_back(polls);
    }
    std::vector<std::size_t> want;
    for (std::size_t i = 0; i < 30; ++i) want.push_back(10 * i);
    EXPECT_EQ(requested_after, want);
    std::string want_err = started_line;
    for (int i = 0; i < 30; ++i) want_err += requesting_line;
    EXPECT_EQ(err.text(), want_err + "timed out before link open\n");
    EXPECT_EQ(dbl().count("vek_link_open"), 0U);
    EXPECT_EQ(afterLastMessage(), released_started);
}

// Every poll counts its nominal time-out, whatever it brought.
TEST_F(Fetch, PollsThatBringEventsAreCountedToo) {
    // Twenty events are queued but the budget of 2000 ms admits ten polls; events that did not
    // count would let all twenty through.
    for (int i = 0; i < 20; ++i) poll(event(VEK_EV_LINK_DATA));
    EXPECT_EQ(fetch(2), 1);
    EXPECT_EQ(dbl().count("vek_event_poll"), 10U);
    // A second path request would be due at 2000, which is where the loop already ends.
    EXPECT_EQ(dbl().count("vek_path_request"), 1U);
}

TEST_F(Fetch, LinkOpenedInTheLastPollOfPhase1LeavesNoTimeForPhase2) {
    // Four idle polls and the announce make 5 x 200 = 1000 ms, the whole budget. Phase 2 then
    // reports its time-out without polling, and the open link must still be closed.
    idlePolls(4);
    poll(announceOf(target_hash));
    EXPECT_EQ(fetch(1), 1);
    EXPECT_EQ(dbl().count("vek_event_poll"), 5U);
    EXPECT_EQ(lastMessage(), "timed out waiting for link establishment\n");
    EXPECT_EQ(afterLastMessage(), released_link);
}

// Phase 2 overruns the deadline by 200; the request still gets 1000 ms.
TEST_F(Fetch, EstablishedInTheLastPollOfPhase2StillSendsTheRequest) {
    toPhase2();
    // Counts 200 + 3 x 500 = 1700, still below 2000, so one more poll is made and ends at 2200.
    // The remainder of -200 is raised to the 1000 ms expected below.
    idlePolls(3);
    poll(event(VEK_EV_LINK_ESTABLISHED));
    EXPECT_EQ(fetch(2), 1);
    // The list ends with the establishing poll: the budget is used up, so phase 3 sends its
    // request and reports the time-out without polling.
    EXPECT_THAT(pollTimeouts(), ElementsAre(200, 500, 500, 500, 500));
    EXPECT_EQ(dbl().callsOf("vek_link_request").at(0).number, 1000);
    EXPECT_EQ(err.text(), started_line + requesting_line + announce_line +
                              "link established\nrequest sent for /page/index.qm\n"
                              "timed out waiting for page response\n");
    EXPECT_EQ(lastMessage(), "timed out waiting for page response\n");
    EXPECT_EQ(afterLastMessage(), released_link);
}

struct RequestTimeoutCase {
    const char* name;
    std::int64_t timeout_sec;
    // The time-out expected in the request: the budget in ms less the 700 that toPhase3 uses, held
    // between 1000 and int32_max.
    std::int64_t timeout_ms;
};

class RequestTimeout : public Fetch, public ::testing::WithParamInterface<RequestTimeoutCase> {};

// The request's time-out is what is left of the budget, at least 1000 ms, and
// saturates at the 32-bit limit; a -t whose milliseconds overflow 64 bits
// saturates too, so the run does not time out at once.
TEST_P(RequestTimeout, IsTheRemainingBudget) {
    toPhase3();
    poll(response(), bytesOf("ok\n"));
    // The page must arrive even for the largest values; a product that had wrapped to a negative
    // deadline would end the run before the first poll.
    EXPECT_EQ(fetch(GetParam().timeout_sec), 0);
    EXPECT_EQ(dbl().callsOf("vek_link_request").at(0).number, GetParam().timeout_ms);
}

constexpr std::int64_t int32_max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// 2147484 s less 700 ms is 2147483300, just below the 32-bit limit of 2147483647. One second more
// gives 2147484300 and saturates.
INSTANTIATE_TEST_SUITE_P(Table, RequestTimeout, ::testing::Values(
    RequestTimeoutCase{"OneSecondLeavesTheLeast", 1, 1000},
    RequestTimeoutCase{"TwoSeconds", 2, 1300},
    RequestTimeoutCase{"Default", 60, 59300},
    RequestTimeoutCase{"LastThatFits", 2147484, 2147483300},
    RequestTimeoutCase{"FirstThatSaturates", 2147485, int32_max},
    RequestTimeoutCase{"MillisecondsJustFit", int64_max / 1000, int32_max},
    RequestTimeoutCase{"MillisecondsOverflow", int64_max / 1000 + 1, int32_max},
    RequestTimeoutCase{"Largest", int64_max, int32_max}),
    [](const auto& p) { return std::string(p.param.name); });

// --- Phase 1: what opens the link, and what does not end the run ----------------------

TEST_F(Fetch, FailedPathRequestIsReportedAndTheRunGoesOn) {
    // Only the first request fails; the later ones get the double's normal answer.
    dbl().script("vek_path_request", Reply{.status = VEK_ERR_STATE});
    EXPECT_EQ(fetch(5), 1);
    const Names all = dbl().transcript();
    const auto report = std::find(all.begin(), all.end(), "stderr: vek.pathRequest failed: boom\n");
    ASSERT_NE(report, all.end());
    // Takes two entries before the report and two after it, to show that the reason is read just
    // before printing and that the path table is still asked afterwards.
    EXPECT_THAT(Names(report - 2, report + 3),
                ElementsAre("vek_path_request", "vek_last_error",
                            "stderr: vek.pathRequest failed: boom\n", "vek_path_table",
                            "stderr: " + requesting_line));
    // Not repeated at once: the next requests come at 2000 and 4000 counted ms.
    EXPECT_EQ(dbl().count("vek_path_request"), 3U);
    EXPECT_EQ(lastMessage(), "timed out before link open\n");
}

TEST_F(Fetch, AnnounceOfAnotherDestinationIsIgnored) {
    // Runs from 0x11 to 0x20, so it shares most byte values with the target, but each at another
    // position.
    poll(announceOf(vekdouble::seqHash(0x11)));
    // Same leading bytes, but only 15 of them.
    poll(announceOf(target_hash, 15));
    EXPECT_EQ(fetch(1), 1);
    EXPECT_EQ(err.text(), started_line + requesting_line + "timed out before link open\n");
    EXPECT_EQ(dbl().count("vek_link_open"), 0U);
}

// A hash length beyond the 16-byte field is cut to the field by the event
// accessor, so the announce is read by the bytes that are there.
TEST_F(Fetch, AnnounceWithOversizedHashLengthIsReadAsItsField) {
    poll(announceOf(target_hash, 1000));
    EXPECT_EQ(fetch(1), 1);
    EXPECT_EQ(dbl().count("vek_link_open"), 1U);
    // The phase 2 message proves that the announce was accepted and the link opened; the run then
    // ends because nothing establishes it.
    EXPECT_EQ(lastMessage(), "timed out waiting for link establishment\n");
}

TEST_F(Fetch, FailedOpenAfterAnnounceIsRetriedSilentlyOnTheNextIdlePoll) {
    poll(announceOf(target_hash));
    // Scripts are kept per function, so this answers the first vek_link_open wherever it stands
    // among the polls. The second open gets the default link.
    dbl().script("vek_link_open", Reply{.handle = 0});
    poll(event(VEK_EV_LINK_DATA));  // not idle: no retry
    pollTimeout();
    // The link opens in the third poll, at 600 counted ms. Phase 2 then has room for one poll,
    // which ends at 1100, and that is the last poll in the transcript.
    EXPECT_EQ(fetch(1), 1);
    EXPECT_THAT(dbl().transcript(), ElementsAre(
        "vek_version", "vek_node_create", "vek_identity_generate", "vek_node_set_identity",
        "vek_node_start", "stderr: " + started_line,
        "vek_path_request", "vek_path_table", "stderr: " + requesting_line,
        "vek_event_poll", "stderr: " + announce_line, "vek_link_open", "vek_last_error",
        "stderr: vek.linkOpen after announce: boom\n",
        "vek_event_poll",
        // Once the announce was seen, the path table is no longer asked.
        "vek_event_poll", "vek_link_open",
        "vek_event_poll",
        "stderr: timed out waiting for link establishment\n",
        "vek_link_close", "vek_node_stop", "vek_identity_destroy", "vek_node_destroy"));
}

TEST_F(Fetch, SecondAnnounceRetriesTheOpenWithItsReport) {
    poll(announceOf(target_hash));
    dbl().script("vek_link_open", Reply{.handle = 0});
    poll(announceOf(target_hash));
    dbl().script("vek_link_open", Reply{.handle = 0});
    // No open is scripted for this third announce, so the default link_id answers it and the phase
    // ends.
    poll(announceOf(target_hash));
    EXPECT_EQ(fetch(1), 1);
    EXPECT_EQ(dbl().count("vek_link_open"), 3U);
    EXPECT_EQ(err.text(), started_line + requesting_line +
                              announce_line + "vek.linkOpen after announce: boom\n" +
                              announce_line + "vek.linkOpen after announce: boom\n" +
                              announce_line + "timed out waiting for link establishment\n");
}

// Every look-up of the path table finds the target in it.
void knowPathToTarget() {
    vek_path_entry_t row;
    std::memset(&row, 0, sizeof row);
    std::memcpy(row.hash, target_hash.data(), 16);
    row.hash_len = 16;
    // A default and not a script, because the table is read once for the message and again on idle
    // polls.
    dbl().setDefault("vek_path_table", Reply{.rows = {row}});
}

TEST_F(Fetch, KnownPathOpensTheLinkOnTheFirstIdlePoll) {
    knowPathToTarget();
    // Not an idle poll, so the known path does not open the link yet; the unscripted second poll
    // times out and does.
    poll(event(VEK_EV_LINK_DATA));
    // The link opens at 400 counted ms, so phase 2 polls at 400 and at 900, which gives the two
    // polls after vek_link_open.
    EXPECT_EQ(fetch(1), 1);
    EXPECT_THAT(dbl().names(), ElementsAre(
        "vek_version", "vek_node_create", "vek_identity_generate", "vek_node_set_identity",
        "vek_node_start", "vek_path_request", "vek_path_table", "vek_event_poll",
        "vek_event_poll", "vek_path_table", "vek_link_open",
        "vek_event_poll", "vek_event_poll",
        "vek_link_close", "vek_node_stop", "vek_identity_destroy", "vek_node_destroy"));
    EXPECT_EQ(err.text(), started_line + "path known, waiting for destination identity announce\n" +
                              "timed out waiting for link establishment\n");
}

TEST_F(Fetch, FailedOpenAfterIdlePollIsSilent) {
    knowPathToTarget();
    dbl().script("vek_link_open", Reply{.handle = 0});
    dbl().script("vek_link_open", Reply{.handle = 0});
    EXPECT_EQ(fetch(1), 1);
    // Three idle polls each try to open: the two scripted failures, then the default link.
    EXPECT_EQ(dbl().count("vek_link_open"), 3U);
    // A silent retry does not fetch the reason either, unlike a failed open after an announce.
    EXPECT_EQ(dbl().count("vek_last_error"), 0U);
    EXPECT_EQ(err.text(), started_line + "path known, waiting for destination identity announce\n" +
                              "timed out waiting for link establishment\n");
}

TEST_F(Fetch, LinkFailedWhileOpeningGoesOn) {
    poll(withError(VEK_EV_LINK_FAILED, "no route"));
    toPhase3();
    poll(response(), bytesOf("ok\n"));
    // Needs more than one second: 200 for the failure, 200 for the announce and 500 for
    // establishment leave the response poll to end at 1400.
    EXPECT_EQ(fetch(2), 0);
    EXPECT_EQ(err.text(), started_line + requesting_line + "link failed while opening: no route\n" +
                              announce_line + "link established\nrequest sent for /page/index.qm\n"
                              "\n=== Page Content (3 bytes) ===\n=== End of Page ===\n");
}

// Events a phase does not wait for, including kinds the library does not
// define, pass without a word and without ending the phase.
TEST_F(Fetch, OtherEventsAreIgnoredInEveryPhase) {
    using Kinds = std::vector<std::int32_t>;
    // Leaves out the announce and the failed link, which this phase reports. An establishment seen
    // here, before a link is open, must not count for phase 2.
    const Kinds phase1 = {VEK_EV_NONE, VEK_EV_LINK_ESTABLISHED, VEK_EV_LINK_DATA,
                          VEK_EV_LINK_CLOSED, VEK_EV_REQUEST_INCOMING, VEK_EV_REQUEST_RESPONSE,
                          VEK_EV_REQUEST_FAILED, 9, -1, 1000};
    // Leaves out the three kinds that end phase 2: established, failed and closed.
    const Kinds phase2 = {VEK_EV_NONE, VEK_EV_ANNOUNCE, VEK_EV_LINK_DATA, VEK_EV_REQUEST_INCOMING,
                          VEK_EV_REQUEST_RESPONSE, VEK_EV_REQUEST_FAILED, 9, -7};
    // Leaves out the response, the failed request and the closed link, which end phase 3. A failed
    // link is not among them, so it is passed over here.
    const Kinds phase3 = {VEK_EV_NONE, VEK_EV_ANNOUNCE, VEK_EV_LINK_ESTABLISHED,
                          VEK_EV_LINK_FAILED, VEK_EV_LINK_DATA, VEK_EV_REQUEST_INCOMING, 9,
                          0x7fffffff};
    for (auto kind : phase1) poll(event(kind));
    poll(announceOf(target_hash));
    for (auto kind : phase2) poll(event(kind));
    poll(event(VEK_EV_LINK_ESTABLISHED));
    for (auto kind : phase3) poll(event(kind));
    poll(response(), bytesOf("done\n"));
    // The polls count 11 x 200 + 9 x 500 + 9 x 500 = 11200 ms, well within the 60 seconds.
    EXPECT_EQ(fetch(60), 0);
    EXPECT_EQ(io.out, "done\n");
    // The announce came in the eleventh poll, after the second path request.
    EXPECT_EQ(err.text(), started_line + requesting_line + requesting_line + announce_line +
                              "link established\nrequest sent for /page/index.qm\n"
                              "\n=== Page Content (5 bytes) ===\n=== End of Page ===\n");
    EXPECT_EQ(dbl().count("vek_link_open"), 1U);
}

// --- The page -------------------------------------------------------------------------

struct PageCase {
    const char* name;
    // A whole Reply instead of a body, since some rows set a false length or a null address, which
    // the poll helper cannot express.
    Reply reply;
    std::string out;
    // Excludes the lines common to all rows, which the test puts in front itself.
    std::string messages;  // after "request sent"
    std::uint8_t status = 0;
};

class Page : public Fetch, public ::testing::WithParamInterface<PageCase> {};

TEST_P(Page, GoesToStandardOutputBetweenTheMarkers) {
    toPhase3();
    dbl().script("vek_event_poll", GetParam().reply);
    EXPECT_EQ(fetch(60), GetParam().status);
    EXPECT_EQ(io.out.size(), GetParam().out.size());
    // Compared inside EXPECT_TRUE, which prints only the result; EXPECT_EQ would print both texts,
    // and they can be half a megabyte long.
    EXPECT_TRUE(io.out == GetParam().out);
    const std::string prefix = started_line + requesting_line + announce_line +
                               "link established\nrequest sent for /page/index.qm\n";
    EXPECT_EQ(err.text(), prefix + GetParam().messages);
    EXPECT_EQ(afterLastMessage(), released_link);
    if (io.out.empty()) {
        // An empty page must not even cause a write of zero bytes.
        EXPECT_EQ(io.stdout_writes, 0U);
    }
}

// Contains no newline, so a body made of it gets one added. 1024 is not a multiple of 26, so a
// repeated or swapped block of that size would show in the letters.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

ByteVec bytes(const std::string& s) { return ByteVec(s.begin(), s.end()); }

vek_event_t truncatedResponse() {
    vek_event_t ev = response();
    // Sets the mark by hand, to have a truncated response without a body. The row "Truncated" gets
    // the mark from a payload that is 5 bytes longer than the lent buffer.
    ev.app_data_truncated = 1;
    return ev;
}

const std::string cap_bytes = pattern(vellumget::page_buf_cap);
const std::string end_marker = "=== End of Page ===\n";
// Spells out page_buf_cap, so a change of that constant has to be made here as well.
const std::string warning = "warning: response truncated to 524288 bytes\n";

// The marker counts the bytes of the body and not those written: "a\nb" is announced as 3 bytes
// while 4 reach standard output. The expected text with NULs gives its length of 5, since it would
// otherwise end at the first one.
INSTANTIATE_TEST_SUITE_P(Table, Page, ::testing::Values(
    PageCase{"EmptyBody", Reply{.event = response()}, "",
             "\n=== Page Content (0 bytes) ===\n" + end_marker},
    PageCase{"EndsInNewline", Reply{.event = response(), .payload = bytes("a\nb\n")}, "a\nb\n",
             "\n=== Page Content (4 bytes) ===\n" + end_marker},
    PageCase{"NewlineAdded", Reply{.event = response(), .payload = bytes("a\nb")}, "a\nb\n",
             "\n=== Page Content (3 bytes) ===\n" + end_marker},
    PageCase{"OnlyANewline", Reply{.event = response(), .payload = bytes("\n")}, "\n",
             "\n=== Page Content (1 bytes) ===\n" + end_marker},
    PageCase{"BinaryWithNul", Reply{.event = response(), .payload = {0, 1, 0xff, 0}},
             std::string("\0\1\xff\0\n", 5), "\n=== Page Content (4 bytes) ===\n" + end_marker},
    PageCase{"ExactlyTheWriterBuffer",
             Reply{.event = response(), .payload = bytes(pattern(1024))}, pattern(1024) + "\n",
             "\n=== Page Content (1024 bytes) ===\n" + end_marker},
    PageCase{"LargerThanTheWriterBuffer",
             Reply{.event = response(), .payload = bytes(pattern(5000) + "\n")},
             pattern(5000) + "\n", "\n=== Page Content (5001 bytes) ===\n" + end_marker},
    PageCase{"FillsTheLentBuffer", Reply{.event = response(), .payload = bytes(cap_bytes)},
             cap_bytes + "\n", "\n=== Page Content (524288 bytes) ===\n" + end_marker},
    PageCase{"Truncated",
             Reply{.event = response(), .payload = bytes(cap_bytes + "more\n")},
             cap_bytes + "\n",
             "\n=== Page Content (524288 bytes) ===\n" + warning + end_marker, 1},
    PageCase{"TruncatedEmptyBody", Reply{.event = truncatedResponse()}, "",
             "\n=== Page Content (0 bytes) ===\n" + warning + end_marker, 1},
    // A length beyond the lent buffer: only the lent bytes are written.
    PageCase{"LengthBeyondTheLentBuffer",
             Reply{.event = response(), .payload = bytes(cap_bytes), .raw_len = 1ULL << 40},
             cap_bytes + "\n", "\n=== Page Content (524288 bytes) ===\n" + end_marker},
    PageCase{"NoPayloadAddress",
             Reply{.event = response(), .payload = bytes("lost\n"), .null_app_data = true}, "",
             "\n=== Page Content (0 bytes) ===\n" + end_marker}),
    [](const auto& p) { return std::string(p.param.name); });

struct RefusedCase {
    const char* name;
    std::string body;
    // Counted over the whole run, so a limit of 1024 lets the first 1024 bytes through and refuses
    // what follows.
    std::size_t accepted;  // bytes standard output takes before it refuses
};

class StdoutRefuses : public Fetch, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(StdoutRefuses, EndsWithWriteFailedAfterTheReleases) {
    toPhase3();
    poll(response(), bytes(GetParam().body));
    io.stdout_limit = GetParam().accepted;
    const auto result = fetch(60);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), kel::AppError::WriteFailed);
    // The opening marker is the last message, because the failed write returns before the end
    // marker is printed.
    EXPECT_EQ(lastMessage(),
              "\n=== Page Content (" + std::to_string(GetParam().body.size()) + " bytes) ===\n");
    EXPECT_EQ(afterLastMessage(), released_link);
    EXPECT_EQ(err.text().find("End of Page"), std::string::npos);
}

// AtTheLastFlush has 1501 bytes, of which the last 477 are refused. In AtTheAddedNewline the whole
// body is taken and only the extra newline is refused, which must count as a failure all the same.
INSTANTIATE_TEST_SUITE_P(Table, StdoutRefuses, ::testing::Values(
    RefusedCase{"AtOnce", "short page\n", 0},
    RefusedCase{"AtTheLastFlush", pattern(1500) + "\n", 1024},
    RefusedCase{"AtTheAddedNewline", pattern(1024), 1024},
    RefusedCase{"Midway", pattern(10000), 4096}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Fetch, RefusedStdoutOnATruncatedBodyPrintsNoWarning) {
    toPhase3();
    // One byte beyond the lent buffer marks the response as truncated, so the warning would be due
    // if the write had succeeded.
    poll(response(), bytes(cap_bytes + "x"));
    io.stdout_limit = 0;
    // Equal only if the result holds an error and it is WriteFailed; a status of 1 would not
    // match.
    EXPECT_EQ(fetch(60), std::unexpected(kel::AppError::WriteFailed));
    EXPECT_EQ(err.text().find("warning"), std::string::npos);
}

}  // namespace
