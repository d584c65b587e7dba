// The binding module `vek`: typed operations over the functions of libvek.
//
// Every operation checks and converts its arguments, makes at most one
// library call (none when it rejects an argument, which gives InvalidArg) and
// turns the library's status, or a zero handle, into a value or an Error. It
// prints nothing, retries nothing and keeps no state. Operations are grouped
// in namespaces (vek::node::create) and offered again under flat names
// (vek::nodeCreate); both name the same function, as the static_asserts
// below each group check. The module's own helpers (internal.hpp) are not
// offered here.
#pragma once

#include "c.hpp"
#include "destination.hpp"
#include "errors.hpp"
#include "event.hpp"
#include "identity.hpp"
#include "link.hpp"
#include "node.hpp"
#include "path.hpp"
#include "types.hpp"
#include "util.hpp"

namespace vek {

inline constexpr auto& nodeCreate = node::create;
inline constexpr auto& nodeStart = node::start;
inline constexpr auto& nodeStop = node::stop;
inline constexpr auto& nodeDestroy = node::destroy;
inline constexpr auto& nodeSetIdentity = node::setIdentity;
static_assert(&nodeCreate == &node::create &&
              &nodeStart == &node::start &&
              &nodeStop == &node::stop &&
              &nodeDestroy == &node::destroy &&
              &nodeSetIdentity == &node::setIdentity);

inline constexpr auto& identityGenerate = identity::generate;
inline constexpr auto& identityLoad = identity::load;
inline constexpr auto& identitySave = identity::save;
inline constexpr auto& identityDestroy = identity::destroy;
static_assert(&identityGenerate == &identity::generate &&
              &identityLoad == &identity::load &&
              &identitySave == &identity::save &&
              &identityDestroy == &identity::destroy);

inline constexpr auto& destinationCreate = destination::create;
inline constexpr auto& destinationAnnounce = destination::announce;
inline constexpr auto& destinationHash = destination::hash;
inline constexpr auto& destinationDestroy = destination::destroy;
inline constexpr auto& destinationRegisterRequestHandler = destination::registerRequestHandler;
static_assert(&destinationCreate == &destination::create &&
              &destinationAnnounce == &destination::announce &&
              &destinationHash == &destination::hash &&
              &destinationDestroy == &destination::destroy &&
              &destinationRegisterRequestHandler == &destination::registerRequestHandler);

inline constexpr auto& pathRequest = path::request;
inline constexpr auto& pathTable = path::table;
static_assert(&pathRequest == &path::request &&
              &pathTable == &path::table);

inline constexpr auto& linkOpen = link::open;
inline constexpr auto& linkClose = link::close;
inline constexpr auto& linkRequest = link::request;
inline constexpr auto& requestRespond = link::respond;
static_assert(&linkOpen == &link::open &&
              &linkClose == &link::close &&
              &linkRequest == &link::request &&
              &requestRespond == &link::respond);

inline constexpr auto& eventPoll = event::poll;
inline constexpr auto& eventAppData = event::appData;
inline constexpr auto& eventPath = event::path;
inline constexpr auto& eventErrorMessage = event::errorMessage;
inline constexpr auto& eventDestinationHash = event::destinationHash;
inline constexpr auto& eventRequestId = event::requestId;
static_assert(&eventPoll == &event::poll &&
              &eventAppData == &event::appData &&
              &eventPath == &event::path &&
              &eventErrorMessage == &event::errorMessage &&
              &eventDestinationHash == &event::destinationHash &&
              &eventRequestId == &event::requestId);

// The util conversions are offered as themselves, by using-declarations.
using util::hashToHex;
using util::hexToHash;

}  // namespace vek
