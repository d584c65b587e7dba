#include "crypto/identity.hpp"
#include "path_state.hpp"
#include "scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace vek::crypto {
namespace {

using ::testing::HasSubstr;

// Builds the 44 bytes of a well-formed file: 8 of magic, the version at offset 8, three reserved
// zeros at 9 to 11, then 32 bytes of key material. The offsets changed in the refusal test rely on
// this layout.
std::string validFile() {
    std::string f = "VEKIDENT";
    f += '\x01';
    f.append(3, '\0');
    f.append(32, '\x42');
    return f;
}

std::vector<std::string> entries(const test::ScratchDir& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(IdentityFile, RoundTripGivesTheSameKeysAndHash) {
    ASSERT_TRUE(ready());
    test::ScratchDir dir;
    const auto id = Identity::generate();
    const auto path = dir.file("identity");
    ASSERT_TRUE(id.save(path));

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(info.st_size), identity_file_size);

    auto back = Identity::load(path);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->publicKey(), id.publicKey());
    EXPECT_EQ(back->hash(), id.hash());

    // The save leaves no temporary file behind.
    EXPECT_EQ(entries(dir), std::vector<std::string>{"identity"});
}

TEST(IdentityFile, HashDependsOnlyOnTheKey) {
    ASSERT_TRUE(ready());
    Seed seed{};
    seed.fill(9);
    EXPECT_EQ(Identity::fromSeed(seed).hash(), Identity::fromSeed(seed).hash());
    seed[0] = 10;
    EXPECT_NE(Identity::fromSeed(seed).hash(), Identity::fromSeed(Seed{}).hash());
}

TEST(IdentityFile, ThingsThatAreNoIdentityFileAreRefused) {
    ASSERT_TRUE(ready());
    test::ScratchDir dir;
    ASSERT_TRUE(Identity::load(dir.write("good", validFile())));

    std::string bad_magic = validFile();
    bad_magic[0] = 'X';
    std::string bad_version = validFile();
    bad_version[8] = 2;
    std::string bad_reserved = validFile();
    bad_reserved[10] = 1;
    std::filesystem::create_directory(dir.file("a-directory"));
    // A named pipe with no writer would block an ordinary open for ever.
    const auto fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {dir.file("missing"), "cannot read identity file " + dir.file("missing") +
                                  ": No such file or directory"},
        {dir.file("a-directory"), "a directory, not a regular file"},
        {fifo, "cannot read identity file " + fifo + ": a named pipe, not a regular file"},
        {dir.write("empty", ""), "has 0 bytes, expected 44"},
        {dir.write("short", validFile().substr(0, 43)), "has 43 bytes"},
        {dir.write("long", validFile() + "x"), "has 45 bytes"},
        {dir.write("magic", bad_magic), "has no identity file header"},
        {dir.write("version", bad_version), "unsupported format version 2"},
        {dir.write("reserved", bad_reserved), "unsupported format version"},
        {"/dev/null", "a character device, not a regular file"},
    };
    for (const auto& c : cases) {
        auto r = Identity::load(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_THAT(r.error().text, HasSubstr(c.expected)) << c.path;
    }
}

TEST(IdentityFile, UnreadableFileIsRefused) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    test::ScratchDir dir;
    const auto path = dir.write("locked", validFile());
    ::chmod(path.c_str(), 0);
    auto r = Identity::load(path);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, HasSubstr("Permission denied"));
}

// Whatever is at the path already is left as it is, whether it loads or
// not: the save fails and says so.
TEST(IdentityFile, SaveNeverReplacesWhatIsThere) {
    ASSERT_TRUE(ready());
    test::ScratchDir dir;
    std::string version2 = validFile();
    version2[8] = 2;
    const auto broken = dir.write("broken", validFile().substr(0, 20));
    std::filesystem::create_directory(dir.file("a-directory"));
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(broken, dir.file("link-to-broken"));
    std::filesystem::create_symlink(dir.file("nothing-here"), dir.file("dangling"));
    std::filesystem::create_symlink(dir.write("good", validFile()), dir.file("link-to-good"));
    struct Case {
        std::string path;
        std::string expected;  // after "identity file <path> "
    };
    const Case cases[] = {
        {dir.write("empty", ""), "exists and is not a valid identity (has 0 bytes, expected 44)"},
        {dir.write("short", validFile().substr(0, 43)),
         "exists and is not a valid identity (has 43 bytes, expected 44)"},
        {dir.write("newline", validFile() + "\n"),
         "exists and is not a valid identity (has 45 bytes, expected 44)"},
        {dir.write("version2", version2),
         "exists and is not a valid identity (has unsupported format version 2)"},
        {dir.file("link-to-broken"),
         "is a symbolic link and is not a valid identity (has 20 bytes, expected 44)"},
        {dir.file("dangling"),
         "is a symbolic link and cannot be read (No such file or directory)"},
        {dir.file("a-directory"), "exists and cannot be read (a directory, not a regular file)"},
        {dir.file("fifo"), "exists and cannot be read (a named pipe, not a regular file)"},
        {dir.file("good"), "exists and holds an identity"},
        {dir.file("link-to-good"), "is a symbolic link and holds an identity"},
    };
    const auto before = entries(dir);
    for (const auto& c : cases) {
        const auto was = test::pathState(c.path);
        ASSERT_TRUE(was) << c.path;
        auto r = Identity::generate().save(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().status, VEK_ERR_IO) << c.path;
        EXPECT_EQ(r.error().text, "identity file " + c.path + " " + c.expected + "; not replaced");
        EXPECT_EQ(test::pathState(c.path), was) << c.path;
    }
    EXPECT_EQ(entries(dir), before) << "nothing created, not even a temporary file";
    EXPECT_FALSE(test::pathState(dir.file("nothing-here"))) << "a dangling link's target stays absent";
}

TEST(IdentityFile, SaveLeavesAnUnreadableIdentityAlone) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    ASSERT_TRUE(ready());
    test::ScratchDir dir;
    const auto path = dir.write("locked", validFile());
    ::chmod(path.c_str(), 0200);
    const auto was = test::pathState(path);
    auto r = Identity::generate().save(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "identity file " + path +
                                  " exists and cannot be read (Permission denied); not replaced");
    EXPECT_EQ(test::pathState(path), was);
}

// First saves that race for one absent path: exactly one creates the file,
// and the file is that one's identity.
TEST(IdentityFile, RacingSavesCreateOneFile) {
    ASSERT_TRUE(ready());
    test::ScratchDir dir;
    const auto path = dir.file("identity");
    constexpr int racers = 8;
    std::vector<Identity> ids;
    for (int i = 0; i < racers; ++i) ids.push_back(Identity::generate());
    std::vector<std::optional<core::Result<>>> results(racers);
    std::barrier start(racers);
    std::vector<std::thread> threads;
    for (int i = 0; i < racers; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            results[static_cast<std::size_t>(i)] = ids[static_cast<std::size_t>(i)].save(path);
        });
    }
    for (auto& t : threads) t.join();
    int winners = 0;
    for (int i = 0; i < racers; ++i) {
        const auto& r = *results[static_cast<std::size_t>(i)];
        if (r) {
            ++winners;
            auto back = Identity::load(path);
            ASSERT_TRUE(back) << back.error().text;
            EXPECT_EQ(back->hash(), ids[static_cast<std::size_t>(i)].hash());
        } else {
            EXPECT_EQ(r.error().status, VEK_ERR_IO);
            EXPECT_EQ(r.error().text,
                      "identity file " + path + " exists and holds an identity; not replaced");
        }
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(entries(dir), std::vector<std::string>{"identity"});
}

TEST(IdentityFile, SaveIntoAMissingDirectoryFailsWithItsPath) {
    ASSERT_TRUE(ready());
    test::ScratchDir dir;
    // The missing parents make the save fail before any file exists, and the full path must appear
    // in the error.
    const auto path = dir.file("no/such/dir/identity");
    auto r = Identity::generate().save(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, VEK_ERR_IO);
    EXPECT_THAT(r.error().text, HasSubstr(path));
}

}  // namespace
}  // namespace vek::crypto
