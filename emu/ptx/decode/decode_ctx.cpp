// Operand and modifier resolution for instruction-family decoders, and their registry.
#include "decode/decode_ctx.h"

#include <unordered_map>

#include "decode/decoder.h"
#include "tensorcore/float16.h"

namespace emu::ptx {
namespace {

struct SpecialName {
  const char* name;
  uint32_t slot;
};

constexpr SpecialName kSpecials[] = {
    {"%tid.x", kSlotTidX},         {"%tid.y", kSlotTidY},         {"%tid.z", kSlotTidZ},
    {"%ntid.x", kSlotNtidX},       {"%ntid.y", kSlotNtidY},       {"%ntid.z", kSlotNtidZ},
    {"%ctaid.x", kSlotCtaidX},     {"%ctaid.y", kSlotCtaidY},     {"%ctaid.z", kSlotCtaidZ},
    {"%nctaid.x", kSlotNctaidX},   {"%nctaid.y", kSlotNctaidY},   {"%nctaid.z", kSlotNctaidZ},
    {"%laneid", kSlotLaneid},      {"%warpid", kSlotWarpid},      {"%nwarpid", kSlotNwarpid},
    {"%smid", kSlotSmid},          {"%nsmid", kSlotNsmid},        {"%gridid", kSlotGridid},
    {"%lanemask_eq", kSlotLanemaskEq}, {"%lanemask_le", kSlotLanemaskLe},
    {"%lanemask_lt", kSlotLanemaskLt}, {"%lanemask_ge", kSlotLanemaskGe},
    {"%lanemask_gt", kSlotLanemaskGt}, {"%dynamic_smem_size", kSlotDynSmem},
    {"%total_smem_size", kSlotTotalSmem},
    {"%clusterid.x", kSlotClusteridX},  {"%clusterid.y", kSlotClusteridY},  {"%clusterid.z", kSlotClusteridZ},
    {"%nclusterid.x", kSlotNclusteridX}, {"%nclusterid.y", kSlotNclusteridY}, {"%nclusterid.z", kSlotNclusteridZ},
    {"%cluster_ctaid.x", kSlotClusterCtaidX}, {"%cluster_ctaid.y", kSlotClusterCtaidY},
    {"%cluster_ctaid.z", kSlotClusterCtaidZ}, {"%cluster_nctaid.x", kSlotClusterNctaidX},
    {"%cluster_nctaid.y", kSlotClusterNctaidY}, {"%cluster_nctaid.z", kSlotClusterNctaidZ},
    {"%cluster_ctarank", kSlotClusterCtarank}, {"%cluster_nctarank", kSlotClusterNctarank},
    {"%is_explicit_cluster", kSlotIsExplicitCluster},
};

std::unordered_map<std::string, DecodeFn>& registry() {
  static std::unordered_map<std::string, DecodeFn> r;
  return r;
}

// Encodes a literal as the bits an operand of type t holds.
uint64_t encode_int(int64_t v, Ty t) {
  switch (t) {
    case Ty::F32: return f32_bits(static_cast<float>(v));
    case Ty::F64: return f64_bits(static_cast<double>(v));
    case Ty::F16: return f32_to_f16(static_cast<float>(v));
    case Ty::BF16: return f32_to_bf16(static_cast<float>(v));
    default: return static_cast<uint64_t>(v);
  }
}

uint64_t encode_float(const ast::Operand& o, Ty t) {
  double d;
  if (o.hex_float) {
    if (!ty_is_float(t) || t == Ty::F16x2 || t == Ty::BF16x2) return o.fbits;  // raw bits
    d = o.is_f32 ? static_cast<double>(bits_f32(static_cast<uint32_t>(o.fbits))) : bits_f64(o.fbits);
    if (o.is_f32 && t == Ty::F32) return o.fbits;
    if (!o.is_f32 && t == Ty::F64) return o.fbits;
  } else {
    d = bits_f64(o.fbits);
    if (!ty_is_float(t)) return static_cast<uint64_t>(static_cast<int64_t>(d));
  }
  switch (t) {
    case Ty::F32: return f32_bits(static_cast<float>(d));
    case Ty::F64: return f64_bits(d);
    case Ty::F16: return f32_to_f16(static_cast<float>(d));
    case Ty::BF16: return f32_to_bf16(static_cast<float>(d));
    default: return f64_bits(d);
  }
}

}  // namespace

void register_decoder(const char* base, DecodeFn fn) { registry()[base] = fn; }

DecodeFn find_decoder(const std::string& base) {
  auto it = registry().find(base);
  return it == registry().end() ? nullptr : it->second;
}

DecodeCtx::DecodeCtx(Decoder* d, const ast::Instr* in, Inst* inst, Program* prog)
    : dec_(d), in_(in), inst_(inst), prog_(prog) {
  const std::string& s = in->opcode;
  size_t dot = s.find('.');
  base_ = s.substr(0, dot);
  while (dot != std::string::npos) {
    size_t next = s.find('.', dot + 1);
    mods_.push_back(s.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1));
    dot = next;
  }
  used_.assign(mods_.size(), false);
}

bool DecodeCtx::take(std::string_view m) {
  for (size_t i = 0; i < mods_.size(); ++i)
    if (!used_[i] && mods_[i] == m) {
      used_[i] = true;
      return true;
    }
  return false;
}

int DecodeCtx::take_one_of(std::initializer_list<const char*> options) {
  int k = 0;
  for (const char* o : options) {
    if (take(o)) return k;
    ++k;
  }
  return -1;
}

bool DecodeCtx::take_prefix(std::string_view prefix, std::string* rest) {
  for (size_t i = 0; i < mods_.size(); ++i)
    if (!used_[i] && mods_[i].compare(0, prefix.size(), prefix) == 0) {
      used_[i] = true;
      if (rest) *rest = mods_[i].substr(prefix.size());
      return true;
    }
  return false;
}

Ty DecodeCtx::take_type() {
  for (size_t i = 0; i < mods_.size(); ++i) {
    if (used_[i]) continue;
    Ty t = ty_from_name(mods_[i]);
    if (t != Ty::None) {
      used_[i] = true;
      return t;
    }
  }
  return Ty::None;
}

Space DecodeCtx::take_space() {
  // The first state-space modifier in written order (cp.async names destination, then source).
  static const std::pair<const char*, Space> kSpaces[] = {
      {"global", Space::Global},         {"shared", Space::Shared},       {"shared::cta", Space::Shared},
      {"shared::cluster", Space::Shared}, {"local", Space::Local},        {"param", Space::Param},
      {"param::entry", Space::Param},    {"param::func", Space::Param},   {"const", Space::Const}};
  for (size_t i = 0; i < mods_.size(); ++i) {
    if (used_[i]) continue;
    for (const auto& [name, sp] : kSpaces)
      if (mods_[i] == name) {
        used_[i] = true;
        if (mods_[i] == "shared::cluster") inst_->cluster_shared = true;
        return sp;
      }
  }
  return Space::Generic;
}

void DecodeCtx::take_cache_hints() {
  static const char* kHints[] = {"ca", "cg", "cs", "lu", "cv", "wb", "wt", "nc", "volatile", "relaxed",
                                 "acquire", "release", "acq_rel", "sc", "weak", "mmio", "cta", "gpu",
                                 "sys", "cluster"};
  for (const char* h : kHints) take(h);
  while (take_prefix("L1::", nullptr) || take_prefix("L2::", nullptr)) {
  }
}

std::string DecodeCtx::leftover() const {
  for (size_t i = 0; i < mods_.size(); ++i)
    if (!used_[i]) return mods_[i];
  return "";
}

bool DecodeCtx::need_ops(size_t lo, size_t hi) {
  if (nops() < lo || nops() > hi)
    return fail("expects " + (lo == hi ? std::to_string(lo) : std::to_string(lo) + ".." + std::to_string(hi)) +
                " operands, got " + std::to_string(nops()));
  return true;
}

bool DecodeCtx::fail(const std::string& message) {
  if (!failed_) {
    failed_ = true;
    error_ = message;
  }
  return false;
}

uint32_t DecodeCtx::const_slot(uint64_t value) { return dec_->const_slot(value); }

uint32_t DecodeCtx::add_list(const std::vector<uint32_t>& slots) {
  uint32_t at = static_cast<uint32_t>(prog_->lists.size());
  prog_->lists.insert(prog_->lists.end(), slots.begin(), slots.end());
  return at;
}

int DecodeCtx::slot_bits(uint32_t slot) const {
  return slot < prog_->slot_bits.size() ? prog_->slot_bits[slot] : 0;
}

bool DecodeCtx::is_register(const ast::Operand& o) const {
  Symbol s;
  return o.kind == ast::Operand::Name && dec_->lookup(o.name, &s) && s.slot != kNoSlot &&
         s.slot >= kSlotSpecialCount;
}

uint32_t DecodeCtx::src_op(const ast::Operand& o, Ty t) {
  switch (o.kind) {
    case ast::Operand::Int: return const_slot(encode_int(o.ival, t));
    case ast::Operand::Float: return const_slot(encode_float(o, t));
    case ast::Operand::Name: {
      for (const auto& sp : kSpecials)
        if (o.name == sp.name) return sp.slot;
      if (o.name == "WARP_SZ") return const_slot(encode_int(kLanes, t));
      if (o.name == "%envreg1") return kSlotEnvreg1;
      if (o.name == "%envreg2") return kSlotEnvreg2;
      if (o.name.compare(0, 7, "%envreg") == 0 || o.name.compare(0, 3, "%pm") == 0) return kSlotZero;
      Symbol s;
      if (!dec_->lookup(o.name, &s)) {
        fail("unknown name '" + o.name + "'");
        return kSlotZero;
      }
      if (s.slot != kNoSlot) {
        if (o.ival) {
          fail("offset on '" + o.name + "' is not supported here");
          return kSlotZero;
        }
        if (s.slot >= kSlotSpecialCount) reads.push_back(s.slot);
        return s.slot;
      }
      return const_slot(static_cast<uint64_t>(s.value + o.ival));
    }
    default:
      fail("unexpected operand form");
      return kSlotZero;
  }
}

uint32_t DecodeCtx::dst_op(const ast::Operand& o) {
  if (o.kind == ast::Operand::Sink) return sink_slot();
  Symbol s;
  if (o.kind != ast::Operand::Name || !dec_->lookup(o.name, &s) || s.slot == kNoSlot || s.slot < kSlotSpecialCount) {
    fail("destination '" + (o.kind == ast::Operand::Name ? o.name : std::string("?")) + "' is not a register");
    return sink_slot();
  }
  writes.push_back(s.slot);
  return s.slot;
}

uint32_t DecodeCtx::sink_slot() { return dec_->sink_slot(); }

uint32_t DecodeCtx::pred_src(size_t i, bool* neg) {
  *neg = false;
  const ast::Operand& o = op(i);
  if (o.kind == ast::Operand::Not) {
    *neg = true;
    return src_op(o.items[0], Ty::Pred);
  }
  return src_op(o, Ty::Pred);
}

bool DecodeCtx::address(size_t i, Space* space, bool with_coords) {
  const ast::Operand& o = op(i);
  if (o.kind != ast::Operand::Address) return fail("operand " + std::to_string(i) + " is not an address");
  if (!o.items.empty() && !with_coords) return fail("operand " + std::to_string(i) + " has an unexpected coordinate vector");
  inst_->imm = o.ival;
  if (o.name.empty()) {
    inst_->a = kSlotZero;
    return true;
  }
  Symbol s;
  if (!dec_->lookup(o.name, &s)) return fail("unknown name '" + o.name + "' in address");
  // A variable of the per-block or per-thread spaces named in a generic address stands for
  // its generic address.
  const bool generic = *space == Space::Generic && !s.thread_param;
  const int64_t window = !generic ? 0
                         : s.space == Space::Shared ? static_cast<int64_t>(kSharedWindow)
                         : s.space == Space::Local  ? static_cast<int64_t>(kLocalWindow)
                                                    : 0;
  if (s.slot != kNoSlot) {
    inst_->a = s.slot;
    if (s.slot >= kSlotSpecialCount) reads.push_back(s.slot);
    if (s.slot == kSlotDynSmemBase) inst_->imm += window;
    return true;
  }
  inst_->a = kSlotZero;
  inst_->imm = s.value + o.ival + window;
  if (s.thread_param && *space == Space::Param) *space = Space::Local;
  if (s.space == Space::Param && *space == Space::Generic) {
    *space = Space::Param;
  }
  return true;
}

bool DecodeCtx::label_target(size_t i, uint32_t* pc) {
  const ast::Operand& o = op(i);
  if (o.kind != ast::Operand::Name) return fail("branch target is not a label");
  if (!dec_->label(o.name, pc)) return fail("unknown label '" + o.name + "'");
  return true;
}

int DecodeCtx::function_index(const std::string& name) const { return dec_->function_index(name); }

bool DecodeCtx::symbol_value(const std::string& name, int64_t* value, Space* space) const {
  Symbol s;
  if (!dec_->lookup(name, &s) || s.slot != kNoSlot) return false;
  *value = s.value;
  *space = s.space;
  return true;
}

}  // namespace emu::ptx
