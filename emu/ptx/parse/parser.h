// Parser from PTX text to the syntax tree.
#pragma once

#include <string>

#include "parse/ast.h"

namespace emu::ptx {

// Returns false and sets *error ("PTX line N: ...") on malformed input.
bool parse_module(const std::string& text, ast::Module* out, std::string* error);

}  // namespace emu::ptx
