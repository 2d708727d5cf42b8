// Module decoding: variable layout, functions, register declarations, labels and instructions.
#include "decode/decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "decode/decode_ctx.h"
#include "tensorcore/float16.h"

namespace emu::ptx {
namespace {

uint64_t align_up(uint64_t v, uint64_t a) { return a <= 1 ? v : (v + a - 1) / a * a; }

std::string at_line(uint32_t line) { return "PTX line " + std::to_string(line) + ": "; }

int elem_bytes(const ast::VarDecl& v) {
  Ty t = ty_from_name(v.type);
  int bits = ty_bits(t);
  return std::max(1, bits / 8) * v.vector;
}

uint64_t elem_count(const ast::VarDecl& v) {
  uint64_t n = 1;
  for (int64_t d : v.dims) n *= static_cast<uint64_t>(d);
  return n;
}

void render_operand(const ast::Operand& o, std::string* out) {
  switch (o.kind) {
    case ast::Operand::Name:
      *out += o.name;
      if (o.ival) *out += "+" + std::to_string(o.ival);
      break;
    case ast::Operand::Int: *out += std::to_string(o.ival); break;
    case ast::Operand::Float: {
      char buf[32];
      std::snprintf(buf, sizeof buf, o.is_f32 ? "0f%08llX" : "0d%016llX", static_cast<unsigned long long>(o.fbits));
      *out += buf;
      break;
    }
    case ast::Operand::Address:
      *out += "[" + o.name;
      if (o.ival || o.name.empty()) *out += (o.name.empty() ? "" : "+") + std::to_string(o.ival);
      if (!o.items.empty()) {
        *out += ", ";
        render_operand(o.items[0], out);
      }
      *out += "]";
      break;
    case ast::Operand::Vector:
    case ast::Operand::List:
      *out += o.kind == ast::Operand::Vector ? "{" : "(";
      for (size_t i = 0; i < o.items.size(); ++i) {
        if (i) *out += ", ";
        render_operand(o.items[i], out);
      }
      *out += o.kind == ast::Operand::Vector ? "}" : ")";
      break;
    case ast::Operand::Pair:
      render_operand(o.items[0], out);
      *out += "|";
      render_operand(o.items[1], out);
      break;
    case ast::Operand::Not:
      *out += "!";
      render_operand(o.items[0], out);
      break;
    case ast::Operand::Sink: *out += "_"; break;
  }
}

std::string render(const ast::Instr& in) {
  std::string s;
  if (!in.guard.empty()) s += std::string("@") + (in.guard_negated ? "!" : "") + in.guard + " ";
  s += in.opcode;
  for (size_t i = 0; i < in.operands.size(); ++i) {
    s += i ? ", " : " ";
    render_operand(in.operands[i], &s);
  }
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Decoder

uint32_t Decoder::new_slot(int bits) {
  prog_->slot_bits.push_back(static_cast<uint8_t>(bits));
  return prog_->nslots++;
}

uint32_t Decoder::const_slot(uint64_t value) {
  auto it = consts_.find(value);
  if (it != consts_.end()) return it->second;
  uint32_t s = new_slot(0);
  consts_[value] = s;
  prog_->constants.emplace_back(s, value);
  return s;
}

uint32_t Decoder::sink_slot() {
  if (sink_ == kNoSlot) sink_ = new_slot(64);
  return sink_;
}

uint32_t Decoder::alloc_frame(uint64_t size, uint32_t align) {
  uint64_t at = align_up(prog_->frame_bytes, std::max<uint32_t>(align, 1));
  prog_->frame_bytes = static_cast<uint32_t>(at + size);
  return static_cast<uint32_t>(at);
}

bool Decoder::lookup(const std::string& name, Symbol* sym) const {
  for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
    auto f = it->find(name);
    if (f != it->end()) {
      *sym = f->second;
      return true;
    }
  }
  auto g = module_syms_.find(name);
  if (g != module_syms_.end()) {
    *sym = g->second;
    return true;
  }
  int fi = function_index(name);
  if (fi >= 0) {  // a function's name stands for its address
    *sym = Symbol();
    sym->value = static_cast<int64_t>(kFunctionBase + static_cast<uint64_t>(fi) * kFunctionStride);
    return true;
  }
  return false;
}

bool Decoder::label(const std::string& name, uint32_t* pc) const {
  for (int s = cur_label_scope_; s >= 0; s = label_parent_[s]) {
    auto it = label_scopes_[s].find(name);
    if (it != label_scopes_[s].end()) {
      *pc = it->second;
      return true;
    }
  }
  return false;
}

int Decoder::function_index(const std::string& name) const {
  auto it = func_index_.find(name);
  return it == func_index_.end() ? -1 : it->second;
}

bool Decoder::layout_module_variables(const ast::Module& m, std::string* error) {
  std::vector<std::pair<const ast::VarDecl*, uint8_t*>> named_inits;
  ModuleStorage& G = *prog_->globals;
  const bool allocate = G.variables.empty() && G.buffers.empty();
  for (const ast::VarDecl& v : m.globals) {
    Symbol s;
    uint64_t esz = static_cast<uint64_t>(elem_bytes(v));
    uint64_t count = elem_count(v);
    uint64_t size = esz * count;
    uint32_t align = v.align ? static_cast<uint32_t>(v.align) : static_cast<uint32_t>(std::min<uint64_t>(esz, 16));
    if (v.space == "shared") {
      s.space = Space::Shared;
      if (v.is_extern || (!v.dims.empty() && v.dims.back() == 0)) {
        s.slot = kSlotDynSmemBase;
        dyn_align_ = std::max(dyn_align_, align);
      } else {
        uint64_t at = align_up(prog_->module_shared_bytes, align);
        prog_->module_shared_bytes = static_cast<uint32_t>(at + size);
        s.value = static_cast<int64_t>(at);
        if (allocate) G.variables.push_back({v.name, Space::Shared, at, size});
      }
    } else if ((v.space == "global" || v.space == "const") && !allocate) {
      s.space = v.space == "global" ? Space::Global : Space::Const;
      for (const ModuleVariable& mv : G.variables)
        if (mv.name == v.name) s.value = static_cast<int64_t>(mv.address);
    } else if (v.space == "global" || v.space == "const") {
      s.space = v.space == "global" ? Space::Global : Space::Const;
      uint64_t alloc = std::max<uint64_t>(size, 1);
      uint64_t al = std::max<uint32_t>(align, 16);
      auto buf = std::make_unique<uint8_t[]>(alloc + al);  // zeroed
      uint8_t* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(buf.get()) + al - 1) & ~(al - 1));
      if (!v.init.empty()) {
        if (v.init.size() > count && count) {
          *error = at_line(v.line) + "too many initializers for " + v.name;
          return false;
        }
        Ty t = ty_from_name(v.type);
        for (size_t i = 0; i < v.init.size(); ++i) {
          uint64_t bits = v.init[i];
          if (t == Ty::F32) {
            double d;
            std::memcpy(&d, &bits, 8);
            // Decimal initializers arrive as double bits; 0f literals as f32 bits (high word 0).
            bits = (bits >> 32) ? f32_bits(static_cast<float>(d)) : bits;
          }
          std::memcpy(p + i * esz, &bits, std::min<uint64_t>(esz, 8));
        }
        if (!v.init_names.empty()) named_inits.emplace_back(&v, p);
      }
      s.value = static_cast<int64_t>(reinterpret_cast<uintptr_t>(p));
      G.variables.push_back({v.name, s.space, static_cast<uint64_t>(s.value), size});
      G.ranges.push_back({static_cast<uint64_t>(s.value), alloc});
      if (s.space == Space::Const) G.const_ranges.push_back({static_cast<uint64_t>(s.value), alloc});
      G.buffers.push_back(std::move(buf));
    } else if (v.space == "local") {
      s.space = Space::Local;
      s.value = alloc_frame(size, align);
    } else {
      *error = at_line(v.line) + "unsupported module variable space ." + v.space;
      return false;
    }
    s.size = size;
    module_syms_[v.name] = s;
  }
  for (auto& [v, base] : named_inits) {
    uint64_t esz = static_cast<uint64_t>(elem_bytes(*v));
    for (size_t i = 0; i < v->init_names.size(); ++i) {
      if (v->init_names[i].empty()) continue;
      Symbol s;
      if (!lookup(v->init_names[i], &s) || s.slot != kNoSlot) {
        *error = at_line(v->line) + "unknown symbol '" + v->init_names[i] + "' in initializer of " + v->name;
        return false;
      }
      uint64_t val = static_cast<uint64_t>(s.value);
      std::memcpy(base + i * esz, &val, std::min<uint64_t>(esz, 8));
    }
  }
  auto by_base = [](const MemRange& a, const MemRange& b) { return a.base < b.base; };
  std::sort(G.ranges.begin(), G.ranges.end(), by_base);
  std::sort(G.const_ranges.begin(), G.const_ranges.end(), by_base);
  return true;
}

bool Decoder::declare_function(const ast::Function& f, std::string* error) {
  int idx = function_index(f.name);
  if (idx < 0) {
    idx = static_cast<int>(prog_->funcs.size());
    func_index_[f.name] = idx;
    prog_->funcs.emplace_back();
    prog_->funcs.back().name = f.name;
  }
  FunctionInfo& fi = prog_->funcs[idx];
  if (f.has_body && fi.defined) {
    *error = at_line(f.line) + "function " + f.name + " is defined twice";
    return false;
  }
  if (!fi.params.empty() && !f.has_body) return true;  // later declaration of a known function
  fi.is_entry = f.is_entry;
  fi.params.clear();
  fi.returns.clear();
  if (f.name == "vprintf") fi.builtin = Builtin::Vprintf;
  if (f.name == "__assertfail") fi.builtin = Builtin::AssertFail;
  if (!f.has_body && (f.name == "malloc" || f.name == "free")) fi.builtin = Builtin::DeviceHeap;
  uint32_t off = 0;
  auto param_slot = [&](const ast::VarDecl& p) {
    ParamSlot ps;
    ps.size = static_cast<uint32_t>(elem_bytes(p) * elem_count(p));
    ps.align = p.align ? static_cast<uint32_t>(p.align) : static_cast<uint32_t>(std::max(1, elem_bytes(p)));
    if (f.is_entry) {
      off = static_cast<uint32_t>(align_up(off, ps.align));
      ps.offset = off;
      off += ps.size;
    } else {
      ps.offset = alloc_frame(ps.size, ps.align);
    }
    return ps;
  };
  for (const auto& p : f.params) fi.params.push_back(param_slot(p));
  for (const auto& r : f.returns) fi.returns.push_back(param_slot(r));
  if (f.is_entry) {
    fi.param_bytes = off;
    uint32_t mt = 1024;
    if (f.maxntid[0]) mt = f.maxntid[0] * f.maxntid[1] * f.maxntid[2];
    if (f.reqntid[0]) mt = f.reqntid[0] * f.reqntid[1] * f.reqntid[2];
    fi.max_threads = mt;
    std::memcpy(fi.reqntid, f.reqntid, sizeof fi.reqntid);
    std::memcpy(fi.reqnctapercluster, f.reqnctapercluster, sizeof fi.reqnctapercluster);
    fi.explicit_cluster = f.explicit_cluster;
    fi.maxclusterrank = f.maxclusterrank;
  }
  return true;
}

bool Decoder::declare_local(const ast::VarDecl& v, FunctionInfo* fi, bool entry, std::string* error) {
  auto& scope = scopes_.back();
  uint64_t esz = static_cast<uint64_t>(elem_bytes(v));
  uint64_t size = esz * elem_count(v);
  uint32_t align = v.align ? static_cast<uint32_t>(v.align) : static_cast<uint32_t>(std::min<uint64_t>(esz, 16));
  Symbol s;
  if (v.space == "reg") {
    Ty t = ty_from_name(v.type);
    if (t == Ty::None || v.vector != 1 || !v.dims.empty()) {
      *error = at_line(v.line) + "unsupported register declaration " + v.name;
      return false;
    }
    int bits = ty_bits(t);
    if (v.range >= 0) {
      for (int i = 0; i < v.range; ++i) {
        Symbol r;
        r.slot = new_slot(bits);
        scope[v.name + std::to_string(i)] = r;
      }
      fi->registers += static_cast<uint32_t>(v.range);
    } else {
      s.slot = new_slot(bits);
      scope[v.name] = s;
      fi->registers += 1;
    }
    return true;
  }
  if (v.space == "local") {
    s.space = Space::Local;
    s.value = alloc_frame(size, align);
  } else if (v.space == "param") {
    s.space = Space::Local;
    s.thread_param = true;
    s.value = alloc_frame(size, align);
  } else if (v.space == "shared") {
    s.space = Space::Shared;
    uint64_t at;
    if (entry) {
      at = align_up(entry_shared_top_, align);
      entry_shared_top_ = static_cast<uint32_t>(at + size);
    } else {
      at = align_up(prog_->module_shared_bytes, align);
      prog_->module_shared_bytes = static_cast<uint32_t>(at + size);
    }
    s.value = static_cast<int64_t>(at);
  } else {
    *error = at_line(v.line) + "unsupported declaration ." + v.space + " " + v.name + " in a function body";
    return false;
  }
  s.size = size;
  scope[v.name] = s;
  return true;
}

bool Decoder::decode_function(const ast::Function& f, std::string* error) {
  int idx = function_index(f.name);
  FunctionInfo* fi = &prog_->funcs[idx];
  fi->defined = true;
  fi->entry_pc = static_cast<uint32_t>(prog_->code.size());
  entry_shared_top_ = prog_->module_shared_bytes;

  // Pass 1: label PCs per lexical scope.
  label_scopes_.assign(1, {});
  label_parent_.assign(1, -1);
  {
    std::vector<int> stack{0};
    uint32_t pc = fi->entry_pc;
    for (const ast::Stmt& s : f.body) {
      if (s.kind == ast::Stmt::ScopeBegin) {
        label_parent_.push_back(stack.back());
        label_scopes_.emplace_back();
        stack.push_back(static_cast<int>(label_scopes_.size()) - 1);
      } else if (s.kind == ast::Stmt::ScopeEnd) {
        stack.pop_back();
      } else if (s.kind == ast::Stmt::Label) {
        label_scopes_[stack.back()][s.label] = pc;
      } else if (s.kind == ast::Stmt::Instruction) {
        ++pc;
      }
    }
  }

  // Pass 2: declarations and instructions.
  scopes_.clear();
  scopes_.emplace_back();
  for (size_t i = 0; i < f.params.size(); ++i) {
    Symbol s;
    s.value = fi->params[i].offset;
    s.size = fi->params[i].size;
    s.space = f.is_entry ? Space::Param : Space::Local;
    s.thread_param = !f.is_entry;
    scopes_.back()[f.params[i].name] = s;
  }
  for (size_t i = 0; i < f.returns.size(); ++i) {
    Symbol s;
    s.value = fi->returns[i].offset;
    s.size = fi->returns[i].size;
    s.space = Space::Local;
    s.thread_param = true;
    scopes_.back()[f.returns[i].name] = s;
  }
  std::vector<int> lstack{0};
  int next_scope = 1;
  cur_label_scope_ = 0;
  for (const ast::Stmt& s : f.body) {
    switch (s.kind) {
      case ast::Stmt::ScopeBegin:
        scopes_.emplace_back();
        lstack.push_back(next_scope++);
        cur_label_scope_ = lstack.back();
        break;
      case ast::Stmt::ScopeEnd:
        scopes_.pop_back();
        lstack.pop_back();
        cur_label_scope_ = lstack.back();
        break;
      case ast::Stmt::Label: break;
      case ast::Stmt::Decl:
        if (!declare_local(s.decl, &prog_->funcs[idx], f.is_entry, error)) return false;
        break;
      case ast::Stmt::Instruction:
        if (!decode_instruction(s.instr, error)) return false;
        break;
    }
  }
  // Falling off the end of a body returns (exits, for an entry).
  ast::Instr ret;
  ret.opcode = "ret";
  ret.line = f.body.empty() ? f.line : f.body.back().line;
  if (!decode_instruction(ret, error)) return false;
  fi = &prog_->funcs[idx];
  if (f.is_entry) fi->shared_bytes = entry_shared_top_;
  return true;
}

bool Decoder::decode_instruction(const ast::Instr& in, std::string* error) {
  Inst inst;
  inst.line = in.line;
  inst.text = static_cast<uint32_t>(prog_->texts.size());
  prog_->texts.push_back(render(in));
  DecodeCtx dc(this, &in, &inst, prog_);
  if (!in.guard.empty()) {
    Symbol g;
    if (!lookup(in.guard, &g) || g.slot == kNoSlot || prog_->slot_bits[g.slot] != 1) {
      *error = at_line(in.line) + "guard '" + in.guard + "' is not a predicate register";
      return false;
    }
    inst.guard = g.slot;
    inst.guard_neg = in.guard_negated;
    dc.reads.push_back(g.slot);
  }
  DecodeFn fn = find_decoder(dc.base());
  if (!fn) {
    *error = at_line(in.line) + "unknown instruction '" + in.opcode + "'";
    return false;
  }
  bool ok = fn(dc);
  if (!ok || dc.failed()) {
    *error = at_line(in.line) + "cannot decode '" + in.opcode + "': " +
             (dc.error().empty() ? std::string("unsupported form") : dc.error());
    return false;
  }
  std::string rest = dc.leftover();
  if (!rest.empty()) {
    *error = at_line(in.line) + "unsupported modifier '." + rest + "' in '" + in.opcode + "'";
    return false;
  }
  if (!inst.fn) {
    *error = at_line(in.line) + "no implementation for '" + in.opcode + "'";
    return false;
  }
  inst.rw = static_cast<uint32_t>(prog_->lists.size());
  inst.nreads = static_cast<uint32_t>(dc.reads.size());
  inst.nwrites = static_cast<uint32_t>(dc.writes.size());
  prog_->lists.insert(prog_->lists.end(), dc.reads.begin(), dc.reads.end());
  prog_->lists.insert(prog_->lists.end(), dc.writes.begin(), dc.writes.end());
  prog_->code.push_back(inst);
  return true;
}

bool Decoder::decode(const ast::Module& m, std::string* error) {
  prog_->globals = globals_;
  prog_->nslots = 0;
  prog_->slot_bits.clear();
  for (uint32_t i = 0; i < kSlotSpecialCount; ++i) new_slot(32);
  prog_->slot_bits[kSlotZero] = 0;
  for (const ast::Function& f : m.functions)
    if (!declare_function(f, error)) return false;
  if (!layout_module_variables(m, error)) return false;
  // Functions first so that their shared variables precede every entry's own.
  for (const ast::Function& f : m.functions)
    if (f.has_body && !f.is_entry && !decode_function(f, error)) return false;
  for (const ast::Function& f : m.functions)
    if (f.has_body && f.is_entry && (entry_.empty() || f.name == entry_) && !decode_function(f, error)) return false;
  for (const FunctionInfo& fi : prog_->funcs)
    if (!fi.defined && fi.builtin == Builtin::None && called_.count(fi.name)) {
      *error = "PTX: function " + fi.name + " is called but has no body";
      return false;
    }
  prog_->dyn_shared_align = dyn_align_;
  return true;
}

void Decoder::note_call(const std::string& name) { called_.insert(name); }

}  // namespace emu::ptx
