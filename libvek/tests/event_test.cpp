/*
 * Checks how a queued Event reaches the caller's C record, and how the queue counts what it holds.
 * The fill() tests start from a record full of junk with a lent buffer, then check the lengths,
 * truncation flags and bytes that result. The EventQueue tests push and pop events against a count
 * limit and a byte limit.
 */
#include "node/event.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace vek::node {
namespace {

// The 0x5a pattern exposes any field that fill() leaves unwritten. The buffer pointer and capacity
// are set afterwards because fill() takes them as input.
vek_event_t dirtyRecord(std::uint8_t* buffer, std::uint64_t cap) {
    vek_event_t rec;
    std::memset(&rec, 0x5a, sizeof rec);
    rec.app_data = buffer;
    rec.app_data_cap = cap;
    return rec;
}

TEST(EventFill, ZeroesTheRecordButKeepsTheLentBuffer) {
    std::uint8_t buffer[8] = {};
    vek_event_t rec = dirtyRecord(buffer, sizeof buffer);
    Event ev;
    ev.kind = VEK_EV_LINK_CLOSED;
    fill(ev, rec);

    // Cleared with memset because memcmp() below compares padding bytes too; fill() therefore has
    // to zero the whole record, not just its fields.
    vek_event_t expected;
    std::memset(&expected, 0, sizeof expected);
    expected.kind = VEK_EV_LINK_CLOSED;
    expected.app_data = buffer;
    expected.app_data_cap = sizeof buffer;
    EXPECT_EQ(std::memcmp(&rec, &expected, sizeof rec), 0);
}

TEST(EventFill, PayloadGoesOnlyIntoTheBufferAndIsCutToIt) {
    struct Case {
        std::size_t payload;
        std::size_t cap;
        bool lend;
        std::uint64_t len;
        int truncated;
        std::size_t offset = 0;  // bytes of a record ahead of the payload, never copied
    };
    // A payload of 8 fits a capacity of 8 exactly and is not flagged, while 9 gives a length of 8
    // and the flag. Without a buffer, 3 bytes give length 0 and the flag.
    const Case cases[] = {
        {0, 8, true, 0, 0}, {5, 8, true, 5, 0}, {8, 8, true, 8, 0},
        {9, 8, true, 8, 1}, {3, 0, false, 0, 1},
        {5, 8, true, 5, 0, 17}, {9, 8, true, 8, 1, 17}, {0, 8, true, 0, 0, 3},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> buffer(c.cap + 4, 0xee);  // guard bytes after cap
        vek_event_t rec = dirtyRecord(c.lend ? buffer.data() : nullptr, c.lend ? c.cap : 0);
        Event ev;
        ev.kind = VEK_EV_REQUEST_RESPONSE;
        // With offset 17 and payload 9, data holds 26 bytes, of which 9 count and 8 are copied.
        // Measuring data.size() alone would wrongly flag the empty payload behind an offset of 3.
        ev.data.assign(c.offset, 0xaa);
        ev.data_offset = c.offset;
        for (std::size_t i = 0; i < c.payload; ++i) ev.data.push_back(static_cast<std::uint8_t>(i + 1));
        fill(ev, rec);
        EXPECT_EQ(rec.app_data_len, c.len) << c.payload << "/" << c.cap;
        EXPECT_EQ(rec.app_data_truncated, c.truncated) << c.payload << "/" << c.cap;
        for (std::size_t i = 0; i < c.len; ++i) EXPECT_EQ(buffer[i], i + 1);
        for (std::size_t i = c.cap; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xee) << "past cap";
    }
}

TEST(EventFill, TextsAreCutWithANulAndFlagged) {
    vek_event_t rec = dirtyRecord(nullptr, 0);
    Event ev;
    // 255 characters plus the NUL just fit, so path is not flagged; the 300 of error are cut to
    // 255 and flagged.
    ev.path = std::string(255, 'p');
    ev.error = std::string(300, 'e');
    fill(ev, rec);
    EXPECT_EQ(std::strlen(rec.path), 255u);
    EXPECT_EQ(rec.path_truncated, 0);
    EXPECT_EQ(rec.error_message[255], '\0');
    EXPECT_EQ(std::strlen(rec.error_message), 255u);
    EXPECT_EQ(rec.error_message_truncated, 1);
}

TEST(EventFill, HashLengthsAreSixteenOrZero) {
    vek_event_t rec = dirtyRecord(nullptr, 0);
    Event ev;
    ev.has_destination = true;
    ev.destination.fill(3);
    // The id itself is left unset: the length follows the has_ flag, not the content.
    ev.has_request_id = true;
    fill(ev, rec);
    EXPECT_EQ(rec.destination_hash_len, 16u);
    EXPECT_EQ(rec.destination_hash[15], 3);
    EXPECT_EQ(rec.request_id_len, 16u);
    EXPECT_EQ(rec.link_id_len, 0u);
    EXPECT_EQ(rec.identity_hash_len, 0u);
}

// full() is advice to the producer; push() takes the event regardless. Each queue has its other
// limit set out of reach, so one limit is tested at a time.
TEST(EventQueue, IsFullByCountOrByBytesAndNeverRefuses) {
    EventQueue by_count(3, 1u << 30);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(by_count.full());
        by_count.push(Event{});
    }
    EXPECT_TRUE(by_count.full());
    by_count.push(Event{});
    EXPECT_EQ(by_count.size(), 4u);

    EventQueue by_bytes(100, 4096);
    Event big;
    big.data.resize(5000);
    // A single event of 5000 bytes goes over the limit of 4096 and is still taken whole. pop()
    // must subtract exactly what push() added, or bytes() would not return to 0.
    by_bytes.push(std::move(big));
    EXPECT_TRUE(by_bytes.full());
    EXPECT_EQ(by_bytes.pop().data.size(), 5000u);
    EXPECT_FALSE(by_bytes.full());
    EXPECT_EQ(by_bytes.bytes(), 0u);
}

TEST(EventQueue, KeepsOrder) {
    EventQueue q(10, 1u << 20);
    for (std::int32_t k = 1; k <= 3; ++k) {
        Event ev;
        // kind serves as a sequence number here, to show that events leave in the order they came.
        ev.kind = k;
        q.push(ev);
    }
    for (std::int32_t k = 1; k <= 3; ++k) EXPECT_EQ(q.pop().kind, k);
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace vek::node
