/*
 * Checks load() and defaultLocalDir() by writing small files into a scratch directory and
 * comparing the directory or the error that comes back. Most tests walk a table of cases and print
 * the case's text or path on failure, since one loop covers many inputs. The last test changes
 * XDG_RUNTIME_DIR, which the whole process shares and defaultLocalDir() reads, so it has to
 * restore it for the others.
 */
#include "config/config.hpp"
#include "scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace vek::config {
namespace {

using ::testing::HasSubstr;

TEST(Config, ValidFilesGiveTheirDirectory) {
    test::ScratchDir dir;
    struct Case {
        std::string text;
        // The directory expected from load(), not the scratch directory of the same name above.
        std::string dir;
    };
    // The tail looks like a setting on purpose: a reader that cut long lines into pieces could
    // take it for a line of its own.
    const std::string long_comment = "# " + std::string(300, '-') + " dir = /not/this\n";
    // Cases that set no dir compare with defaultLocalDir() as computed here, so they hold in
    // whatever environment the tests run.
    const Case cases[] = {
        {"[local]\ndir = /x/y\n", "/x/y"},
        {"# comment\n; another\n\n[local]\n  dir=/a  \n", "/a"},
        {"[local]\n", defaultLocalDir()},
        {"[local]\ndir = /a ; trailing comment\n", "/a"},
        // The example of the format's description, as written there.
        {"[local]\ndir = /run/user/1000/vek   # optional: directory of the node sockets\n",
         "/run/user/1000/vek"},
        {"[local]\ndir = /x/v\t# sockets\n", "/x/v"},
        {"[local] # the only interface\ndir = /a\n", "/a"},
        // A comment mark inside a word is part of it.
        {"[local]\ndir = /a#b;c\n", "/a#b;c"},
        {"[local]\ndir: /colon\n", "/colon"},
        {"\xEF\xBB\xBF[local]\ndir = /bom\n", "/bom"},
        {"[local]\r\ndir = /crlf\r\n", "/crlf"},
        {"[local]\ndir = /last", "/last"},
        // A long line is one line: nothing of its tail is read as a line.
        {"[local]\n" + long_comment, defaultLocalDir()},
        {"[local]\ndir = /a" + std::string(500, ' ') + "; " + std::string(500, 'c') + "\n", "/a"},
    };
    for (const auto& c : cases) {
        auto r = load(dir.write("ok.conf", c.text));
        // Stops the test on failure, because the next line reads a value that an error result does
        // not have.
        ASSERT_TRUE(r) << c.text << ": " << r.error().text;
        EXPECT_EQ(r->local.dir, c.dir) << c.text;
    }
}

TEST(Config, FaultsNameTheFileTheLineAndTheFault) {
    test::ScratchDir dir;
    struct Case {
        std::string text;
        // Starts with the line number, counted from 1 with blank and comment lines included. Where
        // no single line is at fault, as in an empty file, it starts with a space instead.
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
        {"[local]\ndir = /a" + std::string(1, '\0') + "/b\n", "2: NUL byte in the line"},
        {"[local]\n# a comment" + std::string(1, '\0') + "\n", "2: NUL byte in the line"},
        {"[local] junk\n", "1: syntax error"},
        {"[local]\n= /a\n", "2: syntax error"},
        {"[local]\n" + std::string(300, 'x') + "\ndir = relative\n", "2: syntax error"},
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
    // The slash and 200 letters make a path of 201 bytes. The expected text stops before the limit
    // itself, so the test does not fix its value.
    const auto path = dir.write("long.conf", "[local]\ndir = /" + std::string(200, 'd') + "\n");
    auto r = load(path);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, HasSubstr(path + ":2: dir is longer than"));
}

TEST(Config, UnreadableFilesNameThePathAndWhatIsThere) {
    test::ScratchDir dir;
    // A named pipe with no writer would block an ordinary open for ever.
    const auto fifo = dir.file("fifo.conf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto link = dir.file("link.conf");
    // The link leads to the pipe, so the reason expected for it shows that the target's kind is
    // reported, not the link's.
    std::filesystem::create_symlink(fifo, link);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.file("missing.conf"), "No such file or directory"},
        {dir.path().string(), "a directory, not a regular file"},
        {fifo, "a named pipe, not a regular file"},
        {link, "a named pipe, not a regular file"},
        {"/dev/null", "a character device, not a regular file"},
    };
    for (const auto& c : cases) {
        auto r = load(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().status, VEK_ERR_IO);
        // The whole text is compared: the path must appear as the caller gave it, so the link's
        // case names the link and not the pipe behind it.
        EXPECT_EQ(r.error().text, "cannot read configuration file " + c.path + ": " + c.reason);
    }
}

TEST(Config, ALinkToAFileIsFollowed) {
    test::ScratchDir dir;
    const auto link = dir.file("link.conf");
    std::filesystem::create_symlink(dir.write("real.conf", "[local]\ndir = /via/link\n"), link);
    auto r = load(link);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->local.dir, "/via/link");
}

TEST(Config, DefaultDirectoryFollowsTheRuntimeDirectory) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied because the pointer from getenv() may no longer be valid once setenv() changes the
    // variable.
    const std::string keep = saved ? saved : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
    EXPECT_EQ(defaultLocalDir(), "/run/user/4242/vek");
    ::setenv("XDG_RUNTIME_DIR", "", 1);
    // An empty value counts like an unset one; otherwise the result would be "/vek" at the root.
    EXPECT_EQ(defaultLocalDir(), "/tmp/vek-" + std::to_string(::getuid()));
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(defaultLocalDir(), "/tmp/vek-" + std::to_string(::getuid()));
    // The variable is unset at this point, so there is nothing to undo if it was not set at the
    // start.
    if (saved) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace vek::config
