#include "decode/decoder.h"
#include "exec/kernel_impl.h"
#include "parse/parser.h"

namespace emu::ptx {

void register_all_families();

KernelImpl::KernelImpl(std::shared_ptr<const Program> prog, int func) : prog_(std::move(prog)), func_(func) {
  for (const ParamSlot& p : prog_->funcs[func_].params) params_.push_back({p.offset, p.size, p.align});
}

ModuleImpl::ModuleImpl(std::vector<std::shared_ptr<Program>> programs, std::shared_ptr<ModuleStorage> globals)
    : globals_(std::move(globals)) {
  for (auto& prog : programs)
    for (size_t i = 0; i < prog->funcs.size(); ++i)
      if (prog->funcs[i].is_entry && prog->funcs[i].defined)
        kernels_.push_back(std::make_unique<KernelImpl>(prog, static_cast<int>(i)));
}

const Kernel* ModuleImpl::find_kernel(const std::string& name) const {
  for (const auto& k : kernels_)
    if (k->name() == name) return k.get();
  return nullptr;
}

bool ModuleImpl::find_variable(const std::string& name, uint64_t* address, uint64_t* size) const {
  for (const ModuleVariable& v : globals_->variables)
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
  // Each entry gets its own program so that its register file holds only its registers.
  auto globals = std::make_shared<ptx::ModuleStorage>();
  std::vector<std::string> entries;
  for (const auto& f : m.functions)
    if (f.is_entry && f.has_body) entries.push_back(f.name);
  if (entries.empty()) entries.push_back("");  // still lay out variables and check functions
  std::vector<std::shared_ptr<ptx::Program>> programs;
  for (const std::string& e : entries) {
    auto prog = std::make_shared<ptx::Program>();
    ptx::Decoder d(prog.get(), globals, e);
    if (!d.decode(m, &err)) {
      if (error) *error = err;
      return nullptr;
    }
    programs.push_back(std::move(prog));
  }
  return std::make_unique<ptx::ModuleImpl>(std::move(programs), std::move(globals));
}

}  // namespace emu
