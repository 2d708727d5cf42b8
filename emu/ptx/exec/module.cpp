#include "decode/decoder.h"
#include "exec/kernel_impl.h"
#include "parse/parser.h"

namespace emu::ptx {

void register_all_families();

KernelImpl::KernelImpl(std::shared_ptr<const Program> prog, int func) : prog_(std::move(prog)), func_(func) {
  for (const ParamSlot& p : prog_->funcs[func_].params) params_.push_back({p.offset, p.size, p.align});
}

ModuleImpl::ModuleImpl(std::shared_ptr<Program> prog) : prog_(std::move(prog)) {
  for (size_t i = 0; i < prog_->funcs.size(); ++i)
    if (prog_->funcs[i].is_entry && prog_->funcs[i].defined)
      kernels_.push_back(std::make_unique<KernelImpl>(prog_, static_cast<int>(i)));
}

const Kernel* ModuleImpl::find_kernel(const std::string& name) const {
  for (const auto& k : kernels_)
    if (k->name() == name) return k.get();
  return nullptr;
}

bool ModuleImpl::find_variable(const std::string& name, uint64_t* address, uint64_t* size) const {
  for (const ModuleVariable& v : prog_->variables)
    if (v.name == name && (v.space == Space::Global || v.space == Space::Const)) {
      if (address) *address = v.address;
      if (size) *size = v.size;
      return true;
    }
  return false;
}

}  // namespace emu::ptx

namespace emu {

std::unique_ptr<Module> load_module(const std::string& ptx_text, std::string* error) {
  static const bool registered = (ptx::register_all_families(), true);
  (void)registered;
  std::string err;
  ptx::ast::Module m;
  if (!ptx::parse_module(ptx_text, &m, &err)) {
    if (error) *error = err;
    return nullptr;
  }
  auto prog = std::make_shared<ptx::Program>();
  ptx::Decoder d(prog.get());
  if (!d.decode(m, &err)) {
    if (error) *error = err;
    return nullptr;
  }
  return std::make_unique<ptx::ModuleImpl>(std::move(prog));
}

}  // namespace emu
