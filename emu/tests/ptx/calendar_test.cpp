// The timing model's reservation table: requests queue behind the capacity that earlier ones
// hold, whatever the capacity per cycle (bytes in flight per SM is not a whole number).
#include <gtest/gtest.h>

#include <algorithm>

#include "timing/calendar.h"

namespace {

using emu::ptx::timing::Calendar;

TEST(Calendar, RequestsQueueBehindReservedCapacity) {
  // Warp accesses of 16 sectors as the bytes-in-flight table sees them (byte-cycles at the
  // near, far and mixed latencies), arriving at consecutive cycles in the bin that starts at 1056.
  // Capacity is kept per 32-cycle bin, so each starts where the amounts before it end when
  // counted from the bin's start, also once a bin has been filled to exactly its capacity.
  const double amounts[] = {194560, 194560, 224000, 165120, 165120, 165120, 194560, 194560, 135680, 224000};
  for (const double rate : {16150.1375, 16128.0, 12345.678}) {
    Calendar c;
    c.reset(rate);
    double held = 0;  // cycles of capacity reserved so far
    for (int i = 0; i < 10; ++i) {
      const uint64_t start = c.reserve(1084 + i, amounts[i]);
      const double expected = std::max(1084.0 + i, 1056 + held);
      EXPECT_NEAR(static_cast<double>(start), expected, 1.0) << "rate " << rate << ", request " << i;
      held += amounts[i] / rate;
    }
    EXPECT_NEAR(c.busy_cycles(), held, 1e-6);
  }
}

}  // namespace
