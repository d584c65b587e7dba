// Inside view of the local interface for its own tests: a chosen node nonce,
// a deferred directory scan (to make two nodes connect to each other at the
// same moment), shorter times, and counts of what it holds.
//
// Names in the directory: "n-<pid>-<16 hex digits>.sock" is the socket of
// the node with that process id and nonce; it is bound as
// "n-<pid>-<16 hex digits>.new" and renamed once it listens, so that no
// scanner takes a fresh socket for a stale one. Nothing else is touched.
//
// Wire protocol of one stream, in frames (4-byte little-endian length, then
// the bytes):
//   - both sides first send a hello: "VKLH" and the node's 64-bit nonce (LE);
//     a neighbour is the pair (process id from the kernel, nonce), and the
//     nonce of an outgoing stream must be the one its file name gives;
//   - the side with the lower nonce decides which stream of the pair is kept:
//     its own connection when it made one, else the first whose hello it
//     sees. On the kept stream it sends an accept ("VKLA") and counts the
//     peer as up; any other stream of the pair it closes;
//   - the side with the higher nonce counts the peer as up only when the
//     accept arrives, so each side reports exactly one stream per pair;
//   - a hello whose nonce is held by a neighbour of another process is
//     refused (unless the file name of the socket it came over proves it).
//   After that every frame belongs to the handler.
#pragma once

#include <chrono>

#include "iface/local.hpp"

namespace vek::stack::detail {

struct LocalOptions {
    std::uint64_t nonce = 0;  // 0: random
    bool defer_scan = false;  // connect in scanNow() only
    std::chrono::milliseconds greet_time{3000};   // to send a hello and be up
    std::chrono::milliseconds stall_time{5000};   // over a bound before being dropped
    std::size_t input_limit = 16u * 1024u * 1024u;  // input kept across all streams
    std::size_t max_silent = 64;                     // streams not yet greeted
};

std::expected<std::unique_ptr<LocalInterface>, std::string> openLocal(const std::string& dir,
                                                                      LinkHandler& handler,
                                                                      const LocalOptions& options);

// Connects to every socket in the directory now (for a deferred scan).
void scanNow(LocalInterface& iface);

// Streams open, handshaking or up.
std::size_t streamCount(const LocalInterface& iface);

// Bytes of input kept across all streams.
std::size_t inputHeld(const LocalInterface& iface);

// Path of the node's own socket; empty while it does not listen.
std::string socketPath(const LocalInterface& iface);

}  // namespace vek::stack::detail
