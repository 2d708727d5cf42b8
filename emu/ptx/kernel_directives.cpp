// Kernel::cluster_directives for the engine's kernels: the decoded entry's directives.
#include "exec/kernel_impl.h"

namespace emu {

ClusterDirectives Kernel::cluster_directives() const {
  ClusterDirectives d;
  const auto* k = dynamic_cast<const ptx::KernelImpl*>(this);
  if (k == nullptr) return d;
  const ptx::FunctionInfo& f = k->function();
  d.required = {f.reqnctapercluster[0], f.reqnctapercluster[1], f.reqnctapercluster[2]};
  d.explicit_cluster = f.explicit_cluster;
  d.max_rank = f.maxclusterrank;
  return d;
}

}  // namespace emu
