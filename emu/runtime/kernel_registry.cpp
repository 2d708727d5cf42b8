#include "kernel_registry.h"

#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "allocation_table.h"
#include "cubin_registers.h"
#include "device_model.h"

namespace emu::rt {
namespace {

// Records are never freed: a stream worker may still hold a kernel of an unregistered
// fat binary while the process exits.
struct Registry {
  std::mutex mu;
  std::unordered_map<const void*, FunctionRecord*> by_host_fun;
  std::unordered_set<const void*> function_handles;
  std::unordered_map<const void*, VariableRecord*> by_host_var;
};

Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

uint32_t device_cc() {
  const DeviceConfig& cfg = device_config();
  return static_cast<uint32_t>(cfg.cc_major * 10 + cfg.cc_minor);
}

void warn_once_compressed() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::fprintf(stderr,
                 "hopper-emu: a kernel's fat binary holds only compressed PTX, which the emulator "
                 "cannot load; build device code with --no-compress\n");
  });
}

// Module variables become addressable ranges once their module is loaded.
void publish_variables(FatbinRecord* fatbin) {
  std::vector<VariableRecord*> vars;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    vars = fatbin->variables;
  }
  for (VariableRecord* v : vars) {
    uint64_t addr = 0, size = 0;
    if (fatbin->module->find_variable(v->device_name, &addr, &size) && size > 0) {
      register_range(reinterpret_cast<void*>(addr), size, 0, 0, MemoryKind::ModuleGlobal);
    }
  }
}

cudaError_t load_module_once(FatbinRecord* fatbin) {
  std::lock_guard<std::mutex> lock(fatbin->load_mu);
  if (fatbin->load_attempted) return fatbin->load_status;
  fatbin->load_attempted = true;
  if (!fatbin->parse_error.empty()) {
    std::fprintf(stderr, "hopper-emu: cannot read a registered fat binary: %s\n", fatbin->parse_error.c_str());
    return fatbin->load_status = cudaErrorInvalidKernelImage;
  }
  const FatbinImage* image = nullptr;
  switch (choose_ptx(fatbin->images, device_cc(), &image)) {
    case ImageChoice::Usable: break;
    case ImageChoice::OnlyCompressed:
      warn_once_compressed();
      return fatbin->load_status = cudaErrorNoKernelImageForDevice;
    case ImageChoice::None: return fatbin->load_status = cudaErrorNoKernelImageForDevice;
  }
  std::string error;
  fatbin->module = emu::load_module(std::string(image->payload), &error);
  if (!fatbin->module) {
    std::fprintf(stderr, "hopper-emu: PTX load failed: %s\n", error.c_str());
    return fatbin->load_status = cudaErrorInvalidPtx;
  }
  publish_variables(fatbin);
  for (const FatbinImage& im : fatbin->images)
    if (im.kind == static_cast<uint16_t>(ImageKind::Elf) && !im.compressed && im.arch == image->arch)
      for (auto& [name, regs] : cubin_register_counts(im.payload)) fatbin->sass_registers.emplace(name, regs);
  return fatbin->load_status = cudaSuccess;
}

}  // namespace

FatbinRecord* register_fatbin(const void* wrapper) {
  auto* f = new FatbinRecord;
  f->wrapper = wrapper;
  if (!parse_fatbinary(wrapper, &f->images, &f->parse_error) && f->parse_error.empty()) {
    f->parse_error = "unreadable fat binary";
  }
  return f;
}

void unregister_fatbin(FatbinRecord* fatbin) {
  if (fatbin == nullptr) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (FunctionRecord* fn : fatbin->functions) {
    auto it = r.by_host_fun.find(fn->host_fun);
    if (it != r.by_host_fun.end() && it->second == fn) r.by_host_fun.erase(it);
    r.function_handles.erase(fn);
  }
  for (VariableRecord* v : fatbin->variables) {
    auto it = r.by_host_var.find(v->host_var);
    if (it != r.by_host_var.end() && it->second == v) r.by_host_var.erase(it);
  }
}

void register_function(FatbinRecord* fatbin, const void* host_fun, const char* device_name) {
  auto* fn = new FunctionRecord;
  fn->fatbin = fatbin;
  fn->host_fun = host_fun;
  fn->device_name = device_name ? device_name : "";
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.by_host_fun[host_fun] = fn;
  r.function_handles.insert(fn);
  if (fatbin) fatbin->functions.push_back(fn);
}

void register_variable(FatbinRecord* fatbin, const void* host_var, const char* device_name, size_t size,
                       bool constant) {
  auto* v = new VariableRecord;
  v->fatbin = fatbin;
  v->host_var = host_var;
  v->device_name = device_name ? device_name : "";
  v->size = size;
  v->constant = constant;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.by_host_var[host_var] = v;
  if (fatbin) fatbin->variables.push_back(v);
}

FatbinRecord* adopt_module(std::unique_ptr<emu::Module> module) {
  auto* f = new FatbinRecord;
  f->load_attempted = true;
  f->load_status = cudaSuccess;
  f->module = std::move(module);
  return f;
}

FunctionRecord* register_kernel_handle(FatbinRecord* fatbin, const std::string& device_name) {
  auto* fn = new FunctionRecord;
  fn->fatbin = fatbin;
  fn->device_name = device_name;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.function_handles.insert(fn);
  fatbin->functions.push_back(fn);
  return fn;
}

FunctionRecord* find_function(const void* host_fun) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.by_host_fun.find(host_fun);
  return it == r.by_host_fun.end() ? nullptr : it->second;
}

FunctionRecord* find_function_handle(const void* handle) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.function_handles.count(handle) ? static_cast<FunctionRecord*>(const_cast<void*>(handle)) : nullptr;
}

VariableRecord* find_variable(const void* host_var) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.by_host_var.find(host_var);
  return it == r.by_host_var.end() ? nullptr : it->second;
}

cudaError_t resolve_kernel(FunctionRecord* fn, const emu::Kernel** out) {
  if (cudaError_t e = load_module_once(fn->fatbin); e != cudaSuccess) return e;
  const emu::Kernel* k = fn->fatbin->module->find_kernel(fn->device_name);
  if (k == nullptr) return cudaErrorInvalidDeviceFunction;
  *out = k;
  return cudaSuccess;
}

uint32_t sass_registers(FunctionRecord* fn) {
  std::lock_guard<std::mutex> lock(fn->fatbin->load_mu);
  auto it = fn->fatbin->sass_registers.find(fn->device_name);
  return it == fn->fatbin->sass_registers.end() ? 0 : it->second;
}

cudaError_t resolve_variable(VariableRecord* var, uint64_t* address, uint64_t* size) {
  if (cudaError_t e = load_module_once(var->fatbin); e != cudaSuccess) return e;
  if (!var->fatbin->module->find_variable(var->device_name, address, size)) return cudaErrorInvalidSymbol;
  return cudaSuccess;
}

}  // namespace emu::rt
