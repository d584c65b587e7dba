// What every operation does with the texts and byte ranges it hands to the
// library, and with the counts the library writes back: one table each, with
// a row per operation.
#include <cstring>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "binding_test_support.hpp"

namespace {

using vek::Error;
using vektest::errorOf;
using vekdouble::Call;
using vekdouble::dbl;
using vekdouble::Reply;

constexpr vek::Node node{0x81};
constexpr vek::Identity ident{0x82};
constexpr vek::Destination dest{0x83};
constexpr vek::Link link{0x84};

class Arguments : public vektest::DoubleTest {};

// An operation that takes one text and passes it to one library function.
struct TextOp {
    const char* name;
    const char* fn;
    std::size_t longest;  // the longest text it accepts
    bool empty_is_null;   // an empty text goes to the library as null (else InvalidArg)
    std::function<std::optional<Error>(std::string_view)> call;
    // The text as the library read it.
    std::function<std::optional<std::string>(const Call&)> seen = [](const Call& c) { return c.text; };
};

const std::vector<TextOp>& textOps() {
    static const std::vector<TextOp> ops = {
        {"node.create", "vek_node_create", 4096, true,
         [](std::string_view t) { return errorOf(vek::node::create(t)); }},
        {"identity.load", "vek_identity_load", 4096, false,
         [](std::string_view t) { return errorOf(vek::identity::load(t)); }},
        {"identity.save", "vek_identity_save", 4096, false,
         [](std::string_view t) { return errorOf(vek::identity::save(ident, t)); }},
        {"destination.create name", "vek_destination_create", 255, false,
         [](std::string_view t) { return errorOf(vek::destination::create(node, ident, t, {}, true)); }},
        {"destination.create aspect", "vek_destination_create", 127, false,
         [](std::string_view t) {
             const std::string_view aspects[] = {t};
             return errorOf(vek::destination::create(node, ident, "app", aspects, true));
         },
         [](const Call& c) { return c.aspects.empty() ? std::nullopt : std::optional(c.aspects[0]); }},
        {"destination.registerRequestHandler", "vek_destination_register_request_handler", 255, false,
         [](std::string_view t) { return errorOf(vek::destination::registerRequestHandler(dest, t)); }},
        {"link.request", "vek_link_request", 255, false,
         [](std::string_view t) { return errorOf(vek::link::request(node, link, t, {}, 1000)); }},
    };
    return ops;
}

// Up to the longest text the library gets it whole, in one call; one byte
// more, or an empty text where one is required, is InvalidArg with no call.
TEST_F(Arguments, TextLengthBoundaries) {
    for (const auto& op : textOps()) {
        const std::set<std::size_t> lengths = {0, 1, op.longest - 1, op.longest, op.longest + 1,
                                               4096, 4097, 8192, 10000};
        for (const std::size_t len : lengths) {
            SCOPED_TRACE(testing::Message() << op.name << " text of " << len);
            dbl().reset();
            const std::string text = vektest::text(len, '/');
            const auto error = op.call(text);
            if (len > op.longest || (len == 0 && !op.empty_is_null)) {
                EXPECT_EQ(error, Error::InvalidArg);
                EXPECT_TRUE(dbl().calls.empty());
                continue;
            }
            EXPECT_EQ(error, std::nullopt);
            ASSERT_EQ(dbl().names(), std::vector<std::string>{op.fn});
            if (len == 0) {
                EXPECT_EQ(op.seen(dbl().calls[0]), std::nullopt) << "null, not an empty string";
            } else {
                EXPECT_EQ(op.seen(dbl().calls[0]), text);
            }
        }
    }
}

// The text is copied whole; the library reads its string up to the NUL.
TEST_F(Arguments, ANulInsideATextEndsTheLibrarysString) {
    const std::string_view text("/a.conf\0rest", 12);
    for (const auto& op : textOps()) {
        SCOPED_TRACE(op.name);
        dbl().reset();
        EXPECT_EQ(op.call(text), std::nullopt);
        ASSERT_EQ(dbl().names(), std::vector<std::string>{op.fn});
        EXPECT_EQ(op.seen(dbl().calls[0]), "/a.conf");
    }
}

// An operation that passes a byte range to the library as address and length.
struct BytesOp {
    const char* name;
    std::function<std::optional<Error>(vek::Bytes)> call;
};

TEST_F(Arguments, EmptyBytesGoToTheLibraryAsNull) {
    const std::vector<std::uint8_t> id = vekdouble::seqHash(0);
    const BytesOp ops[] = {
        {"destination.announce", [](vek::Bytes b) { return errorOf(vek::destination::announce(dest, b)); }},
        {"link.respond data",
         [&](vek::Bytes b) { return errorOf(vek::link::respond(node, vektest::bytesOf(id), b)); }},
        {"link.request data",
         [](vek::Bytes b) { return errorOf(vek::link::request(node, link, "/p", b, 1000)); }},
    };
    const std::vector<std::uint8_t> data = {'h', 'i', 0, 1};
    struct Range {
        const char* name;
        vek::Bytes bytes;
        bool null;
    };
    const Range ranges[] = {
        {"data", vektest::bytesOf(data), false},
        {"empty with an address", vektest::emptyAt(data), true},
        {"empty", {}, true},
    };
    for (const auto& op : ops) {
        for (const auto& r : ranges) {
            SCOPED_TRACE(testing::Message() << op.name << ": " << r.name);
            dbl().reset();
            ASSERT_EQ(op.call(r.bytes), std::nullopt);
            const auto& call = dbl().calls.at(0);
            EXPECT_EQ(call.data_null, r.null);
            EXPECT_EQ(call.len, r.bytes.size());
            EXPECT_EQ(call.data, std::vector<std::uint8_t>(r.bytes.begin(), r.bytes.end()));
        }
    }
}

// An operation that asks the library for a 16-byte hash or request id.
struct HashOp {
    const char* name;
    const char* fn;
    std::function<vek::Result<vek::Hash>()> call;
};

const HashOp hash_ops[] = {
    {"destination.hash", "vek_destination_hash", [] { return vek::destination::hash(dest); }},
    {"link.request", "vek_link_request", [] { return vek::link::request(node, link, "/p", {}, 1000); }},
};

// A failing status is the error whatever the count; on success any count
// but 16 is Truncated.
TEST_F(Arguments, TheStatusComesBeforeTheCount) {
    struct Case {
        std::int32_t status;
        std::uint64_t written;
        std::optional<Error> error;
    };
    const Case cases[] = {
        {VEK_OK, 16, std::nullopt},
        {VEK_OK, 0, Error::Truncated},
        {VEK_OK, 15, Error::Truncated},
        {VEK_OK, 17, Error::Truncated},
        {VEK_OK, UINT64_MAX, Error::Truncated},
        {VEK_ERR_STATE, 16, Error::State},
        {VEK_ERR_IO, 16, Error::Io},
        {VEK_ERR_INVALID_HANDLE, 0, Error::InvalidHandle},
        {VEK_ERR_TIMEOUT, 0, Error::Timeout},
        {9, 16, Error::Internal},
        {42, 16, Error::Internal},
        {-1, 16, Error::Internal},
    };
    for (const auto& op : hash_ops) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << op.name << ": status " << c.status << " with " << c.written);
            dbl().reset();
            dbl().script(op.fn,
                         Reply{.status = c.status, .written = c.written, .out = vekdouble::seqHash(0x70)});
            const auto got = op.call();
            EXPECT_EQ(errorOf(got), c.error);
            if (got) {
                EXPECT_TRUE(std::ranges::equal(*got, vekdouble::seqHash(0x70)));
            }
            EXPECT_EQ(dbl().count(op.fn), 1u);
        }
    }
}

// The count starts at zero: a library that reports success without writing it
// has written nothing, whatever the stack held before the call.
TEST_F(Arguments, ACountTheLibraryLeavesIsZero) {
    const auto succeedWithoutCount = [](const char* fn) {
        dbl().reset();
        vek::PathEntry row;
        std::memset(&row, 0, sizeof row);
        dbl().script(fn, Reply{.out = vekdouble::seqHash(1), .rows = {row}, .leave_written = true});
    };
    for (const auto& op : hash_ops) {
        SCOPED_TRACE(op.name);
        succeedWithoutCount(op.fn);
        vektest::dirtyStack(16);
        EXPECT_EQ(errorOf(op.call()), Error::Truncated);
    }
    SCOPED_TRACE("path.table");
    std::vector<vek::PathEntry> rows(2);
    succeedWithoutCount("vek_path_table");
    vektest::dirtyStack(16);
    EXPECT_EQ(vek::path::table(node, rows, -1), vek::Result<std::size_t>(0));
}

}  // namespace
