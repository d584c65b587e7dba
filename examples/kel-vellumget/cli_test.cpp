// The command line: the option scan and its messages in-process, the entry
// routine against the library double, and the built program as a process.
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vek_double.hpp"
#include "vellumget.hpp"

namespace {

using vekdouble::dbl;
using vekdouble::Reply;
using vellumget::Exit;
using vellumget::Settings;

// The 32 digits spell the bytes 0x10 to 0x1f, the same hash that seqHash(0x10) puts in the
// scripted announce, so the two have to change together.
const std::string target = "101112131415161718191a1b1c1d1e1f:/page/index.qm";

// The expected text is spelled out in full, with 60 as a literal, so a changed default in the
// program shows up as a failing test.
std::string usageText(const std::string& argv0) {
    return "Usage: " + argv0 +
           " [-c config] [-t timeout_sec] <dest_hash>:<page_path>\n"
           "\n"
           "Fetch a Kestrowe / vellumd page over libvek (Kel bindings).\n"
           "\n"
           "Options:\n"
           "  -c path   Halvane config file (required for network interfaces)\n"
           "  -t sec    Overall timeout in seconds (default 60)\n"
           "\n"
           "Example:\n"
           "  " + argv0 +
           " -c ../libvek-vellumget/config.example 3f9a0c5e7b1d24680ace13579bdf0246:/page/index.qm\n";
}

const std::string usage = usageText("vellumget");

// The views point into the strings of args, so the vector has to outlive them and must not be
// changed while they are in use.
std::vector<std::string_view> views(const std::vector<std::string>& args) {
    return {args.begin(), args.end()};
}

// The double's transcript records messages as well as library calls, so a size of 1 means the
// whole text went out at once and no call was made.
TEST(Usage, NamesTheProgramTwiceAsInvoked) {
    dbl().reset();
    const kel::testing::StderrCapture err;
    vellumget::usage("../bin/vellumget");
    EXPECT_EQ(err.text(), usageText("../bin/vellumget"));
    EXPECT_EQ(std::count(err.text().begin(), err.text().end(), '\n'), 10);
    EXPECT_EQ(dbl().transcript().size(), 1U) << "one message";
}

// --- The scan ---------------------------------------------------------------------

using Outcome = std::variant<Settings, Exit, kel::AppError>;

// One row of the scan table. The alternative held by want picks the branch of the test: an
// AppError expects a failed scan, an Exit a decided status, and Settings a command ready to run.
// err is compared whole in each case, so an empty one demands silence.
struct ScanCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    Outcome want;
    std::string err;
};

class Scan : public ::testing::TestWithParam<ScanCase> {
protected:
    // The double is shared between tests, so calls left over from an earlier one would break the
    // check that the scan makes none.
    void SetUp() override { dbl().reset(); }
};

TEST_P(Scan, DecidesAsTheTableSays) {
    const kel::testing::StderrCapture err;
    std::vector<std::string> args = {"vellumget"};
    args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
    // args and arg_views stay in scope to the end of the test because the Settings inside got may
    // hold views of their strings.
    const auto arg_views = views(args);
    const auto got = vellumget::scan(arg_views);
    const Outcome& want = GetParam().want;

    if (const auto* error = std::get_if<kel::AppError>(&want)) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), *error);
    } else if (const auto* exit = std::get_if<Exit>(&want)) {
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(std::holds_alternative<Exit>(*got));
        EXPECT_EQ(std::get<Exit>(*got).status, exit->status);
    } else {
        const auto& settings = std::get<Settings>(want);
        ASSERT_TRUE(got.has_value());
        ASSERT_TRUE(std::holds_alternative<Settings>(*got));
        const auto& s = std::get<Settings>(*got);
        EXPECT_EQ(s.config_path, settings.config_path);
        EXPECT_EQ(s.target, settings.target);
        EXPECT_EQ(s.timeout_sec, settings.timeout_sec);
    }
    EXPECT_EQ(err.text(), GetParam().err);
    EXPECT_TRUE(dbl().names().empty()) << "the scan makes no library call";
}

const auto invalid = kel::AppError::InvalidCharacter;
const auto overflow = kel::AppError::Overflow;
const std::string positive = "timeout must be positive\n";

// The result holds views, so the strings passed in have to live as long as the table rows do:
// literals and the namespace-scope target qualify, a temporary string does not.
Settings run(std::string_view config, std::string_view what, std::int64_t timeout = 60) {
    return Settings{.config_path = config, .target = what, .timeout_sec = timeout};
}

// Words are judged from left to right and the first decisive one ends the scan: -h before -x gives
// 0, -x before -h gives 1. An option with a value takes the next word whatever it is, hence -c -h
// stores "-h"; as the last word it has no value and counts as unknown. For -t, 9223372036854775807
// is accepted and one more overflows, while -5 parses but is refused as not positive.
INSTANTIATE_TEST_SUITE_P(Table, Scan, ::testing::Values(
    ScanCase{"NoArguments", {}, Exit{1}, usage},
    ScanCase{"HelpShort", {"-h"}, Exit{0}, usage},
    ScanCase{"HelpLong", {"--help"}, Exit{0}, usage},
    ScanCase{"HelpAfterAWholeCommand", {"-c", "net.conf", target, "-h"}, Exit{0}, usage},
    ScanCase{"HelpEndsTheScan", {"-h", "-x", "a", "b"}, Exit{0}, usage},
    ScanCase{"UnknownBeforeHelp", {"-x", "-h"}, Exit{1}, "unknown option: -x\n" + usage},
    ScanCase{"LoneDash", {"-c", "c", target, "-"}, Exit{1}, "unknown option: -\n" + usage},
    ScanCase{"DoubleDash", {"--", target}, Exit{1}, "unknown option: --\n" + usage},
    ScanCase{"OptionWithEquals", {"-c=x"}, Exit{1}, "unknown option: -c=x\n" + usage},
    ScanCase{"UpperCaseOption", {"-T", "5"}, Exit{1}, "unknown option: -T\n" + usage},
    ScanCase{"SingleDashHelp", {"-help"}, Exit{1}, "unknown option: -help\n" + usage},
    ScanCase{"NegativeNumberAlone", {"-5"}, Exit{1}, "unknown option: -5\n" + usage},
    ScanCase{"ConfigLast", {"-c"}, Exit{1}, "unknown option: -c\n" + usage},
    ScanCase{"ConfigLastAfterAValue", {"-c", "a", target, "-c"}, Exit{1},
             "unknown option: -c\n" + usage},
    ScanCase{"TimeoutLast", {"-c", "a", target, "-t"}, Exit{1}, "unknown option: -t\n" + usage},
    ScanCase{"SecondTarget", {"a", "b"}, Exit{1}, "extra argument: b\n" + usage},
    ScanCase{"SecondTargetBeforeHelp", {target, target, "-h"}, Exit{1},
             "extra argument: " + target + "\n" + usage},
    ScanCase{"TargetOnly", {target}, Exit{1}, usage},
    ScanCase{"ConfigOnly", {"-c", "net.conf"}, Exit{1}, usage},
    ScanCase{"OptionsFirst", {"-c", "net.conf", "-t", "5", target}, run("net.conf", target, 5), ""},
    ScanCase{"TargetFirst", {target, "-t", "5", "-c", "net.conf"}, run("net.conf", target, 5), ""},
    ScanCase{"DefaultTimeout", {"-c", "net.conf", target}, run("net.conf", target), ""},
    ScanCase{"LastConfigWins", {"-c", "a", "-c", "b", target}, run("b", target), ""},
    ScanCase{"LastTimeoutWins", {"-t", "5", "-c", "a", "-t", "7", target}, run("a", target, 7), ""},
    ScanCase{"EmptyConfigIsPresent", {"-c", "", target}, run("", target), ""},
    ScanCase{"EmptyTargetIsATarget", {"-c", "a", ""}, run("a", ""), ""},
    ScanCase{"MalformedTargetPassesTheScan", {"-c", "a", "nonsense"}, run("a", "nonsense"), ""},
    ScanCase{"ConfigTakesADashWord", {"-c", "-t", target}, run("-t", target), ""},
    ScanCase{"ConfigTakesHelp", {"-c", "-h", target}, run("-h", target), ""},
    ScanCase{"TimeoutPlusSign", {"-c", "a", "-t", "+15", target}, run("a", target, 15), ""},
    ScanCase{"TimeoutUnderscores", {"-c", "a", "-t", "1_000", target}, run("a", target, 1000), ""},
    ScanCase{"TimeoutLeadingZero", {"-c", "a", "-t", "060", target}, run("a", target, 60), ""},
    ScanCase{"TimeoutLargest", {"-c", "a", "-t", "9223372036854775807", target},
             run("a", target, 9223372036854775807), ""},
    ScanCase{"TimeoutZero", {"-t", "0"}, Exit{1}, positive},
    ScanCase{"TimeoutMinusZero", {"-c", "a", target, "-t", "-0"}, Exit{1}, positive},
    ScanCase{"TimeoutNegative", {"-t", "-5", "-c", "a", target}, Exit{1}, positive},
    ScanCase{"BadTimeoutBeforeAGoodOne", {"-t", "0", "-t", "5"}, Exit{1}, positive},
    ScanCase{"BadTimeoutAfterAGoodOne", {"-t", "5", "-t", "-1", "-c", "a", target}, Exit{1},
             positive},
    ScanCase{"TimeoutBeforeHelp", {"-t", "-1", "-h"}, Exit{1}, positive},
    ScanCase{"TimeoutLetters", {"-t", "abc"}, invalid, ""},
    ScanCase{"TimeoutUnit", {"-c", "a", "-t", "60s", target}, invalid, ""},
    ScanCase{"TimeoutHex", {"-t", "0x10"}, invalid, ""},
    ScanCase{"TimeoutTrailingUnderscore", {"-t", "5_"}, invalid, ""},
    ScanCase{"TimeoutEmpty", {"-t", ""}, invalid, ""},
    ScanCase{"TimeoutBlank", {"-t", " 5"}, invalid, ""},
    ScanCase{"TimeoutErrorBeforeHelp", {"-t", "abc", "-h"}, invalid, ""},
    ScanCase{"TimeoutOverflow", {"-t", "9223372036854775808"}, overflow, ""},
    ScanCase{"TimeoutNegativeOverflow", {"-t", "-9223372036854775809"}, overflow, ""},
    ScanCase{"UsageShowsTheDefaultNotTheValue", {"-t", "5", "-x"}, Exit{1},
             "unknown option: -x\n" + usage}),
    [](const auto& p) { return std::string(p.param.name); });

// With no arguments at all the first element must not be read. The name is then empty, and the
// status is 1 because neither a target nor a config was given.
TEST(ScanEdge, NoProgramNameLeavesTheUsageWithoutOne) {
    const kel::testing::StderrCapture err;
    const auto got = vellumget::scan({});
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(std::holds_alternative<Exit>(*got));
    EXPECT_EQ(std::get<Exit>(*got).status, 1);
    EXPECT_EQ(err.text(), usageText(""));
}

// --- The entry routine against the double ------------------------------------------

class Entry : public ::testing::Test {
protected:
    void SetUp() override {
        dbl().reset();
        dbl().max_polls = 1000;
    }
    // Holds for each test of the fixture: whatever path the run took, its allocations have been
    // given back by now.
    void TearDown() override { EXPECT_EQ(alloc.live(), 0U); }

    // Puts the program name in front, as a real argv has it, and returns the exit status of the
    // whole routine.
    int main(std::vector<std::string> args) {
        args.insert(args.begin(), "vellumget");
        const auto arg_views = views(args);
        return vellumget::mainWith(arg_views, alloc, io);
    }

    kel::testing::StderrCapture err;
    kel::testing::TestAllocator alloc;
    kel::testing::FakeIo io;
};

// A deadline of 1000 ms is used up at 5 x 200. The -c after the target still counts and replaces
// the first one, so the node is created with "b".
TEST_F(Entry, RunsWithTheScannedSettings) {
    EXPECT_EQ(main({"-c", "a", "-t", "1", target, "-c", "b"}), 1);
    EXPECT_EQ(dbl().callsOf("vek_node_create").at(0).text, "b");
    EXPECT_EQ(dbl().count("vek_event_poll"), 5U) << "one second of 200 ms polls";
    EXPECT_THAT(err.text(), ::testing::EndsWith("timed out before link open\n"));
}

// scan keeps "" as a given config and run passes it on unchanged, so the turn to null happens in
// or below vek::nodeCreate.
TEST_F(Entry, EmptyConfigReachesTheNodeAsNull) {
    EXPECT_EQ(main({"-c", "", "-t", "1", target}), 1);
    EXPECT_FALSE(dbl().callsOf("vek_node_create").at(0).text.has_value());
}

// An empty word is a target as far as scan is concerned, so it is parseTarget that refuses it. run
// checks the version before that and creates the node afterwards, which leaves one call.
TEST_F(Entry, EmptyTargetIsReportedByTheRunAfterTheVersionCheck) {
    EXPECT_EQ(main({"-c", "a", ""}), 1);
    EXPECT_EQ(err.text(), "target must be <32-hex-dest>:<page_path>\n");
    EXPECT_THAT(dbl().names(), ::testing::ElementsAre("vek_version"));
}

TEST_F(Entry, HelpNeverRuns) {
    EXPECT_EQ(main({"-c", "a", target, "--help"}), 0);
    EXPECT_EQ(err.text(), usage);
    EXPECT_TRUE(dbl().names().empty());
}

TEST_F(Entry, BadNumberEscapesAsAnError) {
    EXPECT_EQ(main({"-c", "a", target, "-t", "1e3"}), 1);
    EXPECT_EQ(err.text(), "error: InvalidCharacter\n");
    EXPECT_TRUE(dbl().names().empty());
}

// A fetch that gets its page: the target's announce, establishment, response.
void scriptFetch() {
    // The three replies are taken in order, one by each phase: openLink opens its link on the
    // announce, awaitEstablished takes the second and fetchPage the third. The hash must equal the
    // one in target, or the announce is ignored.
    vek_event_t announce = vekdouble::eventOf(VEK_EV_ANNOUNCE);
    const auto hash = vekdouble::seqHash(0x10);
    std::copy(hash.begin(), hash.end(), announce.destination_hash);
    announce.destination_hash_len = 16;
    dbl().script("vek_event_poll", Reply{.event = announce});
    dbl().script("vek_event_poll", Reply{.event = vekdouble::eventOf(VEK_EV_LINK_ESTABLISHED)});
    dbl().script("vek_event_poll",
                 Reply{.event = vekdouble::eventOf(VEK_EV_REQUEST_RESPONSE), .payload = {'o', 'k'}});
}

// The body "ok" has no final newline, so writeBody adds one. The lines that frame the page go to
// stderr.
TEST_F(Entry, PrintedPageGivesZero) {
    scriptFetch();
    EXPECT_EQ(main({"-c", "a", target}), 0);
    EXPECT_EQ(io.out, "ok\n");
    EXPECT_THAT(err.text(), ::testing::EndsWith("=== End of Page ===\n"));
}

TEST_F(Entry, RefusedStandardOutputEscapesAsWriteFailedAfterTheReleases) {
    scriptFetch();
    // With a limit of 0 the page cannot be written, so writeBody reports failure and the end line
    // of the page is not printed.
    io.stdout_limit = 0;
    EXPECT_EQ(main({"-c", "a", target}), 1);
    EXPECT_THAT(err.text(),
                ::testing::EndsWith("=== Page Content (2 bytes) ===\nerror: WriteFailed\n"));
    // The guards in run release link, node and identity while it returns, and mainWith reports the
    // error after that. The size is checked first because end() - 5 is invalid on a shorter
    // transcript.
    const auto all = dbl().transcript();
    ASSERT_GE(all.size(), 5U);
    EXPECT_THAT(std::vector<std::string>(all.end() - 5, all.end()),
                ::testing::ElementsAre("vek_link_close", "vek_node_stop", "vek_identity_destroy",
                                       "vek_node_destroy", "stderr: error: WriteFailed\n"));
}

}  // namespace

// --- The built program ------------------------------------------------------------

namespace {

struct ProcessCase {
    const char* name;
    std::vector<std::string> args;  // after the program's path
    bool library_15;                // the 1.5 build of the library put first
    int status;
    std::string err;                // exact; for nodeCreate only its start (see below)
};

class Program : public ::testing::TestWithParam<ProcessCase> {};

const std::string program = VELLUMGET_PATH;
const std::string program_usage = usageText(program);

TEST_P(Program, EndsWithItsStatusAndMessages) {
    const kel::testing::TempDir scratch;
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + scratch.path()};
    // The macro has to be a string literal, because the two are joined by literal concatenation.
    // The dynamic loader searches this directory before its default ones.
    if (GetParam().library_15) env.push_back("LD_LIBRARY_PATH=" VEK15_LIB_DIR);
    std::vector<std::string> argv = {program};
    for (const auto& a : GetParam().args) {
        // The scratch path is known only at run time, so the table writes "@missing" and it is
        // replaced here by a file in that directory that was not created.
        argv.push_back(a == "@missing" ? scratch.path() + "/missing.conf" : a);
    }
    const auto result = kel::testing::runProcess(argv, scratch.path(), env);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_EQ(result.out, "");
    // A final newline in the row marks a complete message to be matched exactly; without one, the
    // row gives the start and the output must be a single line.
    if (GetParam().err.ends_with("\n")) {
        EXPECT_EQ(result.err, GetParam().err);
    } else {
        // The library words its own last error: only the label is ours.
        EXPECT_THAT(result.err, ::testing::StartsWith(GetParam().err));
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_TRUE(result.err.ends_with("\n"));
    }
}

// VersionBeforeTarget pairs the 1.5 library with a malformed target to show that the version is
// checked first; MalformedTarget is the same command with the ordinary library. In
// InvalidCharacter the -h comes too late, since the bad -t has already ended the scan.
INSTANTIATE_TEST_SUITE_P(Table, Program, ::testing::Values(
    ProcessCase{"NoArguments", {}, false, 1, program_usage},
    ProcessCase{"Help", {"-h"}, false, 0, program_usage},
    ProcessCase{"HelpLong", {"-c", "a", target, "--help"}, false, 0, program_usage},
    ProcessCase{"UnknownOption", {"-x"}, false, 1, "unknown option: -x\n" + program_usage},
    ProcessCase{"ExtraArgument", {"a", "b"}, false, 1, "extra argument: b\n" + program_usage},
    ProcessCase{"MissingConfig", {target}, false, 1, program_usage},
    ProcessCase{"InvalidCharacter", {"-t", "abc", "-h"}, false, 1, "error: InvalidCharacter\n"},
    ProcessCase{"Overflow", {"-t", "9223372036854775808"}, false, 1, "error: Overflow\n"},
    ProcessCase{"NotPositive", {"-t", "0", "-c", "a", target}, false, 1,
                "timeout must be positive\n"},
    ProcessCase{"VersionMismatch", {"-c", "@missing", target}, true, 1,
                "libvek version mismatch: got 1.5 want 1.2\n"},
    ProcessCase{"VersionBeforeTarget", {"-c", "@missing", "nonsense"}, true, 1,
                "libvek version mismatch: got 1.5 want 1.2\n"},
    ProcessCase{"MalformedTarget", {"-c", "@missing", "nonsense"}, false, 1,
                "target must be <32-hex-dest>:<page_path>\n"},
    ProcessCase{"NodeCreateFails", {"-c", "@missing", target}, false, 1,
                "vek.nodeCreate failed"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
