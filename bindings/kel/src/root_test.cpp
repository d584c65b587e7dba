/*
 * Checks that every flat name in vek has the same address as the namespaced function it stands
 * for. Taking the address of a reference gives the address of the function behind it, so a
 * forwarding wrapper would compare unequal even if it behaved the same. The operations are never
 * called, so the test needs no arguments and no library state.
 */
#include "root.hpp"

#include <gtest/gtest.h>

namespace {

// A flat name is the namespaced operation itself, not a wrapper around it.
TEST(Root, FlatNamesAreTheNamespacedFunctions) {
    EXPECT_EQ(&vek::nodeCreate, &vek::node::create);
    EXPECT_EQ(&vek::nodeStart, &vek::node::start);
    EXPECT_EQ(&vek::nodeStop, &vek::node::stop);
    EXPECT_EQ(&vek::nodeDestroy, &vek::node::destroy);
    EXPECT_EQ(&vek::nodeSetIdentity, &vek::node::setIdentity);
    EXPECT_EQ(&vek::identityGenerate, &vek::identity::generate);
    EXPECT_EQ(&vek::identityLoad, &vek::identity::load);
    EXPECT_EQ(&vek::identitySave, &vek::identity::save);
    EXPECT_EQ(&vek::identityDestroy, &vek::identity::destroy);
    EXPECT_EQ(&vek::destinationCreate, &vek::destination::create);
    EXPECT_EQ(&vek::destinationAnnounce, &vek::destination::announce);
    EXPECT_EQ(&vek::destinationHash, &vek::destination::hash);
    EXPECT_EQ(&vek::destinationDestroy, &vek::destination::destroy);
    EXPECT_EQ(&vek::destinationRegisterRequestHandler, &vek::destination::registerRequestHandler);
    EXPECT_EQ(&vek::pathRequest, &vek::path::request);
    EXPECT_EQ(&vek::pathTable, &vek::path::table);
    EXPECT_EQ(&vek::linkOpen, &vek::link::open);
    EXPECT_EQ(&vek::linkClose, &vek::link::close);
    EXPECT_EQ(&vek::linkRequest, &vek::link::request);
    // The one pair whose flat prefix is not its namespace: the function sits in link, beside
    // request.
    EXPECT_EQ(&vek::requestRespond, &vek::link::respond);
    EXPECT_EQ(&vek::eventPoll, &vek::event::poll);
    EXPECT_EQ(&vek::eventAppData, &vek::event::appData);
    EXPECT_EQ(&vek::eventPath, &vek::event::path);
    EXPECT_EQ(&vek::eventErrorMessage, &vek::event::errorMessage);
    EXPECT_EQ(&vek::eventDestinationHash, &vek::event::destinationHash);
    EXPECT_EQ(&vek::eventRequestId, &vek::event::requestId);
    // The last two are using-declarations in root.hpp, not references.
    EXPECT_EQ(&vek::hashToHex, &vek::util::hashToHex);
    EXPECT_EQ(&vek::hexToHash, &vek::util::hexToHash);
}

}  // namespace
