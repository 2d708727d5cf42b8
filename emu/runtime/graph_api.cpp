// Graph entry points: building and inspecting graphs, instantiation, launch, user objects.
#include <cuda_runtime_api.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "api_support.h"
#include "capture_state.h"
#include "event.h"
#include "graph.h"
#include "stream_table.h"

namespace emu::rt {
namespace {

constexpr unsigned long long kInstantiateFlags = cudaGraphInstantiateFlagAutoFreeOnLaunch |
                                                 cudaGraphInstantiateFlagUpload |
                                                 cudaGraphInstantiateFlagDeviceLaunch |
                                                 cudaGraphInstantiateFlagUseNodePriority;

// Writes a node list the way every graph query does: with out null only the count; else
// up to *count entries (the rest of the caller's array set to null) and the count written.
template <typename Get>
cudaError_t list_out(size_t total, cudaGraphNode_t* out, cudaGraphEdgeData* edges, size_t* count, Get get) {
  if (count == nullptr) return fail(cudaErrorInvalidValue);
  if (out == nullptr) {
    *count = total;
    return cudaSuccess;
  }
  const size_t n = total < *count ? total : *count;
  for (size_t i = 0; i < *count; ++i) {
    out[i] = i < n ? reinterpret_cast<cudaGraphNode_t>(get(i)) : nullptr;
    if (edges) edges[i] = cudaGraphEdgeData{};
  }
  *count = n;
  return cudaSuccess;
}

bool node_list(const cudaGraphNode_t* handles, size_t count, Graph* graph, std::vector<Node*>* out) {
  if (count > 0 && handles == nullptr) return false;
  for (size_t i = 0; i < count; ++i) {
    Node* n = find_node(handles[i]);
    if (n == nullptr || n->graph != graph) return false;
    out->push_back(n);
  }
  return true;
}

cudaError_t add_node(cudaGraphNode_t* out, cudaGraph_t g, const cudaGraphNode_t* deps, size_t count,
                     std::unique_ptr<Node> node) {
  Graph* graph = find_graph(g);
  std::vector<Node*> dep_nodes;
  if (out == nullptr || graph == nullptr || !node_list(deps, count, graph, &dep_nodes)) {
    return fail(cudaErrorInvalidValue);
  }
  *out = reinterpret_cast<cudaGraphNode_t>(graph->add(std::move(node), dep_nodes));
  return cudaSuccess;
}

std::unique_ptr<Node> host_node(cudaHostFn_t fn, void* user) {
  auto n = std::make_unique<Node>();
  n->type = cudaGraphNodeTypeHost;
  n->work = [fn, user] { fn(user); };
  return n;
}

cudaError_t instantiate_graph(cudaGraphExec_t* out, cudaGraph_t g, unsigned long long flags) {
  if (out == nullptr) return fail(cudaErrorInvalidValue);
  Graph* graph = find_graph(g);
  if (graph == nullptr || (flags & ~kInstantiateFlags)) return fail(cudaErrorInvalidValue);
  if (flags & cudaGraphInstantiateFlagDeviceLaunch) return fail(cudaErrorNotSupported);
  EMU_REQUIRE_HEALTHY_DEVICE();
  std::shared_ptr<GraphExec> exec;
  if (cudaError_t e = instantiate(*graph, current_device(), flags, &exec); e != cudaSuccess) return fail(e);
  *out = register_exec(std::move(exec));
  return cudaSuccess;
}

cudaError_t launch_graph(cudaGraphExec_t h, cudaStream_t stream, bool per_thread) {
  std::shared_ptr<GraphExec> exec = find_exec(h);
  if (!exec) return fail(cudaErrorInvalidResourceHandle);
  std::shared_ptr<Stream> s;
  if (cudaError_t e = resolve_stream(stream, per_thread, &s); e != cudaSuccess) return fail(e);
  EMU_REQUIRE_HEALTHY_DEVICE();
  if (s->device() != exec->device) return fail(cudaErrorInvalidValue);
  WorkSpec spec;
  spec.type = cudaGraphNodeTypeGraph;
  spec.child = exec;
  bool captured = false;
  if (cudaError_t e = try_capture(s, spec, &captured); e != cudaSuccess || captured) return fail(e);

  drain_devices_at_exit();
  std::lock_guard<std::mutex> lock(exec->mu);
  std::vector<Dependency> deps;
  if (exec->last_launch.stream) deps.push_back(exec->last_launch);
  for (cudaEvent_t w : exec->waits) {
    if (auto e = find_event(w)) {
      if (auto rec = e->latest()) deps.push_back(rec->where);
    }
  }
  const uint64_t ticket = submit(s, [exec] { exec->run(); }, std::move(deps));
  exec->last_launch = Dependency{s, ticket};
  for (cudaEvent_t r : exec->records) {
    if (auto e = find_event(r)) e->record(s);
  }
  return cudaSuccess;
}

cudaError_t upload_graph(cudaGraphExec_t h, cudaStream_t stream, bool per_thread) {
  if (!find_exec(h)) return fail(cudaErrorInvalidResourceHandle);
  std::shared_ptr<Stream> s;
  if (cudaError_t e = resolve_stream(stream, per_thread, &s); e != cudaSuccess) return fail(e);
  EMU_REQUIRE_HEALTHY_DEVICE();
  return cudaSuccess;  // device memory is host memory: there is nothing to upload
}

}  // namespace
}  // namespace emu::rt

using namespace emu::rt;

extern "C" {

cudaError_t cudaGraphCreate(cudaGraph_t* pGraph, unsigned int flags) {
  if (pGraph == nullptr || flags != 0) return fail(cudaErrorInvalidValue);
  *pGraph = reinterpret_cast<cudaGraph_t>(new_graph());
  return cudaSuccess;
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
  return destroy_graph(graph) ? cudaSuccess : fail(cudaErrorInvalidValue);
}

cudaError_t cudaGraphAddEmptyNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                  const cudaGraphNode_t* pDependencies, size_t numDependencies) {
  auto n = std::make_unique<Node>();
  n->type = cudaGraphNodeTypeEmpty;
  return add_node(pGraphNode, graph, pDependencies, numDependencies, std::move(n));
}

cudaError_t cudaGraphAddHostNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph,
                                 const cudaGraphNode_t* pDependencies, size_t numDependencies,
                                 const struct cudaHostNodeParams* pNodeParams) {
  if (pNodeParams == nullptr || pNodeParams->fn == nullptr) return fail(cudaErrorInvalidValue);
  return add_node(pGraphNode, graph, pDependencies, numDependencies,
                  host_node(pNodeParams->fn, pNodeParams->userData));
}

cudaError_t cudaGraphAddNode(cudaGraphNode_t* pGraphNode, cudaGraph_t graph, const cudaGraphNode_t* pDependencies,
                             const cudaGraphEdgeData* dependencyData, size_t numDependencies,
                             struct cudaGraphNodeParams* nodeParams) {
  if (nodeParams == nullptr) return fail(cudaErrorInvalidValue);
  for (size_t i = 0; dependencyData && i < numDependencies; ++i) {
    if (dependencyData[i].type != cudaGraphDependencyTypeDefault || dependencyData[i].from_port ||
        dependencyData[i].to_port) {
      return fail(cudaErrorNotSupported);
    }
  }
  switch (nodeParams->type) {
    case cudaGraphNodeTypeEmpty:
      return cudaGraphAddEmptyNode(pGraphNode, graph, pDependencies, numDependencies);
    case cudaGraphNodeTypeHost:
      if (nodeParams->host.fn == nullptr) return fail(cudaErrorInvalidValue);
      return add_node(pGraphNode, graph, pDependencies, numDependencies,
                      host_node(nodeParams->host.fn, nodeParams->host.userData));
    default:
      return fail(cudaErrorNotSupported);  // other kinds are made by stream capture only
  }
}

cudaError_t cudaGraphAddDependencies(cudaGraph_t graph, const cudaGraphNode_t* from, const cudaGraphNode_t* to,
                                     const cudaGraphEdgeData* edgeData, size_t numDependencies) {
  Graph* g = find_graph(graph);
  std::vector<Node*> a, b;
  if (g == nullptr || !node_list(from, numDependencies, g, &a) || !node_list(to, numDependencies, g, &b)) {
    return fail(cudaErrorInvalidValue);
  }
  for (size_t i = 0; edgeData && i < numDependencies; ++i) {
    if (edgeData[i].type != cudaGraphDependencyTypeDefault || edgeData[i].from_port || edgeData[i].to_port) {
      return fail(cudaErrorNotSupported);
    }
  }
  for (size_t i = 0; i < numDependencies; ++i) {
    if (a[i] == b[i]) return fail(cudaErrorInvalidValue);
    g->connect(a[i], b[i]);
  }
  return cudaSuccess;
}

cudaError_t cudaGraphGetNodes(cudaGraph_t graph, cudaGraphNode_t* nodes, size_t* numNodes) {
  Graph* g = find_graph(graph);
  if (g == nullptr) return fail(cudaErrorInvalidValue);
  return list_out(g->nodes().size(), nodes, nullptr, numNodes, [&](size_t i) { return g->nodes()[i].get(); });
}

cudaError_t cudaGraphGetRootNodes(cudaGraph_t graph, cudaGraphNode_t* pRootNodes, size_t* pNumRootNodes) {
  Graph* g = find_graph(graph);
  if (g == nullptr) return fail(cudaErrorInvalidValue);
  std::vector<Node*> roots;
  for (const auto& n : g->nodes()) {
    if (n->deps.empty()) roots.push_back(n.get());
  }
  return list_out(roots.size(), pRootNodes, nullptr, pNumRootNodes, [&](size_t i) { return roots[i]; });
}

cudaError_t cudaGraphGetEdges(cudaGraph_t graph, cudaGraphNode_t* from, cudaGraphNode_t* to,
                              cudaGraphEdgeData* edgeData, size_t* numEdges) {
  Graph* g = find_graph(graph);
  if (g == nullptr || numEdges == nullptr || ((from == nullptr) != (to == nullptr))) {
    return fail(cudaErrorInvalidValue);
  }
  std::vector<std::pair<Node*, Node*>> edges;
  for (const auto& n : g->nodes()) {
    for (Node* d : n->deps) edges.emplace_back(d, n.get());
  }
  if (cudaError_t e = list_out(edges.size(), from, edgeData, numEdges, [&](size_t i) { return edges[i].first; });
      e != cudaSuccess || from == nullptr) {
    return e;
  }
  size_t capacity = *numEdges;
  for (size_t i = 0; i < capacity; ++i) to[i] = reinterpret_cast<cudaGraphNode_t>(edges[i].second);
  return cudaSuccess;
}

cudaError_t cudaGraphNodeGetType(cudaGraphNode_t node, enum cudaGraphNodeType* pType) {
  Node* n = find_node(node);
  if (n == nullptr || pType == nullptr) return fail(cudaErrorInvalidValue);
  *pType = n->type;
  return cudaSuccess;
}

cudaError_t cudaGraphNodeGetDependencies(cudaGraphNode_t node, cudaGraphNode_t* pDependencies,
                                         cudaGraphEdgeData* edgeData, size_t* pNumDependencies) {
  Node* n = find_node(node);
  if (n == nullptr) return fail(cudaErrorInvalidValue);
  return list_out(n->deps.size(), pDependencies, edgeData, pNumDependencies, [&](size_t i) { return n->deps[i]; });
}

cudaError_t cudaGraphNodeGetDependentNodes(cudaGraphNode_t node, cudaGraphNode_t* pDependentNodes,
                                           cudaGraphEdgeData* edgeData, size_t* pNumDependentNodes) {
  Node* n = find_node(node);
  if (n == nullptr) return fail(cudaErrorInvalidValue);
  return list_out(n->dependents.size(), pDependentNodes, edgeData, pNumDependentNodes,
                  [&](size_t i) { return n->dependents[i]; });
}

cudaError_t cudaGraphKernelNodeGetParams(cudaGraphNode_t node, struct cudaKernelNodeParams* pNodeParams) {
  Node* n = find_node(node);
  if (n == nullptr || pNodeParams == nullptr || n->type != cudaGraphNodeTypeKernel) {
    return fail(cudaErrorInvalidValue);
  }
  const emu::LaunchRequest& r = *n->kernel;
  pNodeParams->func = const_cast<void*>(n->kernel_func);
  pNodeParams->gridDim = dim3(r.grid.x, r.grid.y, r.grid.z);
  pNodeParams->blockDim = dim3(r.block.x, r.block.y, r.block.z);
  pNodeParams->sharedMemBytes = r.dynamic_shared_bytes;
  pNodeParams->kernelParams = n->kernel_args.data();
  pNodeParams->extra = nullptr;
  return cudaSuccess;
}

// The launch attributes a kernel node records: its cluster shape and whether it is cooperative.
cudaError_t cudaGraphKernelNodeGetAttribute(cudaGraphNode_t hNode, cudaLaunchAttributeID attr,
                                            cudaLaunchAttributeValue* value_out) {
  Node* n = find_node(hNode);
  if (n == nullptr || value_out == nullptr || n->type != cudaGraphNodeTypeKernel) return fail(cudaErrorInvalidValue);
  const emu::LaunchRequest& r = *n->kernel;
  switch (attr) {
    case cudaLaunchAttributeClusterDimension:
      value_out->clusterDim.x = r.cluster.x;
      value_out->clusterDim.y = r.cluster.y;
      value_out->clusterDim.z = r.cluster.z;
      return cudaSuccess;
    case cudaLaunchAttributeCooperative:
      value_out->cooperative = r.cooperative ? 1 : 0;
      return cudaSuccess;
    default:
      return fail(cudaErrorNotSupported);
  }
}

cudaError_t cudaGraphDebugDotPrint(cudaGraph_t graph, const char* path, unsigned int flags) {
  (void)flags;  // every level of detail prints the same: node kinds, labels and edges
  Graph* g = find_graph(graph);
  if (g == nullptr || path == nullptr) return fail(cudaErrorInvalidValue);
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return fail(cudaErrorOperatingSystem);
  const std::string text = dot_text(*g);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (std::fclose(f) != 0 || !ok) return fail(cudaErrorOperatingSystem);
  return cudaSuccess;
}

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* pGraphExec, cudaGraph_t graph, unsigned long long flags) {
  return instantiate_graph(pGraphExec, graph, flags);
}
cudaError_t cudaGraphInstantiateWithFlags(cudaGraphExec_t* pGraphExec, cudaGraph_t graph, unsigned long long flags) {
  return instantiate_graph(pGraphExec, graph, flags);
}

static cudaError_t instantiate_with_params(cudaGraphExec_t* pGraphExec, cudaGraph_t graph,
                                           cudaGraphInstantiateParams* p, bool per_thread) {
  if (p == nullptr) return fail(cudaErrorInvalidValue);
  p->errNode_out = nullptr;
  cudaError_t e = instantiate_graph(pGraphExec, graph, p->flags);
  p->result_out = e == cudaSuccess ? cudaGraphInstantiateSuccess : cudaGraphInstantiateError;
  if (e == cudaSuccess && (p->flags & cudaGraphInstantiateFlagUpload)) {
    e = upload_graph(*pGraphExec, p->uploadStream, per_thread);
  }
  return e;
}
cudaError_t cudaGraphInstantiateWithParams(cudaGraphExec_t* pGraphExec, cudaGraph_t graph,
                                           cudaGraphInstantiateParams* instantiateParams) {
  return instantiate_with_params(pGraphExec, graph, instantiateParams, false);
}
cudaError_t cudaGraphInstantiateWithParams_ptsz(cudaGraphExec_t* pGraphExec, cudaGraph_t graph,
                                                cudaGraphInstantiateParams* instantiateParams) {
  return instantiate_with_params(pGraphExec, graph, instantiateParams, true);
}

cudaError_t cudaGraphExecGetFlags(cudaGraphExec_t graphExec, unsigned long long* flags) {
  std::shared_ptr<GraphExec> exec = find_exec(graphExec);
  if (!exec || flags == nullptr) return fail(cudaErrorInvalidValue);
  *flags = exec->flags;
  return cudaSuccess;
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t graphExec) {
  return destroy_exec(graphExec) ? cudaSuccess : fail(cudaErrorInvalidValue);
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t graphExec, cudaStream_t stream) {
  return launch_graph(graphExec, stream, false);
}
cudaError_t cudaGraphLaunch_ptsz(cudaGraphExec_t graphExec, cudaStream_t stream) {
  return launch_graph(graphExec, stream, true);
}
cudaError_t cudaGraphUpload(cudaGraphExec_t graphExec, cudaStream_t stream) {
  return upload_graph(graphExec, stream, false);
}
cudaError_t cudaGraphUpload_ptsz(cudaGraphExec_t graphExec, cudaStream_t stream) {
  return upload_graph(graphExec, stream, true);
}

cudaError_t cudaUserObjectCreate(cudaUserObject_t* object_out, void* ptr, cudaHostFn_t destroy,
                                 unsigned int initialRefcount, unsigned int flags) {
  if (object_out == nullptr || destroy == nullptr || initialRefcount == 0 ||
      flags != cudaUserObjectNoDestructorSync) {
    return fail(cudaErrorInvalidValue);
  }
  *object_out = create_user_object(ptr, destroy, initialRefcount);
  return cudaSuccess;
}
cudaError_t cudaUserObjectRetain(cudaUserObject_t object, unsigned int count) {
  if (count == 0 || !retain_user_object(object, count)) return fail(cudaErrorInvalidValue);
  return cudaSuccess;
}
cudaError_t cudaUserObjectRelease(cudaUserObject_t object, unsigned int count) {
  if (count == 0 || !release_user_object(object, count)) return fail(cudaErrorInvalidValue);
  return cudaSuccess;
}
cudaError_t cudaGraphRetainUserObject(cudaGraph_t graph, cudaUserObject_t object, unsigned int count,
                                      unsigned int flags) {
  Graph* g = find_graph(graph);
  if (g == nullptr || count == 0 || (flags & ~cudaGraphUserObjectMove)) return fail(cudaErrorInvalidValue);
  // Move: the caller's references become the graph's; otherwise the graph takes new ones.
  if (!(flags & cudaGraphUserObjectMove) && !retain_user_object(object, count)) return fail(cudaErrorInvalidValue);
  g->user_objects.emplace_back(object, count);
  return cudaSuccess;
}
cudaError_t cudaGraphReleaseUserObject(cudaGraph_t graph, cudaUserObject_t object, unsigned int count) {
  Graph* g = find_graph(graph);
  if (g == nullptr || count == 0) return fail(cudaErrorInvalidValue);
  for (auto it = g->user_objects.begin(); it != g->user_objects.end(); ++it) {
    if (it->first == object && it->second >= count) {
      it->second -= count;
      if (it->second == 0) g->user_objects.erase(it);
      release_user_object(object, count);
      return cudaSuccess;
    }
  }
  return fail(cudaErrorInvalidValue);
}

}  // extern "C"
