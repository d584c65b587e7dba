#include "root.hpp"

#include <gtest/gtest.h>

#include "vek_double.hpp"

namespace {

TEST(MapCode, ZeroIsSuccess) { EXPECT_TRUE(vek::mapCode(0)); }

}  // namespace
