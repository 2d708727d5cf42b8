// cudaStreamSetAttribute / cudaStreamGetAttribute: the stream attributes are stored per
// stream (by its never-reused id) and returned as set; none changes how the emulator runs
// work. The priority attribute also becomes what cudaStreamGetPriority reports.
#include <cuda_runtime_api.h>

#include <cmath>
#include <mutex>
#include <unordered_map>

#include "api_support.h"
#include "stream_attributes.h"
#include "stream_table.h"

namespace emu::rt {
namespace {

// Settings of one stream. The initial values are also what get_attribute reports for a stream on
// which nothing was set, apart from the priority.
struct Attributes {
  cudaAccessPolicyWindow window{};
  cudaSynchronizationPolicy sync = cudaSyncPolicyAuto;
  // Needed because 0 is a valid priority and so cannot mean "not set".
  bool has_priority = false;
  int priority = 0;
  cudaLaunchMemSyncDomainMap domain_map{0, 1};
  cudaLaunchMemSyncDomain domain = cudaLaunchMemSyncDomainDefault;
};

// mu guards the map and the entries in it; readers copy an entry or take a value while holding it.
struct Table {
  std::mutex mu;
  std::unordered_map<unsigned long long, Attributes> by_stream;
};

Table& table() {
  // Allocated once and not destroyed, so calls made while static objects are torn down still find
  // it.
  static Table* t = new Table;
  return *t;
}

// Valid domain numbers are 0 to 3.
constexpr int kMemSyncDomains = 4;

bool valid_property(cudaAccessProperty p) {
  return p == cudaAccessPropertyNormal || p == cudaAccessPropertyStreaming || p == cudaAccessPropertyPersisting;
}

// Changes one attribute by copying the stream's entry, checking and editing the copy, then storing
// it back. A rejected value returns before the store, so earlier settings survive. The lock spans
// the whole sequence; otherwise two threads setting different attributes of one stream could
// overwrite each other's change.
cudaError_t set_attribute(cudaStream_t h, cudaLaunchAttributeID id, const cudaLaunchAttributeValue* v,
                          bool per_thread) {
  if (v == nullptr) return fail(cudaErrorInvalidValue);
  std::shared_ptr<Stream> s;
  if (cudaError_t e = resolve_stream(h, per_thread, &s); e != cudaSuccess) return fail(e);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // Indexing creates a default entry on first use. If the value is then rejected, that entry stays
  // but reads back the same as having none.
  Attributes next = t.by_stream[s->id()];
  switch (id) {
    case cudaLaunchAttributeAccessPolicyWindow: {
      const cudaAccessPolicyWindow& w = v->accessPolicyWindow;
      int max_window = 0;
      cudaDeviceGetAttribute(&max_window, cudaDevAttrMaxAccessPolicyWindowSize, s->device());
      // The ratio test is written as a negated range so that NaN, for which both comparisons are
      // false, is rejected too. Persisting is allowed for hits but not for misses, and a null base
      // is accepted only with a size of 0.
      if (!(w.hitRatio >= 0.0f && w.hitRatio <= 1.0f) || !valid_property(w.hitProp) ||
          (w.missProp != cudaAccessPropertyNormal && w.missProp != cudaAccessPropertyStreaming) ||
          w.num_bytes > static_cast<size_t>(max_window) || (w.num_bytes > 0 && w.base_ptr == nullptr))
        return fail(cudaErrorInvalidValue);
      next.window = w;
      break;
    }
    case cudaLaunchAttributeSynchronizationPolicy:
      if (v->syncPolicy < cudaSyncPolicyAuto || v->syncPolicy > cudaSyncPolicyBlockingSync)
        return fail(cudaErrorInvalidValue);
      next.sync = v->syncPolicy;
      break;
    case cudaLaunchAttributePriority:
      // Clamped into the device's range, as stream creation does.
      next.has_priority = true;
      // A smaller number is a higher priority, so the greatest priority is the lower bound: -9 is
      // stored as -5 and 3 as 0, without an error.
      next.priority = std::min(kLeastStreamPriority, std::max(kGreatestStreamPriority, v->priority));
      break;
    case cudaLaunchAttributeMemSyncDomainMap:
      // Both targets must be below 4: a default of 3 with a remote of 0 passes, a remote of 4 does
      // not.
      if (v->memSyncDomainMap.default_ >= kMemSyncDomains || v->memSyncDomainMap.remote >= kMemSyncDomains)
        return fail(cudaErrorInvalidValue);
      next.domain_map = v->memSyncDomainMap;
      break;
    case cudaLaunchAttributeMemSyncDomain:
      if (v->memSyncDomain != cudaLaunchMemSyncDomainDefault && v->memSyncDomain != cudaLaunchMemSyncDomainRemote)
        return fail(cudaErrorInvalidValue);
      next.domain = v->memSyncDomain;
      break;
    default:
      return fail(cudaErrorInvalidValue);  // not a stream attribute
  }
  // The single place where a change becomes visible to get_attribute and stream_priority.
  t.by_stream[s->id()] = next;
  return cudaSuccess;
}

cudaError_t get_attribute(cudaStream_t h, cudaLaunchAttributeID id, cudaLaunchAttributeValue* v, bool per_thread) {
  if (v == nullptr) return fail(cudaErrorInvalidValue);
  std::shared_ptr<Stream> s;
  if (cudaError_t e = resolve_stream(h, per_thread, &s); e != cudaSuccess) return fail(e);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // Uses find rather than indexing, so reading does not add entries to the table.
  auto it = t.by_stream.find(s->id());
  const Attributes a = it == t.by_stream.end() ? Attributes() : it->second;
  switch (id) {
    case cudaLaunchAttributeAccessPolicyWindow: v->accessPolicyWindow = a.window; break;
    case cudaLaunchAttributeSynchronizationPolicy: v->syncPolicy = a.sync; break;
    // Falls back to the priority from creation, the same rule as in stream_priority.
    case cudaLaunchAttributePriority: v->priority = a.has_priority ? a.priority : s->priority(); break;
    case cudaLaunchAttributeMemSyncDomainMap: v->memSyncDomainMap = a.domain_map; break;
    case cudaLaunchAttributeMemSyncDomain: v->memSyncDomain = a.domain; break;
    default: return fail(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

}  // namespace

int stream_priority(const Stream& s) {
  Table& t = table();
  // std::mutex is not recursive, so this must not be called by code that already holds the table's
  // lock.
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.by_stream.find(s.id());
  return it != t.by_stream.end() && it->second.has_priority ? it->second.priority : s.priority();
}

}  // namespace emu::rt

using namespace emu::rt;

extern "C" {

cudaError_t cudaStreamSetAttribute(cudaStream_t hStream, cudaLaunchAttributeID attr,
                                   const cudaLaunchAttributeValue* value) {
  return set_attribute(hStream, attr, value, false);
}
cudaError_t cudaStreamSetAttribute_ptsz(cudaStream_t hStream, cudaLaunchAttributeID attr,
                                        const cudaLaunchAttributeValue* value) {
  return set_attribute(hStream, attr, value, true);
}
cudaError_t cudaStreamGetAttribute(cudaStream_t hStream, cudaLaunchAttributeID attr,
                                   cudaLaunchAttributeValue* value_out) {
  return get_attribute(hStream, attr, value_out, false);
}
cudaError_t cudaStreamGetAttribute_ptsz(cudaStream_t hStream, cudaLaunchAttributeID attr,
                                        cudaLaunchAttributeValue* value_out) {
  return get_attribute(hStream, attr, value_out, true);
}

}  // extern "C"
