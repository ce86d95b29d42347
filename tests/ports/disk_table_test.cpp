/*
 * Checks how the table keeps several records for one device path: the first added is new, later
 * ones wait, and removal claims and promotions then take them in key order. The tests compare keys
 * only with each other, never with fixed numbers, because keys count over the whole process.
 */
#include "ports/disk_table.h"

#include <gtest/gtest.h>

namespace kestrum {
namespace {

TEST(DiskTable, AddReportsWaitingWhileAnyRecordOfThePathIsPresent) {
  CDiskTable table;
  const auto first = table.Add("/d/a");
  EXPECT_EQ(first.state, kDiskNew);
  const auto second = table.Add("/d/a");
  EXPECT_EQ(second.state, kDiskWaiting);
  EXPECT_GT(second.key, first.key);
  EXPECT_EQ(table.Add("/d/b").state, kDiskNew);
  EXPECT_EQ(table.FindByPath("/d/a", 0), static_cast<int64_t>(first.key));
  // The second argument is the lowest key considered, so starting one past the first record finds
  // the next.
  EXPECT_EQ(table.FindByPath("/d/a", first.key + 1), static_cast<int64_t>(second.key));
  // Matched without case, kept as reported: sysfs paths only open in their own case.
  EXPECT_EQ(table.FindByPath("/D/A", 0), static_cast<int64_t>(first.key));
  EXPECT_EQ(table.Add("/d/B").state, kDiskWaiting);
  std::string path;
  ASSERT_TRUE(table.GetPath(first.key, &path));
  EXPECT_EQ(path, "/d/a");
  const auto mixed = table.Add("/Sys/Dev/C");
  ASSERT_TRUE(table.GetPath(mixed.key, &path));
  EXPECT_EQ(path, "/Sys/Dev/C");
  EXPECT_EQ(table.GetState(999999), -1);
}

TEST(DiskTable, EachRemovalClaimReachesADifferentRecord) {
  CDiskTable table;
  const uint64_t a = table.Add("/d/a").key;
  const uint64_t b = table.Add("/d/a").key;
  EXPECT_EQ(table.ClaimRemoval("/d/a"), static_cast<int64_t>(a));
  EXPECT_EQ(table.ClaimRemoval("/d/a"), static_cast<int64_t>(b));
  EXPECT_EQ(table.ClaimRemoval("/d/a"), -1);
}

TEST(DiskTable, PromoteWaitingSkipsRecordsWhoseRemovalIsOnItsWay) {
  CDiskTable table;
  const uint64_t a = table.Add("/d/a").key;
  const uint64_t b = table.Add("/d/a").key;
  const uint64_t c = table.Add("/d/a").key;
  EXPECT_EQ(table.PromoteWaiting("/d/a"), -1);  // the first record is still active
  table.ClaimRemoval("/d/a");
  table.ClaimRemoval("/d/a");  // aimed at b
  // With a gone, b is the oldest waiting record, but the second claim already reached it, so the
  // promotion passes over b and takes c.
  table.Remove(a);
  EXPECT_EQ(table.PromoteWaiting("/d/a"), static_cast<int64_t>(c));
  EXPECT_EQ(table.GetState(c), kDiskNew);
  EXPECT_EQ(table.GetState(b), kDiskWaiting);
}

}  // namespace
}  // namespace kestrum
