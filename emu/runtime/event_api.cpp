// Event entry points: creation, recording, queries, synchronisation and timing.
#include <cuda_runtime_api.h>

#include <chrono>

#include "api_support.h"
#include "capture_state.h"
#include "device_output.h"
#include "event.h"
#include "modeled_clock.h"
#include "stream_table.h"

namespace emu::rt {
namespace {

constexpr unsigned kEventFlags = cudaEventBlockingSync | cudaEventDisableTiming | cudaEventInterprocess;

cudaError_t record(cudaEvent_t event, cudaStream_t stream, unsigned flags, bool per_thread) {
  if (flags & ~cudaEventRecordExternal) return fail(cudaErrorInvalidValue);
  std::shared_ptr<Event> e = find_event(event);
  if (!e) return fail(cudaErrorInvalidResourceHandle);
  std::shared_ptr<Stream> s;
  if (cudaError_t err = resolve_stream(stream, per_thread, &s); err != cudaSuccess) return fail(err);
  EMU_REQUIRE_HEALTHY_DEVICE();
  bool handled = false;
  if (cudaError_t c = capture_event_record(e, s, flags, &handled); c != cudaSuccess || handled) return fail(c);
  e->record(s);
  return cudaSuccess;
}

bool complete(const EventRecord& r) { return r.where.stream->reached(r.where.ticket); }

// Querying or waiting for an event: refused for one recorded inside a capture, and an
// unsafe call while captures are in progress.
cudaError_t capture_check(const std::shared_ptr<Event>& e) {
  if (cudaError_t c = check_captured_event(e); c != cudaSuccess) return c;
  return check_unsafe_call();
}

}  // namespace
}  // namespace emu::rt

using namespace emu::rt;

extern "C" {

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  if (event == nullptr || (flags & ~kEventFlags)) return fail(cudaErrorInvalidValue);
  // Interprocess events must not record timing.
  if ((flags & cudaEventInterprocess) && !(flags & cudaEventDisableTiming)) return fail(cudaErrorInvalidValue);
  EMU_REQUIRE_HEALTHY_DEVICE();
  *event = create_event(current_device(), flags);
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) { return fail(destroy_event(event)); }

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) { return record(event, stream, 0, false); }
cudaError_t cudaEventRecord_ptsz(cudaEvent_t event, cudaStream_t stream) { return record(event, stream, 0, true); }
cudaError_t cudaEventRecordWithFlags(cudaEvent_t event, cudaStream_t stream, unsigned int flags) {
  return record(event, stream, flags, false);
}
cudaError_t cudaEventRecordWithFlags_ptsz(cudaEvent_t event, cudaStream_t stream, unsigned int flags) {
  return record(event, stream, flags, true);
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  std::shared_ptr<Event> e = find_event(event);
  if (!e) return fail(cudaErrorInvalidResourceHandle);
  EMU_REQUIRE_HEALTHY_DEVICE();
  if (cudaError_t c = capture_check(e); c != cudaSuccess) return fail(c);
  std::shared_ptr<EventRecord> r = e->latest();
  return !r || complete(*r) ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  std::shared_ptr<Event> e = find_event(event);
  if (!e) return fail(cudaErrorInvalidResourceHandle);
  if (cudaError_t c = capture_check(e); c != cudaSuccess) return fail(c);
  if (std::shared_ptr<EventRecord> r = e->latest()) r->where.stream->wait(r->where.ticket);
  flush_device_output();
  EMU_REQUIRE_HEALTHY_DEVICE();
  return cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  if (ms == nullptr) return fail(cudaErrorInvalidValue);
  std::shared_ptr<Event> a = find_event(start), b = find_event(end);
  if (!a || !b) return fail(cudaErrorInvalidResourceHandle);
  if (!a->timing() || !b->timing()) return fail(cudaErrorInvalidResourceHandle);
  EMU_REQUIRE_HEALTHY_DEVICE();
  for (const auto& e : {a, b}) {
    if (cudaError_t c = check_captured_event(e); c != cudaSuccess) return fail(c);
  }
  std::shared_ptr<EventRecord> ra = a->latest(), rb = b->latest();
  if (!ra || !rb) return fail(cudaErrorInvalidResourceHandle);
  if (!complete(*ra) || !complete(*rb)) return cudaErrorNotReady;  // not an error: not recorded
  if (modeled_timing_enabled()) {
    *ms = static_cast<float>((rb->modeled_ns - ra->modeled_ns) / 1e6);
  } else {
    *ms = std::chrono::duration<float, std::milli>(rb->time - ra->time).count();
  }
  return cudaSuccess;
}

}  // extern "C"
