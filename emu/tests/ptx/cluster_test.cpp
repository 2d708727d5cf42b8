// Thread-block clusters: the %cluster_* and %clusterid registers, shared memory of other CTAs through
// mapa and shared::cluster addresses, barrier.cluster, arrivals on another CTA's mbarrier,
// multicast tensor copies, and the faults of misuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emu/tensor_map.h"
#include "ptx_harness.h"

namespace emu::test {
namespace {

uint64_t linear_of(Dim3 idx, Dim3 grid) { return idx.x + grid.x * (idx.y + static_cast<uint64_t>(grid.y) * idx.z); }

// The registers the ids kernel stores, in order, one u32 each per CTA.
const char* const kClusterRegisters[] = {
    "%cluster_ctarank", "%cluster_nctarank", "%cluster_ctaid.x", "%cluster_ctaid.y", "%cluster_ctaid.z",
    "%cluster_nctaid.x", "%cluster_nctaid.y", "%cluster_nctaid.z", "%clusterid.x", "%clusterid.y",
    "%clusterid.z", "%nclusterid.x", "%is_explicit_cluster"};
constexpr int kIds = sizeof kClusterRegisters / sizeof kClusterRegisters[0];

TEST(Cluster, ClusterRegistersDescribeEachCtasPlaceInItsCluster) {
  std::string stores;
  for (int i = 0; i < kIds; ++i)
    stores += std::string("  mov.u32 %r6, ") + kClusterRegisters[i] + ";\n  st.global.u32 [%rd0+" +
              std::to_string(4 * i) + "], %r6;\n";
  auto m = load_or_die(ptx_module(R"(
.visible .entry ids(.param .u64 out)
{
  .reg .b32 %r<20>;
  .reg .b64 %rd<4>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %ctaid.x;
  mov.u32 %r1, %ctaid.y;
  mov.u32 %r2, %ctaid.z;
  mov.u32 %r3, %nctaid.x;
  mov.u32 %r4, %nctaid.y;
  mad.lo.u32 %r5, %r2, %r4, %r1;
  mad.lo.u32 %r5, %r5, %r3, %r0;
  mul.lo.u32 %r5, %r5, )" + std::to_string(4 * kIds) + R"(;
  cvt.u64.u32 %rd1, %r5;
  add.s64 %rd0, %rd0, %rd1;
)" + stores + R"(  ret;
}
)"));
  ASSERT_TRUE(m);
  struct Shape {
    Dim3 grid, cluster;
  };
  for (const Shape& s : {Shape{{4, 2, 2}, {2, 2, 1}}, Shape{{6, 1, 2}, {1, 1, 2}}, Shape{{3, 2, 1}, {1, 1, 1}}}) {
    const uint64_t blocks = static_cast<uint64_t>(s.grid.x) * s.grid.y * s.grid.z;
    Launch l(*m, "ids");
    uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(blocks * 4 * kIds));
    l.cluster(s.cluster);
    LaunchResult r = l.run(s.grid, {32, 1, 1}, 0, 3);
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    const Dim3 c = s.cluster;
    for (uint32_t z = 0; z < s.grid.z; ++z)
      for (uint32_t y = 0; y < s.grid.y; ++y)
        for (uint32_t x = 0; x < s.grid.x; ++x) {
          const uint32_t* v = out + linear_of({x, y, z}, s.grid) * kIds;
          const uint32_t want[kIds] = {x % c.x + c.x * (y % c.y + c.y * (z % c.z)), c.x * c.y * c.z, x % c.x, y % c.y,
                                     z % c.z, c.x, c.y, c.z, x / c.x, y / c.y, z / c.z, s.grid.x / c.x,
                                     c.x * c.y * c.z > 1 ? 1u : 0u};
          for (int i = 0; i < kIds; ++i)
            EXPECT_EQ(v[i], want[i]) << "CTA (" << x << "," << y << "," << z << ") " << kClusterRegisters[i];
        }
  }
}

// Each of 64 threads stores rank * 1000 + thread in its CTA's array; after barrier.cluster it
// reads the next rank's element through mapa.shared::cluster and through a generic address
// mapped with mapa.u64, and the cluster meets again before exiting (its memory stays readable).
const char* kRingPtx = R"(
.visible .entry ring(.param .u64 out)
{
  .shared .align 16 .b8 vals[256];
  .reg .b32 %r<20>;
  .reg .b64 %rd<10>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %tid.x;
  mov.u32 %r1, %cluster_ctarank;
  mov.u32 %r2, %cluster_nctarank;
  mad.lo.u32 %r3, %r1, 1000, %r0;
  mov.u32 %r4, vals;
  shl.b32 %r5, %r0, 2;
  add.u32 %r6, %r4, %r5;
  st.shared.u32 [%r6], %r3;
  barrier.cluster.arrive.release.aligned;
  barrier.cluster.wait.acquire.aligned;
  add.u32 %r7, %r1, 1;
  rem.u32 %r7, %r7, %r2;
  mapa.shared::cluster.u32 %r8, %r6, %r7;
  ld.shared::cluster.u32 %r9, [%r8];
  cvta.shared.u64 %rd1, vals;
  cvt.u64.u32 %rd2, %r5;
  add.s64 %rd1, %rd1, %rd2;
  mapa.u64 %rd3, %rd1, %r7;
  ld.u32 %r10, [%rd3];
  getctarank.shared::cluster.u32 %r11, %r8;
  mov.u32 %r12, %ctaid.x;
  mad.lo.u32 %r13, %r12, 64, %r0;
  mul.lo.u32 %r13, %r13, 12;
  cvt.u64.u32 %rd4, %r13;
  add.s64 %rd4, %rd0, %rd4;
  st.global.u32 [%rd4], %r9;
  st.global.u32 [%rd4+4], %r10;
  st.global.u32 [%rd4+8], %r11;
  barrier.cluster.arrive.aligned;
  barrier.cluster.wait.aligned;
  ret;
}
)";

TEST(Cluster, CtasReadEachOthersSharedMemoryBetweenClusterBarriers) {
  auto m = load_or_die(ptx_module(kRingPtx));
  ASSERT_TRUE(m);
  // Also under seeded schedules (CTAs of a cluster and their warps in shuffled orders) with
  // racecheck and initcheck on.
  LaunchChecks seeded;
  seeded.racecheck = seeded.initcheck = seeded.seeded = true;
  seeded.schedule_seed = 12345;
  struct Run {
    uint32_t size;
    bool checked;
  };
  for (const auto [size, checked] : {Run{2, false}, Run{4, false}, Run{8, false}, Run{4, true}}) {
    const uint32_t grid = 2 * size;
    Launch l(*m, "ring");
    uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(grid * 64 * 12));
    l.cluster({size, 1, 1});
    if (checked) l.set_checks(seeded);
    LaunchResult r = l.run({grid, 1, 1}, {64, 1, 1}, 0, 2);
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    for (uint32_t b = 0; b < grid; ++b)
      for (uint32_t t = 0; t < 64; ++t) {
        const uint32_t next = (b % size + 1) % size;
        const uint32_t* v = out + (b * 64 + t) * 3;
        EXPECT_EQ(v[0], next * 1000 + t) << "cluster of " << size << ", CTA " << b << " thread " << t;
        EXPECT_EQ(v[1], next * 1000 + t) << "generic, cluster of " << size << ", CTA " << b << " thread " << t;
        EXPECT_EQ(v[2], next);
      }
  }
}

// Rank 0 initializes an mbarrier that expects one arrival from each other rank; they arrive on
// it remotely; its wait then sees every rank's value, written to rank 0's memory before.
TEST(Cluster, ArrivalsOnAnotherCtasMbarrierCompleteItsPhase) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry gather(.param .u64 out)
{
  .shared .align 8 .b8 bar[8];
  .shared .align 4 .b8 slots[64];
  .reg .b32 %r<20>;
  .reg .b64 %rd<6>;
  .reg .pred %p<4>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r1, %cluster_ctarank;
  mov.u32 %r2, %cluster_nctarank;
  mov.u32 %r3, bar;
  mov.u32 %r4, slots;
  setp.eq.u32 %p0, %r1, 0;
  sub.u32 %r5, %r2, 1;
  @%p0 mbarrier.init.shared::cta.b64 [%r3], %r5;
  fence.mbarrier_init.release.cluster;
  barrier.cluster.arrive.aligned;
  barrier.cluster.wait.aligned;
  @%p0 bra WAIT;
  mapa.shared::cluster.u32 %r6, %r3, 0;
  shl.b32 %r7, %r1, 2;
  add.u32 %r8, %r4, %r7;
  mapa.shared::cluster.u32 %r9, %r8, 0;
  mad.lo.u32 %r10, %r1, 7, 1;
  st.shared::cluster.u32 [%r9], %r10;
  mbarrier.arrive.release.cluster.shared::cluster.b64 _, [%r6];
  ret;
WAIT:
  mbarrier.try_wait.parity.acquire.cluster.shared::cta.b64 %p1, [%r3], 0;
  @!%p1 bra WAIT;
  mov.u32 %r11, 1;
  mov.u32 %r12, 0;
SUM:
  shl.b32 %r13, %r11, 2;
  add.u32 %r14, %r4, %r13;
  ld.shared.u32 %r15, [%r14];
  add.u32 %r12, %r12, %r15;
  add.u32 %r11, %r11, 1;
  setp.lt.u32 %p2, %r11, %r2;
  @%p2 bra SUM;
  mov.u32 %r16, %clusterid.x;
  mul.wide.u32 %rd1, %r16, 4;
  add.s64 %rd2, %rd0, %rd1;
  st.global.u32 [%rd2], %r12;
  ret;
}
)"));
  ASSERT_TRUE(m);
  for (uint32_t size : {2u, 3u, 16u}) {
    Launch l(*m, "gather");
    uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(4 * 4));
    l.cluster({size, 1, 1});
    LaunchResult r = l.run({4 * size, 1, 1}, {1, 1, 1}, 0, 2);
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    uint32_t want = 0;
    for (uint32_t k = 1; k < size; ++k) want += 7 * k + 1;
    for (int c = 0; c < 4; ++c) EXPECT_EQ(out[c], want) << "cluster of " << size << ", cluster " << c;
  }
}

TEST(Cluster, ExitedThreadsAreNotWaitedForAtTheClusterBarrier) {
  // Rank 1 exits at once, and half of rank 0's threads too; the others meet alone.
  auto m = load_or_die(ptx_module(R"(
.visible .entry half(.param .u64 out)
{
  .reg .b32 %r<8>;
  .reg .b64 %rd<4>;
  .reg .pred %p<2>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %tid.x;
  mov.u32 %r1, %cluster_ctarank;
  setp.ne.u32 %p0, %r1, 0;
  @%p0 exit;
  setp.ge.u32 %p1, %r0, 16;
  @%p1 exit;
  barrier.cluster.arrive;
  barrier.cluster.wait;
  mul.wide.u32 %rd1, %r0, 4;
  add.s64 %rd2, %rd0, %rd1;
  st.global.u32 [%rd2], 5;
  ret;
}
)"));
  ASSERT_TRUE(m);
  Launch l(*m, "half");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32 * 4));
  l.cluster({2, 1, 1});
  LaunchResult r = l.run({2, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (int t = 0; t < 32; ++t) EXPECT_EQ(out[t], t < 16 ? 5u : 0u) << "thread " << t;
}

// Rank 0 multicasts one 16 x 4 u32 box to every CTA of its cluster; each CTA waits on its own
// mbarrier, which expects the box's bytes, and thread 0 writes what landed in its memory.
TEST(Cluster, MulticastTensorCopyLandsInEveryCtaOfTheMask) {
  const std::string ptx = ptx_module(R"(
.visible .entry mcast(.param .align 64 .b8 tmap[128], .param .u64 out, .param .u32 mask)
{
  .shared .align 1024 .b8 box[256];
  .shared .align 8 .b8 bar[8];
  .reg .b16 %rs<2>;
  .reg .b32 %r<16>;
  .reg .b64 %rd<8>;
  .reg .pred %p<4>;
  ld.param.u64 %rd0, [out];
  ld.param.u32 %r0, [mask];
  cvt.u16.u32 %rs0, %r0;
  mov.u32 %r1, %cluster_ctarank;
  mov.u32 %r2, box;
  mov.u32 %r3, bar;
  mov.u64 %rd7, tmap;
  cvta.param.u64 %rd1, %rd7;
  mov.u32 %r10, %tid.x;
  setp.eq.u32 %p3, %r10, 0;
  @%p3 mbarrier.init.shared::cta.b64 [%r3], 1;
  mov.u32 %r4, 256;
  @%p3 mbarrier.arrive.expect_tx.shared::cta.b64 %rd2, [%r3], %r4;
  fence.mbarrier_init.release.cluster;
  barrier.cluster.arrive.aligned;
  barrier.cluster.wait.aligned;
  setp.ne.or.u32 %p0, %r1, 0, !%p3;
  @%p0 bra WAIT;
  mov.u32 %r5, 0;
  cp.async.bulk.tensor.2d.shared::cluster.global.tile.mbarrier::complete_tx::bytes.multicast::cluster [%r2], [%rd1, {%r5, %r5}], [%r3], %rs0;
WAIT:
  mbarrier.try_wait.parity.shared::cta.b64 %p1, [%r3], 0;
  @!%p1 bra WAIT;
  @!%p3 bra DONE;
  mov.u32 %r6, 0;
  mov.u32 %r7, %ctaid.x;
  mul.wide.u32 %rd3, %r7, 256;
  add.s64 %rd4, %rd0, %rd3;
COPY:
  add.u32 %r8, %r2, %r6;
  ld.shared.u32 %r9, [%r8];
  cvt.u64.u32 %rd5, %r6;
  add.s64 %rd6, %rd4, %rd5;
  st.global.u32 [%rd6], %r9;
  add.u32 %r6, %r6, 4;
  setp.lt.u32 %p2, %r6, 256;
  @%p2 bra COPY;
DONE:
  ret;
}
)");
  auto m = load_or_die(ptx);
  ASSERT_TRUE(m);
  std::vector<uint32_t> tensor(64);
  for (uint32_t i = 0; i < 64; ++i) tensor[i] = 0xC0DE0000u + i;
  auto run = [&](uint32_t size, uint32_t mask, std::vector<uint32_t>* image) {
    Launch l(*m, "mcast");
    alignas(64) uint8_t enc[128] = {};
    l.append(enc, 128, 64);
    uint8_t* out = l.buffer(2 * size * 256);
    l.scalar(mask);
    uint8_t* tp = l.buffer(tensor.size() * 4, tensor.data());
    tmap::TensorMap map;
    map.dtype = 2;
    map.rank = 2;
    map.elem_bytes = 4;
    map.dim[0] = 16;
    map.dim[1] = 4;
    map.stride[0] = 4;
    map.stride[1] = 64;
    map.box[0] = 16;
    map.box[1] = 4;
    map.elem_stride[0] = map.elem_stride[1] = 1;
    map.address = reinterpret_cast<uint64_t>(tp);
    tmap::encode(map, enc);
    l.patch(0, enc, 128);
    l.cluster({size, 1, 1});
    LaunchResult r = l.run({2 * size, 1, 1}, {32, 1, 1}, 0, 2);
    image->assign(2 * size * 64, 0);
    std::memcpy(image->data(), out, image->size() * 4);
    return r;
  };
  for (uint32_t size : {1u, 2u, 4u}) {
    std::vector<uint32_t> image;
    LaunchResult r = run(size, (1u << size) - 1, &image);
    ASSERT_EQ(r.fault, FaultKind::None) << r.report;
    for (uint32_t b = 0; b < 2 * size; ++b)
      for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(image[b * 64 + i], tensor[i]) << "cluster of " << size << ", CTA " << b;
  }
  std::vector<uint32_t> image;
  LaunchResult r = run(4, 0x1F, &image);
  EXPECT_EQ(r.fault, FaultKind::IllegalInstruction);
  EXPECT_NE(r.report.find("ctaMask 0x1f names CTA rank 4, outside the cluster of 4 CTAs"), std::string::npos) << r.report;
}

struct MisuseCase {
  const char* what;
  const char* body;  // runs in CTAs of 32 threads, clusters of two; %r1 = rank, %r3 = vals
  FaultKind fault;
  const char* report_has;
};

void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.what; }

class ClusterMisuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(ClusterMisuse, IsReported) {
  const MisuseCase& c = GetParam();
  auto m = load_or_die(ptx_module(std::string(R"(
.visible .entry misuse(.param .u64 out)
{
  .shared .align 8 .b8 vals[64];
  .reg .b32 %r<20>;
  .reg .b64 %rd<4>;
  .reg .pred %p<4>;
  mov.u32 %r0, %tid.x;
  mov.u32 %r1, %cluster_ctarank;
  mov.u32 %r3, vals;
  xor.b32 %r2, %r1, 1;
)") + c.body + R"(
  ret;
}
)"));
  ASSERT_TRUE(m);
  Launch l(*m, "misuse");
  l.buffer(64);
  l.cluster({2, 1, 1});
  LaunchResult r = l.run({2, 1, 1}, {32, 1, 1});
  EXPECT_EQ(r.fault, c.fault) << r.report;
  EXPECT_NE(r.report.find(c.report_has), std::string::npos) << r.report;
}

INSTANTIATE_TEST_SUITE_P(
    Cluster, ClusterMisuse,
    ::testing::Values(
        MisuseCase{"mapa to a rank outside the cluster", "  mapa.shared::cluster.u32 %r4, %r3, 2;\n",
                   FaultKind::IllegalAddress, "mapa: CTA rank 2 is outside the cluster of 2 CTAs"},
        MisuseCase{"shared::cta access through another CTA's address",
                   "  mapa.shared::cluster.u32 %r4, %r3, %r2;\n  ld.shared.u32 %r5, [%r4];\n",
                   FaultKind::IllegalAddress, "another CTA's memory needs .shared::cluster"},
        MisuseCase{"address naming a rank outside the cluster",
                   "  or.b32 %r4, %r3, 0x3000000;\n  ld.shared::cluster.u32 %r5, [%r4];\n",
                   FaultKind::IllegalAddress, "names CTA rank 2 of a cluster of 2 CTAs"},
        MisuseCase{"read of an exited CTA's memory",
                   "  setp.ne.u32 %p0, %r1, 0;\n  @%p0 exit;\n  mov.u32 %r6, 0;\nSPIN:\n  add.u32 %r6, %r6, 1;\n"
                   "  setp.lt.u32 %p1, %r6, 20000;\n  @%p1 bra SPIN;\n  mapa.shared::cluster.u32 %r4, %r3, 1;\n"
                   "  ld.shared::cluster.u32 %r5, [%r4];\n",
                   FaultKind::IllegalAddress, "which has exited"},
        MisuseCase{"cluster wait without an arrive", "  barrier.cluster.wait.aligned;\n", FaultKind::Hazard,
                   "barrier.cluster.wait without a barrier.cluster.arrive"},
        MisuseCase{"two arrivals without a wait", "  barrier.cluster.arrive;\n  barrier.cluster.arrive;\n",
                   FaultKind::Hazard, "barrier.cluster.arrive again before"},
        MisuseCase{"aligned cluster arrive by a diverged warp",
                   "  setp.lt.u32 %p0, %r0, 8;\n  @%p0 barrier.cluster.arrive.aligned;\n", FaultKind::Hazard,
                   "the .aligned form needs every thread of the warp"},
        MisuseCase{"waiting on another CTA's mbarrier",
                   "  mbarrier.init.shared::cta.b64 [%r3], 1;\n  barrier.cluster.arrive;\n  barrier.cluster.wait;\n"
                   "  mapa.shared::cluster.u32 %r4, %r3, %r2;\n"
                   "  mbarrier.try_wait.parity.shared::cluster.b64 %p0, [%r4], 0;\n",
                   FaultKind::Hazard, "only arrive (with the sink _ as state), expect_tx and complete_tx"},
        MisuseCase{"arrival on another CTA's uninitialized mbarrier",
                   "  mapa.shared::cluster.u32 %r4, %r3, %r2;\n"
                   "  mbarrier.arrive.shared::cluster.b64 _, [%r4];\n",
                   FaultKind::Hazard, "that was never initialized"},
        MisuseCase{"a CTA that never reaches the cluster barrier",
                   "  setp.eq.u32 %p0, %r1, 0;\n  @%p0 bra MEET;\n  mbarrier.init.shared::cta.b64 [%r3], 1;\n"
                   "SPIN:\n  mbarrier.try_wait.parity.shared::cta.b64 %p1, [%r3], 0;\n  @!%p1 bra SPIN;\nMEET:\n"
                   "  barrier.cluster.arrive;\n  barrier.cluster.wait;\n",
                   FaultKind::Hazard, "deadlock in cluster (0,0,0) (2 CTAs)"}));

TEST(Cluster, LaunchShapesThatAreNotWholeClustersAreRejected) {
  auto m = load_or_die(ptx_module(".visible .entry k()\n{\n  ret;\n}\n"));
  ASSERT_TRUE(m);
  struct Case {
    Dim3 grid, cluster;
    const char* report_has;
  };
  for (const Case& c : {Case{{3, 1, 1}, {2, 1, 1}, "is not a whole number of clusters (2,1,1)"},
                        Case{{4, 4, 2}, {2, 2, 2}, ""}, Case{{34, 1, 1}, {17, 1, 1}, "clusters hold 1 to 16"},
                        Case{{1, 1, 1}, {1, 0, 1}, "clusters hold 1 to 16"}}) {
    Launch l(*m, "k");
    l.cluster(c.cluster);
    LaunchResult r = l.run(c.grid, {32, 1, 1});
    if (!*c.report_has) {
      EXPECT_EQ(r.fault, FaultKind::None) << r.report;
      continue;
    }
    EXPECT_EQ(r.fault, FaultKind::IllegalInstruction);
    EXPECT_NE(r.report.find(c.report_has), std::string::npos) << r.report;
  }
}

}  // namespace
}  // namespace emu::test
