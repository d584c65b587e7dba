#include "node.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binding_test_support.hpp"

namespace {

using ::testing::ElementsAre;
using vek::Error;
using vekdouble::dbl;
using vekdouble::Reply;

class NodeTest : public vektest::DoubleTest {};

TEST_F(NodeTest, CreateWithTheEmptyPathAsksForTheDefault) {
    // A handle near the top of the 64-bit range would change if it were narrowed or taken for an
    // error; only 0 means failure.
    dbl().script("vek_node_create", Reply{.handle = 0xfffffffffffffffe});
    const auto node = vek::node::create("");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->id, 0xfffffffffffffffeu);
    ASSERT_THAT(dbl().names(), ElementsAre("vek_node_create"));
    EXPECT_FALSE(dbl().calls[0].text.has_value()) << "null, not an empty string";
}

TEST_F(NodeTest, CreateGivingNoNodeIsInternal) {
    dbl().script("vek_node_create", Reply{.handle = 0});
    EXPECT_EQ(vektest::errorOf(vek::node::create("/etc/vek.conf")), Error::Internal);
    // create must not try again, for instance with the default configuration, after the library
    // gave no node.
    EXPECT_EQ(dbl().count("vek_node_create"), 1u);
}

TEST_F(NodeTest, StatusOperationsPassHandlesAndMapTheStatus) {
    // Has both its highest and its lowest bit set: narrowed to 32 bits it would arrive as 1.
    const vek::Node node{0x8000000000000001u};
    // Setting an identity expects the node's handle before the identity's, and identity 0 is
    // passed on rather than refused.
    vektest::checkStatusOps({
        {"vek_node_start", [&] { return vek::node::start(node); }, {node.id}},
        {"vek_node_stop", [&] { return vek::node::stop(node); }, {node.id}},
        {"vek_node_destroy", [&] { return vek::node::destroy(node); }, {node.id}},
        {"vek_node_set_identity", [&] { return vek::node::setIdentity(node, vek::Identity{7}); },
         {node.id, 7}},
        {"vek_node_set_identity", [&] { return vek::node::setIdentity(node, vek::Identity{0}); },
         {node.id, 0}},
    });
}

}  // namespace
