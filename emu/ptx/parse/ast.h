// Syntax tree of a PTX module as written, before any name resolution.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace emu::ptx::ast {

struct Operand {
  enum Kind : uint8_t {
    Name,     // register, symbol or label
    Int,      // integer literal (sign applied)
    Float,    // 0f/0d hex literal or decimal literal with '.' or exponent
    Address,  // [name+offset], [offset]
    Vector,   // {a, b, ...}
    List,     // (a, b, ...) in call
    Pair,     // a|b (destination and predicate)
    Not,      // !a
    Sink,     // _
  };
  Kind kind = Name;
  std::string name;   // Name, Address base (empty if none)
  int64_t ival = 0;   // Int value; Address offset
  uint64_t fbits = 0; // Float: bits (f32 bits if is_f32 else f64 bits)
  bool is_f32 = false;
  bool hex_float = false;  // literal given as 0f/0d bits
  std::vector<Operand> items;  // Vector, List, Pair (2), Not (1)
};

struct Instr {
  std::string opcode;           // full dotted name, e.g. "ld.global.nc.v4.u32"
  std::string guard;            // predicate register name, empty if unguarded
  bool guard_negated = false;
  std::vector<Operand> operands;
  uint32_t line = 0;
};

// A variable declaration: .reg, .shared, .local, .global, .const, .param.
struct VarDecl {
  std::string space;      // "reg", "shared", "local", "global", "const", "param"
  std::string type;       // "b32", "pred", ...
  std::string name;
  int align = 0;
  int vector = 1;         // .v2/.v4 registers
  int range = -1;         // %r<N>: N registers named name0..name(N-1); -1: single
  std::vector<int64_t> dims;  // array dimensions; 0 = unsized ([])
  bool is_extern = false;
  bool is_ptr = false;    // .ptr attribute on params
  std::vector<uint64_t> init;  // flattened initializer elements (raw bits), empty if none
  std::vector<std::string> init_names;  // symbol initializers (by element), empty entries for numbers
  uint32_t line = 0;
};

// Body statement: instruction, label, declaration or nested scope marker.
struct Stmt {
  enum Kind : uint8_t { Instruction, Label, Decl, ScopeBegin, ScopeEnd };
  Kind kind = Instruction;
  Instr instr;
  VarDecl decl;
  std::string label;
  uint32_t line = 0;
};

struct Function {
  std::string name;
  bool is_entry = false;
  bool is_extern = false;   // declaration only
  bool has_body = false;
  std::vector<VarDecl> params;
  std::vector<VarDecl> returns;
  uint32_t maxntid[3] = {0, 0, 0};
  uint32_t reqntid[3] = {0, 0, 0};
  // Cluster directives: .reqnctapercluster (zeros when absent), .explicitcluster,
  // .maxclusterrank (0 when absent).
  uint32_t reqnctapercluster[3] = {0, 0, 0};
  bool explicit_cluster = false;
  uint32_t maxclusterrank = 0;
  uint32_t line = 0;
  std::vector<Stmt> body;
};

struct Module {
  std::string version;
  std::string target;
  int address_size = 64;
  std::vector<VarDecl> globals;  // module-scope .global/.const/.shared
  std::vector<Function> functions;
};

}  // namespace emu::ptx::ast
