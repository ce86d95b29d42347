#include "fs/format/disk_image.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {
TEST(NextPowerOfTwo, Basics) { EXPECT_EQ(NextPowerOfTwo(5), 8u); }
}  // namespace
}  // namespace kestrum
