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
