// The library's own declarations: functions, status values, event kinds and
// the records shared with it, from the one C header that libvek is built from.
#pragma once

#include <vek.h>

namespace vek {

// One event as the library fills it (664 bytes, alignment 8).
using Event = vek_event_t;
// One row of a node's path table (136 bytes, alignment 8).
using PathEntry = vek_path_entry_t;

}  // namespace vek
