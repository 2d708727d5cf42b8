// The operator library and the Python module entry point. No logic of its own.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#include <Python.h>

#include <torch/library.h>

#include "tesso_mla/tesso_mla_api.h"

#ifndef TESSO_MLA_BUILD_NAME
#error "TESSO_MLA_BUILD_NAME must be defined by the build"
#endif

// The # and ## operators use their arguments unexpanded. The extra macro layer makes
// TESSO_MLA_BUILD_NAME expand to its value first; otherwise the literal macro name would end up in
// the string or symbol.
#define TESSO_STRINGIFY_(x) #x
#define TESSO_STRINGIFY(x) TESSO_STRINGIFY_(x)
#define TESSO_CONCAT_(a, b) a##b
#define TESSO_CONCAT(a, b) TESSO_CONCAT_(a, b)
#define TESSO_TORCH_LIBRARY(ns, m) TORCH_LIBRARY(ns, m)

TESSO_TORCH_LIBRARY(TESSO_MLA_BUILD_NAME, m) {
  m.def("get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k) -> Tensor[]");
  // Registered for the CUDA dispatch key only, so a call must carry CUDA tensors to reach this
  // function.
  m.impl("get_mla_metadata", torch::dispatch(c10::DispatchKey::CUDA, TORCH_FN(get_mla_metadata)));
  m.def(
      "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, Tensor! seqlens_k, "
      "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
      "Tensor! num_splits) -> Tensor[]");
  m.impl("mha_fwd_kvcache_mla", torch::dispatch(c10::DispatchKey::CUDA, TORCH_FN(mha_fwd_kvcache_mla)));
}

// Python looks up PyInit_ plus the module name, so the symbol must be exported and match the build
// name.
extern "C" __attribute__((visibility("default"))) PyObject* TESSO_CONCAT(PyInit_, TESSO_MLA_BUILD_NAME)(void) {
  // Static because Python keeps using the definition after this function returns. It has no
  // methods: the operators register through static initialisers when the library loads.
  static struct PyModuleDef module = {
      PyModuleDef_HEAD_INIT,
      TESSO_STRINGIFY(TESSO_MLA_BUILD_NAME),  // m_name
      nullptr,                                // m_doc
      0,                                      // m_size
      nullptr,                                // m_methods
      nullptr,                                // m_slots
      nullptr,                                // m_traverse
      nullptr,                                // m_clear
      nullptr,                                // m_free
  };
  // The second argument is the module API version; 3 is the value for the limited API.
  return PyModule_Create2(&module, 3);
}
