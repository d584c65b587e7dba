#include <vek.h>

// The interface revision is a build setting: one source, one text per variant.
extern "C" __attribute__((visibility("default"))) const char* vek_version(void) {
    return VEK_VERSION_TEXT;
}
