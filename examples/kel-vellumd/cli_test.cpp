/*
 * Tests the server's command line at three depths: scan alone, mainWith against the library double
 * with a fake allocator and Io, and the built program as a child process. The first two capture
 * messages inside this process and reset the double beforehand, because its transcript is shared
 * between tests. The child is judged by its exit status, its two output streams and what it leaves
 * on disk. The same expected usage text serves all three depths.
 */
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vek_double.hpp"
#include "vellumd.hpp"

namespace {

using kel::AppError;
using vekdouble::dbl;
using vekdouble::Reply;

// A second copy of the program's usage text, compared byte for byte, so a change to the wording or
// a default there must be repeated here. The program name appears in the first line alone.
std::string usageFor(const std::string& argv0) {
    return "Usage: " + argv0 +
           " -c config [-i identity] [-a announce_sec] [-p page_file] [-f file] [-P request_path]\n"
           "\n"
           "Serve a Kestrowe-compatible /page/ handler over libvek.\n"
           "Destination: tallowmere.node\n"
           "Announce app_data name: libvek-kel-vellumd\n"
           "\n"
           "Options:\n"
           "  -c path   Halvane config file (required)\n"
           "  -i path   Persistent identity file (default identity)\n"
           "            Loaded when present, otherwise generated and saved\n"
           "  -a sec    Announce interval seconds (default 900, 0 = once)\n"
           "  -p file   Quenmark page file to serve (default pages/index.qm)\n"
           "  -f file   Download file to serve at /file/test.txt (default files/test.txt)\n"
           "  -P path   Request path to register (default /page/index.qm)\n";
}

const std::string usage = usageFor("vellumd");
const std::string negative = "announce interval must be >= 0\n";

// The complaint comes first and the whole usage text follows. An empty argument still gives a
// line, ending in a space after the colon.
std::string unknown(const std::string& arg) { return "unknown option: " + arg + "\n" + usage; }

TEST(Usage, FourteenLinesTwoEmpty) {
    dbl().reset();
    const kel::testing::StderrCapture err;
    vellumd::usage("vellumd");
    EXPECT_EQ(err.text(), usage);
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 14);
    // The capture adds one "stderr" note to the transcript per message, so a usage text printed in
    // several pieces would give a higher count.
    EXPECT_EQ(dbl().count("stderr"), 1u) << "one message";
}

// The scan of one command line: the settings it gives, or the status it ends
// with and what it printed, or the error that ends the main routine.
struct ScanCase {
    const char* name;
    std::vector<std::string> args;  // after the program name
    // The alternative held selects the check: Settings for a scan that succeeds, int for an exit
    // status, AppError for an error handed to the caller.
    std::variant<vellumd::Settings, int, AppError> want;
    std::string err;
};

// The remaining fields keep the defaults of Settings, so a row names just what its options change.
// The path is a view, and the text behind it must outlive the result.
vellumd::Settings with(std::string_view config_path) {
    return vellumd::Settings{.config_path = config_path};
}

class Scan : public ::testing::TestWithParam<ScanCase> {
protected:
    void SetUp() override { dbl().reset(); }
    kel::testing::StderrCapture err;
};

TEST_P(Scan, ReadsTheArgumentsInOrder) {
    const ScanCase& c = GetParam();
    std::vector<std::string_view> args = {"vellumd"};
    // The views point into the strings of the test parameter, which outlives the scan and its
    // result.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto got = vellumd::scan(args);
    EXPECT_EQ(err.text(), c.err);
    EXPECT_TRUE(dbl().names().empty()) << "the scan calls no library function";
    // The error case is settled first, as the checks further down need a result that holds a
    // value.
    if (const auto* error = std::get_if<AppError>(&c.want)) {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), *error);
        return;
    }
    // The streamed text is evaluated only when the assertion fails, which is also the only time
    // got holds an error to name.
    ASSERT_TRUE(got.has_value()) << kel::errorName(got.error());
    if (const auto* status = std::get_if<int>(&c.want)) {
        // Asserted before std::get, which would throw if the other alternative were held.
        ASSERT_TRUE(std::holds_alternative<vellumd::Exit>(*got));
        EXPECT_EQ(std::get<vellumd::Exit>(*got).status, *status);
        return;
    }
    ASSERT_TRUE(std::holds_alternative<vellumd::Settings>(*got));
    const auto& s = std::get<vellumd::Settings>(*got);
    const auto& want = std::get<vellumd::Settings>(c.want);
    // Compared field by field, so a failure points at the setting concerned. A field added to
    // Settings needs its own line here to be covered.
    EXPECT_EQ(s.config_path, want.config_path);
    EXPECT_EQ(s.identity_path, want.identity_path);
    EXPECT_EQ(s.page_file, want.page_file);
    EXPECT_EQ(s.file_file, want.file_file);
    EXPECT_EQ(s.request_path, want.request_path);
    EXPECT_EQ(s.file_path, want.file_path);
    EXPECT_EQ(s.announce_sec, want.announce_sec);
}

vellumd::Settings announcing(std::int64_t sec) {
    auto s = with("c");
    s.announce_sec = sec;
    return s;
}

// The scan goes left to right and the first argument that ends it decides: "-h bogus" is help with
// status 0, while "bogus -h" is an error with status 1. An option that takes a value takes the
// next argument whatever it looks like, so in "-i -c c" the identity is "-c" and "c" is left over
// as unknown. The same option in last place has no value and is itself reported as unknown. A scan
// that reaches the end without a config prints the usage and gives status 1.
INSTANTIATE_TEST_SUITE_P(Options, Scan, ::testing::Values(
    ScanCase{"NoArguments", {}, 1, usage},
    ScanCase{"Help", {"-h"}, 0, usage},
    ScanCase{"LongHelp", {"--help"}, 0, usage},
    ScanCase{"HelpAfterConfig", {"-c", "c", "-h"}, 0, usage},
    ScanCase{"HelpEndsTheScan", {"-h", "bogus", "-a", "x"}, 0, usage},
    ScanCase{"UnknownBeforeHelp", {"bogus", "-h"}, 1, unknown("bogus")},
    ScanCase{"ConfigLast", {"-c"}, 1, unknown("-c")},
    ScanCase{"BareConfigAfterOne", {"-c", "c", "-c"}, 1, unknown("-c")},
    ScanCase{"ValueOptionsLast", {"-c", "c", "-P"}, 1, unknown("-P")},
    ScanCase{"AnnounceLast", {"-c", "c", "-a"}, 1, unknown("-a")},
    ScanCase{"ExtraWord", {"-c", "c", "word"}, 1, unknown("word")},
    ScanCase{"EmptyArgument", {"-c", "c", ""}, 1, unknown("")},
    ScanCase{"SecondDash", {"--c", "c"}, 1, unknown("--c")},
    ScanCase{"AttachedValue", {"-cc"}, 1, unknown("-cc")},
    ScanCase{"UpperCase", {"-C", "c"}, 1, unknown("-C")},
    ScanCase{"HelpWithSuffix", {"-help"}, 1, unknown("-help")},
    ScanCase{"IdentityTakesTheConfigOption", {"-i", "-c", "c"}, 1, unknown("c")},
    ScanCase{"IdentityWithoutConfig", {"-i", "id"}, 1, usage},
    ScanCase{"UsageShowsBuiltInDefaults", {"-i", "other", "-a", "5", "bogus"}, 1, unknown("bogus")},
    ScanCase{"ConfigTwiceLastWins", {"-c", "a", "-c", "b"}, with("b"), ""},
    ScanCase{"EmptyConfigCounts", {"-c", ""}, with(""), ""},
    ScanCase{"ConfigTakesAnOption", {"-c", "-i"}, with("-i"), ""},
    ScanCase{"ConfigTakesHelp", {"-c", "-h"}, with("-h"), ""},
    ScanCase{"Defaults", {"-c", "c"}, with("c"), ""},
    ScanCase{"EveryOption",
             {"-P", "/p", "-f", "ff", "-p", "pp", "-a", "30", "-i", "id", "-c", "cfg"},
             vellumd::Settings{.config_path = "cfg", .identity_path = "id", .page_file = "pp",
                               .file_file = "ff", .request_path = "/p", .announce_sec = 30},
             ""},
    ScanCase{"FilePathNotAnOption", {"-c", "c", "-F", "/x"}, 1, unknown("-F")}),
    [](const auto& p) { return std::string(p.param.name); });

// AppError is a scoped enum and does not convert to int, so this selects the third alternative and
// not an exit status.
const std::variant<vellumd::Settings, int, AppError> bad = AppError::InvalidCharacter;
const std::variant<vellumd::Settings, int, AppError> overflow = AppError::Overflow;

// A value is judged as soon as it is read, so "-a -5 -a 5" ends at the -5 and the later 5 does not
// rescue it. -9223372036854775808 still fits 64 bits and is refused as negative; one lower is
// Overflow. The malformed and out-of-range rows expect no output, because the scan returns those
// errors and leaves the printing to its caller.
INSTANTIATE_TEST_SUITE_P(Announce, Scan, ::testing::Values(
    ScanCase{"Zero", {"-c", "c", "-a", "0"}, announcing(0), ""},
    ScanCase{"MinusZero", {"-c", "c", "-a", "-0"}, announcing(0), ""},
    ScanCase{"Zeros", {"-c", "c", "-a", "000"}, announcing(0), ""},
    ScanCase{"Plus", {"-c", "c", "-a", "+15"}, announcing(15), ""},
    ScanCase{"Underscore", {"-c", "c", "-a", "1_000"}, announcing(1000), ""},
    ScanCase{"LastWins", {"-a", "1", "-c", "c", "-a", "2"}, announcing(2), ""},
    // Accepted although its milliseconds do not fit 64 bits: the run saturates them.
    ScanCase{"Largest", {"-c", "c", "-a", "9223372036854775807"},
             announcing(9223372036854775807), ""},
    ScanCase{"MinusOne", {"-c", "c", "-a", "-1"}, 1, negative},
    ScanCase{"MinusOneWithoutConfig", {"-a", "-1"}, 1, negative},
    ScanCase{"MinusOneBeforeConfig", {"-a", "-1", "-c", "c"}, 1, negative},
    ScanCase{"NegativeThenValid", {"-a", "-5", "-a", "5", "-c", "c"}, 1, negative},
    ScanCase{"NegativeBeforeHelp", {"-a", "-5", "-h"}, 1, negative},
    ScanCase{"Smallest", {"-a", "-9223372036854775808"}, 1, negative},
    ScanCase{"Word", {"-c", "c", "-a", "often"}, bad, ""},
    ScanCase{"Empty", {"-c", "c", "-a", ""}, bad, ""},
    ScanCase{"TrailingUnderscore", {"-c", "c", "-a", "5_"}, bad, ""},
    ScanCase{"HexPrefix", {"-c", "c", "-a", "0x10"}, bad, ""},
    ScanCase{"Unit", {"-c", "c", "-a", "10s"}, bad, ""},
    ScanCase{"BadBeforeHelp", {"-a", "x", "-h"}, bad, ""},
    ScanCase{"BadBeforeUnknown", {"-a", "x", "bogus"}, bad, ""},
    ScanCase{"AboveRange", {"-c", "c", "-a", "9223372036854775808"}, overflow, ""},
    ScanCase{"BelowRange", {"-c", "c", "-a", "-9223372036854775809"}, overflow, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ScanNames, TheProgramAsInvoked) {
    dbl().reset();
    const kel::testing::StderrCapture err;
    const std::vector<std::string_view> args = {"./bin/vellumd", "-x"};
    const auto got = vellumd::scan(args);
    ASSERT_TRUE(got.has_value());
    // The name is printed as given, with its directory.
    EXPECT_EQ(err.text(), "unknown option: -x\n" + usageFor("./bin/vellumd"));
}

TEST(ScanNames, NoProgramName) {
    dbl().reset();
    const kel::testing::StderrCapture err;
    // With no arguments at all there is not even a program name to read. The usage is printed with
    // an empty name, and the status is 1 because no config was given.
    const auto got = vellumd::scan({});
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<vellumd::Exit>(*got).status, 1);
    EXPECT_EQ(err.text(), usageFor(""));
}

// The entry: the exit status and the start-up's error line, with run against
// the double (its first poll fails, so that the run ends).
struct EntryCase {
    const char* name;
    std::vector<std::string> args;
    // When set, each allocation of exactly this size is refused.
    std::optional<std::size_t> fail_size;
    int status;
    // Only the end is compared, because a run that gets started prints lines of its own before it
    // fails.
    std::string err_end;
    // 0 shows that the command line ended the program before a node was created.
    std::size_t node_creates;
};

class Entry : public ::testing::TestWithParam<EntryCase> {
protected:
    void SetUp() override {
        dbl().reset();
        dbl().max_polls = 0;
    }
    kel::testing::StderrCapture err;
};

TEST_P(Entry, StatusAndErrorLine) {
    const EntryCase& c = GetParam();
    kel::testing::TestAllocator alloc;
    kel::testing::FakeIo io;
    alloc.fail_size = c.fail_size;
    std::vector<std::string_view> args = {"vellumd"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // mainWith receives the allocator and the Io as arguments, so no real file is read through the
    // Io and the blocks can be counted.
    EXPECT_EQ(vellumd::mainWith(args, alloc, io), c.status);
    EXPECT_TRUE(err.text().ends_with(c.err_end)) << err.text();
    EXPECT_EQ(dbl().count("vek_node_create"), c.node_creates);
    // Holds for the failing rows as well: what was allocated before the failure must have been
    // released.
    EXPECT_EQ(alloc.live(), 0u);
}

// The help row gives a config too, which shows that a config alone does not start a run.
// RunOutOfMemory refuses the one size req_data_cap; the expected text puts that failure after the
// announce, so an earlier allocation of the same size would end the run sooner and break the row.
INSTANTIATE_TEST_SUITE_P(Table, Entry, ::testing::Values(
    EntryCase{"Help", {"-c", "c", "-h"}, {}, 0, usage, 0},
    EntryCase{"NoConfig", {}, {}, 1, usage, 0},
    EntryCase{"NotANumber", {"-c", "c", "-a", "x"}, {}, 1, "error: InvalidCharacter\n", 0},
    EntryCase{"OutOfRange", {"-c", "c", "-a", "99999999999999999999"}, {}, 1, "error: Overflow\n", 0},
    EntryCase{"Negative", {"-c", "c", "-a", "-1"}, {}, 1, negative, 0},
    EntryCase{"RunFails", {"-c", "c"}, {}, 1, "vek.eventPoll failed\n", 1},
    EntryCase{"RunOutOfMemory", {"-c", "c"}, vellumd::req_data_cap, 1,
              "announce sent\nerror: OutOfMemory\n", 1}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(EntrySettings, ReachTheRun) {
    dbl().reset();
    dbl().max_polls = 0;
    const kel::testing::StderrCapture err;
    kel::testing::TestAllocator alloc;
    kel::testing::FakeIo io;
    // Only the page exists. The download file is missing, and the checks below still expect both
    // handlers to be registered.
    io.files["site/p.qm"] = "page";
    const std::vector<std::string_view> args = {"vellumd", "-c", "first", "-i", "keys/id", "-p",
                                                "site/p.qm", "-f", "dl/f", "-P", "/page/p.qm",
                                                "-a", "7", "-c", "second"};
    // The status is 1 although the settings are good, because the first poll fails and ends the
    // run.
    EXPECT_EQ(vellumd::mainWith(args, alloc, io), 1);
    // The config is given twice and the later one is used.
    EXPECT_EQ(dbl().callsOf("vek_node_create").at(0).text, "second");
    EXPECT_EQ(dbl().callsOf("vek_identity_load").at(0).text, "keys/id");
    // The page is read before the download file, and the attempt on the missing file is recorded
    // too.
    EXPECT_EQ(io.reads, (std::vector<std::string>{"site/p.qm", "dl/f"}));
    const auto regs = dbl().callsOf("vek_destination_register_request_handler");
    // Asserted, since the next lines index both entries.
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].text, "/page/p.qm");
    // No option changes this path, so it keeps its default.
    EXPECT_EQ(regs[1].text, "/file/test.txt");
    // Searched for as one string, so the two lines must follow each other directly. The 4 bytes
    // are the length of "page".
    EXPECT_NE(err.text().find("interval=7s\nserving 4 bytes from site/p.qm\n"), std::string::npos)
        << err.text();
}

}  // namespace

namespace {

// The built program as a real process, run in a scratch directory, for the
// cases that end before the network is needed.
struct ProcessCase {
    const char* name;
    std::vector<std::string> args;
    // Puts the directory of another library build on the child's search path, for the version
    // check.
    bool library_15;
    int status;
    std::string err;  // "<usage>" stands for the usage text naming the program
};

class Process : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(Process, StatusAndStandardError) {
    const ProcessCase& c = GetParam();
    const kel::testing::TempDir dir;
    std::vector<std::string> argv = {VELLUMD_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The runtime directory is the scratch directory too, so a file put there would also fail the
    // emptiness check at the end.
    std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + dir.path()};
    // The macro must expand to a string literal, since it is joined to the text before it at
    // compile time.
    if (c.library_15) env.push_back("LD_LIBRARY_PATH=" VEK15_LIB_DIR);
    const auto result = kel::testing::runProcess(argv, dir.path(), env);
    std::string want = c.err;
    // 7 is the length of "<usage>". One replacement is enough, as no row holds the mark twice.
    if (const auto at = want.find("<usage>"); at != std::string::npos) {
        want.replace(at, 7, usageFor(VELLUMD_PATH));
    }
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, want);
    // Help goes to standard error as well, even with status 0.
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "nothing written";
}

// These rows repeat cases of the scan through the real start-up, where errors gain their "error: "
// line. In VersionMismatch the mismatch line is the whole output, with nothing said about
// vek.conf, which does not exist in the scratch directory.
INSTANTIATE_TEST_SUITE_P(Table, Process, ::testing::Values(
    ProcessCase{"NoArguments", {}, false, 1, "<usage>"},
    ProcessCase{"Help", {"-h"}, false, 0, "<usage>"},
    ProcessCase{"LongHelp", {"--help"}, false, 0, "<usage>"},
    ProcessCase{"HelpAfterConfig", {"-c", "vek.conf", "-h"}, false, 0, "<usage>"},
    ProcessCase{"ConfigLast", {"-c"}, false, 1, "unknown option: -c\n<usage>"},
    ProcessCase{"EmptyArgument", {"-c", "c", ""}, false, 1, "unknown option: \n<usage>"},
    ProcessCase{"IdentityTakesConfig", {"-i", "-c", "c"}, false, 1, "unknown option: c\n<usage>"},
    ProcessCase{"AnnounceWord", {"-c", "c", "-a", "often"}, false, 1, "error: InvalidCharacter\n"},
    ProcessCase{"AnnounceEmpty", {"-c", "c", "-a", ""}, false, 1, "error: InvalidCharacter\n"},
    ProcessCase{"AnnounceHex", {"-a", "0x10", "-h"}, false, 1, "error: InvalidCharacter\n"},
    ProcessCase{"AnnounceTrailingUnderscore", {"-a", "5_"}, false, 1, "error: InvalidCharacter\n"},
    ProcessCase{"AnnounceAboveRange", {"-a", "9223372036854775808"}, false, 1, "error: Overflow\n"},
    ProcessCase{"AnnounceBelowRange", {"-a", "-9223372036854775809"}, false, 1, "error: Overflow\n"},
    ProcessCase{"AnnounceNegative", {"-a", "-1", "-c", "c"}, false, 1, negative},
    ProcessCase{"AnnounceSmallest", {"-c", "c", "-a", "-9223372036854775808"}, false, 1, negative},
    ProcessCase{"VersionMismatch", {"-c", "vek.conf"}, true, 1,
                "libvek version mismatch: got 1.5 want 1.2\n"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ProcessName, UsageNamesTheProgramAsInvoked) {
    const kel::testing::TempDir dir;
    // Relative to the scratch directory and not to this process's own, because the child changes
    // directory before the program is executed.
    const std::string relative =
        std::filesystem::relative(VELLUMD_PATH, dir.path()).string();
    // An absolute path would only repeat what the table above covers.
    ASSERT_FALSE(relative.starts_with('/'));
    const auto result = kel::testing::runProcess({relative, "-h"}, dir.path(),
                                                 {"XDG_RUNTIME_DIR=" + dir.path()});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, usageFor(relative));
}

}  // namespace
