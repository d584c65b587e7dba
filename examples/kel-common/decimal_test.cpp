#include "decimal.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace {

using kel::AppError;

struct Case {
    std::string_view text;
    std::expected<std::int64_t, AppError> want;
};

class ParseDecimal : public ::testing::TestWithParam<Case> {};

TEST_P(ParseDecimal, ReadsOrRefuses) {
    const Case& c = GetParam();
    const auto got = kel::parseDecimal(c.text);
    // Ends the test on a mismatch, because the branches below read the same side of both results.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << "'" << c.text << "'";
    if (got) {
        EXPECT_EQ(*got, *c.want) << c.text;
    } else {
        EXPECT_EQ(kel::errorName(got.error()), kel::errorName(c.want.error())) << c.text;
    }
}

// The case's text spelled as a test name: digits and letters as they are,
// signs, blanks, dots and NULs by name.
std::string spelled(std::string_view text) {
    if (text.empty()) return "Empty";
    std::string name;
    for (const char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            name += c;
        } else if (c == '-') {
            name += "Minus";
        } else if (c == '+') {
            name += "Plus";
        } else if (c == ' ') {
            name += "Blank";
        } else if (c == '.') {
            name += "Dot";
        } else if (c == '\0') {
            name += "Nul";
        } else {
            name += "Byte" + std::to_string(static_cast<unsigned char>(c));
        }
    }
    return name;
}

const auto bad = std::unexpected(AppError::InvalidCharacter);
const auto overflow = std::unexpected(AppError::Overflow);

INSTANTIATE_TEST_SUITE_P(Table, ParseDecimal, ::testing::Values(
    Case{"0", 0}, Case{"-0", 0}, Case{"+0", 0}, Case{"000", 0}, Case{"007", 7},
    Case{"+15", 15}, Case{"-5", -5}, Case{"60", 60}, Case{"060", 60},
    Case{"1_000", 1000}, Case{"1__0", 10}, Case{"1_2_3", 123},
    Case{"9223372036854775807", INT64_MAX},
    Case{"-9223372036854775808", INT64_MIN},
    Case{"9_223_372_036_854_775_807", INT64_MAX},
    Case{"00000000000000000000000000009223372036854775807", INT64_MAX},
    Case{"9223372036854775808", overflow},
    Case{"-9223372036854775809", overflow},
    Case{"99999999999999999999", overflow},
    // The first fault from the left decides.
    Case{"99999999999999999999x", overflow},
    Case{"9x9999999999999999999", bad},
    Case{"", bad}, Case{"+", bad}, Case{"-", bad}, Case{"_", bad},
    Case{"5_", bad}, Case{"_5", bad}, Case{"-_5", bad}, Case{"+_5", bad},
    Case{"abc", bad}, Case{"60s", bad}, Case{"0x10", bad}, Case{"1e3", bad},
    Case{" 5", bad}, Case{"5 ", bad}, Case{"1 000", bad}, Case{"+-5", bad},
    Case{"--5", bad}, Case{"5-", bad}, Case{"1.5", bad},
    Case{std::string_view("1\0" "2", 3), bad}),
    [](const auto& p) { return spelled(p.param.text); });

}  // namespace
