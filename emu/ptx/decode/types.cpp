#include "decode/program.h"

namespace emu::ptx {
namespace {

struct TyEntry {
  Ty ty;
  const char* name;
  int bits;
};

constexpr TyEntry kTypes[] = {
    {Ty::Pred, "pred", 1},  {Ty::B8, "b8", 8},       {Ty::B16, "b16", 16},   {Ty::B32, "b32", 32},
    {Ty::B64, "b64", 64},   {Ty::B128, "b128", 128}, {Ty::U8, "u8", 8},      {Ty::U16, "u16", 16},
    {Ty::U32, "u32", 32},   {Ty::U64, "u64", 64},    {Ty::S8, "s8", 8},      {Ty::S16, "s16", 16},
    {Ty::S32, "s32", 32},   {Ty::S64, "s64", 64},    {Ty::F16, "f16", 16},   {Ty::F16x2, "f16x2", 32},
    {Ty::BF16, "bf16", 16}, {Ty::BF16x2, "bf16x2", 32}, {Ty::F32, "f32", 32}, {Ty::F64, "f64", 64},
};

}  // namespace

int ty_bits(Ty t) {
  for (const auto& e : kTypes)
    if (e.ty == t) return e.bits;
  return 0;
}

bool ty_is_signed(Ty t) { return t == Ty::S8 || t == Ty::S16 || t == Ty::S32 || t == Ty::S64; }

bool ty_is_float(Ty t) {
  return t == Ty::F16 || t == Ty::F16x2 || t == Ty::BF16 || t == Ty::BF16x2 || t == Ty::F32 || t == Ty::F64;
}

const char* ty_name(Ty t) {
  for (const auto& e : kTypes)
    if (e.ty == t) return e.name;
  return "none";
}

Ty ty_from_name(const std::string& s) {
  for (const auto& e : kTypes)
    if (s == e.name) return e.ty;
  return Ty::None;
}

const char* space_name(Space s) {
  switch (s) {
    case Space::Generic: return "generic";
    case Space::Global: return "global";
    case Space::Shared: return "shared";
    case Space::Local: return "local";
    case Space::Param: return "param";
    case Space::Const: return "const";
  }
  return "?";
}

}  // namespace emu::ptx
