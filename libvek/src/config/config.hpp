// The node's configuration file.
//
// Format: an INI text with one section per interface. The only interface so
// far is `local`:
//
//   [local]
//   dir = /run/user/1000/vek   # optional: directory of the node sockets
//
// The file is read line by line; a line ends at a newline and may be of any
// length. Blanks (spaces, tabs, a carriage return) around a line, a name or
// a value do not count. An empty line, or one whose first other character
// is '#' or ';', is a comment. Elsewhere a '#' or ';' that follows a blank
// starts a comment running to the end of the line, as in the example; one
// that follows any other character is part of the text ("dir = /a#b" names
// the directory "/a#b"). "[name]" opens a section, "key = value" (or "key:
// value") sets a key of the section it is in. A UTF-8 byte order mark at
// the very start is skipped; a NUL byte is an error.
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

// Reads and checks the file at `path`: a regular file (a symbolic link is
// followed), opened without blocking; a named pipe or a device is refused.
core::Result<Config> load(const std::string& path);

}  // namespace vek::config
