// End to end against a hostile neighbour: a node in the mesh that forges
// announces for the real server's destination and tampers with link packets.
// The real programs must not be led astray, and the server stays reachable.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "crypto/identity.hpp"
#include "e2e_support.hpp"
#include "raw_neighbour.hpp"
#include "scratch.hpp"
#include "wire/packet.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Background;
using vek::test::Raw;
namespace wire = vek::wire;
namespace crypto = vek::crypto;

const std::string page = "> The genuine page\n";

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(crypto::ready());
        net_ = dir_.file("net");
        config_ = dir_.write("vek.conf", "[local]\ndir = " + net_ + "\n");
        server_.emplace(std::vector<std::string>{VELLUMD_PATH, "-c", config_},
                        e2e::writeSite(dir_.path().string(), page), "server");
        ASSERT_TRUE(server_->waitFor("announce sent\n")) << server_->err();
        hash_hex_ = e2e::destHash(*server_);
        for (std::size_t i = 0; i < 16; ++i) {
            hash_[i] = static_cast<std::uint8_t>(std::stoi(hash_hex_.substr(2 * i, 2), nullptr, 16));
        }
        raw_.emplace(net_);
        // The server announces itself to a neighbour that comes up later.
        ASSERT_TRUE(raw_->pump([&] { return (genuine_ = raw_->take<wire::Announce>()).has_value(); }));
        ASSERT_EQ(genuine_->destination, hash_);
    }

    Background fetch() {
        return Background({VELLUMGET_PATH, "-c", config_, "-t", "10", hash_hex_ + ":/page/index.qm"},
                          dir_.path().string(), "client");
    }

    void expectFetched(Background& client) {
        EXPECT_EQ(client.wait(), 0) << client.err();
        EXPECT_EQ(client.out(), page);
        EXPECT_EQ(occurrences(client.err(), "announce for target (hops=1)\n"), 1u) << client.err();
    }

    vek::test::ScratchDir dir_;
    std::string net_, config_, hash_hex_;
    wire::Id hash_{};
    std::optional<Background> server_;
    std::optional<Raw> raw_;
    std::optional<wire::Announce> genuine_;
};

TEST_F(Hostile, ForgedAnnouncesForTheServerDoNotMisleadTheClient) {
    const auto mine = crypto::Identity::generate();
    // The server's hash claimed with another key, properly signed with that key.
    wire::Announce hijack = *genuine_;
    hijack.signing_key = mine.publicKey();
    hijack = vek::test::signedBy(hijack, mine);
    // The server's own announce, with its signature or its data altered.
    wire::Announce bad_signature = *genuine_;
    bad_signature.signature[7] ^= 0x40;
    wire::Announce altered = *genuine_;
    altered.app_data.push_back('!');
    const std::vector<wire::Announce> forged = {hijack, bad_signature, altered};

    // The forgeries greet the client as soon as it joins, and answer each of
    // its path requests.
    const std::size_t peers_before = raw_->peers.size();
    Background client = fetch();
    std::size_t sent = 0;
    auto forge = [&] {
        for (const auto& a : forged) raw_->send(wire::encode(a));
        ++sent;
    };
    raw_->pump(
        [&] {
            if (sent == 0 && raw_->peers.size() > peers_before) forge();
            while (auto request = raw_->take<wire::PathRequest>()) {
                if (request->destination == hash_) forge();
            }
            return !client.running();
        },
        10s);
    EXPECT_GE(sent, 1u);
    expectFetched(client);
}

TEST_F(Hostile, TamperedAndReplayedLinkPacketsAreDroppedAndTheServerGoesOn) {
    // The hostile node is a client of the server: handshake and confirm.
    vek::test::RawLink link(*raw_, wire::Id{7, 7, 7});
    ASSERT_TRUE(link.open(hash_, genuine_->signing_key));
    auto sealed = [&](const wire::Record& r) { return link.seal(r); };
    raw_->send(sealed(wire::Confirm{}));
    ASSERT_TRUE(server_->waitFor("inbound link established\n"));

    const std::string incoming = "request incoming path=/page/index.qm\n";
    auto tampered = sealed(wire::Request{wire::Id{1}, "/page/index.qm", {}});
    tampered.back() ^= 0x01;
    raw_->send(tampered);
    const auto genuine = sealed(wire::Request{wire::Id{2}, "/page/index.qm", {}});
    raw_->send(genuine);
    ASSERT_TRUE(server_->waitFor("served /page/index.qm"));
    raw_->send(genuine);  // replayed
    // The genuine request was answered, over the link, with the page.
    ASSERT_TRUE(raw_->pump([&] { return raw_->take<wire::LinkData>().has_value(); }));

    // A fresh client still fetches; the tampered and the replayed request
    // never reached the server's program.
    Background client = fetch();
    expectFetched(client);
    EXPECT_EQ(occurrences(server_->err(), incoming), 2u) << server_->err();
}

}  // namespace
