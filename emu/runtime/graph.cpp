#include "graph.h"

#include <algorithm>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "launch.h"

namespace emu::rt {
namespace {

struct GraphTable {
  std::mutex mu;
  std::unordered_map<Graph*, std::unique_ptr<Graph>> graphs;
  std::unordered_map<Node*, Graph*> nodes;
  std::unordered_map<GraphExec*, std::shared_ptr<GraphExec>> execs;
};

GraphTable& table() {
  static GraphTable* t = new GraphTable;
  return *t;
}

struct UserObject {
  void* ptr;
  cudaHostFn_t destroy;
  unsigned refs;
};

struct UserObjectTable {
  std::mutex mu;
  std::unordered_map<UserObject*, std::unique_ptr<UserObject>> live;
};

UserObjectTable& user_objects() {
  static UserObjectTable* t = new UserObjectTable;
  return *t;
}

const char* type_name(cudaGraphNodeType t) {
  switch (t) {
    case cudaGraphNodeTypeKernel: return "kernel";
    case cudaGraphNodeTypeMemcpy: return "memcpy";
    case cudaGraphNodeTypeMemset: return "memset";
    case cudaGraphNodeTypeHost: return "host";
    case cudaGraphNodeTypeGraph: return "graph";
    case cudaGraphNodeTypeEmpty: return "empty";
    case cudaGraphNodeTypeWaitEvent: return "event wait";
    case cudaGraphNodeTypeEventRecord: return "event record";
    default: return "node";
  }
}

}  // namespace

Node* Graph::add(std::unique_ptr<Node> node, const std::vector<Node*>& deps) {
  Node* n = node.get();
  n->graph = this;
  nodes_.push_back(std::move(node));
  for (Node* d : deps) connect(d, n);
  GraphTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.nodes[n] = this;
  return n;
}

void Graph::connect(Node* from, Node* to) {
  if (std::find(to->deps.begin(), to->deps.end(), from) != to->deps.end()) return;
  to->deps.push_back(from);
  from->dependents.push_back(to);
}

bool Graph::owns(const Node* n) const { return n != nullptr && n->graph == this; }

bool Graph::topological_order(std::vector<const Node*>* out) const {
  std::unordered_map<const Node*, size_t> pending;
  for (const auto& n : nodes_) pending[n.get()] = n->deps.size();
  // Repeated sweeps in creation order keep the result stable; graphs are small.
  out->clear();
  std::vector<bool> done(nodes_.size(), false);
  bool progressed = true;
  while (out->size() < nodes_.size() && progressed) {
    progressed = false;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      const Node* n = nodes_[i].get();
      if (done[i] || pending[n] != 0) continue;
      done[i] = true;
      progressed = true;
      out->push_back(n);
      for (const Node* d : n->dependents) --pending[d];
    }
  }
  return out->size() == nodes_.size();
}

Graph* new_graph() {
  auto g = std::make_unique<Graph>();
  Graph* raw = g.get();
  GraphTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.graphs[raw] = std::move(g);
  return raw;
}

Graph* find_graph(cudaGraph_t handle) {
  GraphTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.graphs.find(reinterpret_cast<Graph*>(handle));
  return it == t.graphs.end() ? nullptr : it->second.get();
}

bool destroy_graph(cudaGraph_t handle) {
  std::unique_ptr<Graph> dead;
  {
    GraphTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.graphs.find(reinterpret_cast<Graph*>(handle));
    if (it == t.graphs.end()) return false;
    dead = std::move(it->second);
    t.graphs.erase(it);
    for (const auto& n : dead->nodes()) t.nodes.erase(n.get());
  }
  for (auto& [object, count] : dead->user_objects) release_user_object(object, count);
  return true;
}

Node* find_node(cudaGraphNode_t handle) {
  GraphTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.nodes.find(reinterpret_cast<Node*>(handle));
  return it == t.nodes.end() ? nullptr : it->first;
}

cudaError_t instantiate(const Graph& graph, int device, unsigned long long flags,
                        std::shared_ptr<GraphExec>* out) {
  std::vector<const Node*> order;
  if (!graph.topological_order(&order)) return cudaErrorInvalidValue;
  auto exec = std::make_shared<GraphExec>();
  exec->device = device;
  exec->flags = flags;
  for (const Node* n : order) {
    switch (n->type) {
      case cudaGraphNodeTypeKernel: {
        // Each run takes its own copy of the request (it records the allocations of its
        // time), so replays of one executable graph may overlap, for instance as a child graph.
        std::shared_ptr<const emu::LaunchRequest> req = n->kernel;
        exec->steps.push_back([req] { run_launch(std::make_shared<emu::LaunchRequest>(*req)); });
        break;
      }
      case cudaGraphNodeTypeGraph: {
        std::shared_ptr<GraphExec> child = n->child;
        exec->steps.push_back([child] { child->run(); });
        break;
      }
      case cudaGraphNodeTypeEventRecord: exec->records.push_back(n->event); break;
      case cudaGraphNodeTypeWaitEvent: exec->waits.push_back(n->event); break;
      case cudaGraphNodeTypeEmpty: break;
      default:
        if (n->work) exec->steps.push_back(n->work);
        break;
    }
  }
  for (const auto& [object, count] : graph.user_objects) {
    if (retain_user_object(object, count)) exec->user_objects.emplace_back(object, count);
  }
  *out = std::move(exec);
  return cudaSuccess;
}

GraphExec::~GraphExec() {
  for (const auto& [object, count] : user_objects) release_user_object(object, count);
}

cudaGraphExec_t register_exec(std::shared_ptr<GraphExec> exec) {
  GraphExec* raw = exec.get();
  GraphTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  t.execs[raw] = std::move(exec);
  return reinterpret_cast<cudaGraphExec_t>(raw);
}

std::shared_ptr<GraphExec> find_exec(cudaGraphExec_t handle) {
  GraphTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.execs.find(reinterpret_cast<GraphExec*>(handle));
  return it == t.execs.end() ? nullptr : it->second;
}

bool destroy_exec(cudaGraphExec_t handle) {
  GraphTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // A launch still pending holds its own reference and completes normally.
  return t.execs.erase(reinterpret_cast<GraphExec*>(handle)) == 1;
}

cudaUserObject_t create_user_object(void* ptr, cudaHostFn_t destroy, unsigned count) {
  auto o = std::make_unique<UserObject>(UserObject{ptr, destroy, count});
  UserObject* raw = o.get();
  UserObjectTable& t = user_objects();
  std::lock_guard<std::mutex> lock(t.mu);
  t.live[raw] = std::move(o);
  return reinterpret_cast<cudaUserObject_t>(raw);
}

bool retain_user_object(cudaUserObject_t object, unsigned count) {
  UserObjectTable& t = user_objects();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.live.find(reinterpret_cast<UserObject*>(object));
  if (it == t.live.end()) return false;
  it->second->refs += count;
  return true;
}

bool release_user_object(cudaUserObject_t object, unsigned count) {
  std::unique_ptr<UserObject> dead;
  {
    UserObjectTable& t = user_objects();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.live.find(reinterpret_cast<UserObject*>(object));
    if (it == t.live.end() || it->second->refs < count) return false;
    it->second->refs -= count;
    if (it->second->refs == 0) {
      dead = std::move(it->second);
      t.live.erase(it);
    }
  }
  if (dead && dead->destroy) dead->destroy(dead->ptr);
  return true;
}

std::string dot_text(const Graph& graph) {
  std::unordered_map<const Node*, size_t> index;
  for (size_t i = 0; i < graph.nodes().size(); ++i) index[graph.nodes()[i].get()] = i;
  std::ostringstream out;
  out << "digraph graph_" << static_cast<const void*>(&graph) << " {\n";
  for (size_t i = 0; i < graph.nodes().size(); ++i) {
    const Node& n = *graph.nodes()[i];
    out << "  n" << i << " [label=\"" << i << ": " << type_name(n.type);
    if (!n.label.empty()) out << "\\n" << n.label;
    out << "\"];\n";
  }
  for (size_t i = 0; i < graph.nodes().size(); ++i) {
    for (const Node* d : graph.nodes()[i]->deps) out << "  n" << index[d] << " -> n" << i << ";\n";
  }
  out << "}\n";
  return out.str();
}

}  // namespace emu::rt
