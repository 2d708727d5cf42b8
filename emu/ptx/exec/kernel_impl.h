// The engine's Module and Kernel objects: a decoded Program shared by its kernels.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "decode/program.h"
#include "emu/engine.h"

namespace emu::ptx {

class KernelImpl final : public Kernel {
 public:
  KernelImpl(std::shared_ptr<const Program> prog, int func);
  const std::string& name() const override { return prog_->funcs[func_].name; }
  const std::vector<ParamInfo>& params() const override { return params_; }
  uint32_t param_buffer_size() const override { return prog_->funcs[func_].param_bytes; }
  uint32_t static_shared_bytes() const override { return prog_->funcs[func_].shared_bytes; }
  uint32_t local_bytes() const override { return prog_->frame_bytes; }
  uint32_t max_threads_per_block() const override { return prog_->funcs[func_].max_threads; }
  uint32_t register_count() const override { return prog_->funcs[func_].registers; }
  ClusterDirectives cluster_directives() const override {
    const FunctionInfo& f = prog_->funcs[func_];
    return {{f.reqnctapercluster[0], f.reqnctapercluster[1], f.reqnctapercluster[2]}, f.explicit_cluster, f.maxclusterrank};
  }

  const Program& program() const { return *prog_; }
  const FunctionInfo& function() const { return prog_->funcs[func_]; }

 private:
  std::shared_ptr<const Program> prog_;
  int func_;
  std::vector<ParamInfo> params_;
};

class ModuleImpl final : public Module {
 public:
  // One program per entry (each holding that entry's kernel), sharing globals.
  ModuleImpl(std::vector<std::shared_ptr<Program>> programs, std::shared_ptr<ModuleStorage> globals);
  const Kernel* find_kernel(const std::string& mangled_name) const override;
  bool find_variable(const std::string& name, uint64_t* address, uint64_t* size) const override;

 private:
  std::shared_ptr<ModuleStorage> globals_;
  std::vector<std::unique_ptr<KernelImpl>> kernels_;
};

}  // namespace emu::ptx
