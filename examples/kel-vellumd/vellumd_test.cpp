#include "vellumd.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "io.hpp"
#include "test_support.hpp"
#include "vek_double.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using kel::AppError;
using vekdouble::ByteVec;
using vekdouble::dbl;
using vekdouble::Reply;

using Lines = std::vector<std::string>;
using RunResult = std::expected<std::uint8_t, AppError>;

// Takes the left side by value, so a chain such as created + loaded + started grows a copy and
// leaves the shared fragments unchanged. A braced list cannot be an operand, which is why the
// tables write Lines{...} around literal steps.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The length matters as well as the text: 12 + 1 + 24 = 37 bytes, and the tables below spell out
// "37 bytes" and "free: 37". A change to this body has to be carried into those literals.
const std::string page = "> Test page\n\n`[Home`:/page/index.qm]\n";
// 19 bytes, a length different from the page's 37, so that a mix-up of the two bodies shows in the
// byte counts and in the order of the frees.
const std::string file = "downloadable bytes\n";

// The expected lines below spell these sizes out ("serving 144 bytes", "serving 34 bytes"). An
// edit to a built-in text stops the build here instead of failing many cases at run time.
static_assert(vellumd::fallback_page.size() == 144);
static_assert(vellumd::fallback_file.size() == 34);

// Builds the string from the iterator range, so zero bytes inside a recorded body are kept and the
// length stays comparable.
std::string text(vekdouble::ByteVec bytes) { return {bytes.begin(), bytes.end()}; }

// What one run needs besides the double: its allocator, its files and its settings.
struct World {
    // Counts allocations from 1 for this one run, which is what lets a case pick the allocation to
    // fail by its number.
    kel::testing::TestAllocator alloc;
    kel::testing::FakeIo io;
    // The fields left out take the defaults of Settings. The config path has no default, so it
    // gets a name here that StartUpCallsCarryTheirArguments can look for.
    vellumd::Settings settings{.config_path = "vek.conf"};
};

using Setup = std::function<void(World&)>;

// Each test gets its own World and its own capture, while the double is shared by the whole
// program and has to be put back to a known state by SetUp.
class Vellumd : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the two settings below, so that they are what the test starts
        // with. A case's own setup runs later still, and may override them.
        dbl().reset();
        // Gives a failure report a text to show, as in "vek.nodeStart failed: boom". Its four
        // bytes are also the "free: 4" in the release tables.
        dbl().last_error = "boom";
        // With N here a run makes N + 1 polls unless a scripted reply ends it sooner: 2 gives 3
        // polls and 15 gives 16.
        dbl().max_polls = 0;  // the first poll fails, so that the loop ends
        w.io.files["pages/index.qm"] = page;
        w.io.files["files/test.txt"] = file;
    }
    void TearDown() override {
        // Checked after the test body, so it covers each test that runs with w.alloc, the failing
        // runs included. A test with an allocator of its own has to make this check itself.
        EXPECT_EQ(w.alloc.live(), 0u) << "every allocation is released";
        EXPECT_EQ(w.alloc.freed_with_wrong_size, 0u);
    }

    // Unpacks the settings into the separate arguments of run. They are views, so whatever a case
    // stores in the settings must live until run returns.
    RunResult run() {
        const auto& s = w.settings;
        return vellumd::run(w.alloc, w.io, s.config_path, s.identity_path, s.page_file,
                            s.file_file, s.request_path, s.file_path, s.announce_sec);
    }

    // What the run printed after its first announce.
    std::string afterAnnounce() const {
        // Cuts after the first "announce sent\n", whose length is the 14 added below (8 + 1 + 4 +
        // 1). If the line is missing, the whole output comes back, so that the failed comparison
        // shows what was printed.
        const std::string& all = err.text();
        const auto at = all.find("announce sent\n");
        return at == std::string::npos ? all : all.substr(at + 14);
    }

    // Declared before the World, so it is constructed first and destroyed last, and the World's
    // whole life falls within the capture.
    kel::testing::StderrCapture err;
    World w;
};

// --- Start-up, releases and failures --------------------------------------

Lines report(const std::string& label) { return {"vek_last_error", "stderr: " + label + ": boom\n"}; }

// From here on stand the fragments of a successful start-up, in the order run goes through them. A
// case takes the fragments up to its failing step and adds the report and the releases. They are
// initialized from top to bottom, so a fragment must stand below the ones it is built from.
const Lines created = {"vek_version", "vek_node_create"};
// The path is the default identity path. A case that changes it cannot use this fragment.
const Lines loaded = {"vek_identity_load", "stderr: loaded identity from identity\n"};
const Lines started = {"vek_node_set_identity", "vek_node_start"};
const std::string reg = "vek_destination_register_request_handler";
// The handler is registered twice, first for the page path and then for the download path. A
// failure of the first therefore leaves a single reg in the expected transcript.
const Lines published = {"vek_destination_create", reg, reg, "vek_destination_hash"};
// Valid for the default settings and the two test bodies. The hash is the one the double gives
// when no reply for it is scripted, sixteen bytes written as 32 hex digits.
const Lines start_lines = {
    "stderr: DEST_HASH=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n",
    "stderr: REQUEST_PATH=/page/index.qm\n",
    "stderr: FILE_PATH=/file/test.txt\n",
    "stderr: libvek 1.2 vellumd listening as tallowmere.node\n",
    "stderr: announce name=libvek-kel-vellumd interval=900s\n",
    "stderr: serving " + std::to_string(page.size()) + " bytes from pages/index.qm\n",
    "stderr: serving " + std::to_string(file.size()) + " bytes from files/test.txt as /file/test.txt\n",
};
const Lines announced = {"vek_destination_announce", "stderr: announce sent\n"};
// The four release fragments grow from the inside out, each putting the release of a later step in
// front of the earlier ones. The full chain is destination destroy, node stop, identity destroy,
// node destroy.
const Lines node_released = {"vek_node_destroy"};
const Lines identity_released = Lines{"vek_identity_destroy"} + node_released;
// The stop belongs to a node that did start. After a failed vek_node_start the expected releases
// are identity_released, without a stop.
const Lines start_released = Lines{"vek_node_stop"} + identity_released;
const Lines dest_released = Lines{"vek_destination_destroy"} + start_released;

// One way for run to end: what to change first, the complete transcript from the first call to the
// last, and the value returned.
struct FailureCase {
    const char* name;
    Setup setup;
    Lines transcript;
    RunResult result;
};

// Vellumd is not parameterized itself, so the value interface is mixed in here. The same pattern
// gives the other tables their cases while they share the fixture.
class RunFailure : public Vellumd, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunFailure, ReportsThenReleasesWhatWasAcquired) {
    // Runs after SetUp, so a scripted reply or a changed setting replaces the fixture's default,
    // and before run, which makes its calls at once.
    GetParam().setup(w);
    EXPECT_EQ(run(), GetParam().result);
    // Compares the whole transcript in order, so a missing release, a second release or an extra
    // call fails the case. It also pins the error text being fetched before any release that
    // follows the report.
    EXPECT_THAT(dbl().transcript(), ElementsAreArray(GetParam().transcript));
}

// Out of memory leaves run as an error instead of status 1, and without a report line: the cases
// that expect it end in a warning or in plain releases.
const RunResult oom = std::unexpected(AppError::OutOfMemory);

// The cases follow the steps of run from the version check to the poll. The versions "1.2.1" and
// "1.20" both begin with "1.2", so a comparison by prefix would let them through, while the
// expected result is a mismatch. An absent version text prints as nothing between "got" and
// "want".
INSTANTIATE_TEST_SUITE_P(Table, RunFailure, ::testing::Values(
    FailureCase{"VersionDiffers", [](World&) { dbl().version = "1.3"; },
                {"vek_version", "stderr: libvek version mismatch: got 1.3 want 1.2\n"}, 1},
    FailureCase{"VersionOnlyBeginsWithOurs", [](World&) { dbl().version = "1.2.1"; },
                {"vek_version", "stderr: libvek version mismatch: got 1.2.1 want 1.2\n"}, 1},
    FailureCase{"VersionLongerDigit", [](World&) { dbl().version = "1.20"; },
                {"vek_version", "stderr: libvek version mismatch: got 1.20 want 1.2\n"}, 1},
    FailureCase{"NoVersionText", [](World&) { dbl().version = std::nullopt; },
                {"vek_version", "stderr: libvek version mismatch: got  want 1.2\n"}, 1},
    FailureCase{"PageFallbackOutOfMemory",
                [](World& w) {
                    // A missing file takes no allocation in the fake, so the first allocation is
                    // the copy of the built-in page, and that is the one made to fail.
                    w.io.files.clear();
                    w.alloc.fail_at = 1;
                },
                {"vek_version",
                 "stderr: warning: could not read pages/index.qm, using built-in page\n"},
                oom},
    FailureCase{"FileFallbackOutOfMemory",
                [](World& w) {
                    w.io.files.erase("files/test.txt");
                    // The page was read with allocation 1, so number 2 is the copy of the built-in
                    // download text.
                    w.alloc.fail_at = 2;
                },
                {"vek_version",
                 "stderr: warning: could not read files/test.txt, using built-in file\n"},
                oom},
    FailureCase{"NodeCreate", [](World&) { dbl().script("vek_node_create", Reply{.handle = 0}); },
                created + report("vek.nodeCreate failed"), 1},
    FailureCase{"NodeCreateConfigTooLong",
                [](World& w) {
                    // Static because the setting is only a view: a local string would be gone when
                    // this setup returns, before run reads the path. The expected transcript has
                    // no vek_node_create, so the overlong path is refused before the library is
                    // called.
                    static const std::string long_path(4097, 'c');
                    w.settings.config_path = long_path;
                },
                Lines{"vek_version"} + report("vek.nodeCreate failed"), 1},
    FailureCase{"IdentityGenerate",
                [](World&) {
                    // A failed load alone is not an error, since a new identity is then generated.
                    // Both must fail for this step to fail, and with no identity made, the node is
                    // all there is to release.
                    dbl().script("vek_identity_load", Reply{.handle = 0});
                    dbl().script("vek_identity_generate", Reply{.handle = 0});
                },
                created + Lines{"vek_identity_load", "vek_identity_generate"} +
                    report("identity load/create failed") + node_released,
                1},
    FailureCase{"IdentitySaveDestroysTheNewOneFirst",
                [](World&) {
                    // Here a release comes before the report: the unsaved identity is destroyed
                    // inside loadOrCreateIdentity, and run reports afterwards. The releases that
                    // follow hold the node alone, so a second destroy of the identity would fail
                    // the case.
                    dbl().script("vek_identity_load", Reply{.handle = 0});
                    dbl().script("vek_identity_save", Reply{.status = VEK_ERR_IO});
                },
                created + Lines{"vek_identity_load", "vek_identity_generate", "vek_identity_save",
                                "vek_identity_destroy"} +
                    report("identity load/create failed") + node_released,
                1},
    FailureCase{"NodeSetIdentity",
                [](World&) { dbl().script("vek_node_set_identity", Reply{.status = VEK_ERR_STATE}); },
                created + loaded + Lines{"vek_node_set_identity"} +
                    report("vek.nodeSetIdentity failed") + identity_released,
                1},
    FailureCase{"NodeStart",
                [](World&) { dbl().script("vek_node_start", Reply{.status = VEK_ERR_IO}); },
                created + loaded + started + report("vek.nodeStart failed") + identity_released, 1},
    FailureCase{"DestinationCreate",
                [](World&) { dbl().script("vek_destination_create", Reply{.handle = 0}); },
                created + loaded + started + Lines{"vek_destination_create"} +
                    report("vek.destinationCreate failed") + start_released,
                1},
    FailureCase{"RegisterPagePath",
                [](World&) { dbl().script(reg, Reply{.status = VEK_ERR_INVALID_ARG}); },
                created + loaded + started + Lines{"vek_destination_create", reg} +
                    report("vek.destinationRegisterRequestHandler failed") + dest_released,
                1},
    FailureCase{"EmptyPagePathRefusedWithoutCall",
                [](World& w) { w.settings.request_path = ""; },
                created + loaded + started + Lines{"vek_destination_create"} +
                    report("vek.destinationRegisterRequestHandler failed") + dest_released,
                1},
    FailureCase{"RegisterFilePath",
                [](World&) {
                    // Replies to one function are used up in the order they were scripted. This
                    // plain one lets the page path register, so that the next one hits the
                    // download path, which has a report text of its own.
                    dbl().script(reg, Reply{});
                    dbl().script(reg, Reply{.status = 42});
                },
                created + loaded + started + Lines{"vek_destination_create", reg, reg} +
                    report("vek.destinationRegisterRequestHandler file failed") + dest_released,
                1},
    FailureCase{"DestinationHash",
                [](World&) { dbl().script("vek_destination_hash", Reply{.status = VEK_ERR_STATE}); },
                created + loaded + started + published + report("vek.destinationHash failed") +
                    dest_released,
                1},
    FailureCase{"DestinationHashShort",
                [](World&) {
                    // The call itself succeeds but says it wrote 15 bytes where 16 are needed. The
                    // short count has to be treated like a failed call, before any start-up line
                    // is printed.
                    dbl().script("vek_destination_hash", Reply{.written = 15, .out = vekdouble::seqHash(1)});
                },
                created + loaded + started + published + report("vek.destinationHash failed") +
                    dest_released,
                1},
    FailureCase{"RequestBufferOutOfMemory", [](World& w) { w.alloc.fail_size = vellumd::req_data_cap; },
                created + loaded + started + published + start_lines + announced + dest_released,
                oom},
    FailureCase{"PollState",
                [](World&) {
                    // Lifts the limit far above what the case needs, so that the scripted status
                    // ends the loop and not the limit.
                    dbl().max_polls = 100;
                    dbl().script("vek_event_poll", Reply{.status = VEK_ERR_STATE});
                },
                created + loaded + started + published + start_lines + announced +
                    Lines{"vek_event_poll"} + report("vek.eventPoll failed") + dest_released,
                1},
    FailureCase{"PollTruncated",
                [](World&) {
                    dbl().max_polls = 100;
                    // A time-out is the quiet outcome of a poll and keeps the loop going. The
                    // truncated reply after it ends the run, hence two polls in the transcript.
                    dbl().script("vek_event_poll", Reply{.status = VEK_ERR_TIMEOUT});
                    dbl().script("vek_event_poll", Reply{.status = VEK_ERR_TRUNCATED});
                },
                created + loaded + started + published + start_lines + announced +
                    Lines{"vek_event_poll", "vek_event_poll"} + report("vek.eventPoll failed") +
                    dest_released,
                1},
    FailureCase{"PollUnknownStatus",
                [](World&) {
                    dbl().max_polls = 100;
                    // A status that has no name here is expected to end the run as the named
                    // errors do, instead of being taken for a quiet poll.
                    dbl().script("vek_event_poll", Reply{.status = -3});
                },
                created + loaded + started + published + start_lines + announced +
                    Lines{"vek_event_poll"} + report("vek.eventPoll failed") + dest_released,
                1}),
    [](const auto& p) { return std::string(p.param.name); });

// The version is checked before any file is touched. The fake notes each path it is asked for,
// found or not, so an empty list proves that no read was tried.
TEST_F(Vellumd, VersionMismatchReadsNoFile) {
    dbl().version = "1.5";
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(w.io.reads.empty());
}

// An allocator that notes each free, with its size, among the library
// calls, so that the buffers' releases are seen in order with the handles'.
class NotingAllocator final : public vek::Allocator {
public:
    // Allocations pass through without a note, so the transcript gains nothing but the frees.
    void* allocate(std::size_t size) noexcept override { return inner.allocate(size); }
    void deallocate(void* block, std::size_t size) noexcept override {
        // Noted before the block is released. The two strings come out joined, as in "free:
        // 65536", which is the form the expected tails use.
        dbl().note("free", std::to_string(size));
        inner.deallocate(block, size);
    }
    // Public, so that the test can ask it for the blocks still live.
    kel::testing::TestAllocator inner;
};

// Checks just the end of the transcript, because the start-up before it is already covered by
// RunFailure.
struct ReleaseCase {
    const char* name;
    Setup setup;
    Lines tail;  // the transcript from the failure's report on
};

class ReleaseOrder : public Vellumd, public ::testing::WithParamInterface<ReleaseCase> {};

// Uses NotingAllocator in place of the World's allocator and therefore calls vellumd::run
// directly, not the fixture's helper.
TEST_P(ReleaseOrder, BuffersAndHandlesInReverse) {
    GetParam().setup(w);
    NotingAllocator alloc;
    const auto& s = w.settings;
    EXPECT_EQ(vellumd::run(alloc, w.io, s.config_path, s.identity_path, s.page_file, s.file_file,
                           s.request_path, s.file_path, s.announce_sec),
              1);
    const Lines all = dbl().transcript();
    const Lines& tail = GetParam().tail;
    // Without this stop, a transcript shorter than the tail would make the subtraction below reach
    // before its beginning.
    ASSERT_GE(all.size(), tail.size());
    EXPECT_THAT(Lines(all.end() - static_cast<std::ptrdiff_t>(tail.size()), all.end()),
                ElementsAreArray(tail));
    // The fixture's own check looks at w.alloc, which this run never used, so the live blocks have
    // to be checked here.
    EXPECT_EQ(alloc.inner.live(), 0u);
}

// Sizes: the last-error copy "boom" 4, the request buffer 65536, the file
// body 19, the page body 37.
const Lines bodies_freed = {"free: 19", "free: 37"};

// The copy of the error text is freed as soon as the report is printed. The request buffer,
// acquired last, goes before the handles, and the two bodies, acquired before the node, go after
// them with the download body first.
INSTANTIATE_TEST_SUITE_P(Table, ReleaseOrder, ::testing::Values(
    ReleaseCase{"NodeCreate",
                [](World&) { dbl().script("vek_node_create", Reply{.handle = 0}); },
                Lines{"vek_last_error", "stderr: vek.nodeCreate failed: boom\n", "free: 4"} +
                    bodies_freed},
    ReleaseCase{"PollFails", [](World&) {},
                Lines{"vek_event_poll", "vek_last_error", "stderr: vek.eventPoll failed: boom\n",
                      "free: 4", "free: 65536"} +
                    dest_released + bodies_freed}),
    [](const auto& p) { return std::string(p.param.name); });

// Expects the same transcript as a run whose releases succeed: a failing release is not reported,
// does not keep the next one from being made and does not change the status.
TEST_F(Vellumd, FailingReleasesAreIgnored) {
    for (const char* fn : {"vek_destination_destroy", "vek_node_stop", "vek_identity_destroy",
                           "vek_node_destroy"}) {
        dbl().script(fn, Reply{.status = VEK_ERR_INTERNAL});
    }
    EXPECT_EQ(run(), 1);
    EXPECT_THAT(dbl().transcript(),
                ElementsAreArray(created + loaded + started + published + start_lines + announced +
                                 Lines{"vek_event_poll"} + report("vek.eventPoll failed") +
                                 dest_released));
}

TEST_F(Vellumd, StartUpCallsCarryTheirArguments) {
    // Three polls that succeed and one that fails give the four checked below, enough to see that
    // they share their arguments.
    dbl().max_polls = 3;
    // The three handles get different values, so that a call handed the wrong one shows up in the
    // recorded numbers.
    dbl().setDefault("vek_node_create", Reply{.handle = 7});
    dbl().setDefault("vek_identity_load", Reply{.handle = 8});
    dbl().setDefault("vek_destination_create", Reply{.handle = 9});
    w.settings.identity_path = "keys/id";
    w.settings.request_path = "/page/home.qm";
    EXPECT_EQ(run(), 1);

    EXPECT_EQ(dbl().callsOf("vek_node_create").at(0).text, "vek.conf");
    EXPECT_EQ(dbl().callsOf("vek_identity_load").at(0).text, "keys/id");
    // The order counts: the node comes first, then the identity it is given.
    EXPECT_EQ(dbl().callsOf("vek_node_set_identity").at(0).handles, (std::vector<std::uint64_t>{7, 8}));
    EXPECT_EQ(dbl().callsOf("vek_node_start").at(0).handles, std::vector<std::uint64_t>{7});

    const auto dest = dbl().callsOf("vek_destination_create").at(0);
    EXPECT_EQ(dest.handles, (std::vector<std::uint64_t>{7, 0})) << "identity 0: the node's own";
    EXPECT_EQ(dest.text, "tallowmere");
    EXPECT_THAT(dest.aspects, ElementsAre("node"));
    EXPECT_EQ(dest.number, 1) << "accepts links";

    const auto regs = dbl().callsOf(reg);
    ASSERT_EQ(regs.size(), 2u);
    // The configured page path goes to the first registration, while the second keeps the default
    // download path because this test leaves that setting alone.
    EXPECT_EQ(regs[0].text, "/page/home.qm");
    EXPECT_EQ(regs[1].text, "/file/test.txt");
    EXPECT_EQ(regs[1].handles, std::vector<std::uint64_t>{9});
    EXPECT_EQ(dbl().callsOf("vek_destination_hash").at(0).handles, std::vector<std::uint64_t>{9});

    const auto announce = dbl().callsOf("vek_destination_announce").at(0);
    EXPECT_EQ(announce.handles, std::vector<std::uint64_t>{9});
    // The announce carries the display name as its data, 18 characters long (6 + 1 + 3 + 1 + 7).
    EXPECT_EQ(text(announce.data), "libvek-kel-vellumd");
    EXPECT_EQ(announce.len, 18u) << "no closing NUL";

    const auto polls = dbl().callsOf("vek_event_poll");
    ASSERT_EQ(polls.size(), 4u);
    for (const auto& poll : polls) {
        EXPECT_EQ(poll.handles, std::vector<std::uint64_t>{7});
        // The time-out in milliseconds, the same number by which the announce counter grows per
        // poll.
        EXPECT_EQ(poll.number, 200);
        EXPECT_EQ(poll.event_in.app_data_cap, vellumd::req_data_cap);
        EXPECT_EQ(poll.event_in.app_data, polls[0].event_in.app_data) << "one buffer for every poll";
        EXPECT_NE(poll.event_in.app_data, nullptr);
    }
    const auto released = dbl().callsOf("vek_identity_destroy");
    // Must hold before the element is read below. It also shows that the loaded identity is
    // released once and not twice.
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].handles, std::vector<std::uint64_t>{8});
    EXPECT_EQ(dbl().callsOf("vek_destination_destroy").at(0).handles, std::vector<std::uint64_t>{9});
}

TEST_F(Vellumd, EmptyConfigPathSelectsTheDefault) {
    w.settings.config_path = "";
    EXPECT_EQ(run(), 1);
    // The double records no text at all here, which is different from an empty one: the library is
    // asked for its default and not for a file with an empty name.
    EXPECT_FALSE(dbl().callsOf("vek_node_create").at(0).text.has_value());
}

// The seven start-up lines, with the bodies actually served and the
// configured paths, also when a built-in text stands in.
struct StartCase {
    const char* name;
    Setup setup;
    // The complete standard error of the run, without the "stderr: " that the transcript puts in
    // front of each line.
    std::string err;
};

class StartLines : public Vellumd, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartLines, PrintedInOrder) {
    GetParam().setup(w);
    // The fixture allows no successful poll, so each of these runs gets through start-up and then
    // ends at its first poll.
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(err.text(), GetParam().err);
}

const std::string hash_line = "DEST_HASH=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\n";
const std::string listening = "libvek 1.2 vellumd listening as tallowmere.node\n";
const std::string poll_failed = "vek.eventPoll failed: boom\n";

// When a built-in text is served, the line still names the configured file but counts the bytes of
// the built-in text: 144 and 34 instead of 37 and 19.
INSTANTIATE_TEST_SUITE_P(Table, StartLines, ::testing::Values(
    StartCase{"Defaults", [](World&) {},
              "loaded identity from identity\n" + hash_line +
                  "REQUEST_PATH=/page/index.qm\nFILE_PATH=/file/test.txt\n" + listening +
                  "announce name=libvek-kel-vellumd interval=900s\n"
                  "serving 37 bytes from pages/index.qm\n"
                  "serving 19 bytes from files/test.txt as /file/test.txt\n"
                  "announce sent\n" + poll_failed},
    StartCase{"BuiltInTexts", [](World& w) { w.io.files.clear(); },
              "warning: could not read pages/index.qm, using built-in page\n"
              "warning: could not read files/test.txt, using built-in file\n"
              "loaded identity from identity\n" + hash_line +
                  "REQUEST_PATH=/page/index.qm\nFILE_PATH=/file/test.txt\n" + listening +
                  "announce name=libvek-kel-vellumd interval=900s\n"
                  "serving 144 bytes from pages/index.qm\n"
                  "serving 34 bytes from files/test.txt as /file/test.txt\n"
                  "announce sent\n" + poll_failed},
    StartCase{"ConfiguredPaths",
              [](World& w) {
                  // The download body is three zero bytes and must be reported as 3 bytes, so its
                  // size has to come from the buffer and not from a search for a closing zero.
                  w.io.files = {{"site/home.qm", "12345"}, {"dl/blob.bin", std::string(3, '\0')}};
                  w.settings.identity_path = "keys/server";
                  w.settings.page_file = "site/home.qm";
                  w.settings.file_file = "dl/blob.bin";
                  w.settings.request_path = "/page/home.qm";
                  // Zero turns off the repeated announces, but the first one is still sent and the
                  // interval is printed as it is.
                  w.settings.announce_sec = 0;
              },
              "loaded identity from keys/server\n" + hash_line +
                  "REQUEST_PATH=/page/home.qm\nFILE_PATH=/file/test.txt\n" + listening +
                  "announce name=libvek-kel-vellumd interval=0s\n"
                  "serving 5 bytes from site/home.qm\n"
                  "serving 3 bytes from dl/blob.bin as /file/test.txt\n"
                  "announce sent\n" + poll_failed},
    StartCase{"MissingConfiguredPage",
              [](World& w) {
                  w.settings.page_file = "nowhere.qm";
                  // The largest value the setting can hold. It must be printed unchanged, although
                  // the same interval in milliseconds would not fit in 64 bits.
                  w.settings.announce_sec = 9223372036854775807;
              },
              "warning: could not read nowhere.qm, using built-in page\n"
              "loaded identity from identity\n" + hash_line +
                  "REQUEST_PATH=/page/index.qm\nFILE_PATH=/file/test.txt\n" + listening +
                  "announce name=libvek-kel-vellumd interval=9223372036854775807s\n"
                  "serving 144 bytes from nowhere.qm\n"
                  "serving 19 bytes from files/test.txt as /file/test.txt\n"
                  "announce sent\n" + poll_failed},
    StartCase{"CreatedIdentityAndOtherHash",
              [](World&) {
                  dbl().script("vek_identity_load", Reply{.handle = 0});
                  // The bytes are chosen for the hex output: 0x0a and 0 need a leading zero, and
                  // 0xff and 0xe3 show that the letters are lower case.
                  dbl().script("vek_destination_hash",
                               Reply{.out = {0x0a, 0xff, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xb0, 0xc1,
                                             0xd2, 0xe3}});
              },
              "created and saved identity to identity\n"
              "DEST_HASH=0aff00010203040506070809b0c1d2e3\n"
              "REQUEST_PATH=/page/index.qm\nFILE_PATH=/file/test.txt\n" + listening +
                  "announce name=libvek-kel-vellumd interval=900s\n"
                  "serving 37 bytes from pages/index.qm\n"
                  "serving 19 bytes from files/test.txt as /file/test.txt\n"
                  "announce sent\n" + poll_failed}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Vellumd, FailedFirstAnnounceIsReportedAndServingGoesOn) {
    // Two quiet polls after the failed announce and a third that fails show that the loop was
    // entered and kept running.
    dbl().max_polls = 2;
    dbl().script("vek_destination_announce", Reply{.status = VEK_ERR_STATE});
    EXPECT_EQ(run(), 1);
    const std::string& all = err.text();
    // The failure comes directly after the last serving line, so the check also rules out an
    // "announce sent" between them.
    EXPECT_TRUE(all.ends_with("serving 19 bytes from files/test.txt as /file/test.txt\n"
                              "vek.destinationAnnounce failed: boom\n" + poll_failed))
        << all;
    EXPECT_EQ(dbl().count("vek_event_poll"), 3u);
}

// Every allocation of a run failing in turn: the run ends with OutOfMemory
// only where no fallback exists, and nothing stays allocated.
struct OomCase {
    const char* name;
    // Counted from 1. The next higher number reaches the next allocation, until 5 lies past the
    // last one and nothing fails.
    std::size_t fail_at;
    RunResult result;
    // A part of the output that must appear, not all of it.
    std::string shows;
};

class RunOutOfMemory : public Vellumd, public ::testing::WithParamInterface<OomCase> {};

TEST_P(RunOutOfMemory, FallsBackOrEndsClean) {
    // With 1, the page read fails and the copy of the built-in page is allocation 2, which
    // succeeds, so the run goes on. With 3, "announce sent" is already out, so the request buffer
    // is allocated after the first announce. With 4, the report loses its text and ends at
    // "failed".
    w.alloc.fail_at = GetParam().fail_at;
    EXPECT_EQ(run(), GetParam().result);
    EXPECT_NE(err.text().find(GetParam().shows), std::string::npos) << err.text();
}

// Allocations in order: page read, file read, request buffer, last-error copy.
INSTANTIATE_TEST_SUITE_P(Table, RunOutOfMemory, ::testing::Values(
    OomCase{"PageRead", 1, 1, "using built-in page\n"},
    OomCase{"FileRead", 2, 1, "using built-in file\n"},
    OomCase{"RequestBuffer", 3, oom, "announce sent\n"},
    OomCase{"LastErrorCopy", 4, 1, "announce sent\nvek.eventPoll failed\n"},
    OomCase{"NoneFails", 5, 1, poll_failed}),
    [](const auto& p) { return std::string(p.param.name); });

// --- The serving loop ------------------------------------------------------

vek_event_t requestEvent(std::string_view path, ByteVec id) {
    vek_event_t ev = vekdouble::eventOf(VEK_EV_REQUEST_INCOMING);
    // The copy stops at the size of the fixed field, so a longer path is cut instead of running
    // into the next field.
    std::copy_n(path.begin(), std::min(path.size(), sizeof ev.path), ev.path);
    std::copy_n(id.begin(), std::min(id.size(), sizeof ev.request_id), ev.request_id);
    // Takes the length of the id as given. An empty id therefore makes a request that cannot be
    // answered, which the EmptyRequestId case relies on.
    ev.request_id_len = id.size();
    return ev;
}

struct DispatchCase {
    const char* name;
    // A plain integer and not the library's enumeration, so that the table can hold kinds that
    // have no name, such as 9 and -1.
    std::int32_t kind;
    // What the event prints, empty for one that is passed over in silence.
    std::string line;
};

class Dispatch : public Vellumd, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, OnTheKindAlone) {
    // One poll delivers the event and the second one fails, which also shows that none of these
    // kinds ends the loop.
    dbl().max_polls = 1;
    // Every record looks like a request, so that only the kind tells them apart.
    vek_event_t ev = requestEvent("/page/index.qm", vekdouble::seqHash(0x10));
    // Set after the record is filled in, so the path and the request id stay in place under a kind
    // that must not lead to an answer.
    ev.kind = GetParam().kind;
    dbl().script("vek_event_poll", Reply{.event = ev});
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(afterAnnounce(), GetParam().line + poll_failed);
    EXPECT_EQ(dbl().count("vek_request_respond"), 0u);
    EXPECT_EQ(dbl().count("vek_event_poll"), 2u);
}

// The incoming request is left out because it does get an answer and has a table of its own.
// Numbers without a name are expected to be skipped like the named kinds that print nothing.
INSTANTIATE_TEST_SUITE_P(Table, Dispatch, ::testing::Values(
    DispatchCase{"None", VEK_EV_NONE, ""},
    DispatchCase{"Announce", VEK_EV_ANNOUNCE, ""},
    DispatchCase{"LinkEstablished", VEK_EV_LINK_ESTABLISHED, "inbound link established\n"},
    DispatchCase{"LinkFailed", VEK_EV_LINK_FAILED, ""},
    DispatchCase{"LinkData", VEK_EV_LINK_DATA, ""},
    DispatchCase{"LinkClosed", VEK_EV_LINK_CLOSED, "link closed\n"},
    DispatchCase{"RequestResponse", VEK_EV_REQUEST_RESPONSE, ""},
    DispatchCase{"RequestFailed", VEK_EV_REQUEST_FAILED, ""},
    DispatchCase{"KindNine", 9, ""},
    DispatchCase{"NegativeKind", -1, ""},
    DispatchCase{"LargeKind", 0x7fffffff, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// One request_incoming, then a quiet poll: the answer, what is printed, and
// that serving goes on.
struct AnswerCase {
    const char* name;
    Setup setup;
    vek_event_t event;
    std::int32_t respond_status;
    std::optional<ByteVec> id;  // the id answered; nullopt: no answer reaches the library
    std::string data;
    // An empty body must reach the library as a null pointer with length 0. The other answers that
    // arrive must carry a real pointer.
    bool data_null;
    // The lines printed for this one request, up to the report of the failing poll.
    std::string lines;
};

class Answer : public Vellumd, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(Answer, ByExactPath) {
    const AnswerCase& c = GetParam();
    c.setup(w);
    dbl().max_polls = 2;
    dbl().script("vek_event_poll", Reply{.event = c.event});
    // Scripted for each case, also where the answer never reaches the library and the reply is
    // left unused.
    dbl().script("vek_request_respond", Reply{.status = c.respond_status});
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(afterAnnounce(), c.lines + poll_failed);
    EXPECT_EQ(dbl().count("vek_event_poll"), 3u) << "serving goes on";
    const auto answers = dbl().callsOf("vek_request_respond");
    // Holds the count before the first element is read. An answer that was refused early must
    // leave no call at all.
    ASSERT_EQ(answers.size(), c.id ? 1u : 0u);
    if (!c.id) return;
    EXPECT_EQ(answers[0].handles, std::vector<std::uint64_t>{100});
    EXPECT_EQ(answers[0].hash, *c.id);
    EXPECT_EQ(answers[0].cap, c.id->size()) << "the id's length";
    EXPECT_EQ(text(answers[0].data), c.data);
    EXPECT_EQ(answers[0].len, c.data.size());
    EXPECT_EQ(answers[0].data_null, c.data_null);
}

const ByteVec id = vekdouble::seqHash(0x10);
// Sent for an unknown path of either sort, download paths included. It is not counted as served,
// so no "served" line follows the request's line.
const std::string not_found = "page not found\n";

vek_event_t overlongId() {
    vek_event_t ev = requestEvent("/page/index.qm", id);
    // Claims more bytes than the record holds. The answer is expected to carry exactly the id that
    // was stored, so the length has to be limited to the field before it is used.
    ev.request_id_len = 40;
    return ev;
}

vek_event_t unterminatedPath() {
    vek_event_t ev = requestEvent("", id);
    // Fills the whole field and leaves no closing zero. The path must be read to the end of the
    // field and no further, which the table checks with its 256 letters.
    std::memset(ev.path, 'a', sizeof ev.path);
    return ev;
}

// A path matches as a whole, byte for byte: a trailing slash, another letter case or a mere prefix
// gets the not-found text. If both settings name the same path, the page wins, shown by 37 bytes
// instead of 19. An empty page file is served as 0 bytes and does not bring in the built-in page.
INSTANTIATE_TEST_SUITE_P(Table, Answer, ::testing::Values(
    AnswerCase{"Page", [](World&) {}, requestEvent("/page/index.qm", id), VEK_OK, id, page, false,
               "request incoming path=/page/index.qm\nserved /page/index.qm (37 bytes)\n"},
    AnswerCase{"File", [](World&) {}, requestEvent("/file/test.txt", id), VEK_OK, id, file, false,
               "request incoming path=/file/test.txt\nserved /file/test.txt (19 bytes)\n"},
    AnswerCase{"OtherPath", [](World&) {}, requestEvent("/page/other.qm", id), VEK_OK, id,
               not_found, false, "request incoming path=/page/other.qm\n"},
    AnswerCase{"TrailingSlash", [](World&) {}, requestEvent("/page/index.qm/", id), VEK_OK, id,
               not_found, false, "request incoming path=/page/index.qm/\n"},
    AnswerCase{"FileTrailingSlash", [](World&) {}, requestEvent("/file/test.txt/", id), VEK_OK, id,
               not_found, false, "request incoming path=/file/test.txt/\n"},
    AnswerCase{"LetterCase", [](World&) {}, requestEvent("/Page/index.qm", id), VEK_OK, id,
               not_found, false, "request incoming path=/Page/index.qm\n"},
    AnswerCase{"PathPrefix", [](World&) {}, requestEvent("/page/index", id), VEK_OK, id,
               not_found, false, "request incoming path=/page/index\n"},
    AnswerCase{"EmptyPath", [](World&) {}, requestEvent("", id), VEK_OK, id, not_found, false,
               "request incoming path=\n"},
    AnswerCase{"UnterminatedPath", [](World&) {}, unterminatedPath(), VEK_OK, id, not_found, false,
               "request incoming path=" + std::string(256, 'a') + "\n"},
    AnswerCase{"PagePathIsFilePath",
               [](World& w) { w.settings.request_path = "/file/test.txt"; },
               requestEvent("/file/test.txt", id), VEK_OK, id, page, false,
               "request incoming path=/file/test.txt\nserved /file/test.txt (37 bytes)\n"},
    AnswerCase{"ConfiguredPagePath",
               [](World& w) { w.settings.request_path = "/page/home.qm"; },
               requestEvent("/page/index.qm", id), VEK_OK, id, not_found, false,
               "request incoming path=/page/index.qm\n"},
    AnswerCase{"EmptyPageFile", [](World& w) { w.io.files["pages/index.qm"] = ""; },
               requestEvent("/page/index.qm", id), VEK_OK, id, "", true,
               "request incoming path=/page/index.qm\nserved /page/index.qm (0 bytes)\n"},
    AnswerCase{"BuiltInPage", [](World& w) { w.io.files.erase("pages/index.qm"); },
               requestEvent("/page/index.qm", id), VEK_OK, id, std::string(vellumd::fallback_page),
               false, "request incoming path=/page/index.qm\nserved /page/index.qm (144 bytes)\n"},
    AnswerCase{"BuiltInFile", [](World& w) { w.io.files.erase("files/test.txt"); },
               requestEvent("/file/test.txt", id), VEK_OK, id, std::string(vellumd::fallback_file),
               false, "request incoming path=/file/test.txt\nserved /file/test.txt (34 bytes)\n"},
    AnswerCase{"ShortRequestId", [](World&) {}, requestEvent("/page/index.qm", {7, 8, 9}), VEK_OK,
               ByteVec{7, 8, 9}, page, false,
               "request incoming path=/page/index.qm\nserved /page/index.qm (37 bytes)\n"},
    AnswerCase{"OverlongRequestIdCutToItsField", [](World&) {}, overlongId(), VEK_OK, id, page,
               false, "request incoming path=/page/index.qm\nserved /page/index.qm (37 bytes)\n"},
    AnswerCase{"EmptyRequestId", [](World&) {}, requestEvent("/page/index.qm", {}), VEK_OK,
               std::nullopt, "", false,
               "request incoming path=/page/index.qm\nvek.requestRespond failed: boom\n"},
    AnswerCase{"PageAnswerFails", [](World&) {}, requestEvent("/page/index.qm", id),
               VEK_ERR_NOT_FOUND, id, page, false,
               "request incoming path=/page/index.qm\nvek.requestRespond failed: boom\n"},
    AnswerCase{"NotFoundAnswerFails", [](World&) {}, requestEvent("/nothing", id), 99, id,
               not_found, false, "request incoming path=/nothing\nvek.requestRespond failed: boom\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Vellumd, AnswersEveryRequestFromTheBodiesReadOnce) {
    dbl().max_polls = 4;
    for (const char* path : {"/page/index.qm", "/file/test.txt", "/x", "/page/index.qm"}) {
        dbl().script("vek_event_poll", Reply{.event = requestEvent(path, id)});
    }
    EXPECT_EQ(run(), 1);
    // Four requests, yet each file was asked for once, at start-up. The last request repeats the
    // first and gets its page from memory.
    EXPECT_EQ(w.io.reads, (std::vector<std::string>{"pages/index.qm", "files/test.txt"}));
    const auto answers = dbl().callsOf("vek_request_respond");
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(text(answers[0].data), page);
    EXPECT_EQ(text(answers[1].data), file);
    EXPECT_EQ(text(answers[2].data), not_found);
    EXPECT_EQ(text(answers[3].data), page);
}

// The refresh, counted in polls: `A` an announce, `p` a poll.
std::string rhythm() {
    // Reduces the recorded calls, in order, to a string such as "ApppppAp". Other calls are
    // skipped, so answers and releases do not disturb the pattern.
    std::string out;
    for (const auto& name : dbl().names()) {
        if (name == "vek_destination_announce") out += 'A';
        if (name == "vek_event_poll") out += 'p';
    }
    return out;
}

std::string polls(std::size_t n) { return std::string(n, 'p'); }

struct RefreshCase {
    const char* name;
    std::int64_t announce_sec;
    std::uint64_t max_polls;
    Setup setup;
    // The expected pattern, compared with the result of the function of the same name.
    std::string rhythm;
    std::string after_announce;
};

class Refresh : public Vellumd, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(Refresh, CountedInPolls) {
    const RefreshCase& c = GetParam();
    w.settings.announce_sec = c.announce_sec;
    // Set before the case's setup, which here adds scripted replies and leaves the limit alone.
    dbl().max_polls = c.max_polls;
    c.setup(w);
    EXPECT_EQ(run(), 1);
    // The last p is the poll that fails, so a limit of 12 gives 13 of them.
    EXPECT_EQ(rhythm(), c.rhythm);
    EXPECT_EQ(afterAnnounce(), c.after_announce);
    for (const auto& a : dbl().callsOf("vek_destination_announce")) {
        EXPECT_EQ(text(a.data), "libvek-kel-vellumd");
    }
}

const std::string refreshed = "announce refreshed\n";

// One second is 1000 ms, or 5 polls of 200 ms, so the refresh falls between the fifth poll and the
// sixth; two seconds take 10 polls. The smallest saturating interval is 9223372036854776 seconds:
// times 1000 that passes the 64-bit maximum, which ends in 5807, and the expected result is no
// refresh within 31 polls.
INSTANTIATE_TEST_SUITE_P(Table, Refresh, ::testing::Values(
    RefreshCase{"EverySecondBeforePolls6_11_16", 1, 15, [](World&) {},
                "A" + polls(5) + "A" + polls(5) + "A" + polls(5) + "A" + polls(1),
                refreshed + refreshed + refreshed + poll_failed},
    RefreshCase{"EveryTwoSeconds", 2, 12, [](World&) {}, "A" + polls(10) + "A" + polls(3),
                refreshed + poll_failed},
    RefreshCase{"Never", 0, 40, [](World&) {}, "A" + polls(41), poll_failed},
    RefreshCase{"EventsCountLikeQuietPolls", 1, 5,
                [](World&) {
                    // Five polls that return an event, one of an unknown kind, move the counter
                    // exactly as five quiet ones do. The casts give the braced list a single
                    // element type, which a range loop over it needs.
                    for (const std::int32_t kind : {std::int32_t{VEK_EV_ANNOUNCE}, std::int32_t{VEK_EV_LINK_DATA},
                                                    std::int32_t{42}, std::int32_t{VEK_EV_NONE},
                                                    std::int32_t{VEK_EV_REQUEST_FAILED}}) {
                        dbl().script("vek_event_poll", Reply{.event = vekdouble::eventOf(kind)});
                    }
                },
                "A" + polls(5) + "A" + polls(1), refreshed + poll_failed},
    RefreshCase{"FailedRefreshIsSilentAndWaitsAFullInterval", 1, 10,
                [](World&) {
                    // The first reply lets the start-up announce succeed, so that the failure hits
                    // the first refresh. After it come five more polls before the next try, and
                    // the single "announce refreshed" belongs to that one.
                    dbl().script("vek_destination_announce", Reply{});
                    dbl().script("vek_destination_announce", Reply{.status = VEK_ERR_IO});
                },
                "A" + polls(5) + "A" + polls(5) + "A" + polls(1), refreshed + poll_failed},
    // An interval whose milliseconds do not fit 64 bits saturates, never overflows.
    RefreshCase{"SmallestSaturating", std::numeric_limits<std::int64_t>::max() / 1000 + 1, 30,
                [](World&) {}, "A" + polls(31), poll_failed},
    RefreshCase{"LargestInterval", std::numeric_limits<std::int64_t>::max(), 30, [](World&) {},
                "A" + polls(31), poll_failed}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Vellumd, FailedFirstAnnounceThenRefreshes) {
    w.settings.announce_sec = 1;
    dbl().max_polls = 5;
    // The failure uses up the scripted reply, so the refresh after the fifth poll succeeds and
    // prints its line.
    dbl().script("vek_destination_announce", Reply{.status = VEK_ERR_STATE});
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(err.text().ends_with("vek.destinationAnnounce failed: boom\n" + refreshed +
                                     poll_failed))
        << err.text();
    EXPECT_EQ(rhythm(), "A" + polls(5) + "A" + polls(1)) << "the counter starts all the same";
}

// --- Served content and identity ------------------------------------------

enum class Body { page_body, file_body };

struct LoadCase {
    const char* name;
    Body which;
    std::map<std::string, std::string, std::less<>> files;
    std::string path;
    std::optional<std::size_t> fail_at;
    // Either the text of the body or the error, so one table covers both outcomes.
    std::expected<std::string, AppError> body;
    std::string err;
};

// Calls the load functions directly and needs no World, so the check for live blocks is made in
// the test itself.
class Load : public ::testing::TestWithParam<LoadCase> {
protected:
    void SetUp() override { dbl().reset(); }
    kel::testing::StderrCapture err;
};

TEST_P(Load, ReadsOrFallsBack) {
    const LoadCase& c = GetParam();
    kel::testing::TestAllocator alloc;
    kel::testing::FakeIo io;
    io.files = c.files;
    alloc.fail_at = c.fail_at;
    {
        // The buffer lives in this inner block, so it is released before the live blocks are
        // counted below.
        auto got = c.which == Body::page_body ? vellumd::loadPage(alloc, io, c.path)
                                         : vellumd::loadFile(alloc, io, c.path);
        // Stops the test on a mismatch, because the branches below read the expected value or the
        // expected error and need both sides to agree on which one exists.
        ASSERT_EQ(got.has_value(), c.body.has_value());
        if (got) {
            EXPECT_EQ(std::string(got->text()), *c.body);
        } else {
            EXPECT_EQ(got.error(), c.body.error());
        }
    }
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(alloc.live(), 0u);
    EXPECT_TRUE(dbl().names().empty()) << "no library call";
}

const std::string page_warning = "warning: could not read pages/index.qm, using built-in page\n";

// An empty file counts as read and gives an empty body without a warning. A failed first
// allocation means different things: with the file present it is the read, and the built-in text
// is still copied; with the file missing it is that copy, and the error comes back after the
// warning. The download case has a zero byte in the middle to show that all 3 bytes survive.
INSTANTIATE_TEST_SUITE_P(Table, Load, ::testing::Values(
    LoadCase{"Page", Body::page_body, {{"p.qm", "hello"}}, "p.qm", {}, "hello", ""},
    LoadCase{"PageMissing", Body::page_body, {}, "pages/index.qm", {},
             std::string(vellumd::fallback_page), page_warning},
    LoadCase{"PageEmpty", Body::page_body, {{"p.qm", ""}}, "p.qm", {}, "", ""},
    LoadCase{"PageEmptyPath", Body::page_body, {{"p.qm", "x"}}, "", {},
             std::string(vellumd::fallback_page),
             "warning: could not read , using built-in page\n"},
    LoadCase{"PageReadOutOfMemory", Body::page_body, {{"pages/index.qm", "x"}}, "pages/index.qm", 1,
             std::string(vellumd::fallback_page), page_warning},
    LoadCase{"PageFallbackOutOfMemory", Body::page_body, {}, "pages/index.qm", 1,
             std::unexpected(AppError::OutOfMemory), page_warning},
    LoadCase{"File", Body::file_body, {{"f.bin", std::string("a\0b", 3)}}, "f.bin", {},
             std::string("a\0b", 3), ""},
    LoadCase{"FileMissing", Body::file_body, {{"pages/index.qm", "x"}}, "files/test.txt", {},
             std::string(vellumd::fallback_file),
             "warning: could not read files/test.txt, using built-in file\n"},
    LoadCase{"FileFallbackOutOfMemory", Body::file_body, {}, "dl/x", 1,
             std::unexpected(AppError::OutOfMemory),
             "warning: could not read dl/x, using built-in file\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LoadFromDisk, WholeFileOrWarning) {
    dbl().reset();
    const kel::testing::StderrCapture err;
    const kel::testing::TempDir dir;
    // 3145735 bytes, large enough to rule out a fixed limit of a few megabytes, and an odd length,
    // so that a size rounded to whole blocks would be noticed.
    const std::string big(3 * 1024 * 1024 + 7, 'q');
    const std::string big_path = dir.write("big.qm", big);
    kel::testing::TestAllocator alloc;
    {
        const auto got = vellumd::loadPage(alloc, kel::processIo(), big_path);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->size(), big.size()) << "no size limit";
        // A directory can be opened for reading but is not a regular file, so readFile gives
        // nothing and the built-in page takes its place.
        const auto dir_body = vellumd::loadPage(alloc, kel::processIo(), dir.path());
        ASSERT_TRUE(dir_body.has_value());
        EXPECT_EQ(dir_body->text(), vellumd::fallback_page);
    }
    // One warning for the two loads: the large file must have been read without one.
    EXPECT_EQ(err.text(), "warning: could not read " + dir.path() + ", using built-in page\n");
    EXPECT_EQ(alloc.live(), 0u);
}

struct IdentityCase {
    const char* name;
    std::string path;
    std::function<void()> script;
    // Holds the handle number in place of an identity, so that a case can simply name the number
    // it scripted.
    vek::Result<std::uint64_t> result;
    Lines transcript;
};

class LoadOrCreateIdentity : public ::testing::TestWithParam<IdentityCase> {
protected:
    void SetUp() override { dbl().reset(); }
    kel::testing::StderrCapture err;
};

TEST_P(LoadOrCreateIdentity, LoadsOrCreatesAndSaves) {
    const IdentityCase& c = GetParam();
    // Scripts the replies first, because the function makes its library calls as soon as it is
    // called.
    c.script();
    const auto got = vellumd::loadOrCreateIdentity(c.path);
    ASSERT_EQ(got.has_value(), c.result.has_value());
    if (got) {
        EXPECT_EQ(got->id, *c.result);
    } else {
        EXPECT_EQ(got.error(), c.result.error());
    }
    // Compared while the result is still in scope, so a destroy that appears here was made inside
    // the function. None is expected when the identity is handed to the caller.
    EXPECT_THAT(dbl().transcript(), ElementsAreArray(c.transcript));
    // Does nothing in the cases without a save. Whether a save was due at all is settled by the
    // transcript above.
    for (const auto& save : dbl().callsOf("vek_identity_save")) {
        EXPECT_EQ(save.handles, std::vector<std::uint64_t>{21});
        EXPECT_EQ(save.text, c.path);
    }
    for (const auto& destroy : dbl().callsOf("vek_identity_destroy")) {
        EXPECT_EQ(destroy.handles, std::vector<std::uint64_t>{21}) << "the new identity";
    }
}

void loadFails() {
    // A loaded identity gets handle 20 in the table and a generated one gets 21, so the number
    // returned tells which of the two paths was taken.
    dbl().script("vek_identity_load", Reply{.handle = 0});
    dbl().script("vek_identity_generate", Reply{.handle = 21});
}

// With an empty path neither the load nor the save reaches the library. The transcript then holds
// just the generate and the destroy of the identity that could not be saved, and the error is the
// one for a bad argument.
INSTANTIATE_TEST_SUITE_P(Table, LoadOrCreateIdentity, ::testing::Values(
    IdentityCase{"Loaded", "id/server",
                 [] { dbl().script("vek_identity_load", Reply{.handle = 20}); }, 20,
                 {"vek_identity_load", "stderr: loaded identity from id/server\n"}},
    IdentityCase{"CreatedAndSaved", "id/server", loadFails, 21,
                 {"vek_identity_load", "vek_identity_generate", "vek_identity_save",
                  "stderr: created and saved identity to id/server\n"}},
    IdentityCase{"GenerateFails", "id/server",
                 [] {
                     dbl().script("vek_identity_load", Reply{.handle = 0});
                     dbl().script("vek_identity_generate", Reply{.handle = 0});
                 },
                 std::unexpected(vek::Error::Internal),
                 {"vek_identity_load", "vek_identity_generate"}},
    IdentityCase{"SaveFailsDestroysTheNewOne", "/nowhere/id",
                 [] {
                     loadFails();
                     dbl().script("vek_identity_save", Reply{.status = VEK_ERR_IO});
                     // The destroy fails as well, but the caller must still get the error of the
                     // save, since that is what went wrong first.
                     dbl().script("vek_identity_destroy", Reply{.status = VEK_ERR_STATE});
                 },
                 std::unexpected(vek::Error::Io),
                 {"vek_identity_load", "vek_identity_generate", "vek_identity_save",
                  "vek_identity_destroy"}},
    IdentityCase{"EmptyPathRefusedTwice", "",
                 [] { dbl().script("vek_identity_generate", Reply{.handle = 21}); },
                 std::unexpected(vek::Error::InvalidArg),
                 {"vek_identity_generate", "vek_identity_destroy"}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
