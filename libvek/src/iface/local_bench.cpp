// Figures for the local interface, two nodes in one process and one thread:
// the round trip of a 1 KiB frame, and the throughput of 64 KiB and of the
// largest frames. Not a test: it prints and exits 0.
#include <fmt/format.h>
#include <poll.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "iface/local.hpp"

namespace {

using namespace vek::stack;
using Clock = std::chrono::steady_clock;

// Holds just what the loops in main() wait on. A PeerId is never 0, so peer doubles as the flag
// that the link is up. The totals are never reset, so main() works with differences from a value
// noted earlier.
struct Counter : LinkHandler {
    PeerId peer = 0;
    std::size_t frames = 0;
    std::size_t bytes = 0;
    void onPeerUp(PeerId p) override { peer = p; }
    void onPeerDown(PeerId) override { peer = 0; }
    void onFrame(PeerId, std::span<const std::uint8_t> f) override {
        ++frames;
        bytes += f.size();
    }
};

// Runs one round for both nodes on the calling thread. The wait ends after a second at most, so
// the caller's loop tests its condition again even when neither descriptor becomes readable.
void step(LocalInterface& a, LocalInterface& b) {
    pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    if (::poll(fds, 2, 1000) <= 0) return;
    if ((fds[0].revents & POLLIN) != 0) a.dispatch();
    if ((fds[1].revents & POLLIN) != 0) b.dispatch();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
    std::string templ = "/tmp/vek-iface-bench-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) return 1;
    // Declared outside the block below, so the handlers outlive the interfaces opened with them.
    Counter ha, hb;
    {
        auto a = LocalInterface::open(templ, ha);
        auto b = LocalInterface::open(templ, hb);
        if (!a || !b) {
            fmt::print(stderr, "{}\n", a ? b.error() : a.error());
            return 1;
        }
        LocalInterface& ia = **a;
        LocalInterface& ib = **b;
        // One listener is enough for a pair: b, already open, notices the new socket in the
        // directory and connects to it.
        if (auto listening = ia.listen(); !listening) {
            fmt::print(stderr, "{}\n", listening.error());
            return 1;
        }
        while (ha.peer == 0 || hb.peer == 0) step(ia, ib);

        const std::vector<std::uint8_t> small(1024, 0x5a);
        std::vector<double> rtt;
        for (int i = 0; i < 2000; ++i) {
            const auto t0 = Clock::now();
            // The reply is awaited as a change from this value, taken before the request is sent.
            const std::size_t got = ha.frames;
            ia.send(ha.peer, small);
            while (hb.frames == static_cast<std::size_t>(i)) step(ia, ib);
            ib.send(hb.peer, small);
            while (ha.frames == got) step(ia, ib);
            rtt.push_back(seconds(Clock::now() - t0) * 1e6);
        }
        std::sort(rtt.begin(), rtt.end());
        fmt::print("1 KiB round trip: median {:.1f} us, min {:.1f} us, max {:.1f} us\n",
                   rtt[rtt.size() / 2], rtt.front(), rtt.back());

        for (std::size_t size : {std::size_t{64} * 1024, LocalInterface::max_frame}) {
            const std::vector<std::uint8_t> frame(size, 0xa5);
            // Moves 256 MiB at either size: 4096 frames of 64 KiB or 1024 frames of 256 KiB.
            const std::size_t count = std::max<std::size_t>(4, (256u << 20) / size);
            const std::size_t start = hb.bytes;
            const auto t0 = Clock::now();
            std::size_t sent = 0;
            // Ends on bytes received, not on frames queued, so the time includes delivery of the
            // last frame.
            while (hb.bytes - start < count * size) {
                // Keep a little queued, as a real sender under back-pressure would.
                while (sent < count && ia.pending(ha.peer) < LocalInterface::send_window) {
                    ia.send(ha.peer, frame);
                    ++sent;
                }
                step(ia, ib);
            }
            const double s = seconds(Clock::now() - t0);
            fmt::print("{} KiB frames: {:.0f} MiB/s ({} frames in {:.3f} s)\n", size / 1024,
                       static_cast<double>(count * size) / s / (1 << 20), count, s);
        }
    }
    std::filesystem::remove_all(templ);
    return 0;
}
