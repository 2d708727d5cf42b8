// Events: markers recorded into streams, with the completion time of their latest record.
#pragma once

#include <cuda_runtime_api.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "stream.h"

namespace emu::rt {

struct EventRecord {
  Dependency where;  // the stream and the ticket of the record item
  std::chrono::steady_clock::time_point time;  // written by the record item when it runs
  double modeled_ns = 0;                       // the device's modeled clock at that point
};

class Event {
 public:
  Event(int device, unsigned flags) : device_(device), flags_(flags) {}
  int device() const { return device_; }
  unsigned flags() const { return flags_; }
  bool timing() const { return (flags_ & cudaEventDisableTiming) == 0; }

  // Records into a stream: the event completes when the stream reaches this point.
  void record(const std::shared_ptr<Stream>& stream);
  // The latest record, or null if the event was never recorded.
  std::shared_ptr<EventRecord> latest();

 private:
  const int device_;
  const unsigned flags_;
  std::mutex mu_;
  std::shared_ptr<EventRecord> latest_;
};

cudaEvent_t create_event(int device, unsigned flags);
cudaError_t destroy_event(cudaEvent_t handle);
// Null for a handle that is not a live event.
std::shared_ptr<Event> find_event(cudaEvent_t handle);

}  // namespace emu::rt
