// Inside view of the local interface for its own tests: a chosen node nonce,
// a deferred directory scan (to make two nodes connect to each other at the
// same moment), and a count of open streams.
//
// Wire protocol of one stream, in frames (4-byte little-endian length, then
// the bytes):
//   - both sides first send a hello: "VKLH" and the node's 64-bit nonce (LE);
//   - the side with the lower nonce decides which stream of the pair is kept:
//     its own connection when it made one, else the first whose hello it
//     sees. On the kept stream it sends an accept ("VKLA") and counts the
//     peer as up; any other stream of the pair it closes;
//   - the side with the higher nonce counts the peer as up only when the
//     accept arrives, so each side reports exactly one stream per pair.
//   After that every frame belongs to the handler.
#pragma once

#include "iface/local.hpp"

namespace vek::stack::detail {

struct LocalOptions {
    std::uint64_t nonce = 0;  // 0: random
    bool defer_scan = false;  // bind and listen only; connect in scanNow()
};

std::expected<std::unique_ptr<LocalInterface>, std::string> openLocal(const std::string& dir,
                                                                      LinkHandler& handler,
                                                                      const LocalOptions& options);

// Connects to every socket in the directory now (for a deferred scan).
void scanNow(LocalInterface& iface);

// Streams open, handshaking or up.
std::size_t streamCount(const LocalInterface& iface);

// Path of the node's own socket.
std::string socketPath(const LocalInterface& iface);

}  // namespace vek::stack::detail
