/*
 * Checks the identity functions against the scripted double: which handles and paths reach the
 * library, and how its answers become values or errors. Rejected paths must leave the double's
 * call list empty, which tells a check in the binding from a failure in the library.
 */
#include "identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binding_test_support.hpp"

namespace {

using ::testing::ElementsAre;
using vek::Error;
using vekdouble::dbl;
using vekdouble::Reply;

class IdentityTest : public vektest::DoubleTest {};

TEST_F(IdentityTest, GenerateGivesTheLibrarysHandleOrInternal) {
    // The two replies are used in order, so the first generate succeeds and the second finds
    // handle 0.
    dbl().script("vek_identity_generate", Reply{.handle = 77});
    dbl().script("vek_identity_generate", Reply{.handle = 0});
    const auto made = vek::identity::generate();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->id, 77u);
    EXPECT_EQ(vektest::errorOf(vek::identity::generate()), Error::Internal);
    EXPECT_THAT(dbl().names(), ElementsAre("vek_identity_generate", "vek_identity_generate"));
}

TEST_F(IdentityTest, LoadGivingNoIdentityIsIo) {
    dbl().script("vek_identity_load", Reply{.handle = 0});
    EXPECT_EQ(vektest::errorOf(vek::identity::load("/var/lib/id")), Error::Io);
    // The path is the same as before, so only the returned handle decides between Io and success.
    dbl().script("vek_identity_load", Reply{.handle = 5});
    const auto loaded = vek::identity::load("/var/lib/id");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->id, 5u);
    EXPECT_THAT(dbl().names(), ElementsAre("vek_identity_load", "vek_identity_load"));
}

// Load and save take the same file paths: 1 to 4096 bytes.
TEST_F(IdentityTest, PathBoundariesOfLoadAndSave) {
    struct Op {
        const char* fn;
        // Lambdas without captures convert to this pointer type. They reduce load's Result and
        // save's Status to one optional error, so a single loop can check both.
        std::optional<Error> (*call)(std::string_view);
    };
    const Op ops[] = {
        {"vek_identity_load", [](std::string_view p) { return vektest::errorOf(vek::identity::load(p)); }},
        {"vek_identity_save",
         [](std::string_view p) { return vektest::errorOf(vek::identity::save(vek::Identity{3}, p)); }},
    };
    // 4096 bytes and the NUL just fill the 4097-byte buffer. Length 0 is refused here, while a
    // node's configuration path may be empty.
    const std::pair<std::size_t, bool> cases[] = {
        {0, false}, {1, true}, {4095, true}, {4096, true}, {4097, false}, {10000, false},
    };
    for (const auto& op : ops) {
        for (const auto& [len, reaches] : cases) {
            SCOPED_TRACE(testing::Message() << op.fn << " path of " << len);
            dbl().reset();
            const std::string path = vektest::text(len);
            const auto error = op.call(path);
            if (reaches) {
                // No reply is scripted, so accepted paths rely on the double answering with
                // success by itself.
                EXPECT_EQ(error, std::nullopt);
                ASSERT_EQ(dbl().names(), std::vector<std::string>{op.fn});
                EXPECT_EQ(dbl().calls[0].text, path);
            } else {
                EXPECT_EQ(error, Error::InvalidArg);
                EXPECT_TRUE(dbl().calls.empty());
            }
        }
    }
}

TEST_F(IdentityTest, SaveAndDestroyPassTheHandleAndMapTheStatus) {
    // Handles 0 and UINT64_MAX must arrive unchanged: the binding does not judge a handle, it only
    // maps the status that comes back.
    vektest::checkStatusOps({
        {"vek_identity_save", [] { return vek::identity::save(vek::Identity{0x99}, "/tmp/id"); }, {0x99}},
        {"vek_identity_save", [] { return vek::identity::save(vek::Identity{0}, "/tmp/id"); }, {0}},
        {"vek_identity_destroy", [] { return vek::identity::destroy(vek::Identity{UINT64_MAX}); },
         {UINT64_MAX}},
    });
}

}  // namespace
