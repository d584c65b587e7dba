#include "smoke.hpp"

#include "report.hpp"
#include "root.hpp"

namespace smoke {

std::expected<int, vek::Error> run() noexcept {
    if (vek::version() != vek::api_version) {
        kel::say("unexpected version: {}\n", vek::version());
        return 1;
    }

    auto node = vek::nodeCreate("");
    if (!node) return std::unexpected(node.error());
    if (auto started = vek::nodeStart(*node); !started) {
        (void)vek::nodeDestroy(*node);
        return std::unexpected(started.error());
    }

    // An idle node has nothing to report: only Timeout is right. Anything else
    // ends the check at once, releasing nothing.
    if (auto event = vek::eventPoll(*node, 10, {}); event || event.error() != vek::Error::Timeout) {
        kel::say("expected timeout poll on idle node\n");
        return 1;
    }

    kel::say("kel-smoke ok\n");
    (void)vek::nodeStop(*node);
    (void)vek::nodeDestroy(*node);
    return 0;
}

}  // namespace smoke
