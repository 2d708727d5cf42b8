// Graphs: nodes and their dependencies as capture or the graph API builds them, and the
// executable form a launch replays.
#pragma once

#include <cuda_runtime_api.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "emu/engine.h"
#include "stream.h"

namespace emu::rt {

class Graph;
struct GraphExec;

struct Node {
  Graph* graph = nullptr;
  cudaGraphNodeType type = cudaGraphNodeTypeEmpty;
  std::vector<Node*> deps;        // in the order they were added
  std::vector<Node*> dependents;
  std::string label;              // what the DOT output shows

  // Memcpy, memset and host nodes: what one replay runs (safe to run again).
  std::function<void()> work;
  // Kernel nodes: the launch as validated and packed when the node was made; each
  // executable graph keeps its own copy.
  std::shared_ptr<const emu::LaunchRequest> kernel;
  const void* kernel_func = nullptr;   // the host stub or kernel handle it was launched with
  std::vector<uint8_t> kernel_param_copy;  // the packed arguments cudaGraphKernelNodeGetParams points into
  std::vector<void*> kernel_args;
  // Event record and wait nodes.
  cudaEvent_t event = nullptr;
  // Child graph nodes (a graph launched while capturing).
  std::shared_ptr<GraphExec> child;
};

class Graph {
 public:
  // Adds a node depending on deps (nodes of this graph); returns it.
  Node* add(std::unique_ptr<Node> node, const std::vector<Node*>& deps);
  // Adds the edge from -> to unless it exists.
  void connect(Node* from, Node* to);
  bool owns(const Node* n) const;
  const std::vector<std::unique_ptr<Node>>& nodes() const { return nodes_; }
  // Nodes in an order that puts every node after its dependencies (stable: creation
  // order among independent nodes). False if the edges form a cycle.
  bool topological_order(std::vector<const Node*>* out) const;

  // User objects the graph holds references to, released with the graph.
  std::vector<std::pair<cudaUserObject_t, unsigned>> user_objects;

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
};

// What cudaGraphLaunch runs: the nodes' work in topological order, executed as one item of
// the launch stream (a valid schedule of the graph: every node after its dependencies).
struct GraphExec {
  int device = 0;
  unsigned long long flags = 0;
  std::vector<std::function<void()>> steps;
  std::vector<cudaEvent_t> records;  // event record nodes: recorded when the launch completes
  std::vector<cudaEvent_t> waits;    // event wait nodes: the launch waits for their records
  std::mutex mu;
  Dependency last_launch;  // launches of one executable graph run one after another
  // The graph's user object references, taken at instantiation, released with the exec.
  std::vector<std::pair<cudaUserObject_t, unsigned>> user_objects;

  ~GraphExec();

  void run() const {
    for (const auto& s : steps) s();
  }
};

// Handle tables: a handle is the address of its object; lookups refuse dead handles.
Graph* new_graph();
Graph* find_graph(cudaGraph_t handle);
bool destroy_graph(cudaGraph_t handle);
// Finds a live node (of any live graph).
Node* find_node(cudaGraphNode_t handle);

// Builds the executable form; cudaErrorInvalidValue for a cycle.
cudaError_t instantiate(const Graph& graph, int device, unsigned long long flags,
                        std::shared_ptr<GraphExec>* out);
cudaGraphExec_t register_exec(std::shared_ptr<GraphExec> exec);
std::shared_ptr<GraphExec> find_exec(cudaGraphExec_t handle);
bool destroy_exec(cudaGraphExec_t handle);

// Reference-counted objects whose destructor runs when the last reference drops.
cudaUserObject_t create_user_object(void* ptr, cudaHostFn_t destroy, unsigned count);
bool retain_user_object(cudaUserObject_t object, unsigned count);
bool release_user_object(cudaUserObject_t object, unsigned count);

// The graph as Graphviz DOT text.
std::string dot_text(const Graph& graph);

}  // namespace emu::rt
