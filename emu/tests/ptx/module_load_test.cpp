// Module loading: what nvcc emits parses and lays out as the ISA defines, and what the
// engine cannot run is rejected at load time with its name and PTX line.
#include <gtest/gtest.h>

#include "ptx_harness.h"

namespace emu::test {
namespace {

struct BadModule {
  const char* what;
  const char* body;
  const char* expect_in_error[2];
};

class LoadErrors : public ::testing::TestWithParam<BadModule> {};

TEST_P(LoadErrors, NameTheProblemAndLine) {
  const BadModule& c = GetParam();
  std::string err;
  auto m = load_module(ptx_module(c.body), &err);
  EXPECT_EQ(m, nullptr) << c.what;
  for (const char* s : c.expect_in_error)
    if (s) EXPECT_NE(err.find(s), std::string::npos) << c.what << ": error was: " << err;
}

// Line numbers count the 4 header lines ptx_module() prepends.
const BadModule kBad[] = {
    {"unknown instruction", ".visible .entry k()\n{\n  frobnicate.b32 %r1;\n}\n",
     {"PTX line 7", "frobnicate.b32"}},
    {"unknown modifier", ".visible .entry k()\n{\n  .reg .b32 %r<2>;\n  add.rn.u32 %r0, %r0, %r1;\n}\n",
     {"PTX line 8", "'.rn'"}},
    {"undeclared register", ".visible .entry k()\n{\n  .reg .b32 %r<2>;\n  add.u32 %r0, %r5, %r1;\n}\n",
     {"PTX line 8", "%r5"}},
    {"register out of its scope",
     ".visible .entry k()\n{\n  .reg .b32 %r<2>;\n  { .reg .b32 t;\n  mov.u32 t, 1; }\n  mov.u32 %r0, t;\n}\n",
     {"PTX line 10", "'t'"}},
    {"unknown label", ".visible .entry k()\n{\n  bra $L_nowhere;\n}\n", {"PTX line 7", "$L_nowhere"}},
    {"missing semicolon", ".visible .entry k()\n{\n  .reg .b32 %r<2>;\n  mov.u32 %r0, 1\n}\n", {"PTX line", "mov.u32"}},
    {"unsupported tensor load mode",
     ".visible .entry k()\n{\n  .reg .b64 %rd<3>;\n  .reg .b32 %r<3>;\n"
     "  cp.async.bulk.tensor.2d.shared::cluster.global.tile::gather4.mbarrier::complete_tx::bytes [%rd0], [%rd1, {%r0, %r1}], [%rd2];\n}\n",
     {"PTX line 9", "cp.async.bulk.tensor"}},
    {"float-only compare on an integer", ".visible .entry k()\n{\n  .reg .b32 %r<2>;\n  .reg .pred %p;\n"
     "  setp.equ.s32 %p, %r0, %r1;\n}\n", {"PTX line 9", "equ"}},
    {"guard that is not a predicate", ".visible .entry k()\n{\n  .reg .b32 %r<2>;\n  @%r0 mov.u32 %r1, 0;\n}\n",
     {"PTX line 8", "%r0"}},
    {"prefetch without a cache level", ".visible .entry k()\n{\n  .reg .b64 %rd;\n  prefetch.global [%rd];\n}\n",
     {"PTX line 8", "cache level"}},
    {"prefetch of shared memory", ".visible .entry k()\n{\n  .reg .b32 %r;\n  prefetch.shared.L1 [%r];\n}\n",
     {"PTX line 8", "prefetch"}},
    {"indirect call without a prototype", ".visible .entry k()\n{\n  .reg .b64 %rd;\n  call %rd, ();\n}\n",
     {"PTX line 8", "prototype"}},
    {"both cluster shape directives", ".visible .entry k()\n.reqnctapercluster 2\n.maxclusterrank 4\n{\n  ret;\n}\n",
     {"PTX line 7", ".maxclusterrank"}},
    {"zero CTAs per cluster", ".visible .entry k()\n.reqnctapercluster 2, 0, 1\n{\n  ret;\n}\n",
     {"PTX line 6", ".reqnctapercluster"}},
    {"zero cluster rank", ".visible .entry k()\n.maxclusterrank 0\n{\n  ret;\n}\n", {"PTX line 6", ".maxclusterrank"}},
    {"cluster shape without numbers", ".visible .entry k()\n.reqnctapercluster\n{\n  ret;\n}\n",
     {"PTX line", "number"}},
    {"cluster directive on a .func", ".func f()\n.explicitcluster\n{\n  ret;\n}\n", {"PTX line 6", ".explicitcluster"}},
};
INSTANTIATE_TEST_SUITE_P(Module, LoadErrors, ::testing::ValuesIn(kBad));

// Each entry keeps its own cluster directives, in every form nvcc and the ISA allow.
TEST(ModuleLayout, ClusterDirectives) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry none() { ret; }
.visible .entry x_only() .reqnctapercluster 4 { ret; }
.visible .entry x_y() .reqnctapercluster 2, 3 { ret; }
.visible .entry dims()
.explicitcluster
.reqnctapercluster 2, 1, 4
{ ret; }
.visible .entry explicit_only() .explicitcluster { ret; }
.visible .entry bounded()
.maxclusterrank 4
.maxntid 128, 1, 1
.minnctapersm 1
{ ret; }
)"));
  ASSERT_NE(m, nullptr);
  const struct {
    const char* name;
    Dim3 required;
    bool explicit_cluster;
    uint32_t max_rank;
  } cases[] = {
      {"none", {0, 0, 0}, false, 0},       {"x_only", {4, 1, 1}, false, 0},
      {"x_y", {2, 3, 1}, false, 0},        {"dims", {2, 1, 4}, true, 0},
      {"explicit_only", {0, 0, 0}, true, 0}, {"bounded", {0, 0, 0}, false, 4},
  };
  for (const auto& c : cases) {
    const Kernel* k = m->find_kernel(c.name);
    ASSERT_NE(k, nullptr) << c.name;
    const ClusterDirectives d = k->cluster_directives();
    EXPECT_EQ(d.required.x, c.required.x) << c.name;
    EXPECT_EQ(d.required.y, c.required.y) << c.name;
    EXPECT_EQ(d.required.z, c.required.z) << c.name;
    EXPECT_EQ(d.explicit_cluster, c.explicit_cluster) << c.name;
    EXPECT_EQ(d.max_rank, c.max_rank) << c.name;
  }
  EXPECT_EQ(m->find_kernel("bounded")->max_threads_per_block(), 128u) << "directives after the cluster ones still apply";
}

TEST(ModuleLayout, ParamsSharedLocalAndLimits) {
  auto m = load_or_die(ptx_module(R"(
.extern .shared .align 16 .b8 dyn[];
.visible .entry k(
  .param .u32 k_p0,
  .param .align 8 .b8 k_p1[248],
  .param .u64 k_p2
)
.reqntid 64, 2, 1
.minnctapersm 1
{
  .local .align 8 .b8 __local_depot0[40];
  .reg .b32 %r<123>;
  .shared .align 1024 .b8 tile[4096];
  .shared .align 4 .b8 flag[4];
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  const Kernel* k = m->find_kernel("k");
  ASSERT_NE(k, nullptr);
  ASSERT_EQ(k->params().size(), 3u);
  EXPECT_EQ(k->params()[0].offset, 0u);
  EXPECT_EQ(k->params()[1].offset, 8u);  // .align 8
  EXPECT_EQ(k->params()[1].size, 248u);
  EXPECT_EQ(k->params()[2].offset, 256u);
  EXPECT_EQ(k->param_buffer_size(), 264u);
  EXPECT_EQ(k->static_shared_bytes(), 4100u);  // tile at 0, flag at 4096
  EXPECT_GE(k->local_bytes(), 40u);
  EXPECT_EQ(k->max_threads_per_block(), 128u);
  EXPECT_GE(k->register_count(), 123u);
}

TEST(ModuleLayout, VariablesWithInitializers) {
  auto m = load_or_die(ptx_module(R"(
.global .align 4 .u32 counter = 7;
.const .align 4 .b8 table[8] = {1, 2, 3, 4, 5, 6, 7, 8};
.global .align 4 .f32 coef[2] = {1.5, 0f40000000};
.global .align 1 .b8 $str[3] = {104, 105, 0};
.global .align 8 .u64 ptr_to_counter = counter;
.visible .entry k() { ret; }
)"));
  ASSERT_NE(m, nullptr);
  uint64_t addr = 0, size = 0;
  ASSERT_TRUE(m->find_variable("counter", &addr, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(*reinterpret_cast<const uint32_t*>(addr), 7u);
  ASSERT_TRUE(m->find_variable("table", &addr, &size));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(addr)[5], 6);
  ASSERT_TRUE(m->find_variable("coef", &addr, &size));
  EXPECT_EQ(reinterpret_cast<const float*>(addr)[0], 1.5f);
  EXPECT_EQ(reinterpret_cast<const float*>(addr)[1], 2.0f);
  ASSERT_TRUE(m->find_variable("$str", &addr, &size));
  EXPECT_STREQ(reinterpret_cast<const char*>(addr), "hi");
  uint64_t counter = 0;
  ASSERT_TRUE(m->find_variable("counter", &counter, nullptr));
  ASSERT_TRUE(m->find_variable("ptr_to_counter", &addr, &size));
  EXPECT_EQ(*reinterpret_cast<const uint64_t*>(addr), counter);
  EXPECT_FALSE(m->find_variable("missing", &addr, &size));
}

// Inline asm leaves nested scopes that redeclare registers; each scope's name must resolve
// to its own register, and outer names must be visible inside.
TEST(ModuleLayout, NestedScopesRenameRegisters) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry k(.param .u64 out)
{
  .reg .b32 %r<3>;
  .reg .b64 %rd<2>;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, 5;
  // begin inline asm
  { .reg .b32 t; mov.u32 t, 10; add.u32 %r1, %r0, t; }
  // end inline asm
  { .reg .b32 t; .reg .pred p; setp.eq.u32 p, %r1, 15; selp.u32 t, 100, 200, p; add.u32 %r2, %r1, t; }
  // A declaration glued to its space, as inline assembly in the CUDA headers writes it.
  {.reg.b16 lo, hi;
   .reg.b32 w;
   mov.b32 {lo, hi}, %r2;
   mov.b32 w, {hi, lo};
   add.u32 %r2, %r2, w; }
  st.global.u32 [%rd0], %r2;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "k");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(4));
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  EXPECT_EQ(*out, 115u + (115u << 16));  // 115 plus its halves swapped
}

// The same inline asm with its labels appears twice: each scope's labels are its own, and
// an outer label is visible from inside a scope.
TEST(ModuleLayout, LabelsAreScopedLikeRegisters) {
  auto m = load_or_die(ptx_module(R"(
.visible .entry k(.param .u64 out)
{
  .reg .b32 %r<2>;
  .reg .b64 %rd;
  .reg .pred %p;
  ld.param.u64 %rd, [out];
  mov.u32 %r0, 0;
  { .reg .b32 t; .reg .pred q; mov.u32 t, 0;
  WAIT: add.u32 t, t, 1; setp.lt.u32 q, t, 3; @q bra WAIT; add.u32 %r0, %r0, t; }
  { .reg .b32 t; .reg .pred q; mov.u32 t, 10;
  WAIT: add.u32 t, t, 1; setp.lt.u32 q, t, 14; @q bra WAIT; add.u32 %r0, %r0, t;
  setp.gt.u32 q, %r0, 0; @q bra OUT; }
  mov.u32 %r0, 999;
OUT:
  st.global.u32 [%rd], %r0;
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "k");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(4));
  LaunchResult r = l.run({1, 1, 1}, {1, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  EXPECT_EQ(*out, 3u + 14u);
}

}  // namespace
}  // namespace emu::test
