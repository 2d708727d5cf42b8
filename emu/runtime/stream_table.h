// Stream handles and CUDA's implicit ordering between the legacy default stream and
// blocking streams.
#pragma once

#include <cuda_runtime_api.h>

#include <functional>
#include <memory>
#include <vector>

#include "stream.h"

namespace emu::rt {

// Maps a handle to its stream. 0 means the legacy default stream of the current device,
// or the calling thread's default stream when per_thread is set (the _ptsz/_ptds entry
// points). cudaErrorInvalidResourceHandle for a handle that is not a live stream.
cudaError_t resolve_stream(cudaStream_t handle, bool per_thread, std::shared_ptr<Stream>* out);

// Appends work to a stream, adding the implicit dependencies: the legacy stream waits for
// all earlier work of the device's blocking streams, and a blocking stream waits for the
// earlier work of the legacy stream. Returns the item's ticket.
uint64_t submit(const std::shared_ptr<Stream>& stream, std::function<void()> work,
                std::vector<Dependency> extra_deps = {});

// Submits work and waits until it has run.
void run_synchronously(const std::shared_ptr<Stream>& stream, std::function<void()> work);

cudaStream_t create_stream(int device, unsigned flags, int priority);
// Completes the stream's pending work in the background and releases the handle.
cudaError_t destroy_stream(cudaStream_t handle);

// Waits until every stream of the device has drained.
void synchronize_device(int device);
// Waits for the work of every device once the process exits (registered on first use),
// as tearing down a context does, so that no kernel runs while static objects are
// destroyed.
void drain_devices_at_exit();

// cudaDeviceReset: drains the device and releases the streams created on it.
void reset_device_streams(int device);

constexpr int kGreatestStreamPriority = -5;
constexpr int kLeastStreamPriority = 0;

}  // namespace emu::rt
