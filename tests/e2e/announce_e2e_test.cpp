// End to end, the real programs beside neighbours that fill the mesh with
// announces: one that replays the server's own genuine announce and refuses
// every link asked of it, one that announces hundreds of unrelated
// destinations, and a running server beside the smoke check.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "crypto/identity.hpp"
#include "e2e_support.hpp"
#include "raw_neighbour.hpp"
#include "replaying_neighbour.hpp"
#include "scratch.hpp"
#include "wire/packet.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Background;
using vek::test::Raw;
using vek::test::Replayer;
namespace wire = vek::wire;
namespace crypto = vek::crypto;

const std::string page = "> The genuine page\n";

class Announces : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::ready());
        net_ = dir_.file("net");
        config_ = dir_.write("vek.conf", "[local]\ndir = " + net_ + "\n");
    }

    void startServer() {
        server_.emplace(std::vector<std::string>{VELLUMD_PATH, "-c", config_},
                        e2e::writeSite(dir_.path().string(), page), "server");
        ASSERT_TRUE(server_->waitFor("announce sent\n")) << server_->err();
        target_ = e2e::destHash(*server_) + ":/page/index.qm";
    }

    Background fetch(const std::string& timeout_sec, const std::string& name) {
        return Background({VELLUMGET_PATH, "-c", config_, "-t", timeout_sec, target_}, dir_.path().string(), name);
    }

    vek::test::ScratchDir dir_;
    std::string net_, config_, target_;
    std::optional<Background> server_;
};

TEST_F(Announces, ANeighbourReplayingTheServersAnnounceStopsNoFetch) {
    startServer();
    Raw raw(net_);
    // The server's genuine announce, as it greets a neighbour that comes up.
    std::optional<wire::Announce> genuine;
    ASSERT_TRUE(raw.pump([&] { return (genuine = raw.take<wire::Announce>()).has_value(); }));
    Replayer replayer(raw, {wire::encode(*genuine)});
    int fetched = 0;
    for (int i = 0; i < 10; ++i) {
        Background client = fetch("10", "client" + std::to_string(i));
        const int status = client.wait();
        EXPECT_EQ(status, 0) << "fetch " << i << ":\n" << client.err();
        EXPECT_EQ(client.out(), page) << "fetch " << i;
        fetched += status == 0 && client.out() == page ? 1 : 0;
    }
    EXPECT_EQ(fetched, 10);
    EXPECT_GT(replayer.refused(), 0) << "no client asked the neighbour for a link";
}

TEST_F(Announces, AClientFindsItsServerBesideFourHundredUnrelatedDestinations) {
    startServer();
    std::vector<std::vector<std::uint8_t>> unrelated;
    for (int i = 0; i < 400; ++i) {
        unrelated.push_back(wire::encode(vek::test::ownAnnounce(crypto::Identity::generate(), 1, "other")));
    }
    Raw raw(net_);
    Replayer replayer(raw, std::move(unrelated));
    Background client = fetch("60", "client");
    EXPECT_EQ(client.wait(60s), 0) << client.err();
    EXPECT_EQ(client.out(), page);
}

// smoke's idle poll finds nothing to report though a server of the same user
// announces itself to every node that comes up.
TEST_F(Announces, SmokeIsOkBesideARunningServer) {
    const std::string runtime = dir_.file("runtime");
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);  // smoke uses the default directory
    net_ = runtime + "/vek";
    config_ = dir_.write("vek.conf", "[local]\ndir = " + net_ + "\n");
    startServer();
    for (int i = 0; i < 3; ++i) {
        Background smoke({SMOKE_PATH}, dir_.path().string(), "smoke" + std::to_string(i));
        EXPECT_EQ(smoke.wait(), 0) << smoke.err();
        EXPECT_EQ(smoke.err(), "kel-smoke ok\n") << "run " << i;
    }
    EXPECT_TRUE(server_->running()) << server_->err();
}

}  // namespace
