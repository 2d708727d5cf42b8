/*
 * Keeps one table of the captures in progress and decides whether work on a stream becomes a graph
 * node, runs as usual or invalidates a capture. begin_capture enters the origin stream with a new
 * session; its work then turns into nodes that depend on the stream's frontier, the nodes its next
 * work must follow. Recording an event stores a frontier, and waiting on that event merges it into
 * another stream's or brings that stream into the session. end_capture needs the joined streams'
 * frontiers to be reachable from the origin's before it hands out the graph. One mutex guards the
 * table, and an atomic count spares most calls the lock.
 */
#include "capture_state.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "stream_table.h"

namespace emu::rt {
namespace {

// Shared by the table, the entries of its member streams and the events recorded in it, so
// invalidating it through one is seen through all. The flag is not cleared again; the session
// stays until end_capture removes it.
struct Session {
  unsigned long long id = 0;
  cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
  // The thread that began the capture: end_capture insists on it unless the mode is relaxed, and
  // check_unsafe_call compares it with the caller.
  std::thread::id thread;
  int device = 0;
  std::shared_ptr<Stream> origin;
  Graph* graph = nullptr;
  bool owns_graph = true;  // made by the capture (not cudaStreamBeginCaptureToGraph)
  bool invalidated = false;
  std::vector<std::shared_ptr<Stream>> members;  // origin first, then streams that joined
};

struct StreamState {
  std::shared_ptr<Session> session;
  std::vector<Node*> frontier;  // what the next node of this stream depends on
  std::vector<Node*> reported;  // the copy cudaStreamGetCaptureInfo hands out
  std::vector<cudaGraphEdgeData> reported_edges;
};

// Exists only while the event's last record belongs to a capture in progress; a record outside
// captures and end_session both erase it.
struct EventState {
  std::shared_ptr<Session> session;
  std::vector<Node*> frontier;  // the capture position of the record
  std::shared_ptr<Event> event;  // kept alive so that its address names no other event meanwhile
};

// A stream has an entry in streams exactly while it is in some session's members, so both must
// change together. The members' shared_ptrs keep the raw keys valid.
struct CaptureTable {
  std::mutex mu;
  std::unordered_map<Stream*, StreamState> streams;
  std::unordered_map<Event*, EventState> events;
  std::vector<std::shared_ptr<Session>> sessions;
  // Starts at 1, so the id 0 of a default CaptureInfo stands for no capture.
  unsigned long long next_id = 1;
};

CaptureTable& table() {
  // Allocated once and not freed, so calls that arrive during static destruction still find it.
  static CaptureTable* t = new CaptureTable;
  return *t;
}

std::atomic<int> g_sessions{0};  // captures in progress, for the fast path

// A nonzero count only says that some stream captures; callers then look up their own stream under
// the lock.
bool none_active() { return g_sessions.load(std::memory_order_acquire) == 0; }

bool blocking(StreamKind k) { return k == StreamKind::Blocking || k == StreamKind::PerThread; }

// Keeps the order and skips duplicates, so a node does not get the same dependency twice: {A, B}
// merged with {B, C} gives {A, B, C}.
void merge_into(std::vector<Node*>* into, const std::vector<Node*>& more) {
  for (Node* n : more) {
    if (std::find(into->begin(), into->end(), n) == into->end()) into->push_back(n);
  }
}

Node* add_node(StreamState& st, WorkSpec&& spec, cudaEvent_t event = nullptr) {
  auto n = std::make_unique<Node>();
  n->type = spec.type;
  n->label = std::move(spec.label);
  n->event = event;
  n->child = std::move(spec.child);
  if (spec.type == cudaGraphNodeTypeKernel) {
    n->kernel = spec.kernel;
    n->kernel_func = spec.kernel_func;
    // The arguments are copied into the node, and kernel_args points into that copy, so the copy
    // must be complete before the loop and must not be resized afterwards.
    n->kernel_param_copy = spec.kernel->params;
    for (const emu::ParamInfo& p : spec.kernel->kernel->params()) {
      n->kernel_args.push_back(n->kernel_param_copy.data() + p.offset);
    }
  } else {
    n->work = std::move(spec.work);
  }
  // With a frontier of {A, B} the new node C depends on both, and {C} then replaces them, since
  // later work reaches A and B through C.
  Node* raw = st.session->graph->add(std::move(n), st.frontier);
  st.frontier.assign(1, raw);
  return raw;
}

// Work on the device's legacy stream would wait for a capturing blocking stream: those
// captures are invalidated. Caller holds the table lock.
bool implicit_conflict(CaptureTable& t, int device) {
  bool hit = false;
  for (auto& sess : t.sessions) {
    if (sess->device != device) continue;
    for (auto& m : sess->members) {
      if (blocking(m->kind())) {
        sess->invalidated = true;
        hit = true;
        // One blocking member settles this session; the outer loop goes on so that every
        // conflicting capture of the device is invalidated.
        break;
      }
    }
  }
  return hit;
}

// Callers hold the lock and pass a shared_ptr of their own, as end_capture does: a reference to
// one inside the table would dangle once its entry is erased here.
void end_session(CaptureTable& t, const std::shared_ptr<Session>& sess) {
  for (auto& m : sess->members) t.streams.erase(m.get());
  // An entry left behind would make check_captured_event refuse the event after its capture ended.
  for (auto it = t.events.begin(); it != t.events.end();) {
    it = it->second.session == sess ? t.events.erase(it) : std::next(it);
  }
  t.sessions.erase(std::find(t.sessions.begin(), t.sessions.end(), sess));
  g_sessions.fetch_sub(1, std::memory_order_acq_rel);
}

// Every stream that joined must have its work among what the origin stream depends on.
bool all_joined(const Session& sess, const CaptureTable& t) {
  std::unordered_set<const Node*> reached;
  std::vector<const Node*> todo;
  const StreamState& origin = t.streams.at(sess.origin.get());
  todo.assign(origin.frontier.begin(), origin.frontier.end());
  // Walks the dependencies with an explicit stack; the set keeps shared ancestors from being
  // expanded twice.
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    if (!reached.insert(n).second) continue;
    todo.insert(todo.end(), n->deps.begin(), n->deps.end());
  }
  // If the origin's frontier is {C} and C depends on A and B, a member at {B} has joined while one
  // at {D} has not. A member with an empty frontier passes.
  for (const auto& m : sess.members) {
    if (m == sess.origin) continue;
    for (const Node* n : t.streams.at(m.get()).frontier) {
      if (!reached.count(n)) return false;
    }
  }
  return true;
}

}  // namespace

// Returns a reference so that a caller can replace the mode as well as read it; each thread starts
// out global.
cudaStreamCaptureMode& thread_capture_mode() {
  thread_local cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
  return mode;
}

cudaError_t try_capture(const std::shared_ptr<Stream>& s, WorkSpec& spec, bool* captured) {
  *captured = false;
  if (none_active()) return cudaSuccess;
  CaptureTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.streams.find(s.get());
  if (it != t.streams.end()) {
    *captured = true;
    if (it->second.session->invalidated) return cudaErrorStreamCaptureInvalidated;
    // The spec is moved from only here, so an uncaptured call still has its work to submit.
    add_node(it->second, std::move(spec));
    return cudaSuccess;
  }
  // The legacy stream has no entry of its own, because begin_capture and capture_stream_wait both
  // turn it away; it can only clash with captures on other streams.
  if (s->kind() == StreamKind::Legacy && implicit_conflict(t, s->device())) {
    return cudaErrorStreamCaptureImplicit;
  }
  return cudaSuccess;
}

cudaError_t enqueue_or_capture(const std::shared_ptr<Stream>& s, WorkSpec spec) {
  bool captured = false;
  if (cudaError_t e = try_capture(s, spec, &captured); e != cudaSuccess || captured) return e;
  submit(s, std::move(spec.work));
  return cudaSuccess;
}

cudaError_t check_wait_on_stream(const std::shared_ptr<Stream>& s) {
  if (none_active()) return cudaSuccess;
  CaptureTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.streams.find(s.get());
  if (it != t.streams.end()) {
    Session& sess = *it->second.session;
    // The first wait on a healthy capture reports it as unsupported and invalidates it; later ones
    // get this error instead.
    if (sess.invalidated) return cudaErrorStreamCaptureInvalidated;
    sess.invalidated = true;
    return cudaErrorStreamCaptureUnsupported;
  }
  if (s->kind() == StreamKind::Legacy && implicit_conflict(t, s->device())) {
    return cudaErrorStreamCaptureImplicit;
  }
  return cudaSuccess;
}

cudaError_t refuse_if_capturing(const std::shared_ptr<Stream>& s) {
  if (none_active()) return cudaSuccess;
  CaptureTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.streams.find(s.get());
  if (it == t.streams.end()) return cudaSuccess;
  // Unlike check_wait_on_stream, this gives the same error whether or not the capture was already
  // invalidated, and the legacy stream is not tested for conflicts.
  it->second.session->invalidated = true;
  return cudaErrorStreamCaptureUnsupported;
}

cudaError_t note_failure(cudaStream_t handle, bool per_thread, cudaError_t e) {
  // Success passes straight through, so callers can wrap a whole call in this function.
  if (e == cudaSuccess || none_active()) return e;
  std::shared_ptr<Stream> s;
  // A handle that names no stream has no capture to invalidate, and the caller's error is kept
  // over the one from resolving.
  if (resolve_stream(handle, per_thread, &s) != cudaSuccess) return e;
  CaptureTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.streams.find(s.get());
  if (it != t.streams.end()) it->second.session->invalidated = true;
  return e;
}

cudaError_t check_unsafe_call() {
  if (none_active()) return cudaSuccess;
  const cudaStreamCaptureMode mine = thread_capture_mode();
  if (mine == cudaStreamCaptureModeRelaxed) return cudaSuccess;
  const std::thread::id me = std::this_thread::get_id();
  CaptureTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  bool conflict = false;
  for (auto& sess : t.sessions) {
    // A caller whose mode is not relaxed clashes with non-relaxed captures its own thread began; a
    // global caller also clashes with global captures of other threads. A thread-local caller
    // therefore leaves another thread's global capture alone.
    const bool own = sess->thread == me && sess->mode != cudaStreamCaptureModeRelaxed;
    const bool global = mine == cudaStreamCaptureModeGlobal && sess->mode == cudaStreamCaptureModeGlobal;
    if (own || global) {
      sess->invalidated = true;
      conflict = true;
    }
  }
  return conflict ? cudaErrorStreamCaptureUnsupported : cudaSuccess;
}

cudaError_t capture_event_record(const std::shared_ptr<Event>& e, const std::shared_ptr<Stream>& s,
                                 unsigned flags, bool* handled) {
  *handled = false;
  if (none_active()) return cudaSuccess;
  CaptureTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.streams.find(s.get());
  if (it == t.streams.end()) {
    t.events.erase(e.get());  // recorded outside any capture from now on
    if (s->kind() == StreamKind::Legacy && implicit_conflict(t, s->device())) {
      *handled = true;
      return cudaErrorStreamCaptureImplicit;
    }
    return cudaSuccess;
  }
  *handled = true;
  StreamState& st = it->second;
  if (st.session->invalidated) return cudaErrorStreamCaptureInvalidated;
  // The node is added before the frontier is stored, so waiters depend on the record node itself.
  // An ordinary record adds no node and only remembers the position.
  if (flags & cudaEventRecordExternal) {
    WorkSpec spec;
    spec.type = cudaGraphNodeTypeEventRecord;
    add_node(st, std::move(spec), reinterpret_cast<cudaEvent_t>(e.get()));
  }
  // Replaces an earlier record of the event, even one from another capture.
  t.events[e.get()] = EventState{st.session, st.frontier, e};
  return cudaSuccess;
}

cudaError_t capture_stream_wait(const std::shared_ptr<Stream>& s, const std::shared_ptr<Event>& e,
                                unsigned flags, bool* handled) {
  *handled = false;
  if (none_active()) return cudaSuccess;
  CaptureTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto ev = t.events.find(e.get());
  std::shared_ptr<Session> recorded_in = ev == t.events.end() ? nullptr : ev->second.session;
  auto it = t.streams.find(s.get());
  if (it != t.streams.end()) {
    *handled = true;
    StreamState& st = it->second;
    if (st.session->invalidated) return cudaErrorStreamCaptureInvalidated;
    if (recorded_in == st.session) {
      merge_into(&st.frontier, ev->second.frontier);
      return cudaSuccess;
    }
    // The event belongs to a different capture, and two captures cannot be merged; only the
    // waiting stream's capture is invalidated.
    if (recorded_in) {
      st.session->invalidated = true;
      return cudaErrorStreamCaptureMerge;
    }
    if (flags & cudaEventWaitExternal) {
      WorkSpec spec;
      spec.type = cudaGraphNodeTypeWaitEvent;
      add_node(st, std::move(spec), reinterpret_cast<cudaEvent_t>(e.get()));
      return cudaSuccess;
    }
    if (!e->latest()) return cudaSuccess;  // never recorded: nothing to wait for
    // The event was recorded outside any capture, so the graph has no node that could stand for
    // that work.
    st.session->invalidated = true;
    return cudaErrorStreamCaptureIsolation;
  }
  if (recorded_in) {
    *handled = true;
    if (s->kind() == StreamKind::Legacy) {
      recorded_in->invalidated = true;
      return cudaErrorStreamCaptureImplicit;
    }
    // The stream joins the capture at the event's position.
    StreamState joined;
    joined.session = recorded_in;
    joined.frontier = ev->second.frontier;
    t.streams[s.get()] = std::move(joined);
    recorded_in->members.push_back(s);
    // The stream has joined even when this reports an error, so its later work is refused too and
    // end_session removes its entry.
    return recorded_in->invalidated ? cudaErrorStreamCaptureInvalidated : cudaSuccess;
  }
  if (s->kind() == StreamKind::Legacy && implicit_conflict(t, s->device())) {
    *handled = true;
    return cudaErrorStreamCaptureImplicit;
  }
  return cudaSuccess;
}

cudaError_t check_captured_event(const std::shared_ptr<Event>& e) {
  if (none_active()) return cudaSuccess;
  CaptureTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return t.events.count(e.get()) ? cudaErrorCapturedEvent : cudaSuccess;
}

cudaError_t begin_capture(const std::shared_ptr<Stream>& s, cudaStreamCaptureMode mode, Graph* into,
                          const std::vector<Node*>& deps) {
  if (mode != cudaStreamCaptureModeGlobal && mode != cudaStreamCaptureModeThreadLocal &&
      mode != cudaStreamCaptureModeRelaxed) {
    return cudaErrorInvalidValue;
  }
  if (s->kind() == StreamKind::Legacy) return cudaErrorStreamCaptureUnsupported;
  CaptureTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // Also refuses a stream that joined another stream's capture through an event.
  if (t.streams.count(s.get())) return cudaErrorIllegalState;
  auto sess = std::make_shared<Session>();
  sess->id = t.next_id++;
  sess->mode = mode;
  sess->thread = std::this_thread::get_id();
  sess->device = s->device();
  sess->origin = s;
  sess->owns_graph = into == nullptr;
  sess->graph = into ? into : new_graph();
  sess->members.push_back(s);
  StreamState st;
  st.session = sess;
  // The first captured work follows these nodes; with an empty list it starts without
  // dependencies.
  st.frontier = deps;
  t.streams[s.get()] = std::move(st);
  t.sessions.push_back(std::move(sess));
  // Counted after the entries exist and under the lock, so a thread that sees the new count finds
  // them once it gets the lock.
  g_sessions.fetch_add(1, std::memory_order_acq_rel);
  return cudaSuccess;
}

cudaError_t end_capture(const std::shared_ptr<Stream>& s, cudaGraph_t* graph) {
  CaptureTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.streams.find(s.get());
  if (it == t.streams.end()) return cudaErrorIllegalState;
  // A copy of the pointer, because end_session erases the entry that it points into.
  std::shared_ptr<Session> sess = it->second.session;
  if (sess->origin != s) {
    sess->invalidated = true;
    return cudaErrorStreamCaptureUnmatched;
  }
  // Returns without touching the session, so the thread that began the capture can still end it.
  if (sess->mode != cudaStreamCaptureModeRelaxed && sess->thread != std::this_thread::get_id()) {
    return cudaErrorStreamCaptureWrongThread;
  }
  cudaError_t result = cudaSuccess;
  if (sess->invalidated) {
    result = cudaErrorStreamCaptureInvalidated;
  } else if (!all_joined(*sess, t)) {
    result = cudaErrorStreamCaptureUnjoined;
  }
  // Must follow all_joined, which reads the stream entries erased here.
  end_session(t, sess);
  if (result != cudaSuccess) {
    // A graph given by the caller is left to the caller, along with the nodes already added to it.
    if (sess->owns_graph) destroy_graph(reinterpret_cast<cudaGraph_t>(sess->graph));
    *graph = nullptr;
    return result;
  }
  *graph = reinterpret_cast<cudaGraph_t>(sess->graph);
  return cudaSuccess;
}

CaptureInfo capture_info(const std::shared_ptr<Stream>& s) {
  CaptureInfo info;
  if (none_active()) return info;
  CaptureTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.streams.find(s.get());
  if (it == t.streams.end()) {
    if (s->kind() == StreamKind::Legacy) {
      for (auto& sess : t.sessions) {
        // Looks for the same conflict as implicit_conflict but invalidates nothing, since this is
        // only a query.
        for (auto& m : sess->members) info.implicit |= sess->device == s->device() && blocking(m->kind());
      }
    }
    return info;
  }
  StreamState& st = it->second;
  info.status = st.session->invalidated ? cudaStreamCaptureStatusInvalidated : cudaStreamCaptureStatusActive;
  info.id = st.session->id;
  info.graph = st.session->graph;
  // The pointers in info are used after the lock is released, so they refer to this copy and not
  // to the frontier, which the next node rewrites.
  st.reported = st.frontier;
  st.reported_edges.assign(st.reported.size(), cudaGraphEdgeData{});
  info.deps = &st.reported;
  info.edges = &st.reported_edges;
  return info;
}

cudaError_t update_capture_dependencies(const std::shared_ptr<Stream>& s, const std::vector<Node*>& deps,
                                        unsigned flags) {
  if (flags != cudaStreamAddCaptureDependencies && flags != cudaStreamSetCaptureDependencies) {
    return cudaErrorInvalidValue;
  }
  CaptureTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.streams.find(s.get());
  if (it == t.streams.end()) return cudaErrorIllegalState;
  StreamState& st = it->second;
  if (st.session->invalidated) return cudaErrorStreamCaptureInvalidated;
  // All nodes are checked before the frontier changes, so a foreign node leaves it as it was.
  for (Node* n : deps) {
    if (!st.session->graph->owns(n)) return cudaErrorInvalidValue;
  }
  // Setting an empty list leaves no frontier, and the next node then gets no dependencies.
  if (flags == cudaStreamSetCaptureDependencies) st.frontier.clear();
  merge_into(&st.frontier, deps);
  return cudaSuccess;
}

}  // namespace emu::rt
