// Tokenizer for PTX text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace emu::ptx {

enum class Tok : uint8_t {
  Ident,   // identifiers, opcodes with modifiers, directives (leading '.'), registers ('%')
  Number,  // integer or float literal, without sign
  String,  // "..." (quotes removed)
  Punct,   // one of , ; : [ ] { } ( ) + - | @ ! = < > _
  End,
};

struct Token {
  Tok kind = Tok::End;
  std::string text;
  uint32_t line = 0;
  bool is(char c) const { return kind == Tok::Punct && text.size() == 1 && text[0] == c; }
};

// Splits PTX into tokens, dropping comments. Returns false and sets *error on a character
// that cannot start a token.
bool tokenize(const std::string& text, std::vector<Token>* out, std::string* error);

}  // namespace emu::ptx
