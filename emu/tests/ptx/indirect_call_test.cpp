// Calls through a register (function pointers, virtual calls): the callee may differ per
// lane, function addresses can be taken with mov and stored in initializers, and a pointer
// that names no function or a signature mismatch faults with the PTX line.
#include <gtest/gtest.h>

#include <string>

#include "ptx_harness.h"

namespace emu::test {
namespace {

// Prepended to both kernels. twice and square share one signature so that a single call site can
// reach either, while none takes no argument and serves as the mismatch. The table initializer
// needs function addresses resolved at load.
const char* kFunctions = R"(
.func (.param .b32 r) twice(.param .b32 a)
{
  .reg .b32 %r<2>;
  ld.param.b32 %r0, [a];
  add.u32 %r1, %r0, %r0;
  st.param.b32 [r], %r1;
  ret;
}
.func (.param .b32 r) square(.param .b32 a)
{
  .reg .b32 %r<2>;
  ld.param.b32 %r0, [a];
  mul.lo.u32 %r1, %r0, %r0;
  st.param.b32 [r], %r1;
  ret;
}
.func (.param .b32 r) none()
{
  st.param.b32 [r], 7;
  ret;
}
.global .align 8 .u64 table[2] = {twice, square};
)";

// Call through p(%rd4) with argument %r1, result into %r2.
const char* kCall = R"(
  {
  .param .b32 arg;
  st.param.b32 [arg], %r1;
  .param .b32 ret;
  proto : .callprototype (.param .b32 _) _ (.param .b32 _);
  call (ret), %rd4, (arg), proto;
  ld.param.b32 %r2, [ret];
  }
)";

// Even lanes load table[0] and odd lanes table[1], so one call instruction has two callees within
// a warp. Each lane's result must come back into its own %r2.
TEST(IndirectCalls, EachLaneCallsTheFunctionItsPointerNames) {
  auto m = load_or_die(ptx_module(std::string(kFunctions) + R"(
.visible .entry k(.param .u64 out)
{
  .reg .b32 %r<4>;
  .reg .b64 %rd<6>;
  .reg .pred %p0;
  ld.param.u64 %rd0, [out];
  mov.u32 %r0, %laneid;
  add.u32 %r1, %r0, 1;
  and.b32 %r3, %r0, 1;
  mul.wide.u32 %rd1, %r3, 8;
  mov.u64 %rd2, table;
  add.s64 %rd3, %rd2, %rd1;
  ld.global.u64 %rd4, [%rd3];
)" + kCall + R"(
  mov.u64 %rd5, square;
  setp.eq.u64 %p0, %rd5, %rd4;
  selp.u32 %r3, 1, 0, %p0;
  mul.wide.u32 %rd1, %r0, 8;
  add.s64 %rd3, %rd0, %rd1;
  st.global.v2.u32 [%rd3], {%r2, %r3};
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "k");
  uint32_t* out = reinterpret_cast<uint32_t*>(l.buffer(32 * 8));
  LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
  ASSERT_EQ(r.fault, FaultKind::None) << r.report;
  for (uint32_t lane = 0; lane < 32; ++lane) {
    uint32_t a = lane + 1;
    // Lane 3 passes 4 and gets 16 from square; lane 4 passes 5 and gets 10 from twice.
    EXPECT_EQ(out[2 * lane], (lane & 1) ? a * a : 2 * a) << "lane " << lane;
    // Only odd lanes hold the address of square, so the comparison must be false in even lanes.
    EXPECT_EQ(out[2 * lane + 1], lane & 1) << "mov of a function name equals the table entry, lane " << lane;
  }
}

struct BadCall {
  const char* what;
  const char* pointer;  // PTX setting %rd4
  // The expected fault as its printed name, compared with fault_name.
  const char* fault;
  const char* report_has;
};

class IndirectCallFaults : public ::testing::TestWithParam<BadCall> {};

// The pointer code must come before the call text, which reads %rd4. There is no out parameter,
// since the launch is expected to fault before any result exists.
TEST_P(IndirectCallFaults, AreReportedWithTheCall) {
  const BadCall& c = GetParam();
  auto m = load_or_die(ptx_module(std::string(kFunctions) + R"(
.visible .entry k()
{
  .reg .b32 %r<4>;
  .reg .b64 %rd<6>;
  mov.u32 %r1, 3;
  )" + c.pointer + "\n" + kCall + R"(
  ret;
}
)"));
  ASSERT_NE(m, nullptr);
  Launch l(*m, "k");
  LaunchResult r = l.run({1, 1, 1}, {32, 1, 1});
  EXPECT_EQ(fault_name(r.fault), std::string(c.fault)) << c.what << "\n" << r.report;
  EXPECT_NE(r.report.find(c.report_has), std::string::npos) << c.what << "\n" << r.report;
  // The report must quote the call itself, so the reader can find which indirect call went wrong.
  EXPECT_NE(r.report.find("call (ret), %rd4"), std::string::npos) << c.what << "\n" << r.report;
}

const BadCall kBadCalls[] = {
    {"null pointer", "mov.u64 %rd4, 0;", "InvalidPc", "indirect call to 0x0, which is not a function"},
    {"data address", "mov.u64 %rd4, table;", "InvalidPc", "which is not a function"},
    {"wrong signature", "mov.u64 %rd4, none;", "IllegalInstruction", "does not match its signature"},
};
// The last row does name a real function, but the prototype passes one argument and none accepts
// zero, so the fault kind differs from the two bad addresses.
INSTANTIATE_TEST_SUITE_P(Pointers, IndirectCallFaults, ::testing::ValuesIn(kBadCalls));

}  // namespace
}  // namespace emu::test
