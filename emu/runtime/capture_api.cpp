// Stream capture entry points: beginning and ending a capture, its queries, the capture
// dependencies of a stream and the thread's interaction mode.
#include <cuda_runtime_api.h>

#include <memory>
#include <vector>

#include "api_support.h"
#include "capture_state.h"
#include "stream_table.h"

namespace emu::rt {
namespace {

cudaError_t lookup(cudaStream_t h, bool per_thread, std::shared_ptr<Stream>* s) {
  cudaError_t e = resolve_stream(h, per_thread, s);
  return e == cudaSuccess ? e : fail(e);
}

// Node handles of graph (or of any live graph when graph is null); false for a bad handle.
bool nodes_of(const cudaGraphNode_t* handles, size_t count, Graph* graph, std::vector<Node*>* out) {
  if (count > 0 && handles == nullptr) return false;
  for (size_t i = 0; i < count; ++i) {
    Node* n = find_node(handles[i]);
    if (n == nullptr || (graph != nullptr && n->graph != graph)) return false;
    out->push_back(n);
  }
  return true;
}

bool default_edges(const cudaGraphEdgeData* edges, size_t count) {
  if (edges == nullptr) return true;
  for (size_t i = 0; i < count; ++i) {
    if (edges[i].from_port != 0 || edges[i].to_port != 0 || edges[i].type != cudaGraphDependencyTypeDefault) {
      return false;
    }
  }
  return true;
}

cudaError_t begin(cudaStream_t h, cudaGraph_t graph, const cudaGraphNode_t* deps,
                  const cudaGraphEdgeData* edges, size_t count, cudaStreamCaptureMode mode, bool to_graph,
                  bool per_thread) {
  std::shared_ptr<Stream> s;
  if (cudaError_t e = lookup(h, per_thread, &s); e != cudaSuccess) return e;
  EMU_REQUIRE_HEALTHY_DEVICE();
  Graph* into = nullptr;
  std::vector<Node*> start;
  if (to_graph) {
    into = find_graph(graph);
    if (into == nullptr || !nodes_of(deps, count, into, &start)) return fail(cudaErrorInvalidValue);
    if (!default_edges(edges, count)) return fail(cudaErrorNotSupported);  // only full-completion edges
  }
  return fail(begin_capture(s, mode, into, start));
}

cudaError_t end(cudaStream_t h, cudaGraph_t* graph, bool per_thread) {
  if (graph == nullptr) return fail(cudaErrorInvalidValue);
  std::shared_ptr<Stream> s;
  if (cudaError_t e = lookup(h, per_thread, &s); e != cudaSuccess) return e;
  return fail(end_capture(s, graph));
}

cudaError_t is_capturing(cudaStream_t h, cudaStreamCaptureStatus* status, bool per_thread) {
  if (status == nullptr) return fail(cudaErrorInvalidValue);
  std::shared_ptr<Stream> s;
  if (cudaError_t e = lookup(h, per_thread, &s); e != cudaSuccess) return e;
  // The legacy stream never captures; asking about it while a blocking stream captures
  // would make it depend on that capture.
  CaptureInfo ci = capture_info(s);
  if (ci.implicit) return fail(cudaErrorStreamCaptureImplicit);
  *status = ci.status;
  return cudaSuccess;
}

cudaError_t info(cudaStream_t h, cudaStreamCaptureStatus* status, unsigned long long* id, cudaGraph_t* graph,
                 const cudaGraphNode_t** deps, const cudaGraphEdgeData** edges, size_t* num_deps,
                 bool per_thread) {
  if (status == nullptr) return fail(cudaErrorInvalidValue);
  std::shared_ptr<Stream> s;
  if (cudaError_t e = lookup(h, per_thread, &s); e != cudaSuccess) return e;
  CaptureInfo ci = capture_info(s);
  if (ci.implicit) return fail(cudaErrorStreamCaptureImplicit);
  *status = ci.status;
  const bool active = ci.status == cudaStreamCaptureStatusActive;
  if (id) *id = ci.id;
  if (graph) *graph = active ? reinterpret_cast<cudaGraph_t>(ci.graph) : nullptr;
  const size_t count = active ? ci.deps->size() : 0;
  if (deps) *deps = count ? reinterpret_cast<const cudaGraphNode_t*>(ci.deps->data()) : nullptr;
  if (edges) *edges = count ? ci.edges->data() : nullptr;
  if (num_deps) *num_deps = count;
  return cudaSuccess;
}

cudaError_t update(cudaStream_t h, cudaGraphNode_t* deps, const cudaGraphEdgeData* edges, size_t count,
                   unsigned flags, bool per_thread) {
  std::shared_ptr<Stream> s;
  if (cudaError_t e = lookup(h, per_thread, &s); e != cudaSuccess) return e;
  std::vector<Node*> nodes;
  if (!nodes_of(deps, count, nullptr, &nodes)) return fail(cudaErrorInvalidValue);
  if (!default_edges(edges, count)) return fail(cudaErrorNotSupported);
  return fail(update_capture_dependencies(s, nodes, flags));
}

}  // namespace
}  // namespace emu::rt

using namespace emu::rt;

extern "C" {

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, enum cudaStreamCaptureMode mode) {
  return begin(stream, nullptr, nullptr, nullptr, 0, mode, false, false);
}
cudaError_t cudaStreamBeginCapture_ptsz(cudaStream_t stream, enum cudaStreamCaptureMode mode) {
  return begin(stream, nullptr, nullptr, nullptr, 0, mode, false, true);
}
cudaError_t cudaStreamBeginCaptureToGraph(cudaStream_t stream, cudaGraph_t graph,
                                          const cudaGraphNode_t* dependencies,
                                          const cudaGraphEdgeData* dependencyData, size_t numDependencies,
                                          enum cudaStreamCaptureMode mode) {
  return begin(stream, graph, dependencies, dependencyData, numDependencies, mode, true, false);
}
cudaError_t cudaStreamBeginCaptureToGraph_ptsz(cudaStream_t stream, cudaGraph_t graph,
                                               const cudaGraphNode_t* dependencies,
                                               const cudaGraphEdgeData* dependencyData,
                                               size_t numDependencies, enum cudaStreamCaptureMode mode) {
  return begin(stream, graph, dependencies, dependencyData, numDependencies, mode, true, true);
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* pGraph) { return end(stream, pGraph, false); }
cudaError_t cudaStreamEndCapture_ptsz(cudaStream_t stream, cudaGraph_t* pGraph) {
  return end(stream, pGraph, true);
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, enum cudaStreamCaptureStatus* pCaptureStatus) {
  return is_capturing(stream, pCaptureStatus, false);
}
cudaError_t cudaStreamIsCapturing_ptsz(cudaStream_t stream, enum cudaStreamCaptureStatus* pCaptureStatus) {
  return is_capturing(stream, pCaptureStatus, true);
}

cudaError_t cudaStreamGetCaptureInfo(cudaStream_t stream, enum cudaStreamCaptureStatus* captureStatus_out,
                                     unsigned long long* id_out, cudaGraph_t* graph_out,
                                     const cudaGraphNode_t** dependencies_out,
                                     const cudaGraphEdgeData** edgeData_out, size_t* numDependencies_out) {
  return info(stream, captureStatus_out, id_out, graph_out, dependencies_out, edgeData_out,
              numDependencies_out, false);
}
cudaError_t cudaStreamGetCaptureInfo_ptsz(cudaStream_t stream, enum cudaStreamCaptureStatus* captureStatus_out,
                                          unsigned long long* id_out, cudaGraph_t* graph_out,
                                          const cudaGraphNode_t** dependencies_out,
                                          const cudaGraphEdgeData** edgeData_out,
                                          size_t* numDependencies_out) {
  return info(stream, captureStatus_out, id_out, graph_out, dependencies_out, edgeData_out,
              numDependencies_out, true);
}

cudaError_t cudaStreamUpdateCaptureDependencies(cudaStream_t stream, cudaGraphNode_t* dependencies,
                                                const cudaGraphEdgeData* dependencyData, size_t numDependencies,
                                                unsigned int flags) {
  return update(stream, dependencies, dependencyData, numDependencies, flags, false);
}
cudaError_t cudaStreamUpdateCaptureDependencies_ptsz(cudaStream_t stream, cudaGraphNode_t* dependencies,
                                                     const cudaGraphEdgeData* dependencyData,
                                                     size_t numDependencies, unsigned int flags) {
  return update(stream, dependencies, dependencyData, numDependencies, flags, true);
}

cudaError_t cudaThreadExchangeStreamCaptureMode(enum cudaStreamCaptureMode* mode) {
  if (mode == nullptr) return fail(cudaErrorInvalidValue);
  if (*mode != cudaStreamCaptureModeGlobal && *mode != cudaStreamCaptureModeThreadLocal &&
      *mode != cudaStreamCaptureModeRelaxed) {
    return fail(cudaErrorInvalidValue);
  }
  cudaStreamCaptureMode old = thread_capture_mode();
  thread_capture_mode() = *mode;
  *mode = old;
  return cudaSuccess;
}

}  // extern "C"
