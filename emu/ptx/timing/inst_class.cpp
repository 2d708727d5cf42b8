#include "timing/inst_class.h"

#include <cctype>
#include <string>

namespace emu::ptx::timing {
namespace {

bool has(std::string_view op, std::string_view part) {
  size_t p = 0;
  while ((p = op.find(part, p)) != std::string_view::npos) {
    size_t end = p + part.size();
    if ((p == 0 || op[p - 1] == '.') && (end == op.size() || op[end] == '.')) return true;
    ++p;
  }
  return false;
}

bool starts(std::string_view op, std::string_view base) {
  return op.substr(0, base.size()) == base && (op.size() == base.size() || op[base.size()] == '.');
}

}  // namespace

InstTiming classify(std::string_view text) {
  InstTiming t;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && text[i] == '@') {
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  }
  size_t e = i;
  while (e < text.size() && text[e] != ' ' && text[e] != '\t' && text[e] != ';') ++e;
  std::string_view op = text.substr(i, e - i);
  const bool f16 = has(op, "f16") || has(op, "bf16") || has(op, "f16x2") || has(op, "bf16x2");
  const bool f32 = has(op, "f32");
  const bool f64 = has(op, "f64");

  if (starts(op, "wgmma")) {
    if (has(op, "mma_async")) {
      t.cls = Cls::Mma;
      size_t p = op.find(".m64n");
      if (p != std::string_view::npos) t.n = static_cast<uint16_t>(std::stoi(std::string(op.substr(p + 5, 3))));
    } else if (has(op, "commit_group")) {
      t.cls = Cls::MmaCommit;
    } else if (has(op, "wait_group")) {
      t.cls = Cls::MmaWait;
    }
    return t;
  }
  if (starts(op, "cp.async") || starts(op, "cp.reduce.async.bulk")) {
    const bool bulk = has(op, "bulk");
    if (has(op, "commit_group")) t.cls = bulk ? Cls::BulkCommit : Cls::CpCommit;
    else if (has(op, "wait_group") || has(op, "wait_all")) t.cls = bulk ? Cls::BulkWait : Cls::CpWait;
    else if (has(op, "bulk.prefetch") && !has(op, "tensor")) t.cls = Cls::PrefetchL2;
    else if (bulk && has(op, "mbarrier::complete_tx::bytes")) t.cls = Cls::BulkLoad;
    else if (bulk && has(op, "bulk_group")) t.cls = Cls::BulkStore;
    else if (bulk) t.cls = Cls::Int;  // cp.async.bulk.prefetch.tensor
    else if (has(op, "mbarrier")) t.cls = Cls::CpMbarArrive;
    else t.cls = Cls::CpAsync;
    t.bypass_l1 = has(op, "cg");  // .cg caches at L2 only, .ca at every level
    return t;
  }
  if (starts(op, "prefetch") && !has(op, "tensormap")) {
    t.cls = Cls::PrefetchLine;
    t.bypass_l1 = !has(op, "L1");
    return t;
  }
  if (starts(op, "mbarrier") && (has(op, "try_wait") || has(op, "test_wait"))) {
    t.cls = Cls::MbarWait;
    return t;
  }
  if (starts(op, "ldmatrix")) { t.cls = Cls::LdMatrix; return t; }
  if (starts(op, "stmatrix")) { t.cls = Cls::StMatrix; return t; }
  if (starts(op, "barrier.cluster")) {
    t.cls = Cls::ClusterBarrier;
    t.arrive_only = has(op, "arrive");
    return t;
  }
  if ((starts(op, "bar") || starts(op, "barrier")) && !has(op, "warp")) {
    t.cls = Cls::Barrier;
    t.arrive_only = has(op, "arrive");
    return t;
  }
  if (starts(op, "ld") || starts(op, "ldu") || starts(op, "st") || starts(op, "atom") || starts(op, "red")) {
    if (starts(op, "st") && !starts(op, "stmatrix")) t.cls = Cls::Store;
    else if (starts(op, "atom")) t.cls = Cls::Atomic;
    else if (starts(op, "red")) t.cls = Cls::Atomic;
    else t.cls = Cls::Load;
    t.bypass_l1 = has(op, "cg") || has(op, "cv") || has(op, "volatile") || has(op, "relaxed") ||
                  has(op, "acquire") || t.cls != Cls::Load;
    return t;
  }
  if (starts(op, "bra") || starts(op, "brx") || starts(op, "call") || starts(op, "ret")) {
    t.cls = Cls::Branch;
    return t;
  }
  if (starts(op, "exit") || starts(op, "trap")) { t.cls = Cls::Exit; return t; }
  if (starts(op, "shfl") || starts(op, "vote") || starts(op, "match") || starts(op, "redux")) {
    t.cls = Cls::Shuffle;
    return t;
  }
  if (starts(op, "ex2") || starts(op, "lg2") || starts(op, "rsqrt") || starts(op, "sin") || starts(op, "cos") ||
      starts(op, "tanh") || (starts(op, "rcp") && has(op, "approx")) || (starts(op, "sqrt") && has(op, "approx"))) {
    t.cls = Cls::Mufu;
    return t;
  }
  if ((starts(op, "rcp") || starts(op, "sqrt") || starts(op, "div")) && (f32 || f64)) {
    t.cls = f64 ? Cls::Fp64 : Cls::Mufu;
    return t;
  }
  if (starts(op, "div") || starts(op, "rem")) {
    // By a literal the compiler multiplies and shifts instead: an integer instruction.
    size_t end = text.find(';');
    if (end == std::string_view::npos) end = text.size();
    size_t last = text.rfind(',', end);
    last = last == std::string_view::npos ? end : last + 1;
    while (last < end && (text[last] == ' ' || text[last] == '\t')) ++last;
    const bool literal = last < end && (std::isdigit(static_cast<unsigned char>(text[last])) || text[last] == '-');
    t.cls = literal ? Cls::Int : Cls::IntDiv;
    return t;
  }
  if (starts(op, "cvt")) {
    t.cls = (f16 || f32 || f64) ? Cls::Convert : Cls::Int;
    return t;
  }
  if (starts(op, "add") || starts(op, "sub") || starts(op, "mul") || starts(op, "fma") || starts(op, "mad") ||
      starts(op, "neg") || starts(op, "abs") || starts(op, "copysign")) {
    if (f64) t.cls = Cls::Fp64;
    else if (f16) t.cls = Cls::Half2;
    else if (f32) t.cls = Cls::Fp32;
    else t.cls = Cls::Int;
    return t;
  }
  t.cls = Cls::Int;  // integer/logic ALU, compares, moves, selects, mbarrier and fences
  return t;
}

std::vector<InstTiming> classes_of(const Program& prog) {
  std::vector<InstTiming> v(prog.code.size());
  for (size_t pc = 0; pc < prog.code.size(); ++pc) v[pc] = classify(prog.texts[prog.code[pc].text]);
  return v;
}

}  // namespace emu::ptx::timing
