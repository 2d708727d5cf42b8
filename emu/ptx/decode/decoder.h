// Turns a parsed module into a decoded Program: lays out variables, allocates register slots
// with scope-correct naming, resolves labels and calls, and runs each family's decoder.
#pragma once

#include <map>
#include <set>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "decode/program.h"
#include "parse/ast.h"

namespace emu::ptx {

struct Symbol {
  Space space = Space::Global;
  int64_t value = 0;             // address in its space
  uint32_t slot = kNoSlot;       // for registers and the dynamic shared base
  uint64_t size = 0;
  bool thread_param = false;     // .param living in the per-thread frame
};

class Decoder {
 public:
  // Decodes the entry named `entry` (every entry if empty) and all .func bodies into prog.
  // Module variables are allocated in `globals` the first time and reused after that.
  Decoder(Program* prog, std::shared_ptr<ModuleStorage> globals, std::string entry)
      : prog_(prog), globals_(std::move(globals)), entry_(std::move(entry)) {}
  bool decode(const ast::Module& m, std::string* error);

  // Used by DecodeCtx.
  bool lookup(const std::string& name, Symbol* sym) const;
  uint32_t const_slot(uint64_t value);
  bool label(const std::string& name, uint32_t* pc) const;
  int function_index(const std::string& name) const;
  uint32_t sink_slot();
  void note_call(const std::string& name);

 private:
  Program* prog_;
  std::shared_ptr<ModuleStorage> globals_;
  std::string entry_;
  std::vector<std::unordered_map<std::string, Symbol>> scopes_;
  std::unordered_map<std::string, Symbol> module_syms_;
  std::unordered_map<std::string, int> func_index_;
  std::unordered_map<uint64_t, uint32_t> consts_;
  // Labels of the function being decoded: per scope id, name -> pc.
  std::vector<std::unordered_map<std::string, uint32_t>> label_scopes_;
  std::vector<int> label_parent_;
  int cur_label_scope_ = 0;
  uint32_t entry_shared_top_ = 0;
  uint32_t dyn_align_ = 16;
  uint32_t sink_ = kNoSlot;
  std::set<std::string> called_;

  bool layout_module_variables(const ast::Module& m, std::string* error);
  bool declare_function(const ast::Function& f, std::string* error);
  bool decode_function(const ast::Function& f, std::string* error);
  bool decode_instruction(const ast::Instr& in, std::string* error);
  bool declare_local(const ast::VarDecl& v, FunctionInfo* fi, bool entry, std::string* error);
  uint32_t new_slot(int bits);
  uint32_t alloc_frame(uint64_t size, uint32_t align);
};

}  // namespace emu::ptx
