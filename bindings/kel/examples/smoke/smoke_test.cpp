/*
 * Tests the smoke check twice: in-process against a scripted double of the library, and as a built
 * program. An in-process test scripts the replies it needs, calls smoke::run and checks the result
 * together with the stderr text, the recorded library calls, or both. The two parameterised
 * in-process suites share one fixture and vary just the version or the poll reply. The process
 * suite picks the library and the runtime directory through environment variables, then compares
 * the exit status and both output streams.
 */
#include "smoke.hpp"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vek_double.hpp"

namespace {

using ::testing::ElementsAre;
using vekdouble::dbl;
using vekdouble::Reply;

class Smoke : public ::testing::Test {
protected:
    // These defaults let the check pass: the version has to equal the vek::api_version this test
    // is built with, and 7 is the node handle that the poll is later expected to carry. A test
    // that needs other replies sets them in its body, after this has run.
    void SetUp() override {
        dbl().reset();
        dbl().version = "1.5";
        dbl().setDefault("vek_node_create", Reply{.handle = 7});
    }
    // Constructed with the fixture, before SetUp, so capturing has begun by the time a test body
    // runs.
    kel::testing::StderrCapture err;
};

TEST_F(Smoke, SucceedsAndReportsBeforeReleasing) {
    EXPECT_EQ(smoke::run(), 0);
    EXPECT_EQ(err.text(), "kel-smoke ok\n");
    // The transcript mixes stderr text with library calls, so it also fixes the place of the
    // message: after the poll and before the node is stopped.
    EXPECT_THAT(dbl().transcript(),
                ElementsAre("vek_version", "vek_node_create", "vek_node_start", "vek_event_poll",
                            "stderr: kel-smoke ok\n", "vek_node_stop", "vek_node_destroy"));
    const auto create = dbl().callsOf("vek_node_create").at(0);
    EXPECT_FALSE(create.text.has_value()) << "the default configuration is asked for with null";
    const auto poll = dbl().callsOf("vek_event_poll").at(0);
    EXPECT_EQ(poll.handles, std::vector<std::uint64_t>{7});
    EXPECT_EQ(poll.number, 10);
    // run lends the poll an empty buffer, so the record that reaches the library must be zero in
    // every byte; memcmp compares padding too.
    const vek_event_t zero = vekdouble::eventOf(0);
    EXPECT_EQ(std::memcmp(&poll.event_in, &zero, sizeof zero), 0) << "no buffer is lent";
}

// run discards the statuses of stop and destroy, so both may fail and the result is still 0.
TEST_F(Smoke, FailingReleasesChangeNothing) {
    dbl().script("vek_node_stop", Reply{.status = VEK_ERR_STATE});
    dbl().script("vek_node_destroy", Reply{.status = VEK_ERR_INTERNAL});
    EXPECT_EQ(smoke::run(), 0);
    EXPECT_EQ(err.text(), "kel-smoke ok\n");
}

struct VersionCase {
    const char* name;
    // With nullopt the library has no version text to give, and the message then ends in an empty
    // string.
    std::optional<std::string> version;
    std::string message;
};

class SmokeVersion : public Smoke, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SmokeVersion, MismatchEndsBeforeAnyNode) {
    dbl().version = GetParam().version;
    EXPECT_EQ(smoke::run(), 1);
    EXPECT_EQ(err.text(), GetParam().message);
    // The first call feeds the comparison and the second the message; a matching version is read
    // just once.
    EXPECT_THAT(dbl().names(), ElementsAre("vek_version", "vek_version"));
}

// The last two rows would pass a comparison that looked at a common prefix alone: 1.50 begins with
// 1.5, and 1.5 begins with "1.".
INSTANTIATE_TEST_SUITE_P(Table, SmokeVersion, ::testing::Values(
    VersionCase{"OtherRevision", "1.2", "unexpected version: 1.2\n"},
    VersionCase{"NoVersionText", std::nullopt, "unexpected version: \n"},
    VersionCase{"OursWithADigitMore", "1.50", "unexpected version: 1.50\n"},
    VersionCase{"OursCutShort", "1.", "unexpected version: 1.\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// Handle 0 means that no node was made, so there is nothing to destroy, and run returns the error
// without printing.
TEST_F(Smoke, CreateFailureEndsWithInternal) {
    dbl().script("vek_node_create", Reply{.handle = 0});
    EXPECT_EQ(smoke::run(), std::unexpected(vek::Error::Internal));
    EXPECT_EQ(err.text(), "");
    EXPECT_THAT(dbl().names(), ElementsAre("vek_version", "vek_node_create"));
}

// The node exists but never started, so it is destroyed without a stop.
TEST_F(Smoke, StartFailureDestroysWithoutStopping) {
    dbl().script("vek_node_start", Reply{.status = VEK_ERR_STATE});
    EXPECT_EQ(smoke::run(), std::unexpected(vek::Error::State));
    EXPECT_THAT(dbl().names(),
                ElementsAre("vek_version", "vek_node_create", "vek_node_start", "vek_node_destroy"));
}

struct PollCase {
    const char* name;
    Reply reply;
};

class SmokePoll : public Smoke, public ::testing::WithParamInterface<PollCase> {};

TEST_P(SmokePoll, AnythingButTimeoutFailsAndReleasesNothing) {
    dbl().script("vek_event_poll", GetParam().reply);
    EXPECT_EQ(smoke::run(), 1);
    EXPECT_EQ(err.text(), "expected timeout poll on idle node\n");
    EXPECT_THAT(dbl().names(),
                ElementsAre("vek_version", "vek_node_create", "vek_node_start", "vek_event_poll"));
}

// The first two rows succeed with an event, where even VEK_EV_NONE counts as one; the others fail
// with an error that is not Timeout. Together they cover both halves of the condition in run.
INSTANTIATE_TEST_SUITE_P(Table, SmokePoll, ::testing::Values(
    PollCase{"EventNone", Reply{.event = vekdouble::eventOf(VEK_EV_NONE)}},
    PollCase{"Announce", Reply{.event = vekdouble::eventOf(VEK_EV_ANNOUNCE)}},
    PollCase{"Internal", Reply{.status = VEK_ERR_INTERNAL}},
    PollCase{"InvalidHandle", Reply{.status = VEK_ERR_INVALID_HANDLE}},
    PollCase{"Unknown", Reply{.status = 42}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The real program against the stand-in library: its own 1.5 build through
// the program's search path, and the default 1.2 build put first.
struct ProcessCase {
    const char* name;
    bool default_library;
    int status;
    std::string err;
    // The node's socket directory would lie under a regular file, so the
    // stack cannot start.
    bool unusable_runtime_dir = false;
};

class SmokeProcess : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(SmokeProcess, AgainstTheStandInLibrary) {
    const kel::testing::TempDir runtime;
    const std::string runtime_dir = GetParam().unusable_runtime_dir
                                        ? runtime.write("file", "") + "/run"
                                        : runtime.path();
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime_dir};
    // The macro has to expand to a string literal, because it is joined to the prefix at compile
    // time.
    if (GetParam().default_library) env.push_back("LD_LIBRARY_PATH=" VEK_DEFAULT_LIB_DIR);
    // The extra arguments must have no effect on the outcome.
    const auto result = kel::testing::runProcess({SMOKE_PATH, "ignored", "-x"}, {}, env);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.err, GetParam().err);
    EXPECT_EQ(result.out, "");
}

INSTANTIATE_TEST_SUITE_P(Table, SmokeProcess, ::testing::Values(
    ProcessCase{"Revision15", false, 0, "kel-smoke ok\n"},
    ProcessCase{"Revision12", true, 1, "unexpected version: 1.2\n"},
    // A failed start escapes the check and is named by the start-up.
    ProcessCase{"StartFails", false, 1, "error: Io\n", true}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
