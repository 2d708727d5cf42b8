#include "parse/parser.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "parse/lexer.h"

namespace emu::ptx {
namespace {

class Parser {
 public:
  Parser(std::vector<Token> toks, ast::Module* m) : t_(std::move(toks)), m_(m) {}

  bool run(std::string* error) {
    bool ok = module();
    if (!ok) *error = "PTX line " + std::to_string(err_line_) + ": " + err_;
    return ok;
  }

 private:
  std::vector<Token> t_;
  size_t p_ = 0;
  ast::Module* m_;
  std::string err_;
  uint32_t err_line_ = 0;

  const Token& cur() const { return t_[p_]; }
  const Token& peek(size_t k = 1) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
  bool at_end() const { return cur().kind == Tok::End; }
  bool is_ident(const char* s) const { return cur().kind == Tok::Ident && cur().text == s; }
  bool fail(const std::string& msg) { return fail_at(cur().line, msg); }
  bool fail_at(uint32_t line, const std::string& msg) {
    if (err_.empty()) {
      err_ = msg;
      err_line_ = line;
    }
    return false;
  }
  bool expect(char c) {
    if (!cur().is(c)) return fail(std::string("expected '") + c + "' but found '" + cur().text + "'");
    ++p_;
    return true;
  }
  void skip_line() {
    uint32_t line = cur().line;
    while (!at_end() && cur().line == line) ++p_;
  }
  // A declaration written without a space after its state space (".reg.b16 h;", as inline
  // assembly often has it) becomes the two tokens ".reg" ".b16".
  void split_glued_space() {
    const std::string d = cur().text;
    size_t dot = d.find('.', 1);
    if (dot == std::string::npos) return;
    const std::string space = d.substr(0, dot);
    if (space != ".reg" && space != ".local" && space != ".shared" && space != ".param" && space != ".const" &&
        space != ".global")
      return;
    Token rest = cur();
    rest.text = d.substr(dot);
    t_[p_].text = space;
    t_.insert(t_.begin() + static_cast<std::ptrdiff_t>(p_) + 1, rest);
  }
  void skip_to_semicolon() {
    while (!at_end() && !cur().is(';')) ++p_;
    if (!at_end()) ++p_;
  }
  bool number(int64_t* v) {
    bool neg = false;
    if (cur().is('-')) { neg = true; ++p_; }
    if (cur().kind != Tok::Number) return fail("expected a number but found '" + cur().text + "'");
    *v = static_cast<int64_t>(std::strtoull(cur().text.c_str(), nullptr, 0));
    if (neg) *v = -*v;
    ++p_;
    return true;
  }

  bool module() {
    while (!at_end()) {
      const Token& k = cur();
      if (k.kind != Tok::Ident) return fail("unexpected '" + k.text + "' at module scope");
      const std::string& d = k.text;
      if (d == ".version") { ++p_; m_->version = cur().text; ++p_; continue; }
      if (d == ".target") {
        ++p_;
        m_->target = cur().text;
        ++p_;
        while (cur().is(',')) { p_ += 2; }
        continue;
      }
      if (d == ".address_size") {
        ++p_;
        int64_t v;
        if (!number(&v)) return false;
        m_->address_size = static_cast<int>(v);
        if (v != 64) return fail(".address_size " + std::to_string(v) + " is not supported (only 64)");
        continue;
      }
      if (d == ".file" || d == ".loc") { skip_line(); continue; }
      if (d == ".section") {
        ++p_;
        ++p_;
        int depth = 0;
        do {
          if (cur().is('{')) ++depth;
          if (cur().is('}')) --depth;
          ++p_;
        } while (!at_end() && depth > 0);
        continue;
      }
      if (d == ".pragma") { skip_to_semicolon(); continue; }
      bool is_extern = false;
      while (is_ident(".visible") || is_ident(".weak") || is_ident(".extern") || is_ident(".common")) {
        if (cur().text == ".extern") is_extern = true;
        ++p_;
      }
      if (is_ident(".entry") || is_ident(".func")) {
        if (!function(is_extern)) return false;
        continue;
      }
      if (is_ident(".global") || is_ident(".const") || is_ident(".shared") || is_ident(".local")) {
        std::vector<ast::VarDecl> decls;
        if (!var_decl(&decls)) return false;
        for (auto& v : decls) {
          v.is_extern = is_extern;
          m_->globals.push_back(std::move(v));
        }
        continue;
      }
      return fail("unsupported module directive '" + cur().text + "'");
    }
    return true;
  }

  // Parses ".space [.align N] [.vN] .type [attrs] name[<N>][[dims]] [= init] {, name...} ;"
  // (the trailing ';' is consumed unless in_params, where ',' or ')' ends one declaration).
  bool var_decl(std::vector<ast::VarDecl>* out, bool in_params = false) {
    ast::VarDecl base;
    base.line = cur().line;
    base.space = cur().text.substr(1);
    ++p_;
    while (cur().kind == Tok::Ident && cur().text[0] == '.') {
      const std::string& a = cur().text;
      if (a == ".align") {
        ++p_;
        int64_t v;
        if (!number(&v)) return false;
        base.align = static_cast<int>(v);
      } else if (a == ".v2" || a == ".v4" || a == ".v8") {
        base.vector = std::atoi(a.c_str() + 2);
        ++p_;
      } else if (a == ".ptr") {
        base.is_ptr = true;
        ++p_;
      } else if (a == ".global" || a == ".shared" || a == ".const" || a == ".local") {
        ++p_;  // pointee space of a .ptr parameter
      } else {
        base.type = a.substr(1);
        ++p_;
      }
    }
    if (base.type.empty()) return fail("declaration without a type");
    while (true) {
      ast::VarDecl v = base;
      if (cur().kind != Tok::Ident) return fail("expected a name in declaration, found '" + cur().text + "'");
      v.name = cur().text;
      v.line = cur().line;
      ++p_;
      if (cur().is('<')) {
        ++p_;
        int64_t n;
        if (!number(&n)) return false;
        v.range = static_cast<int>(n);
        if (!expect('>')) return false;
      }
      while (cur().is('[')) {
        ++p_;
        if (cur().is(']')) {
          v.dims.push_back(0);
        } else {
          int64_t n;
          if (!number(&n)) return false;
          v.dims.push_back(n);
        }
        if (!expect(']')) return false;
      }
      if (cur().is('=')) {
        ++p_;
        if (!initializer(&v)) return false;
      }
      out->push_back(std::move(v));
      if (in_params) return true;
      if (cur().is(',')) { ++p_; continue; }
      return expect(';');
    }
  }

  bool initializer(ast::VarDecl* v) {
    if (cur().is('{')) {
      ++p_;
      while (!cur().is('}')) {
        if (!initializer(v)) return false;
        if (cur().is(',')) ++p_;
        else if (!cur().is('}')) return fail("malformed initializer near '" + cur().text + "'");
      }
      ++p_;
      return true;
    }
    if (cur().kind == Tok::Ident) {
      std::string name = cur().text;
      ++p_;
      if ((name == "generic" || name == "cvta") && cur().is('(')) {
        ++p_;
        name = cur().text;
        ++p_;
        if (!expect(')')) return false;
      }
      v->init.push_back(0);
      v->init_names.resize(v->init.size());
      v->init_names.back() = name;
      return true;
    }
    ast::Operand o;
    if (!scalar(&o)) return false;
    // Decimal floats arrive as double bits, 0f literals as f32 bits; the decoder narrows per type.
    uint64_t bits = o.kind == ast::Operand::Int ? static_cast<uint64_t>(o.ival) : o.fbits;
    v->init.push_back(bits);
    if (!v->init_names.empty()) v->init_names.resize(v->init.size());
    return true;
  }

  bool function(bool is_extern) {
    ast::Function f;
    f.is_entry = cur().text == ".entry";
    f.is_extern = is_extern;
    f.line = cur().line;
    ++p_;
    while (is_ident(".attribute")) {  // .attribute(.unified_abi)
      ++p_;
      int depth = 0;
      do {
        if (cur().is('(')) ++depth;
        if (cur().is(')')) --depth;
        ++p_;
      } while (depth > 0 && !at_end());
    }
    if (cur().is('(')) {  // return parameters of a .func
      ++p_;
      if (!param_list(&f.returns)) return false;
    }
    if (cur().kind != Tok::Ident) return fail("expected a function name");
    f.name = cur().text;
    ++p_;
    if (cur().is('(')) {
      ++p_;
      if (!param_list(&f.params)) return false;
    }
    while (cur().kind == Tok::Ident && cur().text[0] == '.') {
      const std::string d = cur().text;
      const uint32_t line = cur().line;
      ++p_;
      if (d == ".maxntid" || d == ".reqntid") {
        uint32_t* dst = d == ".maxntid" ? f.maxntid : f.reqntid;
        dst[0] = dst[1] = dst[2] = 1;
        for (int i = 0; i < 3; ++i) {
          int64_t v;
          if (!number(&v)) return false;
          dst[i] = static_cast<uint32_t>(v);
          if (!cur().is(',')) break;
          ++p_;
        }
      } else if (d == ".reqnctapercluster" || d == ".maxclusterrank" || d == ".explicitcluster") {
        if (!f.is_entry) return fail_at(line, d + " applies only to an .entry");
        if (d == ".explicitcluster") {
          f.explicit_cluster = true;
        } else if (d == ".maxclusterrank") {
          int64_t v;
          if (!number(&v)) return false;
          if (v < 1 || v > UINT32_MAX) return fail_at(line, ".maxclusterrank needs a positive CTA count");
          f.maxclusterrank = static_cast<uint32_t>(v);
        } else {
          f.reqnctapercluster[0] = f.reqnctapercluster[1] = f.reqnctapercluster[2] = 1;
          for (int i = 0; i < 3; ++i) {
            int64_t v;
            if (!number(&v)) return false;
            // ptxas takes 0 too; it is refused here since a zero reads as "no cluster shape".
            if (v < 1 || v > UINT32_MAX) return fail_at(line, ".reqnctapercluster needs positive CTA counts");
            f.reqnctapercluster[i] = static_cast<uint32_t>(v);
            if (!cur().is(',')) break;
            ++p_;
          }
        }
        if (f.maxclusterrank != 0 && f.reqnctapercluster[0] != 0) {
          return fail_at(line, ".reqnctapercluster and .maxclusterrank cannot both be given");
        }
      } else if (d == ".minnctapersm" || d == ".maxnreg" || d == ".maxnctapersm") {
        while (cur().kind == Tok::Number || cur().is(',')) ++p_;
      } else if (d == ".noreturn") {
      } else if (d == ".pragma") {
        skip_to_semicolon();
      } else {
        return fail("unsupported function directive '" + d + "'");
      }
    }
    if (cur().is(';')) {
      ++p_;
      m_->functions.push_back(std::move(f));
      return true;
    }
    if (!cur().is('{')) return fail("expected '{' to start the body of " + f.name);
    ++p_;
    f.has_body = true;
    if (!body(&f)) return false;
    m_->functions.push_back(std::move(f));
    return true;
  }

  bool param_list(std::vector<ast::VarDecl>* out) {
    while (!cur().is(')')) {
      if (!(is_ident(".param") || is_ident(".reg"))) return fail("expected .param, found '" + cur().text + "'");
      if (!var_decl(out, true)) return false;
      if (cur().is(',')) ++p_;
    }
    ++p_;
    return true;
  }

  bool body(ast::Function* f) {
    int depth = 1;
    while (true) {
      if (at_end()) return fail("unterminated body of " + f->name);
      const Token& k = cur();
      ast::Stmt s;
      s.line = k.line;
      if (k.is('{')) {
        ++p_;
        ++depth;
        s.kind = ast::Stmt::ScopeBegin;
        f->body.push_back(std::move(s));
        continue;
      }
      if (k.is('}')) {
        ++p_;
        if (--depth == 0) return true;
        s.kind = ast::Stmt::ScopeEnd;
        f->body.push_back(std::move(s));
        continue;
      }
      if (k.kind == Tok::Ident && k.text[0] == '.') {
        split_glued_space();
        const std::string& d = cur().text;
        if (d == ".loc" || d == ".file") { skip_line(); continue; }
        if (d == ".pragma") { skip_to_semicolon(); continue; }
        if (d == ".reg" || d == ".local" || d == ".shared" || d == ".param" || d == ".const" || d == ".global") {
          std::vector<ast::VarDecl> decls;
          if (!var_decl(&decls)) return false;
          for (auto& v : decls) {
            ast::Stmt ds;
            ds.kind = ast::Stmt::Decl;
            ds.line = v.line;
            ds.decl = std::move(v);
            f->body.push_back(std::move(ds));
          }
          continue;
        }
        return fail("unsupported directive '" + d + "' in a function body");
      }
      if (k.kind == Tok::Ident && peek().is(':') &&
          (peek(2).text == ".callprototype" || peek(2).text == ".calltargets")) {
        skip_to_semicolon();  // signatures and target lists of indirect calls: the call checks at run time
        continue;
      }
      if (k.kind == Tok::Ident && peek().is(':')) {
        s.kind = ast::Stmt::Label;
        s.label = k.text;
        p_ += 2;
        f->body.push_back(std::move(s));
        continue;
      }
      s.kind = ast::Stmt::Instruction;
      if (!instruction(&s.instr)) return false;
      f->body.push_back(std::move(s));
    }
  }

  bool instruction(ast::Instr* in) {
    in->line = cur().line;
    if (cur().is('@')) {
      ++p_;
      if (cur().is('!')) {
        in->guard_negated = true;
        ++p_;
      }
      if (cur().kind != Tok::Ident) return fail("expected a predicate after '@'");
      in->guard = cur().text;
      ++p_;
    }
    if (cur().kind != Tok::Ident) return fail("expected an instruction, found '" + cur().text + "'");
    in->opcode = cur().text;
    in->line = cur().line;
    ++p_;
    while (!cur().is(';')) {
      if (at_end()) return fail("missing ';' after " + in->opcode);
      ast::Operand o;
      if (!operand(&o)) {
        err_ += " (in '" + in->opcode + "')";
        return false;
      }
      in->operands.push_back(std::move(o));
      if (cur().is(',')) ++p_;
      else if (!cur().is(';')) return fail("unexpected '" + cur().text + "' in operands of " + in->opcode);
    }
    ++p_;
    return true;
  }

  bool scalar(ast::Operand* o) {
    bool neg = false;
    while (cur().is('-') || cur().is('+')) {
      if (cur().is('-')) neg = !neg;
      ++p_;
    }
    if (cur().kind != Tok::Number) return fail("expected an operand, found '" + cur().text + "'");
    const std::string& s = cur().text;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'f' || s[1] == 'F')) {
      o->kind = ast::Operand::Float;
      o->is_f32 = true;
      o->hex_float = true;
      o->fbits = std::strtoull(s.c_str() + 2, nullptr, 16);
      if (neg) o->fbits ^= 0x80000000u;
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'd' || s[1] == 'D')) {
      o->kind = ast::Operand::Float;
      o->hex_float = true;
      o->fbits = std::strtoull(s.c_str() + 2, nullptr, 16);
      if (neg) o->fbits ^= 0x8000000000000000ull;
    } else if (s.find('.') != std::string::npos ||
               (s.find_first_of("eE") != std::string::npos && s.find_first_of("xX") == std::string::npos)) {
      o->kind = ast::Operand::Float;
      double d = std::strtod(s.c_str(), nullptr);
      if (neg) d = -d;
      std::memcpy(&o->fbits, &d, 8);
    } else {
      o->kind = ast::Operand::Int;
      uint64_t v = std::strtoull(s.c_str(), nullptr, 0);
      o->ival = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    }
    ++p_;
    return true;
  }

  bool operand(ast::Operand* o) {
    const Token& k = cur();
    if (k.is('{') || k.is('(')) {
      char close = k.is('{') ? '}' : ')';
      o->kind = k.is('{') ? ast::Operand::Vector : ast::Operand::List;
      ++p_;
      while (!cur().is(close)) {
        ast::Operand e;
        if (!operand(&e)) return false;
        o->items.push_back(std::move(e));
        if (cur().is(',')) ++p_;
        else if (!cur().is(close)) return fail("unexpected '" + cur().text + "' in operand list");
      }
      ++p_;
      return true;
    }
    if (k.is('[')) {
      o->kind = ast::Operand::Address;
      ++p_;
      if (cur().kind == Tok::Ident) {
        o->name = cur().text;
        ++p_;
      }
      if (!cur().is(']') && !cur().is(',')) {
        ast::Operand off;
        if (!scalar(&off)) return false;
        if (off.kind != ast::Operand::Int) return fail("non-integer address offset");
        o->ival = off.ival;
      }
      if (cur().is(',')) {  // [tensorMap, {coordinates}]
        ++p_;
        ast::Operand coords;
        if (!operand(&coords)) return false;
        if (coords.kind != ast::Operand::Vector) return fail("expected a {coordinates} vector in the address");
        o->items.push_back(std::move(coords));
      }
      return expect(']');
    }
    if (k.is('!')) {
      ++p_;
      o->kind = ast::Operand::Not;
      o->items.resize(1);
      return operand(&o->items[0]);
    }
    if (k.is('_')) {
      ++p_;
      o->kind = ast::Operand::Sink;
      return true;
    }
    if (k.kind == Tok::Ident) {
      o->kind = ast::Operand::Name;
      o->name = k.text;
      ++p_;
      if (cur().is('+') && peek().kind == Tok::Number) {  // symbol+offset
        ++p_;
        o->ival = static_cast<int64_t>(std::strtoull(cur().text.c_str(), nullptr, 0));
        ++p_;
      }
      if (cur().is('|')) {
        ++p_;
        ast::Operand first = std::move(*o);
        ast::Operand second;
        if (!operand(&second)) return false;
        *o = ast::Operand();
        o->kind = ast::Operand::Pair;
        o->items.push_back(std::move(first));
        o->items.push_back(std::move(second));
      }
      return true;
    }
    return scalar(o);
  }
};

}  // namespace

bool parse_module(const std::string& text, ast::Module* out, std::string* error) {
  std::vector<Token> toks;
  if (!tokenize(text, &toks, error)) return false;
  Parser p(std::move(toks), out);
  return p.run(error);
}

}  // namespace emu::ptx
