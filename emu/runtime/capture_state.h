// Stream capture: which streams record into which capture sequence, the dependencies each
// capturing stream has reached, and the rules for calls made while captures are in progress.
//
// The entry points that enqueue work route it through enqueue_or_capture; calls that wait
// for a stream, allocate or synchronise ask the checks below first. Every check costs one
// atomic load while no capture exists.
#pragma once

#include <cuda_runtime_api.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/engine.h"
#include "event.h"
#include "graph.h"
#include "stream.h"

namespace emu::rt {

// Work an entry point adds to a stream.
struct WorkSpec {
  cudaGraphNodeType type = cudaGraphNodeTypeEmpty;
  std::function<void()> work;                     // what the stream (or each replay) runs
  std::shared_ptr<emu::LaunchRequest> kernel;     // kernel launches (work runs it)
  const void* kernel_func = nullptr;
  std::shared_ptr<GraphExec> child;               // graph launches
  std::string label;
};

// Adds the work as a node when s is capturing (*captured true), with the errors of
// enqueue_or_capture; otherwise leaves it to the caller.
cudaError_t try_capture(const std::shared_ptr<Stream>& s, WorkSpec& spec, bool* captured);

// Submits the work to s, or adds it as a node when s is capturing. Capture errors:
// cudaErrorStreamCaptureInvalidated on a stream of an invalidated capture, and
// cudaErrorStreamCaptureImplicit for work on the legacy stream while a blocking stream of
// its device captures (that capture is invalidated).
cudaError_t enqueue_or_capture(const std::shared_ptr<Stream>& s, WorkSpec spec);

// A call that waits for s or would run work on it synchronously (stream synchronisation
// and queries, synchronous and pageable copies): cudaErrorStreamCaptureUnsupported if s
// captures, cudaErrorStreamCaptureImplicit for the legacy stream beside a capturing
// blocking stream. The capture concerned is invalidated.
cudaError_t check_wait_on_stream(const std::shared_ptr<Stream>& s);

// A call that cannot be captured at all on s (stream callbacks, stream-ordered
// allocation): cudaErrorStreamCaptureUnsupported and invalidation if s captures.
cudaError_t refuse_if_capturing(const std::shared_ptr<Stream>& s);

// A call that failed its own checks on stream handle: an invalid operation during capture
// invalidates the capture. Returns e.
cudaError_t note_failure(cudaStream_t handle, bool per_thread, cudaError_t e);

// A potentially unsafe call (allocation, freeing, device or event synchronisation, event
// queries) under the calling thread's capture interaction mode:
// cudaErrorStreamCaptureUnsupported, invalidating the captures it conflicts with.
cudaError_t check_unsafe_call();

// cudaEventRecord: inside a capture the event remembers the capture's position (and an
// external record adds a node). *handled says the record was captured; otherwise the
// caller records it as usual.
cudaError_t capture_event_record(const std::shared_ptr<Event>& e, const std::shared_ptr<Stream>& s,
                                 unsigned flags, bool* handled);
// cudaStreamWaitEvent: joins s to the event's capture, merges dependencies, or adds an
// external wait node. *handled says the caller must not add an ordinary wait.
cudaError_t capture_stream_wait(const std::shared_ptr<Stream>& s, const std::shared_ptr<Event>& e,
                                unsigned flags, bool* handled);
// cudaErrorCapturedEvent for an event last recorded inside a capture still in progress.
cudaError_t check_captured_event(const std::shared_ptr<Event>& e);

// The capture calls themselves (capture_api.cpp).
cudaError_t begin_capture(const std::shared_ptr<Stream>& s, cudaStreamCaptureMode mode, Graph* into,
                          const std::vector<Node*>& deps);
cudaError_t end_capture(const std::shared_ptr<Stream>& s, cudaGraph_t* graph);

struct CaptureInfo {
  cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
  unsigned long long id = 0;
  Graph* graph = nullptr;
  const std::vector<Node*>* deps = nullptr;               // valid until s is used again
  const std::vector<cudaGraphEdgeData>* edges = nullptr;  // as many, all default edges
  bool implicit = false;  // s is the legacy stream and a blocking stream of its device captures
};
CaptureInfo capture_info(const std::shared_ptr<Stream>& s);
// flags: cudaStreamAddCaptureDependencies or cudaStreamSetCaptureDependencies.
cudaError_t update_capture_dependencies(const std::shared_ptr<Stream>& s, const std::vector<Node*>& deps,
                                        unsigned flags);

// The calling thread's capture interaction mode (cudaThreadExchangeStreamCaptureMode).
cudaStreamCaptureMode& thread_capture_mode();

}  // namespace emu::rt
