// The node's configuration file.
//
// Format: an INI text with one section per interface. Lines starting with
// '#' or ';' are comments. The only interface so far is `local`:
//
//   [local]
//   dir = /run/user/1000/vek   # optional: directory of the node sockets
//
// `dir` must be an absolute path; without it the default directory is used:
// $XDG_RUNTIME_DIR/vek, or /tmp/vek-<uid> when that variable is unset or
// empty. At least one interface section is required; a section may appear
// once. An unknown section or key, a bad value or a syntax error fails with
// a text naming the file, the line and what is wrong.
#pragma once

#include "core/result.hpp"

#include <string>

namespace vek::config {

struct LocalConfig {
    std::string dir;
};

struct Config {
    LocalConfig local;
};

// The directory used by a `local` interface that names none.
std::string defaultLocalDir();

// The configuration used when the program passes no file.
Config defaults();

// Reads and checks the file at `path`.
core::Result<Config> load(const std::string& path);

}  // namespace vek::config
