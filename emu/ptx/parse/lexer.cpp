#include "parse/lexer.h"

#include <cctype>

namespace emu::ptx {
namespace {

bool ident_start(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '%' || c == '.';
}
bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.';
}

}  // namespace

bool tokenize(const std::string& s, std::vector<Token>* out, std::string* error) {
  out->clear();
  out->reserve(s.size() / 4);
  uint32_t line = 1;
  size_t i = 0, n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '\n') { ++line; ++i; continue; }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == '\0') { ++i; continue; }
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      i += 2;
      while (i + 1 < n && !(s[i] == '*' && s[i + 1] == '/')) { if (s[i] == '\n') ++line; ++i; }
      i += 2;
      continue;
    }
    Token t;
    t.line = line;
    if (c == '"') {
      size_t j = i + 1;
      while (j < n && s[j] != '"') { if (s[j] == '\\' && j + 1 < n) ++j; ++j; }
      t.kind = Tok::String;
      t.text = s.substr(i + 1, j - i - 1);
      i = j + 1;
    } else if (ident_start(c) && !(c == '_' && (i + 1 >= n || !ident_char(s[i + 1])))) {
      size_t j = i + 1;
      while (j < n) {
        if (ident_char(s[j])) { ++j; continue; }
        // "::" belongs to qualifiers such as shared::cta and L2::128B.
        if (s[j] == ':' && j + 1 < n && s[j + 1] == ':') { j += 2; continue; }
        break;
      }
      t.kind = Tok::Ident;
      t.text = s.substr(i, j - i);
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t j = i + 1;
      if (c == '0' && j < n && (s[j] == 'f' || s[j] == 'F' || s[j] == 'd' || s[j] == 'D' || s[j] == 'x' || s[j] == 'X')) {
        ++j;
        while (j < n && std::isxdigit(static_cast<unsigned char>(s[j]))) ++j;
        if (j < n && s[j] == 'U') ++j;
      } else {
        while (j < n && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
        if (j < n && (s[j] == 'e' || s[j] == 'E')) {
          ++j;
          if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
          while (j < n && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        }
        if (j < n && s[j] == 'U') ++j;
      }
      t.kind = Tok::Number;
      t.text = s.substr(i, j - i);
      i = j;
    } else if (std::string(",;:[]{}()+-|@!=<>_*").find(c) != std::string::npos) {
      t.kind = Tok::Punct;
      t.text = std::string(1, c);
      ++i;
    } else {
      *error = "PTX line " + std::to_string(line) + ": unexpected character '" + std::string(1, c) + "'";
      return false;
    }
    out->push_back(std::move(t));
  }
  Token end;
  end.line = line;
  out->push_back(end);
  return true;
}

}  // namespace emu::ptx
