// What an instruction-family decoder sees of the instruction being decoded: its modifiers,
// its operands, and resolution of registers, immediates, symbols and labels to slots.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "decode/program.h"
#include "parse/ast.h"

namespace emu::ptx {

class Decoder;

class DecodeCtx {
 public:
  DecodeCtx(Decoder* d, const ast::Instr* in, Inst* inst, Program* prog);

  const ast::Instr& instr() const { return *in_; }
  Inst& inst() { return *inst_; }
  Program& prog() { return *prog_; }
  const std::string& base() const { return base_; }   // first component of the opcode
  const std::vector<std::string>& mods() const { return mods_; }

  // Modifiers (the dotted components after the base name). Each consumed modifier is marked;
  // the decoder rejects an instruction that leaves any modifier unconsumed.
  bool take(std::string_view m);
  int take_one_of(std::initializer_list<const char*> options);  // index, or -1
  bool take_prefix(std::string_view prefix, std::string* rest);  // e.g. "L2::" qualifiers
  Ty take_type();                 // next unconsumed type modifier, or Ty::None
  Space take_space();             // state space modifier, Space::Generic if none
  void take_cache_hints();        // cache, ordering and scope qualifiers (no semantic effect)
  std::string leftover() const;   // first unconsumed modifier, empty if none

  // Operands.
  size_t nops() const { return in_->operands.size(); }
  const ast::Operand& op(size_t i) const { return in_->operands[i]; }
  bool need_ops(size_t lo, size_t hi);
  bool need_ops(size_t n) { return need_ops(n, n); }

  uint32_t src(size_t i, Ty t) { return src_op(op(i), t); }
  uint32_t src_op(const ast::Operand& o, Ty t);
  uint32_t dst(size_t i) { return dst_op(op(i)); }
  uint32_t dst_op(const ast::Operand& o);
  // Predicate source that may be negated (!p). Returns slot, sets *neg.
  uint32_t pred_src(size_t i, bool* neg);
  // Address operand [base+off] or a symbol; sets inst.a (base slot), inst.imm (offset) and
  // adjusts inst.space for per-thread parameters. with_coords admits [base, {coordinates}].
  bool address(size_t i, Space* space, bool with_coords = false);
  uint32_t const_slot(uint64_t value);
  uint32_t sink_slot();
  Decoder& decoder() { return *dec_; }
  uint32_t add_list(const std::vector<uint32_t>& slots);
  int slot_bits(uint32_t slot) const;
  bool is_register(const ast::Operand& o) const;
  bool label_target(size_t i, uint32_t* pc);
  int function_index(const std::string& name) const;
  bool symbol_value(const std::string& name, int64_t* value, Space* space) const;

  bool fail(const std::string& message);
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

  std::vector<uint32_t> reads, writes;  // registers touched, for hazard tracking

 private:
  Decoder* dec_;
  const ast::Instr* in_;
  Inst* inst_;
  Program* prog_;
  std::string base_;
  std::vector<std::string> mods_;
  std::vector<bool> used_;
  bool failed_ = false;
  std::string error_;
};

using DecodeFn = bool (*)(DecodeCtx&);

// Instruction families register their decoders by base name ("add", "ld", "wgmma", ...).
void register_decoder(const char* base, DecodeFn fn);
DecodeFn find_decoder(const std::string& base);

}  // namespace emu::ptx
