// Stream capture and graphs through the public API: what capture records, fork and join
// across streams, the calls capture refuses (with their error codes), and replays.
// Host functions, copies and fills stand in for device work here; kernel nodes are tested
// with the nvcc-built kernels (kernels/graph_kernel_test.cpp).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

using CaptureTest = emu_test::RuntimeTest;

// Owns one stream for a scope. The flag matters to capture: a stream made with cudaStreamDefault
// synchronizes with the legacy stream, while the non-blocking default here does not, and the
// refusal table below relies on that difference.
struct Stream {
  cudaStream_t s = nullptr;
  explicit Stream(unsigned flags = cudaStreamNonBlocking) { EXPECT_CUDA(cudaStreamCreateWithFlags(&s, flags)); }
  ~Stream() { EXPECT_CUDA(cudaStreamDestroy(s)); }
};

// Owns one event for a scope. Timing is disabled because the tests use events only for ordering
// and completion.
struct Event {
  cudaEvent_t e = nullptr;
  Event() { EXPECT_CUDA(cudaEventCreateWithFlags(&e, cudaEventDisableTiming)); }
  ~Event() { EXPECT_CUDA(cudaEventDestroy(e)); }
};

// Appends its tag to a shared log when run (host node / host function).
struct Tag {
  // Both pointers lead into the owning Log, so that Log has to outlive every run of a graph or
  // host function holding this tag.
  std::string* log;
  std::mutex* mu;
  char c;
  // Has the signature of a host function, so one function serves cudaLaunchHostFunc and host nodes
  // alike. It can run on another thread than the test's, hence the lock around the append.
  static void CUDART_CB run(void* p) {
    auto* t = static_cast<Tag*>(p);
    std::lock_guard<std::mutex> lock(*t->mu);
    *t->log += t->c;
  }
};

// Collects the letters of the tags in the order they ran, which lets a test compare an execution
// order as a plain string.
struct Log {
  std::string text;
  std::mutex mu;
  // Held through unique_ptr so that a Tag keeps its address when the vector grows; graphs and
  // streams keep the raw pointer as user data.
  std::vector<std::unique_ptr<Tag>> tags;
  // The returned pointer stays valid until the Log is destroyed. One tag may run many times: a
  // graph replayed three times appends its letter three times.
  Tag* tag(char c) {
    tags.push_back(std::make_unique<Tag>(Tag{&text, &mu, c}));
    return tags.back().get();
  }
  // Copies the text under the lock, so it can be called while host functions are still appending.
  std::string read() {
    std::lock_guard<std::mutex> lock(mu);
    return text;
  }
};

// Blocks a stream at a chosen point: launch hold as a host function, queue further work behind it,
// check that nothing ran, then open.
struct Gate {
  std::promise<void> opened;
  // Initialized from the promise above, so the two members must keep this order.
  std::shared_future<void> wait_for_open = opened.get_future().share();
  // May be called once per gate; a second set_value throws.
  void open() { opened.set_value(); }
  // Returns at once if the gate is already open. The gate must be opened before anything waits for
  // the stream, or that wait never ends.
  static void CUDART_CB hold(void* self) { static_cast<Gate*>(self)->wait_for_open.wait(); }
};

// Asks twice: a null array yields only the count, then the sized vector is filled. The tests index
// the result in creation order.
std::vector<cudaGraphNode_t> nodes_of(cudaGraph_t g) {
  size_t n = 0;
  EXPECT_CUDA(cudaGraphGetNodes(g, nullptr, &n));
  std::vector<cudaGraphNode_t> out(n);
  EXPECT_CUDA(cudaGraphGetNodes(g, out.data(), &n));
  return out;
}

// Uses the same count-then-fill pattern for the direct predecessors of one node. The null argument
// in the middle leaves out the edge data.
std::vector<cudaGraphNode_t> deps_of(cudaGraphNode_t node) {
  size_t n = 0;
  EXPECT_CUDA(cudaGraphNodeGetDependencies(node, nullptr, nullptr, &n));
  std::vector<cudaGraphNode_t> out(n);
  EXPECT_CUDA(cudaGraphNodeGetDependencies(node, out.data(), nullptr, &n));
  return out;
}

cudaGraphNodeType type_of(cudaGraphNode_t node) {
  // Starts from a value that is not a real node type, so a failed query cannot pass for a matching
  // type.
  cudaGraphNodeType t = cudaGraphNodeTypeCount;
  EXPECT_CUDA(cudaGraphNodeGetType(node, &t));
  return t;
}

cudaStreamCaptureStatus status_of(cudaStream_t s) {
  cudaStreamCaptureStatus st = cudaStreamCaptureStatusNone;
  EXPECT_CUDA(cudaStreamIsCapturing(s, &st));
  return st;
}

// Uses 128 device ints: the lower 64 hold the source, the upper 64 are written by the graph. The
// captured calls fill ints 64 to 79, copy source ints 0 to 47 to 80 to 127, then copy the upper
// half to the host. So pinned[0..15] holds the fill and pinned[16 + k] holds src[k], which makes
// pinned[63] equal to 47.
TEST_F(CaptureTest, CapturedWorkRunsOnlyWhenTheGraphIsLaunched) {
  Stream s;
  int *dev = nullptr, *pinned = nullptr;
  ASSERT_CUDA(cudaMalloc(&dev, 2 * 64 * sizeof(int)));
  ASSERT_CUDA(cudaMallocHost(&pinned, 64 * sizeof(int)));
  std::vector<int> src(64);
  for (int i = 0; i < 64; ++i) src[i] = i;
  ASSERT_CUDA(cudaMemcpy(dev, src.data(), 64 * sizeof(int), cudaMemcpyHostToDevice));
  // No captured call writes -1, so finding it after the capture shows that the copy to the host
  // has not run.
  for (int i = 0; i < 64; ++i) pinned[i] = -1;
  Log log;

  ASSERT_CUDA(cudaStreamBeginCapture(s.s, cudaStreamCaptureModeGlobal));
  EXPECT_EQ(status_of(s.s), cudaStreamCaptureStatusActive);
  ASSERT_CUDA(cudaMemsetAsync(dev + 64, 0x01, 16 * sizeof(int), s.s));           // upper half, 16 ints
  ASSERT_CUDA(cudaMemcpyAsync(dev + 80, dev, 48 * sizeof(int), cudaMemcpyDeviceToDevice, s.s));
  ASSERT_CUDA(cudaMemcpyAsync(pinned, dev + 64, 64 * sizeof(int), cudaMemcpyDeviceToHost, s.s));
  ASSERT_CUDA(cudaLaunchHostFunc(s.s, Tag::run, log.tag('x')));
  cudaGraph_t graph = nullptr;
  ASSERT_CUDA(cudaStreamEndCapture(s.s, &graph));
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(status_of(s.s), cudaStreamCaptureStatusNone);
  // Drains the stream, so work wrongly submitted during the capture would have finished before the
  // log and the buffer are checked.
  ASSERT_CUDA(cudaStreamSynchronize(s.s));
  EXPECT_EQ(log.read(), "") << "captured work must not run at capture";
  EXPECT_EQ(pinned[0], -1);

  // One node per call, each depending on the one before.
  std::vector<cudaGraphNode_t> nodes = nodes_of(graph);
  ASSERT_EQ(nodes.size(), 4u);
  const cudaGraphNodeType want[] = {cudaGraphNodeTypeMemset, cudaGraphNodeTypeMemcpy, cudaGraphNodeTypeMemcpy,
                                    cudaGraphNodeTypeHost};
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(type_of(nodes[i]), want[i]) << "node " << i;
    std::vector<cudaGraphNode_t> d = deps_of(nodes[i]);
    if (i == 0) {
      EXPECT_TRUE(d.empty());
    } else {
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0], nodes[i - 1]);
    }
  }
  // Null arrays ask for counts only. Four nodes in a chain have one root and three edges.
  size_t roots = 0, edges = 0;
  ASSERT_CUDA(cudaGraphGetRootNodes(graph, nullptr, &roots));
  ASSERT_CUDA(cudaGraphGetEdges(graph, nullptr, nullptr, nullptr, &edges));
  EXPECT_EQ(roots, 1u);
  EXPECT_EQ(edges, 3u);

  cudaGraphExec_t exec = nullptr;
  ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));
  ASSERT_CUDA(cudaGraphDestroy(graph)) << "the executable graph does not need its graph";
  for (int replay = 0; replay < 3; ++replay) {
    // Replays read device memory as it is when they run.
    src[5] = 1000 + replay;
    // Reloads the source before each launch with src[5] set to 1000, 1001 and 1002 in turn; the
    // value must arrive at pinned[21], as 16 fill ints come first.
    ASSERT_CUDA(cudaMemcpy(dev, src.data(), 64 * sizeof(int), cudaMemcpyHostToDevice));
    ASSERT_CUDA(cudaGraphLaunch(exec, s.s));
    ASSERT_CUDA(cudaStreamSynchronize(s.s));
    // The fill sets bytes, so each int becomes four bytes of 0x01.
    EXPECT_EQ(pinned[0], 0x01010101);
    EXPECT_EQ(pinned[15], 0x01010101);
    EXPECT_EQ(pinned[16], 0);
    EXPECT_EQ(pinned[16 + 5], 1000 + replay);
    EXPECT_EQ(pinned[63], 47);
  }
  // One letter per launch, and none from the capture itself.
  EXPECT_EQ(log.read(), "xxx");
  ASSERT_CUDA(cudaGraphExecDestroy(exec));
  // The stale handle is recognized, with a different error code for a second destroy than for a
  // launch.
  EXPECT_EQ(cudaGraphExecDestroy(exec), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGraphLaunch(exec, s.s), cudaErrorInvalidResourceHandle);
  // Reading the last error also resets it, so the failures provoked above do not show up in a
  // later check.
  cudaGetLastError();
  ASSERT_CUDA(cudaFreeHost(pinned));
  ASSERT_CUDA(cudaFree(dev));
}

// origin: A, record e1; side: wait e1, B, record e2; origin: C, wait e2, D.
TEST_F(CaptureTest, ForkAndJoinThroughEvents) {
  // Runs the same capture twice. With the join, D depends on both B and C and the capture ends
  // normally; without it, nothing in the origin stream follows B, and ending the capture fails.
  for (bool join : {true, false}) {
    SCOPED_TRACE(join ? "joined" : "not joined");
    Stream origin, side(cudaStreamDefault);
    Event e1, e2;
    Log log;
    ASSERT_CUDA(cudaStreamBeginCapture(origin.s, cudaStreamCaptureModeGlobal));
    ASSERT_CUDA(cudaLaunchHostFunc(origin.s, Tag::run, log.tag('A')));
    ASSERT_CUDA(cudaEventRecord(e1.e, origin.s));
    // Recording the event alone does not draw the other stream in; only the wait does.
    EXPECT_EQ(status_of(side.s), cudaStreamCaptureStatusNone);
    ASSERT_CUDA(cudaStreamWaitEvent(side.s, e1.e, 0));
    EXPECT_EQ(status_of(side.s), cudaStreamCaptureStatusActive) << "waiting on a captured event joins";
    unsigned long long id_origin = 0, id_side = 0;
    cudaStreamCaptureStatus st;
    ASSERT_CUDA(cudaStreamGetCaptureInfo(origin.s, &st, &id_origin));
    ASSERT_CUDA(cudaStreamGetCaptureInfo(side.s, &st, &id_side));
    EXPECT_NE(id_origin, 0u);
    // Equal non-zero ids show that both streams belong to one capture rather than to two separate
    // ones.
    EXPECT_EQ(id_origin, id_side);
    ASSERT_CUDA(cudaLaunchHostFunc(side.s, Tag::run, log.tag('B')));
    ASSERT_CUDA(cudaEventRecord(e2.e, side.s));
    ASSERT_CUDA(cudaLaunchHostFunc(origin.s, Tag::run, log.tag('C')));
    if (join) ASSERT_CUDA(cudaStreamWaitEvent(origin.s, e2.e, 0));
    const cudaGraphNode_t* deps = nullptr;
    size_t ndeps = 0;
    ASSERT_CUDA(cudaStreamGetCaptureInfo(origin.s, &st, nullptr, nullptr, &deps, nullptr, &ndeps));
    // After C the origin's next node would depend on C alone. Waiting on e2 adds B to that set,
    // giving 2, and creates no node of its own, which is why the graph later has four nodes.
    EXPECT_EQ(ndeps, join ? 2u : 1u) << "the join merges both streams' positions";
    ASSERT_CUDA(cudaLaunchHostFunc(origin.s, Tag::run, log.tag('D')));
    // A non-null start value, so that the null check below proves cudaStreamEndCapture wrote to it
    // on failure.
    cudaGraph_t graph = reinterpret_cast<cudaGraph_t>(0x1);
    // The result is kept instead of asserted, because the unjoined pass expects an error and the
    // side stream must be released in both passes.
    cudaError_t end = cudaStreamEndCapture(origin.s, &graph);
    EXPECT_EQ(status_of(side.s), cudaStreamCaptureStatusNone) << "the capture ends for every stream in it";
    if (!join) {
      EXPECT_EQ(end, cudaErrorStreamCaptureUnjoined);
      EXPECT_EQ(graph, nullptr);
      EXPECT_EQ(cudaGetLastError(), cudaErrorStreamCaptureUnjoined);
      continue;
    }
    ASSERT_CUDA(end);
    std::vector<cudaGraphNode_t> n = nodes_of(graph);  // creation order: A B C D
    ASSERT_EQ(n.size(), 4u);
    EXPECT_EQ(deps_of(n[1]), std::vector<cudaGraphNode_t>{n[0]});
    EXPECT_EQ(deps_of(n[2]), std::vector<cudaGraphNode_t>{n[0]});
    std::vector<cudaGraphNode_t> d = deps_of(n[3]);
    EXPECT_EQ(d.size(), 2u);
    // The two dependencies may come back in either order, so each is searched for instead of
    // compared by position.
    EXPECT_NE(std::find(d.begin(), d.end(), n[1]), d.end());
    EXPECT_NE(std::find(d.begin(), d.end(), n[2]), d.end());
    cudaGraphExec_t exec;
    ASSERT_CUDA(cudaGraphInstantiateWithFlags(&exec, graph, cudaGraphInstantiateFlagAutoFreeOnLaunch));
    ASSERT_CUDA(cudaGraphLaunch(exec, origin.s));
    ASSERT_CUDA(cudaStreamSynchronize(origin.s));
    const std::string order = log.read();
    ASSERT_EQ(order.size(), 4u);
    // B and C have no edge between them, so both ABCD and ACBD are correct; only the first and
    // last letters are fixed.
    EXPECT_EQ(order.front(), 'A');
    EXPECT_EQ(order.back(), 'D');
    ASSERT_CUDA(cudaGraphExecDestroy(exec));
    ASSERT_CUDA(cudaGraphDestroy(graph));
  }
}

// One call made during a fresh capture. The end field also says whether the capture survives:
// cudaSuccess means the call left it intact and a graph comes out, anything else means the call
// invalidated it.
struct IllegalCase {
  const char* what;
  unsigned stream_flags;         // of the capturing stream
  // Receives the capturing stream. Some lambdas refer to the test's locals, so the table may not
  // outlive the test body.
  std::function<cudaError_t(cudaStream_t)> call;
  cudaError_t expected;
  cudaError_t end;               // what cudaStreamEndCapture returns afterwards
};

TEST_F(CaptureTest, CallsThatCaptureRefuses) {
  void* dev = nullptr;
  void* pinned = nullptr;
  ASSERT_CUDA(cudaMalloc(&dev, 256));
  ASSERT_CUDA(cudaMallocHost(&pinned, 256));
  // Ordinary memory that was not allocated by cudaMallocHost, which is the reason its asynchronous
  // copy is refused while the one from pinned memory could be recorded.
  static char pageable[256];
  Event outside;
  Stream other;
  // The event is recorded and complete before any capture starts, so a refusal to wait on it or
  // query it comes from the capture and not from pending work.
  ASSERT_CUDA(cudaEventRecord(outside.e, other.s));
  ASSERT_CUDA(cudaStreamSynchronize(other.s));
  // Shared by the cases that need an event recorded in the capture; each of them records it anew
  // before using it.
  cudaEvent_t inside = nullptr;
  ASSERT_CUDA(cudaEventCreate(&inside));
  constexpr unsigned kBlocking = cudaStreamDefault, kNonBlocking = cudaStreamNonBlocking;
  const IllegalCase cases[] = {
      {"synchronize the capturing stream", kNonBlocking, [](cudaStream_t s) { return cudaStreamSynchronize(s); },
       cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureInvalidated},
      {"query the capturing stream", kNonBlocking, [](cudaStream_t s) { return cudaStreamQuery(s); },
       cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureInvalidated},
      {"synchronize the device", kNonBlocking, [](cudaStream_t) { return cudaDeviceSynchronize(); },
       cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureInvalidated},
      {"cudaMalloc", kNonBlocking, [](cudaStream_t) { void* p; return cudaMalloc(&p, 64); },
       cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureInvalidated},
      {"synchronous copy", kNonBlocking,
       [&](cudaStream_t) { return cudaMemcpy(dev, pinned, 64, cudaMemcpyHostToDevice); },
       cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureInvalidated},
      {"copy from pageable memory", kNonBlocking,
       [&](cudaStream_t s) { return cudaMemcpyAsync(dev, pageable, 64, cudaMemcpyHostToDevice, s); },
       cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureInvalidated},
      {"copy in an unknown direction", kNonBlocking,
       [&](cudaStream_t s) { return cudaMemcpyAsync(dev, dev, 16, static_cast<cudaMemcpyKind>(9), s); },
       cudaErrorInvalidMemcpyDirection, cudaErrorStreamCaptureInvalidated},
      {"stream callback", kNonBlocking,
       [](cudaStream_t s) { return cudaStreamAddCallback(s, [](cudaStream_t, cudaError_t, void*) {}, nullptr, 0); },
       cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureInvalidated},
      {"stream-ordered allocation", kNonBlocking, [](cudaStream_t s) { void* p; return cudaMallocAsync(&p, 64, s); },
       cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureInvalidated},
      {"wait on an event recorded outside the capture", kNonBlocking,
       [&](cudaStream_t s) { return cudaStreamWaitEvent(s, outside.e, 0); }, cudaErrorStreamCaptureIsolation,
       cudaErrorStreamCaptureInvalidated},
      {"legacy stream work beside a blocking capture", kBlocking,
       [&](cudaStream_t) { return cudaMemsetAsync(dev, 0, 64, cudaStreamLegacy); }, cudaErrorStreamCaptureImplicit,
       cudaErrorStreamCaptureInvalidated},
      {"legacy stream synchronize beside a blocking capture", kBlocking,
       [](cudaStream_t) { return cudaStreamSynchronize(cudaStreamLegacy); }, cudaErrorStreamCaptureImplicit,
       cudaErrorStreamCaptureInvalidated},
      {"legacy stream capture query beside a blocking capture", kBlocking,
       [](cudaStream_t) {
         cudaStreamCaptureStatus st;
         // Asking for the legacy stream's status fails, yet the capture stays valid, unlike
         // submitting work to that stream or synchronizing it.
         return cudaStreamIsCapturing(cudaStreamLegacy, &st);
       },
       cudaErrorStreamCaptureImplicit, cudaSuccess},
      {"legacy stream work beside a non-blocking capture", kNonBlocking,
       [&](cudaStream_t) { return cudaMemsetAsync(dev, 0, 64, cudaStreamLegacy); }, cudaSuccess, cudaSuccess},
      {"query an event recorded in the capture", kNonBlocking,
       [&](cudaStream_t s) {
         // Recording in a capture is allowed. Should it fail, its own code is returned and will
         // not match the expected one, so a broken setup cannot pass.
         if (cudaError_t e = cudaEventRecord(inside, s); e != cudaSuccess) return e;
         // The event has no completion state to report because its work was only captured. This
         // leaves the capture valid, whereas querying the event recorded outside invalidates it.
         return cudaEventQuery(inside);
       },
       cudaErrorCapturedEvent, cudaSuccess},
      {"synchronize an event recorded in the capture", kNonBlocking,
       [&](cudaStream_t s) {
         if (cudaError_t e = cudaEventRecord(inside, s); e != cudaSuccess) return e;
         return cudaEventSynchronize(inside);
       },
       cudaErrorCapturedEvent, cudaSuccess},
      {"query an event recorded outside", kNonBlocking, [&](cudaStream_t) { return cudaEventQuery(outside.e); },
       cudaErrorStreamCaptureUnsupported, cudaErrorStreamCaptureInvalidated},
      {"end the capture in a stream that joined it", kNonBlocking,
       [&](cudaStream_t s) {
         if (cudaError_t e = cudaEventRecord(inside, s); e != cudaSuccess) return e;
         // The wait makes the other stream part of the capture. Ending it there is refused because
         // the capture began in the first stream, and the whole capture is invalidated.
         if (cudaError_t e = cudaStreamWaitEvent(other.s, inside, 0); e != cudaSuccess) return e;
         cudaGraph_t g;
         return cudaStreamEndCapture(other.s, &g);
       },
       cudaErrorStreamCaptureUnmatched, cudaErrorStreamCaptureInvalidated},
      {"begin a second capture in a capturing stream", kNonBlocking,
       [](cudaStream_t s) { return cudaStreamBeginCapture(s, cudaStreamCaptureModeGlobal); }, cudaErrorIllegalState,
       cudaSuccess},
  };
  for (const IllegalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new stream for each case, so an invalidated capture cannot affect the next one.
    Stream s(c.stream_flags);
    cudaGetLastError();
    ASSERT_CUDA(cudaStreamBeginCapture(s.s, cudaStreamCaptureModeGlobal));
    // Puts one node in the capture, so the call under test meets a capture that already holds
    // work.
    ASSERT_CUDA(cudaMemsetAsync(dev, 1, 16, s.s));
    EXPECT_EQ(c.call(s.s), c.expected);
    // An invalidated capture stays attached to its stream: the status reports it and further work
    // fails until the capture is ended.
    if (c.end != cudaSuccess) {
      EXPECT_EQ(status_of(s.s), cudaStreamCaptureStatusInvalidated);
      EXPECT_EQ(cudaMemsetAsync(dev, 1, 16, s.s), cudaErrorStreamCaptureInvalidated)
          << "work on an invalidated capture fails";
    }
    cudaGraph_t graph = nullptr;
    // Ending is needed for invalidated captures too, as this is what returns the stream to the
    // non-capturing state; no graph is handed out then.
    EXPECT_EQ(cudaStreamEndCapture(s.s, &graph), c.end);
    EXPECT_EQ(graph != nullptr, c.end == cudaSuccess);
    if (graph) EXPECT_CUDA(cudaGraphDestroy(graph));
    EXPECT_EQ(status_of(s.s), cudaStreamCaptureStatusNone);
    // This stream is shared by all cases and joins the capture in one of them, so it must be
    // released along with the capturing stream.
    EXPECT_EQ(status_of(other.s), cudaStreamCaptureStatusNone);
    cudaGetLastError();
  }
  ASSERT_CUDA(cudaEventDestroy(inside));
  ASSERT_CUDA(cudaFreeHost(pinned));
  ASSERT_CUDA(cudaFree(dev));
}

TEST_F(CaptureTest, CaptureStateErrors) {
  cudaGraph_t g = nullptr;
  EXPECT_EQ(cudaStreamBeginCapture(cudaStreamLegacy, cudaStreamCaptureModeGlobal), cudaErrorStreamCaptureUnsupported);
  EXPECT_EQ(cudaStreamBeginCapture(nullptr, cudaStreamCaptureModeGlobal), cudaErrorStreamCaptureUnsupported);
  Stream s;
  EXPECT_EQ(cudaStreamEndCapture(s.s, &g), cudaErrorIllegalState);
  EXPECT_EQ(cudaStreamBeginCapture(s.s, static_cast<cudaStreamCaptureMode>(7)), cudaErrorInvalidValue);
  // The stream is not capturing here either, yet the null output pointer is what gets reported:
  // the argument is checked before the state.
  EXPECT_EQ(cudaStreamEndCapture(s.s, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGraphInstantiate(nullptr, nullptr, 0), cudaErrorInvalidValue);
  cudaGetLastError();

  // The per-thread default stream captures like any created stream.
  ASSERT_CUDA(cudaStreamBeginCapture(cudaStreamPerThread, cudaStreamCaptureModeThreadLocal));
  EXPECT_EQ(status_of(cudaStreamPerThread), cudaStreamCaptureStatusActive);
  ASSERT_CUDA(cudaStreamEndCapture(cudaStreamPerThread, &g));
  EXPECT_EQ(nodes_of(g).size(), 0u);
  cudaGraphExec_t exec;
  ASSERT_CUDA(cudaGraphInstantiate(&exec, g, 0));
  ASSERT_CUDA(cudaGraphLaunch(exec, cudaStreamPerThread)) << "an empty graph launches";
  ASSERT_CUDA(cudaStreamSynchronize(cudaStreamPerThread));
  ASSERT_CUDA(cudaGraphExecDestroy(exec));
  ASSERT_CUDA(cudaGraphDestroy(g));
  EXPECT_EQ(cudaGraphDestroy(g), cudaErrorInvalidValue);
  cudaGetLastError();

  // Capture ids are distinct; the frontier follows the nodes and can be replaced.
  unsigned long long ids[2] = {0, 0};
  // Iterates by reference, so each round stores its capture id in the array for the comparison
  // after the loop.
  for (unsigned long long& id : ids) {
    ASSERT_CUDA(cudaStreamBeginCapture(s.s, cudaStreamCaptureModeGlobal));
    cudaStreamCaptureStatus st;
    cudaGraph_t building = nullptr;
    const cudaGraphNode_t* deps = nullptr;
    // A non-zero start value shows that the call really writes the count of 0 for a capture
    // without nodes.
    size_t n = 7;
    ASSERT_CUDA(cudaStreamGetCaptureInfo(s.s, &st, &id, &building, &deps, nullptr, &n));
    EXPECT_EQ(st, cudaStreamCaptureStatusActive);
    EXPECT_NE(building, nullptr);
    EXPECT_EQ(n, 0u);
    ASSERT_CUDA(cudaLaunchHostFunc(s.s, [](void*) {}, nullptr));
    ASSERT_CUDA(cudaStreamGetCaptureInfo(s.s, &st, nullptr, nullptr, &deps, nullptr, &n));
    ASSERT_EQ(n, 1u);
    // The array belongs to the runtime, so the handle is copied out before later calls change the
    // capture's dependencies.
    const cudaGraphNode_t first = deps[0];
    // Drop the dependency: the next node becomes a second root.
    ASSERT_CUDA(cudaStreamUpdateCaptureDependencies(s.s, nullptr, nullptr, 0, cudaStreamSetCaptureDependencies));
    ASSERT_CUDA(cudaLaunchHostFunc(s.s, [](void*) {}, nullptr));
    cudaGraphNode_t add[] = {first};
    // Adding keeps what is there: the set holds the second node after the launch, and putting the
    // first one back makes two. Work captured next would follow both.
    ASSERT_CUDA(cudaStreamUpdateCaptureDependencies(s.s, add, nullptr, 1, cudaStreamAddCaptureDependencies));
    ASSERT_CUDA(cudaStreamGetCaptureInfo(s.s, &st, nullptr, nullptr, &deps, nullptr, &n));
    EXPECT_EQ(n, 2u);
    // The flag is neither set nor add. The refusal does not invalidate the capture, which still
    // ends normally on the next line.
    EXPECT_EQ(cudaStreamUpdateCaptureDependencies(s.s, add, nullptr, 1, 5), cudaErrorInvalidValue);
    ASSERT_CUDA(cudaStreamEndCapture(s.s, &g));
    size_t roots = 0;
    ASSERT_CUDA(cudaGraphGetRootNodes(g, nullptr, &roots));
    EXPECT_EQ(roots, 2u);
    ASSERT_CUDA(cudaGraphDestroy(g));
  }
  EXPECT_NE(ids[0], ids[1]);
  cudaStreamCaptureStatus st;
  unsigned long long id = 99;
  ASSERT_CUDA(cudaStreamGetCaptureInfo(s.s, &st, &id));
  EXPECT_EQ(st, cudaStreamCaptureStatusNone);
  cudaGraphNode_t none[] = {nullptr};
  // Without a capture on the stream the call is refused, even though it asks for no dependencies
  // at all.
  EXPECT_EQ(cudaStreamUpdateCaptureDependencies(s.s, none, nullptr, 0, 0), cudaErrorIllegalState);
  cudaGetLastError();
}

// Which threads a capture restricts, by the capture's mode and each thread's own mode.
TEST_F(CaptureTest, CaptureModesDecideWhoMayMakeUnsafeCalls) {
  // Reading the rows: a global capture restricts other threads as well, unless their own mode is
  // thread-local; a thread-local capture restricts only the thread that began it; a relaxed
  // capture restricts nobody, and a caller in relaxed mode is not restricted.
  const struct {
    cudaStreamCaptureMode capture;
    cudaStreamCaptureMode caller;  // interaction mode of the calling thread
    bool same_thread;
    bool refused;
  } cases[] = {
      {cudaStreamCaptureModeGlobal, cudaStreamCaptureModeGlobal, true, true},
      {cudaStreamCaptureModeGlobal, cudaStreamCaptureModeGlobal, false, true},
      {cudaStreamCaptureModeGlobal, cudaStreamCaptureModeThreadLocal, false, false},
      {cudaStreamCaptureModeGlobal, cudaStreamCaptureModeRelaxed, true, false},
      {cudaStreamCaptureModeThreadLocal, cudaStreamCaptureModeGlobal, true, true},
      {cudaStreamCaptureModeThreadLocal, cudaStreamCaptureModeThreadLocal, true, true},
      {cudaStreamCaptureModeThreadLocal, cudaStreamCaptureModeGlobal, false, false},
      {cudaStreamCaptureModeRelaxed, cudaStreamCaptureModeGlobal, true, false},
      {cudaStreamCaptureModeRelaxed, cudaStreamCaptureModeGlobal, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("capture mode " + std::to_string(c.capture) + ", caller mode " + std::to_string(c.caller) +
                 (c.same_thread ? ", same thread" : ", other thread"));
    Stream s;
    ASSERT_CUDA(cudaStreamBeginCapture(s.s, c.capture));
    // Runs wholly on the thread being tested, because the interaction mode belongs to the calling
    // thread. The first exchange installs the case's mode and leaves the old one in the variable;
    // the second puts the old one back.
    auto unsafe_call = [&] {
      cudaStreamCaptureMode mode = c.caller;
      EXPECT_CUDA(cudaThreadExchangeStreamCaptureMode(&mode));
      void* p = nullptr;
      cudaError_t e = cudaMalloc(&p, 64);
      // Freed before the mode is restored, so the free is made under the same mode that let the
      // allocation through.
      if (e == cudaSuccess) EXPECT_CUDA(cudaFree(p));
      EXPECT_CUDA(cudaThreadExchangeStreamCaptureMode(&mode));
      EXPECT_EQ(mode, c.caller) << "the exchange hands back the mode set before";
      // The last error is kept per thread, so it is cleared here, on the thread that caused it.
      cudaGetLastError();
      return e;
    };
    cudaError_t e = cudaSuccess;
    if (c.same_thread) {
      e = unsafe_call();
    } else {
      // Joined at once, so the result is written before it is read below.
      std::thread([&] { e = unsafe_call(); }).join();
    }
    EXPECT_EQ(e, c.refused ? cudaErrorStreamCaptureUnsupported : cudaSuccess);
    cudaGraph_t g = nullptr;
    // A refused call invalidates the capture even when it came from another thread, as in the
    // second row.
    EXPECT_EQ(cudaStreamEndCapture(s.s, &g), c.refused ? cudaErrorStreamCaptureInvalidated : cudaSuccess);
    if (g) EXPECT_CUDA(cudaGraphDestroy(g));
    cudaGetLastError();
  }
}

TEST_F(CaptureTest, OnlyRelaxedCapturesEndInAnotherThread) {
  for (cudaStreamCaptureMode mode :
       {cudaStreamCaptureModeGlobal, cudaStreamCaptureModeThreadLocal, cudaStreamCaptureModeRelaxed}) {
    SCOPED_TRACE(mode);
    Stream s;
    ASSERT_CUDA(cudaStreamBeginCapture(s.s, mode));
    cudaGraph_t g = nullptr;
    // Starts as an error that no branch expects, so only a value assigned by the thread can pass.
    cudaError_t other = cudaErrorUnknown;
    std::thread([&] { other = cudaStreamEndCapture(s.s, &g); }).join();
    if (mode == cudaStreamCaptureModeRelaxed) {
      EXPECT_CUDA(other);
    } else {
      EXPECT_EQ(other, cudaErrorStreamCaptureWrongThread);
      EXPECT_EQ(status_of(s.s), cudaStreamCaptureStatusActive) << "the capture goes on";
      // The refused attempt left the capture untouched, so the thread that began it can still end
      // it and get the graph.
      ASSERT_CUDA(cudaStreamEndCapture(s.s, &g));
    }
    ASSERT_NE(g, nullptr);
    ASSERT_CUDA(cudaGraphDestroy(g));
  }
}

// Checks replay order against held work, between two streams sharing one executable graph, and for
// a graph nested in another capture.
TEST_F(CaptureTest, ReplaysAreOrderedOnTheirStreams) {
  Stream a, b;
  Log log;
  ASSERT_CUDA(cudaStreamBeginCapture(a.s, cudaStreamCaptureModeGlobal));
  ASSERT_CUDA(cudaLaunchHostFunc(a.s, Tag::run, log.tag('g')));
  cudaGraph_t graph;
  ASSERT_CUDA(cudaStreamEndCapture(a.s, &graph));
  cudaGraphExec_t exec;
  ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));

  // Behind held work on its stream; and two launches of one executable graph on different
  // streams run one after the other.
  Gate gate;
  ASSERT_CUDA(cudaLaunchHostFunc(a.s, Gate::hold, &gate));
  ASSERT_CUDA(cudaGraphLaunch(exec, a.s));
  ASSERT_CUDA(cudaLaunchHostFunc(a.s, Tag::run, log.tag('a')));
  // Nothing on this stream is held, but the launch has to wait for the earlier launch of the same
  // executable graph, which sits behind the gate on the first stream.
  ASSERT_CUDA(cudaGraphLaunch(exec, b.s));
  ASSERT_CUDA(cudaLaunchHostFunc(b.s, Tag::run, log.tag('b')));
  // Gives a misplaced replay time to show itself. The wait cannot make a correct run fail, since
  // nothing may be logged until the gate opens.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.read(), "") << "a replay ran before earlier work of its stream";
  // Must come before the device synchronize, which would otherwise wait for the held stream
  // forever.
  gate.open();
  ASSERT_CUDA(cudaDeviceSynchronize());
  const std::string order = log.read();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], 'g');
  EXPECT_LT(order.find('g'), order.find('a'));
  // The last g is the second replay, which b must follow, while a only has to follow the first. So
  // gagb, ggab and ggba are all accepted.
  EXPECT_LT(order.rfind('g'), order.find('b'));

  // A graph launched while capturing becomes a child graph node of the capture.
  ASSERT_CUDA(cudaStreamBeginCapture(b.s, cudaStreamCaptureModeGlobal));
  ASSERT_CUDA(cudaGraphLaunch(exec, b.s));
  ASSERT_CUDA(cudaLaunchHostFunc(b.s, Tag::run, log.tag('c')));
  cudaGraph_t outer;
  ASSERT_CUDA(cudaStreamEndCapture(b.s, &outer));
  std::vector<cudaGraphNode_t> n = nodes_of(outer);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(type_of(n[0]), cudaGraphNodeTypeGraph);
  cudaGraphExec_t outer_exec;
  ASSERT_CUDA(cudaGraphInstantiate(&outer_exec, outer, 0));
  ASSERT_CUDA(cudaGraphLaunch(outer_exec, b.s));
  ASSERT_CUDA(cudaStreamSynchronize(b.s));
  // Skips the four letters logged earlier; the child graph adds its g before the host node that
  // follows it adds c.
  EXPECT_EQ(log.read().substr(4), "gc");
  for (cudaGraphExec_t e : {exec, outer_exec}) ASSERT_CUDA(cudaGraphExecDestroy(e));
  for (cudaGraph_t g : {graph, outer}) ASSERT_CUDA(cudaGraphDestroy(g));
}

TEST_F(CaptureTest, ExternalEventNodes) {
  Stream s, other;
  Event recorded, waited;
  Gate gate;
  Log log;
  ASSERT_CUDA(cudaStreamBeginCapture(s.s, cudaStreamCaptureModeGlobal));
  // A plain wait on an event from outside the capture is refused for isolation. With the external
  // flag the wait becomes a node, carried out at each launch.
  ASSERT_CUDA(cudaStreamWaitEvent(s.s, waited.e, cudaEventWaitExternal));
  ASSERT_CUDA(cudaLaunchHostFunc(s.s, Tag::run, log.tag('x')));
  ASSERT_CUDA(cudaEventRecordWithFlags(recorded.e, s.s, cudaEventRecordExternal));
  cudaGraph_t graph;
  ASSERT_CUDA(cudaStreamEndCapture(s.s, &graph));
  std::vector<cudaGraphNode_t> n = nodes_of(graph);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(type_of(n[0]), cudaGraphNodeTypeWaitEvent);
  EXPECT_EQ(type_of(n[2]), cudaGraphNodeTypeEventRecord);
  cudaGraphExec_t exec;
  ASSERT_CUDA(cudaGraphInstantiate(&exec, graph, 0));

  ASSERT_CUDA(cudaLaunchHostFunc(other.s, Gate::hold, &gate));
  // Has to precede the launch: waiting on an event that was never recorded does not block, and the
  // replay would then run straight through.
  ASSERT_CUDA(cudaEventRecord(waited.e, other.s));
  ASSERT_CUDA(cudaGraphLaunch(exec, s.s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.read(), "") << "the wait node holds the replay until the event completes";
  // The event already counts as pending once the graph is launched, although its record node has
  // not been reached.
  EXPECT_EQ(cudaEventQuery(recorded.e), cudaErrorNotReady);
  gate.open();
  // Waiting on this event is enough to read the log, because the record node comes after the host
  // node.
  ASSERT_CUDA(cudaEventSynchronize(recorded.e));
  EXPECT_EQ(log.read(), "x");
  ASSERT_CUDA(cudaGraphExecDestroy(exec));
  ASSERT_CUDA(cudaGraphDestroy(graph));
}

TEST_F(CaptureTest, BuiltGraphsDotOutputAndUserObjects) {
  cudaGraph_t g;
  ASSERT_CUDA(cudaGraphCreate(&g, 0));
  Log log;
  cudaGraphNode_t a, b, c;
  cudaHostNodeParams hp{Tag::run, log.tag('a')};
  ASSERT_CUDA(cudaGraphAddHostNode(&a, g, nullptr, 0, &hp));
  // An empty node does no work but still carries order, so a must finish before whatever depends
  // on b.
  ASSERT_CUDA(cudaGraphAddEmptyNode(&b, g, &a, 1));
  cudaGraphNodeParams np{};
  np.type = cudaGraphNodeTypeHost;
  np.host.fn = Tag::run;
  np.host.userData = log.tag('c');
  ASSERT_CUDA(cudaGraphAddNode(&c, g, nullptr, nullptr, 0, &np));
  // The third node was added without dependencies and would be a second root; this edge completes
  // the chain a, b, c.
  ASSERT_CUDA(cudaGraphAddDependencies(g, &b, &c, nullptr, 1));
  EXPECT_EQ(deps_of(c), std::vector<cudaGraphNode_t>{b});
  // An edge from a node to itself is rejected as soon as it is added, and the existing edges stay
  // as they were.
  EXPECT_EQ(cudaGraphAddDependencies(g, &c, &c, nullptr, 1), cudaErrorInvalidValue);
  cudaGetLastError();

  const std::string path = ::testing::TempDir() + "emu_graph_test.dot";
  ASSERT_CUDA(cudaGraphDebugDotPrint(g, path.c_str(), cudaGraphDebugDotFlagsVerbose));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("digraph"), std::string::npos);
  // The output numbers nodes in creation order, so these two edges are a to b and b to c.
  EXPECT_NE(text.str().find("n0 -> n1"), std::string::npos);
  EXPECT_NE(text.str().find("n1 -> n2"), std::string::npos);
  std::remove(path.c_str());

  // A user object lives while the graph or an executable graph made from it holds it.
  static std::atomic<int> destroyed{0};
  // Static storage survives the test body, so the count is reset in case the test runs again in
  // the same process.
  destroyed = 0;
  cudaUserObject_t obj;
  ASSERT_CUDA(cudaUserObjectCreate(&obj, nullptr, [](void*) { ++destroyed; }, 1, cudaUserObjectNoDestructorSync));
  // The object is created with one reference, and moving it hands that reference to the graph, so
  // the test has nothing left to release itself.
  ASSERT_CUDA(cudaGraphRetainUserObject(g, obj, 1, cudaGraphUserObjectMove));
  cudaGraphExec_t exec;
  ASSERT_CUDA(cudaGraphInstantiate(&exec, g, 0));
  ASSERT_CUDA(cudaGraphDestroy(g));
  EXPECT_EQ(destroyed.load(), 0) << "the executable graph still holds it";
  ASSERT_CUDA(cudaGraphLaunch(exec, cudaStreamPerThread));
  ASSERT_CUDA(cudaStreamSynchronize(cudaStreamPerThread));
  EXPECT_EQ(log.read(), "ac");
  ASSERT_CUDA(cudaGraphExecDestroy(exec));
  // The executable graph held the last reference. Its launch was synchronized above, so nothing in
  // flight can delay the destructor.
  EXPECT_EQ(destroyed.load(), 1);
}

TEST_F(CaptureTest, CaptureIntoAnExistingGraph) {
  cudaGraph_t g;
  ASSERT_CUDA(cudaGraphCreate(&g, 0));
  Log log;
  cudaGraphNode_t first;
  cudaHostNodeParams hp{Tag::run, log.tag('a')};
  ASSERT_CUDA(cudaGraphAddHostNode(&first, g, nullptr, 0, &hp));
  Stream s;
  // Begins with the given node as the dependency instead of an empty set, so the first captured
  // call follows it and does not become a root.
  ASSERT_CUDA(cudaStreamBeginCaptureToGraph(s.s, g, &first, nullptr, 1, cudaStreamCaptureModeGlobal));
  ASSERT_CUDA(cudaLaunchHostFunc(s.s, Tag::run, log.tag('b')));
  cudaGraph_t ended = nullptr;
  ASSERT_CUDA(cudaStreamEndCapture(s.s, &ended));
  EXPECT_EQ(ended, g) << "the capture hands back the graph it added to";
  std::vector<cudaGraphNode_t> n = nodes_of(g);
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(deps_of(n[1]), std::vector<cudaGraphNode_t>{first}) << "captured work follows the given nodes";

  cudaGraphExec_t exec = nullptr;
  cudaGraphInstantiateParams params{};
  params.flags = cudaGraphInstantiateFlagUpload;
  params.uploadStream = s.s;
  ASSERT_CUDA(cudaGraphInstantiateWithParams(&exec, g, &params));
  EXPECT_EQ(params.result_out, cudaGraphInstantiateSuccess);
  unsigned long long flags = 0;
  ASSERT_CUDA(cudaGraphExecGetFlags(exec, &flags));
  EXPECT_EQ(flags, static_cast<unsigned long long>(cudaGraphInstantiateFlagUpload));
  ASSERT_CUDA(cudaGraphLaunch(exec, s.s));
  ASSERT_CUDA(cudaStreamSynchronize(s.s));
  EXPECT_EQ(log.read(), "ab");
  // Reuses the parameters with only the flags changed, so the refusal comes from the device launch
  // flag; result_out has to change from success to error.
  params.flags = cudaGraphInstantiateFlagDeviceLaunch;
  cudaGraphExec_t device_exec;
  EXPECT_EQ(cudaGraphInstantiateWithParams(&device_exec, g, &params), cudaErrorNotSupported)
      << "graphs launched from the device are not emulated";
  EXPECT_EQ(params.result_out, cudaGraphInstantiateError);
  cudaGetLastError();

  // A cycle cannot be instantiated.
  ASSERT_CUDA(cudaGraphAddDependencies(g, &n[1], &first, nullptr, 1));
  EXPECT_EQ(cudaGraphInstantiate(&device_exec, g, 0), cudaErrorInvalidValue);
  cudaGetLastError();
  // Was instantiated before the cycle was added and is destroyed normally.
  ASSERT_CUDA(cudaGraphExecDestroy(exec));
  ASSERT_CUDA(cudaGraphDestroy(g));
}

TEST_F(CaptureTest, GraphMemoryFiguresAreZeroWithoutAllocationNodes) {
  for (cudaGraphMemAttributeType attr : {cudaGraphMemAttrUsedMemCurrent, cudaGraphMemAttrUsedMemHigh,
                                         cudaGraphMemAttrReservedMemCurrent, cudaGraphMemAttrReservedMemHigh}) {
    // A non-zero start value proves that the query writes the 0.
    uint64_t v = 123;
    ASSERT_CUDA(cudaDeviceGetGraphMemAttribute(0, attr, &v));
    EXPECT_EQ(v, 0u) << attr;
  }
  // The high-water mark can be reset to zero but not set to another value, and the current usage
  // cannot be set at all, not even to zero.
  uint64_t zero = 0, one = 1;
  EXPECT_CUDA(cudaDeviceSetGraphMemAttribute(0, cudaGraphMemAttrUsedMemHigh, &zero));
  EXPECT_EQ(cudaDeviceSetGraphMemAttribute(0, cudaGraphMemAttrUsedMemHigh, &one), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceSetGraphMemAttribute(0, cudaGraphMemAttrUsedMemCurrent, &zero), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetGraphMemAttribute(7, cudaGraphMemAttrUsedMemHigh, &one), cudaErrorInvalidDevice);
  EXPECT_CUDA(cudaDeviceGraphMemTrim(0));
  cudaGetLastError();
}

}  // namespace
