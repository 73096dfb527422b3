/*
 * Checks the three timestamp forms on fixed local times: microseconds are padded to six digits and
 * dropped when zero, and the batch stamp uses an underscore and no colons.
 */
#include "support/clock.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace pagelark {
namespace {

TEST(Clock, TimestampForms) {
  const TimePoint t = testing::local_time(2025, 3, 1, 14, 7, 9, 999999);
  EXPECT_EQ(timestamp_seconds(t), "2025-03-01T14:07:09");
  EXPECT_EQ(timestamp_full(t), "2025-03-01T14:07:09.999999");
  // Fifty microseconds are written as ".000050".
  EXPECT_EQ(timestamp_full(testing::local_time(2025, 3, 1, 14, 7, 9, 50)), "2025-03-01T14:07:09.000050");
  // A zero fraction drops the decimal point entirely.
  EXPECT_EQ(timestamp_full(testing::local_time(2025, 3, 1, 14, 7, 9)), "2025-03-01T14:07:09");
  EXPECT_EQ(batch_stamp(t), "2025-03-01_140709");
}

}  // namespace
}  // namespace pagelark
