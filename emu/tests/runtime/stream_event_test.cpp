// Ordering between streams as CUDA defines it, events and host callbacks. Host functions
// stand in for device work: a gate holds a stream until the test opens it.
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "test_support.h"

// The per-thread default stream forms (what --default-stream per-thread compiles to),
// declared by the headers only under that option.
extern "C" cudaError_t cudaLaunchHostFunc_ptsz(cudaStream_t stream, cudaHostFn_t fn, void* userData);
extern "C" cudaError_t cudaStreamQuery_ptsz(cudaStream_t stream);
extern "C" cudaError_t cudaStreamSynchronize_ptsz(cudaStream_t stream);

namespace {

using namespace std::chrono_literals;

// Work item that blocks its stream until open() is called.
struct Gate {
  // A promise takes one value, so a second open() on the same gate would throw; use a new Gate for
  // each hold.
  std::promise<void> opened;
  // Must stay declared after `opened`: members are initialised in declaration order, and this
  // initialiser calls into the promise.
  std::shared_future<void> wait_for_open = opened.get_future().share();
  void open() { opened.set_value(); }
  // Runs on whichever thread the runtime uses for host functions and keeps the raw Gate pointer,
  // so the Gate has to live until the stream has been drained.
  static void CUDART_CB hold(void* self) { static_cast<Gate*>(self)->wait_for_open.wait(); }
};

// Work item that signals when it has run.
struct Flag {
  std::promise<void> ran;
  std::future<void> done = ran.get_future();
  // Launch this once per Flag, because fulfilling the promise a second time throws.
  static void CUDART_CB set(void* self) { static_cast<Flag*>(self)->ran.set_value(); }
  // Waiting does not consume the future, so a test may ask repeatedly. A timeout of 0ms only
  // polls, which suits checks made after a synchronise call.
  bool ran_within(std::chrono::milliseconds t) { return done.wait_for(t) == std::future_status::ready; }
};

enum class Kind { Legacy, Blocking, NonBlocking, PerThread };

// Owns the stream only if it created one. The legacy and per-thread values are predefined handles,
// so the destructor must leave them alone.
struct StreamHolder {
  cudaStream_t s = nullptr;
  explicit StreamHolder(Kind k) {
    switch (k) {
      case Kind::Legacy: s = cudaStreamLegacy; break;
      case Kind::PerThread: s = cudaStreamPerThread; break;
      case Kind::Blocking: EXPECT_CUDA(cudaStreamCreate(&s)); break;
      case Kind::NonBlocking: EXPECT_CUDA(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking)); break;
    }
  }
  ~StreamHolder() {
    if (s != cudaStreamLegacy && s != cudaStreamPerThread) EXPECT_CUDA(cudaStreamDestroy(s));
  }
};

const char* name(Kind k) {
  switch (k) {
    case Kind::Legacy: return "legacy";
    case Kind::Blocking: return "blocking";
    case Kind::NonBlocking: return "non-blocking";
    case Kind::PerThread: return "per-thread";
  }
  return "?";
}

using StreamOrdering = emu_test::RuntimeTest;

// Work on `first` is held; does work submitted afterwards to `second` wait for it?
TEST_F(StreamOrdering, ImplicitSynchronisationWithTheLegacyStream) {
  // The legacy stream orders itself against blocking and per-thread streams in both directions,
  // but not against non-blocking ones, and two streams that are both non-legacy never wait for
  // each other. {Legacy, Legacy} waits because both holders name one stream, while {Blocking,
  // Blocking} does not because each holder creates its own.
  const struct {
    Kind first, second;
    bool waits;
  } cases[] = {
      {Kind::Blocking, Kind::Legacy, true},      {Kind::Legacy, Kind::Blocking, true},
      {Kind::NonBlocking, Kind::Legacy, false},  {Kind::Legacy, Kind::NonBlocking, false},
      {Kind::PerThread, Kind::Legacy, true},     {Kind::Legacy, Kind::PerThread, true},
      {Kind::Blocking, Kind::Blocking, false},   {Kind::Blocking, Kind::PerThread, false},
      {Kind::Legacy, Kind::Legacy, true},        {Kind::NonBlocking, Kind::NonBlocking, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(name(c.first)) + " then " + name(c.second));
    // Declared before the gate and flag, so the streams are destroyed after them. The synchronise
    // at the end of the loop body is therefore what protects the callbacks' pointers.
    StreamHolder a(c.first), b(c.second);
    Gate gate;
    Flag flag;
    // This launch has to return while Gate::hold is still blocked, since the same thread opens the
    // gate further down.
    ASSERT_CUDA(cudaLaunchHostFunc(a.s, Gate::hold, &gate));
    ASSERT_CUDA(cudaLaunchHostFunc(b.s, Flag::set, &flag));
    if (c.waits) {
      // That something did not run can only be checked for a limited time, hence the short 50ms.
      // The 5s limits elsewhere are spent in full only when a test fails.
      EXPECT_FALSE(flag.ran_within(50ms)) << "ran before the earlier work finished";
      EXPECT_EQ(cudaStreamQuery(b.s), cudaErrorNotReady);
      gate.open();
      EXPECT_TRUE(flag.ran_within(5s));
    } else {
      // Checked while the gate is still closed; opening it first would let the flag run even if
      // the streams were wrongly ordered.
      EXPECT_TRUE(flag.ran_within(5s)) << "waited for an independent stream";
      gate.open();
    }
    // Drains both streams before `gate` and `flag` go out of scope. In the independent cases
    // Gate::hold may not have returned yet at this point.
    ASSERT_CUDA(cudaDeviceSynchronize());
  }
}

// A null stream in the _ptsz forms means the calling thread's own default stream. The main thread
// blocks its stream, then a second thread must get work through its own while the gate is still
// closed.
TEST_F(StreamOrdering, PerThreadFormsUseEachThreadsOwnDefaultStream) {
  Gate gate;
  Flag mine, other;
  ASSERT_CUDA(cudaLaunchHostFunc_ptsz(nullptr, Gate::hold, &gate));
  ASSERT_CUDA(cudaLaunchHostFunc_ptsz(nullptr, Flag::set, &mine));
  std::thread t([&] {
    EXPECT_CUDA(cudaLaunchHostFunc_ptsz(nullptr, Flag::set, &other));
    // Returns although the main thread's gate is closed. If both threads shared one stream, this
    // call would block and t.join() below would never return.
    EXPECT_CUDA(cudaStreamSynchronize_ptsz(nullptr));
  });
  t.join();
  EXPECT_TRUE(other.ran_within(0ms)) << "another thread's default stream is independent";
  EXPECT_FALSE(mine.ran_within(50ms));
  EXPECT_EQ(cudaStreamQuery_ptsz(nullptr), cudaErrorNotReady);
  EXPECT_CUDA(cudaStreamQuery(nullptr)) << "0 in the legacy forms is the legacy stream, which is idle";
  gate.open();
  ASSERT_CUDA(cudaStreamSynchronize_ptsz(nullptr));
  EXPECT_TRUE(mine.ran_within(0ms));
}

TEST_F(StreamOrdering, WorkInOneStreamRunsInOrder) {
  cudaStream_t s;
  ASSERT_CUDA(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  std::string order;
  std::mutex mu;
  struct Item {
    std::string* order;
    std::mutex* mu;
    char c;
  };
  std::vector<Item> items;
  // All items are added before any launch, because a push_back that reallocates would invalidate
  // the addresses already passed as user data.
  for (char c = 'a'; c <= 'z'; ++c) items.push_back({&order, &mu, c});
  for (Item& it : items) {
    ASSERT_CUDA(cudaLaunchHostFunc(s, [](void* p) {
      auto* i = static_cast<Item*>(p);
      // Uneven delays expose callbacks that overlap: 'a' is 97, 97 * 7 = 679, and 679 % 5 = 4
      // gives 400us, while 'b' gives 100us and would overtake it.
      std::this_thread::sleep_for(std::chrono::microseconds(100 * ((i->c * 7) % 5)));
      // The lock keeps the string intact even if callbacks did overlap, so an ordering mistake
      // shows up as a wrong string and not as a data race.
      std::lock_guard<std::mutex> lock(*i->mu);
      *i->order += i->c;
    }, &it));
  }
  ASSERT_CUDA(cudaStreamSynchronize(s));
  EXPECT_EQ(order, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_CUDA(cudaStreamQuery(s));
  ASSERT_CUDA(cudaStreamDestroy(s));
}

TEST_F(StreamOrdering, StreamWaitEventOrdersIndependentStreams) {
  const struct {
    bool wait;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait ? "with cudaStreamWaitEvent" : "without");
    StreamHolder a(Kind::NonBlocking), b(Kind::NonBlocking);
    cudaEvent_t e;
    ASSERT_CUDA(cudaEventCreateWithFlags(&e, cudaEventDisableTiming));
    Gate gate;
    Flag flag;
    ASSERT_CUDA(cudaLaunchHostFunc(a.s, Gate::hold, &gate));
    // Recorded behind the held function, so the event cannot complete until the gate opens.
    ASSERT_CUDA(cudaEventRecord(e, a.s));
    if (c.wait) ASSERT_CUDA(cudaStreamWaitEvent(b.s, e, 0));
    ASSERT_CUDA(cudaLaunchHostFunc(b.s, Flag::set, &flag));
    EXPECT_EQ(cudaEventQuery(e), cudaErrorNotReady);
    // With the wait, the flag must still be unset after 50ms; without it, the flag must be set
    // within 5s while the gate is closed. Both outcomes equal !c.wait.
    EXPECT_EQ(flag.ran_within(c.wait ? 50ms : 5s), !c.wait);
    gate.open();
    ASSERT_CUDA(cudaEventSynchronize(e));
    EXPECT_CUDA(cudaEventQuery(e));
    // The event's completion only releases stream b; its flag function may still be pending, so b
    // needs its own synchronise before the 0ms check.
    ASSERT_CUDA(cudaStreamSynchronize(b.s));
    EXPECT_TRUE(flag.ran_within(0ms));
    ASSERT_CUDA(cudaEventDestroy(e));
  }
}

TEST_F(StreamOrdering, EventWaitUsesTheRecordAtCallTime) {
  StreamHolder a(Kind::NonBlocking), b(Kind::NonBlocking);
  cudaEvent_t e;
  ASSERT_CUDA(cudaEventCreate(&e));
  ASSERT_CUDA(cudaEventRecord(e, a.s));
  // Completes the first record, so the wait issued next has nothing left to wait for.
  ASSERT_CUDA(cudaStreamSynchronize(a.s));
  ASSERT_CUDA(cudaStreamWaitEvent(b.s, e, 0));
  // A later record of the same event must not hold back the wait issued before it.
  Gate gate;
  Flag flag;
  ASSERT_CUDA(cudaLaunchHostFunc(a.s, Gate::hold, &gate));
  // This record sits behind the closed gate. If the wait followed the event's latest record,
  // stream b would stall and the 5s check below would fail.
  ASSERT_CUDA(cudaEventRecord(e, a.s));
  ASSERT_CUDA(cudaLaunchHostFunc(b.s, Flag::set, &flag));
  EXPECT_TRUE(flag.ran_within(5s));
  gate.open();
  ASSERT_CUDA(cudaDeviceSynchronize());
  ASSERT_CUDA(cudaEventDestroy(e));
}

TEST_F(StreamOrdering, DeviceSynchronizeWaitsForEveryStream) {
  StreamHolder a(Kind::NonBlocking), b(Kind::Blocking);
  Flag fa, fb;
  // The 30ms sleep makes it likely that both functions are unfinished when the device synchronise
  // starts, so the 0ms polls fail if it returns early for either kind of stream.
  auto slow = [](void* p) {
    std::this_thread::sleep_for(30ms);
    Flag::set(p);
  };
  ASSERT_CUDA(cudaLaunchHostFunc(a.s, slow, &fa));
  ASSERT_CUDA(cudaLaunchHostFunc(b.s, slow, &fb));
  ASSERT_CUDA(cudaDeviceSynchronize());
  EXPECT_TRUE(fa.ran_within(0ms));
  EXPECT_TRUE(fb.ran_within(0ms));
}

TEST_F(StreamOrdering, StreamCallbacksGetTheirStreamAndStatus) {
  StreamHolder a(Kind::Blocking);
  // The initial values differ from the expected ones, so a callback that never ran fails the
  // checks too.
  struct Seen {
    cudaStream_t stream = nullptr;
    cudaError_t status = cudaErrorUnknown;
  } seen;
  ASSERT_CUDA(cudaStreamAddCallback(a.s, [](cudaStream_t s, cudaError_t st, void* p) {
    static_cast<Seen*>(p)->stream = s;
    static_cast<Seen*>(p)->status = st;
  }, &seen, 0));
  ASSERT_CUDA(cudaStreamSynchronize(a.s));
  EXPECT_EQ(seen.stream, a.s);
  EXPECT_EQ(seen.status, cudaSuccess);
  EXPECT_EQ(cudaStreamAddCallback(a.s, nullptr, nullptr, 0), cudaErrorInvalidValue);
  // Clears the error left by the deliberate bad call so that it does not carry over into later
  // checks on this thread.
  cudaGetLastError();
}

TEST_F(StreamOrdering, StreamQueriesAndHandles) {
  cudaStream_t s;
  ASSERT_CUDA(cudaStreamCreateWithPriority(&s, cudaStreamNonBlocking, -3));
  // Each starting value differs from the expected result, and the two ids start equal, so a getter
  // that succeeds without writing its output is caught.
  unsigned flags = 0;
  int priority = 0, device = -1;
  unsigned long long id1 = 0, id2 = 0;
  ASSERT_CUDA(cudaStreamGetFlags(s, &flags));
  ASSERT_CUDA(cudaStreamGetPriority(s, &priority));
  ASSERT_CUDA(cudaStreamGetDevice(s, &device));
  ASSERT_CUDA(cudaStreamGetId(s, &id1));
  ASSERT_CUDA(cudaStreamGetId(cudaStreamLegacy, &id2));
  EXPECT_EQ(flags, static_cast<unsigned>(cudaStreamNonBlocking));
  EXPECT_EQ(priority, -3);
  EXPECT_EQ(device, 0);
  EXPECT_NE(id1, id2);
  // Starts as Active so that reading None proves the call wrote it; the same reset is made before
  // the next query.
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusActive;
  ASSERT_CUDA(cudaStreamIsCapturing(s, &status));
  EXPECT_EQ(status, cudaStreamCaptureStatusNone);
  status = cudaStreamCaptureStatusActive;
  unsigned long long capture_id = 1;
  ASSERT_CUDA(cudaStreamGetCaptureInfo(nullptr, &status, &capture_id));
  EXPECT_EQ(status, cudaStreamCaptureStatusNone);
  ASSERT_CUDA(cudaStreamDestroy(s));
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle) << "destroyed handle";
  EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
  cudaGetLastError();
}

using Events = emu_test::RuntimeTest;

TEST_F(Events, ElapsedTimeCoversTheWorkBetweenRecords) {
  cudaEvent_t start, stop;
  ASSERT_CUDA(cudaEventCreate(&start));
  ASSERT_CUDA(cudaEventCreate(&stop));
  ASSERT_CUDA(cudaEventRecord(start, nullptr));
  // Both records and this function go to the same stream, so the 40ms sleep falls between the two
  // timestamps.
  ASSERT_CUDA(cudaLaunchHostFunc(nullptr, [](void*) { std::this_thread::sleep_for(40ms); }, nullptr));
  ASSERT_CUDA(cudaEventRecord(stop, nullptr));
  ASSERT_CUDA(cudaEventSynchronize(stop));
  float ms = -1;
  ASSERT_CUDA(cudaEventElapsedTime(&ms, start, stop));
  // Allows 1ms of timer slack below the 40ms sleep. The wide upper bound tolerates a loaded
  // machine but still catches a wrong unit: 40ms reported in microseconds would be 40000.
  EXPECT_GE(ms, 39.0f);
  EXPECT_LT(ms, 5000.0f);
  // Swapping the events must give a negative time, not an error or an absolute value.
  ASSERT_CUDA(cudaEventElapsedTime(&ms, stop, start));
  EXPECT_LE(ms, -39.0f);
  ASSERT_CUDA(cudaEventDestroy(start));
  ASSERT_CUDA(cudaEventDestroy(stop));
}

TEST_F(Events, ElapsedTimeErrors) {
  cudaEvent_t timed, untimed, never;
  ASSERT_CUDA(cudaEventCreate(&timed));
  ASSERT_CUDA(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming));
  ASSERT_CUDA(cudaEventCreate(&never));
  ASSERT_CUDA(cudaEventRecord(timed, nullptr));
  ASSERT_CUDA(cudaEventRecord(untimed, nullptr));
  ASSERT_CUDA(cudaDeviceSynchronize());
  float ms = 0;
  EXPECT_EQ(cudaEventElapsedTime(&ms, timed, untimed), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventElapsedTime(&ms, timed, never), cudaErrorInvalidResourceHandle);
  EXPECT_CUDA(cudaEventQuery(never)) << "an event never recorded counts as complete";
  EXPECT_CUDA(cudaEventSynchronize(never));
  Gate gate;
  cudaStream_t s;
  ASSERT_CUDA(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  ASSERT_CUDA(cudaLaunchHostFunc(s, Gate::hold, &gate));
  // From here `never` has a record, but an unfinished one, so the same elapsed-time query changes
  // from an invalid handle to not ready.
  ASSERT_CUDA(cudaEventRecord(never, s));
  // Drops the errors from the failed queries above; otherwise the peek below would see them and
  // not the effect of the not-ready results.
  cudaGetLastError();
  EXPECT_EQ(cudaEventElapsedTime(&ms, timed, never), cudaErrorNotReady);
  EXPECT_EQ(cudaEventQuery(never), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  EXPECT_CUDA(cudaPeekAtLastError()) << "not ready is a status, not an error";
  gate.open();
  // The stream is destroyed while the event recorded in it may still be pending, and the event
  // must complete all the same.
  ASSERT_CUDA(cudaStreamDestroy(s));
  ASSERT_CUDA(cudaEventSynchronize(never));
  ASSERT_CUDA(cudaEventDestroy(timed));
  ASSERT_CUDA(cudaEventDestroy(untimed));
  ASSERT_CUDA(cudaEventDestroy(never));
  EXPECT_EQ(cudaEventQuery(timed), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaEventCreateWithFlags(&timed, 0x80), cudaErrorInvalidValue);
  cudaGetLastError();
}

TEST_F(Events, DestroyedStreamFinishesItsWork) {
  cudaStream_t s;
  ASSERT_CUDA(cudaStreamCreate(&s));
  Flag flag;
  ASSERT_CUDA(cudaLaunchHostFunc(s, [](void* p) {
    std::this_thread::sleep_for(20ms);
    Flag::set(p);
  }, &flag));
  // The callback's 20ms sleep makes it likely that the destroy call comes before the work has
  // finished.
  ASSERT_CUDA(cudaStreamDestroy(s));
  EXPECT_TRUE(flag.ran_within(5s));
}

}  // namespace
