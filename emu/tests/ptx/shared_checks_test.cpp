// Racecheck, initcheck and seeded schedules on nvcc-compiled kernels with a deliberate
// synchronisation fault (flag fixed = 0) and their corrected form (fixed = 1).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "ptx_harness.h"

namespace emu::test {
namespace {

const Module& programs() {
  static std::unique_ptr<Module> m = [] {
    std::ifstream f(EMU_SHARED_RACES_PTX);
    std::stringstream ss;
    ss << f.rdbuf();
    return load_or_die(ss.str());
  }();
  return *m;
}

LaunchChecks race_and_init() {
  LaunchChecks c;
  c.racecheck = c.initcheck = true;
  return c;
}

LaunchChecks seed(uint64_t s) {
  LaunchChecks c;
  c.seeded = true;
  c.schedule_seed = s;
  return c;
}

int count(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

struct Case {
  const char* kernel;
  uint32_t threads;
  const char* finding;  // expected in the report of the faulty form
  std::vector<int> expect;  // output of the fixed form (ints)
};

std::vector<int> iota_times(int n, int start, int step, bool reverse) {
  std::vector<int> v(n);
  for (int i = 0; i < n; ++i) v[i] = (reverse ? start - i : start + i) * step;
  return v;
}

// Launches kernel(out, [in], fixed) with the given checks and returns the result and output.
LaunchResult run_case(const Case& c, int fixed, const LaunchChecks& checks, std::vector<int>* out_values) {
  Launch l(programs(), c.kernel);
  l.set_checks(checks);
  std::vector<int> in(4 * 32);
  for (int i = 0; i < 32; ++i) in[4 * i] = 1000 + i;
  const bool has_input = std::string(c.kernel).find("copy_consumer") != std::string::npos;
  if (has_input) l.buffer_of(in);
  const size_t n = c.expect.empty() ? 1 : c.expect.size();
  int* out = reinterpret_cast<int*>(l.buffer(n * sizeof(int)));
  l.scalar(fixed);
  LaunchResult r = l.run({2, 1, 1}, {c.threads, 1, 1});
  out_values->assign(out, out + n);
  return r;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> cs = [] {
    std::vector<int> handoff;
    for (int round = 0; round < 2; ++round)
      for (int t = 64; t < 128; ++t) handoff.push_back(round * 100 + 127 - t);
    std::vector<int> copied(32);
    for (int i = 0; i < 32; ++i) copied[i] = 1000 + i;
    std::vector<int> mbar(32);
    for (int i = 0; i < 32; ++i) mbar[i] = 31 - i + 5;
    std::vector<int> global_mirror = iota_times(64, 0, 3, false), back = iota_times(64, 63, 3, true);
    global_mirror.insert(global_mirror.end(), back.begin(), back.end());
    std::vector<int> flagged(32);
    for (int i = 0; i < 32; ++i) flagged[i] = (31 - i) * 7;
    return std::vector<Case>{
        {"mirror_exchange", 64, "racecheck: read after write", iota_times(64, 63, 3, true)},
        {"named_handoff", 128, "racecheck: write after read", handoff},
        {"lanes_store_one_word", 32, "racecheck: lanes of one instruction store different values", {7}},
        {"async_copy_consumer", 64, "racecheck: read after write", copied},
        {"mbarrier_handoff", 64, "racecheck: write after read", mbar},
        {"flag_handoff", 64, "racecheck: read after write", flagged},
        {"bulk_copy_consumer", 64, "racecheck: write after read", copied},
        {"global_mirror", 64, "racecheck: read after write on global byte", global_mirror},
    };
  }();
  return cs;
}

TEST(SharedChecks, FaultyHandOffsAreReportedWithBothAccesses) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.kernel);
    std::vector<int> out;
    LaunchResult r = run_case(c, 0, race_and_init(), &out);
    ASSERT_EQ(r.fault, FaultKind::Hazard) << r.report;
    EXPECT_NE(r.report.find(std::string("in kernel ") + c.kernel), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("in block (0,0,0)"), std::string::npos) << r.report;
    size_t at = r.report.find(c.finding);
    ASSERT_NE(at, std::string::npos) << r.report;
    // The finding names the shared byte and two sites: thread and PTX line of each access.
    std::string finding = r.report.substr(at, r.report.find("\n  racecheck", at + 1) - at);
    EXPECT_NE(finding.find(" byte 0x"), std::string::npos) << finding;
    EXPECT_GE(count(finding, "PTX line "), 2) << finding;
    EXPECT_GE(count(finding, "thread ("), 2) << finding;
  }
}

TEST(SharedChecks, FixedFormsAreCleanAndCorrect) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.kernel);
    std::vector<int> out;
    LaunchResult r = run_case(c, 1, race_and_init(), &out);
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    EXPECT_EQ(out, c.expect);
    // The same under varied schedules.
    for (uint64_t s : {1u, 2u, 3u}) {
      LaunchChecks k = race_and_init();
      k.seeded = true;
      k.schedule_seed = s;
      r = run_case(c, 1, k, &out);
      ASSERT_EQ(r.fault, FaultKind::None) << "seed " << s << ": " << r.report;
      EXPECT_EQ(out, c.expect) << "seed " << s;
    }
  }
}

TEST(SharedChecks, RacesPassSilentlyWithoutRacecheck) {
  // The checks are what catches these: without them the faulty forms run without a fault.
  for (const Case& c : cases()) {
    std::vector<int> out;
    LaunchResult r = run_case(c, 0, LaunchChecks(), &out);
    EXPECT_EQ(r.fault, FaultKind::None) << c.kernel << ": " << r.report;
  }
}

TEST(SharedChecks, InitcheckReportsReadsOfUnwrittenSharedMemory) {
  for (int written : {31, 32}) {
    Launch l(programs(), "partial_fill");
    LaunchChecks k;
    k.initcheck = true;
    l.set_checks(k);
    int* out = reinterpret_cast<int*>(l.buffer(sizeof(int)));
    l.scalar(written);
    LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
    if (written == 32) {
      ASSERT_EQ(r.fault, FaultKind::None) << r.report;
      EXPECT_EQ(*out, 31 * 32 / 2);
      continue;
    }
    ASSERT_EQ(r.fault, FaultKind::Hazard) << r.report;
    EXPECT_NE(r.report.find("initcheck: 4-byte shared read at offset 0x7c of memory the block never wrote"),
              std::string::npos)
        << r.report;
    EXPECT_NE(r.report.find("thread (0,0,0)"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("PTX line "), std::string::npos) << r.report;
    // Racecheck alone has nothing to say about it.
    k = LaunchChecks();
    k.racecheck = true;
    l.set_checks(k);
    EXPECT_EQ(l.run({1, 1, 1}, {32, 1, 1}).fault, FaultKind::None);
  }
}

float warp_order_sum(int fixed, const LaunchChecks& k) {
  // 1e8 absorbs the small terms unless they are added together first.
  std::vector<float> in = {1e8f, 3.0f, -1e8f, 3.0f, 2.5f, 3.0f, -7.0f, 1.25f};
  Launch l(programs(), "warp_order_sum");
  l.set_checks(k);
  l.buffer_of(in);
  float* out = reinterpret_cast<float*>(l.buffer(sizeof(float)));
  l.scalar(fixed);
  LaunchResult r = l.run({1, 1, 1}, {256, 1, 1});
  EXPECT_EQ(r.fault, FaultKind::None) << r.report;
  return *out;
}

TEST(ScheduleSeeds, OrderDependentReductionChangesWithTheSeed) {
  std::set<float> faulty, fixed;
  for (uint64_t s = 1; s <= 24; ++s) {
    faulty.insert(warp_order_sum(0, seed(s)));
    fixed.insert(warp_order_sum(1, seed(s)));
  }
  EXPECT_GT(faulty.size(), 1u);
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(*fixed.begin(), warp_order_sum(1, LaunchChecks()));
  // Float atomics do not race each other: racecheck accepts both forms.
  EXPECT_EQ(warp_order_sum(0, race_and_init()), warp_order_sum(0, race_and_init()));
}

TEST(ScheduleSeeds, SameSeedSameRunAndSwitchesWithinBarrierIntervals) {
  const Case& mirror = cases()[0];
  std::vector<int> a, b;
  std::set<int> seen_first;  // what thread 0 read: 0 (not yet stored) or the stored value
  for (uint64_t s = 1; s <= 16; ++s) {
    ASSERT_EQ(run_case(mirror, 0, seed(s), &a).fault, FaultKind::None);
    ASSERT_EQ(run_case(mirror, 0, seed(s), &b).fault, FaultKind::None);
    EXPECT_EQ(a, b) << "seed " << s;
    seen_first.insert(a[0]);
  }
  // The warps switch between the store and the load of one barrier-free interval.
  EXPECT_EQ(seen_first, (std::set<int>{0, 63 * 3}));
}

TEST(ScheduleSeeds, SpinOnAnIncompleteMbarrierIsStillADeadlock) {
  for (uint64_t s : {1u, 2u, 3u}) {
    Launch l(programs(), "mbarrier_never_completes");
    l.set_checks(seed(s));
    l.buffer(sizeof(int));
    LaunchResult r = l.run({1, 1, 1}, {64, 1, 1});
    ASSERT_EQ(r.fault, FaultKind::Hazard) << "seed " << s;
    EXPECT_NE(r.report.find("deadlock"), std::string::npos) << r.report;
  }
}

}  // namespace
}  // namespace emu::test
