// Module variables: cudaGetSymbolAddress/Size and cudaMemcpyTo/FromSymbol.
#include <cuda_runtime_api.h>

#include "api_support.h"
#include "copy_engine.h"
#include "kernel_registry.h"

namespace emu::rt {
namespace {

// Looks up a module variable and checks that offset and count lie inside it. The address returned
// is the start of the variable, so callers add the offset themselves; size, if wanted, is that of
// the whole variable.
cudaError_t symbol_range(const void* symbol, size_t offset, size_t count, char** address, size_t* size) {
  VariableRecord* var = find_variable(symbol);
  if (var == nullptr) return fail(cudaErrorInvalidSymbol);
  uint64_t addr = 0, bytes = 0;
  if (cudaError_t e = resolve_variable(var, &addr, &bytes); e != cudaSuccess) return fail(e);
  // Subtracting avoids the overflow that offset + count could have, and the first test keeps bytes
  // - offset from going below zero. With 100 bytes and offset 90, a count of 10 passes and 11
  // fails.
  if (offset > bytes || count > bytes - offset) return fail(cudaErrorInvalidValue);
  *address = reinterpret_cast<char*>(addr);
  if (size) *size = bytes;
  return cudaSuccess;
}

cudaError_t to_symbol(const void* symbol, const void* src, size_t count, size_t offset, cudaMemcpyKind kind,
                      cudaStream_t stream, bool per_thread, bool sync) {
  // The symbol is device memory, so kinds that name the host as destination are refused, before
  // the symbol is even looked up.
  if (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
    return fail(cudaErrorInvalidMemcpyDirection);
  }
  char* addr = nullptr;
  if (cudaError_t e = symbol_range(symbol, offset, count, &addr, nullptr); e != cudaSuccess) return e;
  // A plain copy is expressed as a single row, with count as its width and both pitches.
  return copy(addr + offset, count, src, count, count, 1, kind, stream, per_thread, sync);
}

cudaError_t from_symbol(void* dst, const void* symbol, size_t count, size_t offset, cudaMemcpyKind kind,
                        cudaStream_t stream, bool per_thread, bool sync) {
  // The mirror of to_symbol: here the symbol is the source, so kinds that read from the host are
  // refused.
  if (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault) {
    return fail(cudaErrorInvalidMemcpyDirection);
  }
  char* addr = nullptr;
  if (cudaError_t e = symbol_range(symbol, offset, count, &addr, nullptr); e != cudaSuccess) return e;
  return copy(dst, count, addr + offset, count, count, 1, kind, stream, per_thread, sync);
}

}  // namespace
}  // namespace emu::rt

using namespace emu::rt;

extern "C" {

cudaError_t cudaGetSymbolAddress(void** devPtr, const void* symbol) {
  if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
  char* addr = nullptr;
  // Offset 0 and count 0 satisfy the range check for any variable, so only the lookup or resolving
  // it can fail. The caller's pointer is written on success only.
  if (cudaError_t e = symbol_range(symbol, 0, 0, &addr, nullptr); e != cudaSuccess) return e;
  *devPtr = addr;
  return cudaSuccess;
}

cudaError_t cudaGetSymbolSize(size_t* size, const void* symbol) {
  if (size == nullptr) return fail(cudaErrorInvalidValue);
  // symbol_range needs somewhere to put the address; it is not used here.
  char* addr = nullptr;
  return symbol_range(symbol, 0, 0, &addr, size);
}

cudaError_t cudaMemcpyToSymbol(const void* symbol, const void* src, size_t count, size_t offset,
                               enum cudaMemcpyKind kind) {
  // The synchronous forms pass a null stream with sync set, so per_thread alone selects the
  // default stream.
  return to_symbol(symbol, src, count, offset, kind, nullptr, false, true);
}
cudaError_t cudaMemcpyToSymbol_ptds(const void* symbol, const void* src, size_t count, size_t offset,
                                    enum cudaMemcpyKind kind) {
  return to_symbol(symbol, src, count, offset, kind, nullptr, true, true);
}
cudaError_t cudaMemcpyToSymbolAsync(const void* symbol, const void* src, size_t count, size_t offset,
                                    enum cudaMemcpyKind kind, cudaStream_t stream) {
  // Range and direction errors are still reported by the call itself, before anything is handed to
  // copy.
  return to_symbol(symbol, src, count, offset, kind, stream, false, false);
}
cudaError_t cudaMemcpyToSymbolAsync_ptsz(const void* symbol, const void* src, size_t count, size_t offset,
                                         enum cudaMemcpyKind kind, cudaStream_t stream) {
  return to_symbol(symbol, src, count, offset, kind, stream, true, false);
}
cudaError_t cudaMemcpyFromSymbol(void* dst, const void* symbol, size_t count, size_t offset,
                                 enum cudaMemcpyKind kind) {
  return from_symbol(dst, symbol, count, offset, kind, nullptr, false, true);
}
cudaError_t cudaMemcpyFromSymbol_ptds(void* dst, const void* symbol, size_t count, size_t offset,
                                      enum cudaMemcpyKind kind) {
  return from_symbol(dst, symbol, count, offset, kind, nullptr, true, true);
}
cudaError_t cudaMemcpyFromSymbolAsync(void* dst, const void* symbol, size_t count, size_t offset,
                                      enum cudaMemcpyKind kind, cudaStream_t stream) {
  return from_symbol(dst, symbol, count, offset, kind, stream, false, false);
}
cudaError_t cudaMemcpyFromSymbolAsync_ptsz(void* dst, const void* symbol, size_t count, size_t offset,
                                           enum cudaMemcpyKind kind, cudaStream_t stream) {
  // The _ptsz form resolves a null stream to the calling thread's default stream; any other handle
  // behaves as in the plain form.
  return from_symbol(dst, symbol, count, offset, kind, stream, true, false);
}

}  // extern "C"
