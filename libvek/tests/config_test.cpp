/*
 * Checks how configuration text becomes a local directory or an error. Small texts are written to
 * scratch files and passed to load(), whose result is compared with the expected directory, or
 * with the status and the text that names the path and line. The last test drives
 * defaultLocalDir() through the process environment and puts the old value back.
 */
#include "config/config.hpp"
#include "scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace vek::config {
namespace {

using ::testing::HasSubstr;

TEST(Config, ValidFilesGiveTheirDirectory) {
    test::ScratchDir dir;
    struct Case {
        const char* text;
        std::string dir;
    };
    // The rows cover both comment marks, blanks around keys and values, a comment after a value,
    // and a [local] section without dir, which falls back to the default directory.
    const Case cases[] = {
        {"[local]\ndir = /x/y\n", "/x/y"},
        {"# comment\n; another\n\n[local]\n  dir=/a  \n", "/a"},
        {"[local]\n", defaultLocalDir()},
        {"[local]\ndir = /a ; trailing comment\n", "/a"},
    };
    for (const auto& c : cases) {
        auto r = load(dir.write("ok.conf", c.text));
        ASSERT_TRUE(r) << c.text << ": " << r.error().text;
        EXPECT_EQ(r->local.dir, c.dir) << c.text;
    }
}

TEST(Config, FaultsNameTheFileTheLineAndTheFault) {
    test::ScratchDir dir;
    struct Case {
        const char* text;
        const char* expected;  // after "<path>:"
    };
    const Case cases[] = {
        {"[local]\ndir = /a\n[tcp]\n", "3: unknown section [tcp]"},
        {"[local]\n\nport = 7\n", "3: unknown key 'port' in section [local]"},
        {"[local]\ndir = relative/path\n", "2: dir must be an absolute path"},
        {"[local]\ndir =\n", "2: dir must be an absolute path"},
        {"dir = /a\n[local]\n", "1: key 'dir' outside any section"},
        {"[local]\n[local]\n", "2: section [local] given twice"},
        {"[local]\njust words\n", "2: syntax error"},
        {"[local\n", "1: syntax error"},
        {"[local]\nbogus line\nport = 1\n", "2: syntax error"},
        {"[local]\ndir = /a\nport = 1\n[x\n", "3: unknown key"},
        {"", " no interface configured"},
        {"# only a comment\n", " no interface configured"},
    };
    for (const auto& c : cases) {
        const auto path = dir.write("bad.conf", c.text);
        auto r = load(path);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().status, VEK_ERR_INVALID_ARG) << c.text;
        EXPECT_THAT(r.error().text, HasSubstr(path + ":" + c.expected)) << c.text;
    }
}

TEST(Config, TooLongDirectoryIsRefused) {
    test::ScratchDir dir;
    const auto path = dir.write("long.conf", "[local]\ndir = /" + std::string(200, 'd') + "\n");
    auto r = load(path);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, HasSubstr(path + ":2: dir is longer than"));
}

TEST(Config, UnreadableFilesNameThePath) {
    test::ScratchDir dir;
    // The second path is a directory: it exists but cannot be read as a file, and it must give the
    // same I/O error as a missing file rather than a configuration fault.
    for (const std::string& path : {dir.file("missing.conf"), dir.path().string()}) {
        auto r = load(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().status, VEK_ERR_IO);
        EXPECT_THAT(r.error().text, HasSubstr("cannot read configuration file " + path));
    }
}

TEST(Config, DefaultDirectoryFollowsTheRuntimeDirectory) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied before the first setenv(), which may invalidate the pointer from getenv(). Afterwards
    // saved is used solely to tell whether the variable was set.
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(defaultLocalDir(), "/run/user/4242/vek");
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(defaultLocalDir(), "/tmp/vek-" + std::to_string(::getuid()));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(defaultLocalDir(), "/tmp/vek-" + std::to_string(::getuid()));
    // If the variable was not set at first, the unsetenv() above has already restored that state.
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace vek::config
