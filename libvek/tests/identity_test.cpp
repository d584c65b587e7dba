/*
 * Checks how an identity is written to disk, read back and refused when the file is wrong. The
 * tests save generated identities or write hand-built bytes into a scratch directory, load them
 * and compare keys, hashes or error texts. The bad files are made by changing one thing in the
 * bytes from validFile(), so each refusal has a single cause.
 */
#include "crypto/identity.hpp"
#include "scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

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

TEST(IdentityFile, RoundTripGivesTheSameKeysAndHash) {
    ASSERT_TRUE(ready());
    test::ScratchDir dir;
    const auto id = Identity::generate();
    const auto path = dir.file("identity");
    ASSERT_TRUE(id.save(path));

    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask leaves only the permission bits, which must let the owner alone read and write.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<std::size_t>(info.st_size), identity_file_size);

    auto back = Identity::load(path);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->publicKey(), id.publicKey());
    EXPECT_EQ(back->hash(), id.hash());

    // Saving over an existing file replaces it and leaves no temporary behind.
    const auto other = Identity::generate();
    ASSERT_TRUE(other.save(path));
    EXPECT_EQ(Identity::load(path)->publicKey(), other.publicKey());
    // Counts the directory's entries; a leftover temporary would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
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
    // The unchanged bytes must load first, or the refusals below would prove nothing about the
    // changes made to them.
    ASSERT_TRUE(Identity::load(dir.write("good", validFile())));

    std::string bad_magic = validFile();
    bad_magic[0] = 'X';
    std::string bad_version = validFile();
    bad_version[8] = 2;
    std::string bad_reserved = validFile();
    bad_reserved[10] = 1;
    std::filesystem::create_directory(dir.file("a-directory"));
    // The expected text is only a part of the message, so a case pins the reason and not the whole
    // wording.
    struct Case {
        std::string path;
        const char* expected;
    };
    const Case cases[] = {
        {dir.file("missing"), "cannot open identity file"},
        {dir.file("a-directory"), "is a directory"},
        {dir.write("empty", ""), "has 0 bytes, expected 44"},
        {dir.write("short", validFile().substr(0, 43)), "has 43 bytes"},
        {dir.write("long", validFile() + "x"), "has 45 bytes"},
        {dir.write("magic", bad_magic), "is not an identity file"},
        {dir.write("version", bad_version), "unsupported format version 2"},
        {dir.write("reserved", bad_reserved), "unsupported format version"},
        {"/dev/null", "is not a regular file"},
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
