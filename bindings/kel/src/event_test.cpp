#include "event.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binding_test_support.hpp"

namespace {

using ::testing::ElementsAre;
using vek::Error;
using vekdouble::dbl;
using vekdouble::Reply;

constexpr vek::Node node{0x1234};

// A record with every byte set, as a library might leave one.
vek::Event filledEvent() {
    vek::Event ev;
    // Sets the padding as well, so that the whole-object comparisons below also cover bytes that
    // belong to no field.
    std::memset(&ev, 0x5a, sizeof ev);
    ev.kind = VEK_EV_LINK_DATA;
    return ev;
}

// Reads the object byte by byte, padding included, which a comparison field by field would miss.
bool allZero(const void* p, std::size_t n) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    return std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
}

class EventPoll : public vektest::DoubleTest {
protected:
    // One poll that fills the record, then the poll under test, on a dirty stack.
    vek::Result<vek::Event> pollAfterAFullRecord(vek::MutableBytes buf) {
        // Replies are used in the order they are scripted: the first poll gets the full record,
        // the second only a timeout.
        dbl().script("vek_event_poll", Reply{.event = filledEvent()});
        dbl().script("vek_event_poll", Reply{.status = VEK_ERR_TIMEOUT});
        EXPECT_TRUE(vek::event::poll(node, 10, buf));
        // Comes between the two polls, so that zeros found in the second record are due to poll's
        // own clearing and not to a stack that happened to be zero.
        vektest::dirtyStack();
        return vek::event::poll(node, 10, buf);
    }
};

TEST_F(EventPoll, WithoutABufferTheRecordIsZeroInEveryByte) {
    std::vector<std::uint8_t> storage(8, 0xee);
    // Two kinds of empty buffer: one without an address and one with an address but size 0. poll
    // decides by size, so app_data must stay null for both.
    for (const vek::MutableBytes buf : {vek::MutableBytes{}, vek::MutableBytes(storage.data(), 0)}) {
        SCOPED_TRACE(buf.data() == nullptr ? "null buffer" : "empty buffer with an address");
        // Without the reset the second round would find four recorded polls instead of two.
        dbl().reset();
        EXPECT_EQ(vektest::errorOf(pollAfterAFullRecord(buf)), Error::Timeout);
        const auto polls = dbl().callsOf("vek_event_poll");
        ASSERT_EQ(polls.size(), 2u);
        EXPECT_FALSE(polls[1].event_null);
        // Index 1 is the poll under test; index 0 only left the full record behind.
        EXPECT_TRUE(allZero(&polls[1].event_in, sizeof(vek::Event)));
    }
}

TEST_F(EventPoll, ALentBufferIsTheOnlyNonZeroPart) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{65536}}) {
        SCOPED_TRACE(size);
        dbl().reset();
        std::vector<std::uint8_t> storage(size, 0xee);
        // The second scripted reply is a timeout, so no event is right here; the test is about the
        // record that was passed in.
        EXPECT_FALSE(pollAfterAFullRecord(storage));
        vek::Event in = dbl().callsOf("vek_event_poll").at(1).event_in;
        EXPECT_EQ(in.app_data, storage.data());
        EXPECT_EQ(in.app_data_cap, size);
        // Takes out the two fields that poll sets, already checked above; all that remains must be
        // zero.
        in.app_data = nullptr;
        in.app_data_cap = 0;
        EXPECT_TRUE(allZero(&in, sizeof in));
    }
}

TEST_F(EventPoll, PassesTheNodeAndTheTimeoutUnchanged) {
    // Zero, negative and extreme values are included because poll gives them no meaning of its own
    // and does not clamp them.
    for (const std::int32_t timeout : {0, 1, 10, 500, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(timeout);
        dbl().reset();
        // Nothing is scripted, so the poll is expected to fail; only the recorded arguments
        // matter.
        EXPECT_FALSE(vek::event::poll(node, timeout, {}));
        ASSERT_THAT(dbl().names(), ElementsAre("vek_event_poll"));
        EXPECT_EQ(dbl().calls[0].number, timeout);
        EXPECT_EQ(dbl().calls[0].handles, std::vector<std::uint64_t>{node.id});
    }
}

TEST_F(EventPoll, AFailedPollGivesItsErrorAndNoRecord) {
    for (const auto& c : vektest::statusCases()) {
        SCOPED_TRACE(c.status);
        dbl().reset();
        // The library filled a record and still failed: it is dropped.
        dbl().script("vek_event_poll",
                     Reply{.status = c.status, .event = vekdouble::eventOf(VEK_EV_ANNOUNCE)});
        const auto ev = vek::event::poll(node, 10, {});
        EXPECT_EQ(vektest::errorOf(ev), c.error);
        // Entered only for a status that maps to success; otherwise the result holds an error and
        // must not be dereferenced.
        if (ev) {
            EXPECT_EQ(ev->kind, VEK_EV_ANNOUNCE);
        }
    }
}

TEST_F(EventPoll, SuccessWithAnUntouchedRecordIsKindNone) {
    // The reply has a status but no event, so the caller sees the record just as poll cleared it.
    dbl().script("vek_event_poll", Reply{.status = VEK_OK});
    const auto ev = vek::event::poll(node, 10, {});
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->kind, 0);
    EXPECT_EQ(vek::toEventKind(ev->kind), vek::EventKind::none);
    EXPECT_TRUE(allZero(&*ev, sizeof *ev));
}

// The binding neither tests the kind nor clears or limits any field.
TEST_F(EventPoll, ReturnsTheRecordExactlyAsTheLibraryLeftIt) {
    // Kind 42 and an id length of 99 for a 16-byte field must both come back unchanged. Limiting
    // is left to the accessors: requestId would show 16 bytes of this record.
    vek::Event delivered = filledEvent();
    delivered.kind = 42;
    delivered.request_id_len = 99;
    std::vector<std::uint8_t> buf(64, 0);
    dbl().script("vek_event_poll", Reply{.event = delivered, .payload = {1, 2, 3}});
    const auto ev = vek::event::poll(node, 10, buf);
    ASSERT_TRUE(ev);
    // Only the payload fields may differ from the scripted record: address and capacity come from
    // the lent buffer, the length from the 3-byte payload.
    vek::Event expected = delivered;
    expected.app_data = buf.data();
    expected.app_data_cap = buf.size();
    expected.app_data_len = 3;
    expected.app_data_truncated = 0;
    EXPECT_EQ(std::memcmp(&*ev, &expected, sizeof expected), 0);
    // The fourth byte is still 0, so nothing was written after the payload.
    EXPECT_THAT(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4), ElementsAre(1, 2, 3, 0));
}

// A payload cut to the lent buffer comes back as the library marked it; the
// length it reports beyond the buffer is kept in the record, and appData stays
// inside the buffer.
TEST_F(EventPoll, ATruncatedPayloadKeepsTheLibrarysMarksAndStaysInTheBuffer) {
    std::vector<std::uint8_t> buf(4, 0);
    dbl().script("vek_event_poll", Reply{.event = vekdouble::eventOf(VEK_EV_REQUEST_RESPONSE),
                                         .payload = {1, 2, 3, 4, 5, 6},
                                         .raw_len = 6});
    const auto ev = vek::event::poll(node, 10, buf);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->app_data_truncated, 1);
    EXPECT_EQ(ev->app_data_len, 6u);
    EXPECT_EQ(ev->app_data_cap, 4u);
    const vek::Bytes data = vek::event::appData(*ev);
    EXPECT_EQ(data.data(), buf.data());
    EXPECT_THAT(std::vector<std::uint8_t>(data.begin(), data.end()), ElementsAre(1, 2, 3, 4));
}

class EventAccessors : public ::testing::Test {
protected:
    // The fixture is built anew for each test, so changes to this record do not leak into another
    // test; within one test they stay until overwritten.
    vek::Event ev = vekdouble::eventOf(VEK_EV_REQUEST_INCOMING);
};

TEST_F(EventAccessors, TextFieldsEndAtTheFirstNulOrTheField) {
    using TextAccessor = std::string_view (*)(const vek::Event&) noexcept;
    struct Field {
        const char* name;
        TextAccessor read;
        // The array size is part of the member pointer's type, so a text field of another size
        // would fail to compile here.
        char (vek::Event::*field)[256];
    };
    const Field fields[] = {
        {"path", vek::event::path, &vek::Event::path},
        {"errorMessage", vek::event::errorMessage, &vek::Event::error_message},
    };
    struct Case {
        const char* name;
        std::size_t nul_at;  // 256: no NUL
        std::size_t expected;
    };
    // Only the position of the NUL counts, not the case name: the field is filled with 'p', so a
    // NUL at index 5 leaves a text of five 'p' characters.
    const Case cases[] = {{"no NUL", 256, 256}, {"NUL first", 0, 0}, {"/page", 5, 5}, {"NUL last", 255, 255}};
    for (const auto& f : fields) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << f.name << ": " << c.name);
            ev = vekdouble::eventOf(VEK_EV_REQUEST_INCOMING);
            // A reference to the array keeps sizeof at 256; a plain pointer would make the memset
            // and the bound check use the pointer's size.
            char (&field)[256] = ev.*(f.field);
            std::memset(field, 'p', sizeof field);
            if (c.nul_at < sizeof field) field[c.nul_at] = '\0';
            // The byte after each field is not 0 either, so an unbounded read would overrun.
            std::memset(ev.reserved1, 1, sizeof ev.reserved1);
            ev.path_truncated = 0x01010101;
            ev.error_message_truncated = 0x01010101;
            const std::string_view text = f.read(ev);
            // The same address shows that the text is a view into the record and not a copy.
            EXPECT_EQ(text.data(), field);
            EXPECT_EQ(text.size(), c.expected);
        }
    }
}

TEST_F(EventAccessors, IdAndHashAreCutToTheirSixteenBytes) {
    using BytesAccessor = vek::Bytes (*)(const vek::Event&) noexcept;
    struct Field {
        const char* name;
        BytesAccessor read;
        std::uint8_t (vek::Event::*bytes)[16];
        std::uint64_t vek::Event::*len;
    };
    const Field fields[] = {
        {"requestId", vek::event::requestId, &vek::Event::request_id, &vek::Event::request_id_len},
        {"destinationHash", vek::event::destinationHash, &vek::Event::destination_hash,
         &vek::Event::destination_hash_len},
    };
    // 0x100000000 has 32 zero low bits: narrowed before the comparison it would give 0 instead of
    // 16. 17 is the first length that is cut.
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 0}, {1, 1}, {15, 15}, {16, 16}, {17, 16}, {255, 16}, {0x100000000, 16}, {UINT64_MAX, 16},
    };
    for (const auto& f : fields) {
        for (const auto& [len, expected] : cases) {
            SCOPED_TRACE(testing::Message() << f.name << " len " << len);
            ev.*(f.len) = len;
            const vek::Bytes bytes = f.read(ev);
            if (expected > 0) {
                EXPECT_EQ(bytes.data(), ev.*(f.bytes));
            }
            EXPECT_EQ(bytes.size(), expected);
        }
    }
}

TEST_F(EventAccessors, AppDataStaysInsideTheLentBuffer) {
    std::vector<std::uint8_t> buf(10, 7);
    struct Case {
        const char* name;
        bool null;
        std::uint64_t len;
        std::uint64_t cap;
        std::size_t expected;
    };
    // A null address wins over a length of 5. With an address, the smaller of length and capacity
    // counts: 11 against 10 gives 10, and 3 against 0 gives 0.
    const Case cases[] = {
        {"null with a length", true, 5, 10, 0},
        {"null", true, 0, 0, 0},
        {"length 0", false, 0, 10, 0},
        {"part", false, 5, 10, 5},
        {"whole", false, 10, 10, 10},
        {"above cap", false, 11, 10, 10},
        {"far above cap", false, UINT64_MAX, 10, 10},
        {"cap 0", false, 3, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ev.app_data = c.null ? nullptr : buf.data();
        ev.app_data_len = c.len;
        ev.app_data_cap = c.cap;
        const vek::Bytes data = vek::event::appData(ev);
        EXPECT_EQ(data.size(), c.expected);
        // An empty view may come from the early return or from a capacity of 0, so its address is
        // left unchecked.
        if (c.expected > 0) {
            EXPECT_EQ(data.data(), buf.data());
        }
    }
}

}  // namespace
