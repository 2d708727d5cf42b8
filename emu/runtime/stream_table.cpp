/*
 * Keeps the streams of each device and turns handles into them. Created streams are owned by the
 * user map until they are destroyed or their device is reset, while the default streams are made
 * on first use. submit adds the implicit waits between the legacy stream and blocking streams
 * before it enqueues. The locks nest in one order, the submit mutex before the table's mu, and
 * waits for stream work happen with the table unlocked.
 */
#include "stream_table.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>

#include "device_model.h"
#include "device_output.h"

namespace emu::rt {
namespace {

// The list holds weak references, so being tracked does not keep a stream alive; the legacy stream
// is owned here.
struct DeviceStreams {
  std::shared_ptr<Stream> legacy;
  std::vector<std::weak_ptr<Stream>> all;  // every stream of the device, for device sync
};

struct StreamTable {
  std::mutex mu;
  DeviceStreams devices[kMaxDevices];
  std::unordered_map<Stream*, std::shared_ptr<Stream>> user;  // live created streams
};

StreamTable& table() {
  static StreamTable* t = new StreamTable;  // never destroyed: workers may outlive exit
  return *t;
}

// The caller must hold the table's mu. Dropping expired entries on each insertion keeps the list
// from growing as streams come and go.
void track(DeviceStreams& d, const std::shared_ptr<Stream>& s) {
  for (auto it = d.all.begin(); it != d.all.end();) {
    it = it->expired() ? d.all.erase(it) : it + 1;
  }
  d.all.push_back(s);
}

// Locks the table itself, so it must not be called with mu held. Creation is cheap, as the worker
// thread starts only with the first item.
std::shared_ptr<Stream> legacy_stream(int device) {
  StreamTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  DeviceStreams& d = t.devices[device];
  if (!d.legacy) {
    d.legacy = std::make_shared<Stream>(device, StreamKind::Legacy, 0, kLeastStreamPriority);
    track(d, d.legacy);
  }
  return d.legacy;
}

std::shared_ptr<Stream> per_thread_stream(int device) {
  // Never destroyed: destroying a stream waits for its work, which must not hold up exit.
  thread_local auto* mine = new std::map<int, std::shared_ptr<Stream>>;
  // The map belongs to the calling thread, so the slot needs no lock; only the shared tracking
  // list does.
  auto& slot = (*mine)[device];
  if (!slot) {
    slot = std::make_shared<Stream>(device, StreamKind::PerThread, 0, kLeastStreamPriority);
    StreamTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    track(t.devices[device], slot);
  }
  return slot;
}

// Per-thread default streams count as blocking, so they too are ordered against the legacy stream.
bool is_blocking(StreamKind k) { return k == StreamKind::Blocking || k == StreamKind::PerThread; }

// Serialises submissions so that implicit dependencies see a consistent order.
std::mutex& submit_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

}  // namespace

cudaError_t resolve_stream(cudaStream_t handle, bool per_thread, std::shared_ptr<Stream>* out) {
  int device = current_device();
  if (handle == nullptr) {
    *out = per_thread ? per_thread_stream(device) : legacy_stream(device);
    return cudaSuccess;
  }
  if (handle == cudaStreamLegacy) {
    *out = legacy_stream(device);
    return cudaSuccess;
  }
  if (handle == cudaStreamPerThread) {
    *out = per_thread_stream(device);
    return cudaSuccess;
  }
  StreamTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  // The handle serves only as a lookup key and is not dereferenced, so an unknown value gives an
  // error rather than a bad access.
  auto it = t.user.find(reinterpret_cast<Stream*>(handle));
  if (it == t.user.end()) return cudaErrorInvalidResourceHandle;
  *out = it->second;
  return cudaSuccess;
}

// Example: the legacy stream gets an item while blocking stream A has completed 4 of 7 tickets and
// B has finished all of its own. The item then depends on A's ticket 7 and not on B. Non-blocking
// streams get no implicit dependencies.
uint64_t submit(const std::shared_ptr<Stream>& stream, std::function<void()> work,
                std::vector<Dependency> extra_deps) {
  std::lock_guard<std::mutex> submit_lock(submit_mutex());
  std::vector<Dependency> deps = std::move(extra_deps);
  const int device = stream->device();
  if (stream->kind() == StreamKind::Legacy) {
    std::vector<std::shared_ptr<Stream>> blocking;
    {
      StreamTable& t = table();
      std::lock_guard<std::mutex> lock(t.mu);
      for (const auto& w : t.devices[device].all) {
        if (auto s = w.lock(); s && is_blocking(s->kind())) blocking.push_back(std::move(s));
      }
    }
    for (auto& s : blocking) {
      uint64_t tail = s->last_ticket();
      // Unused or finished streams are left out. The dependency shares ownership, so the stream
      // lives until the wait is over.
      if (tail != 0 && !s->reached(tail)) deps.push_back({std::move(s), tail});
    }
  } else if (is_blocking(stream->kind())) {
    std::shared_ptr<Stream> legacy = legacy_stream(device);
    uint64_t tail = legacy->last_ticket();
    if (tail != 0 && !legacy->reached(tail)) deps.push_back({std::move(legacy), tail});
  }
  return stream->enqueue(std::move(work), std::move(deps));
}

void run_synchronously(const std::shared_ptr<Stream>& stream, std::function<void()> work) {
  // Must not run on the stream's own worker: the new item is queued behind the current one, so the
  // wait would never end.
  stream->wait(submit(stream, std::move(work)));
}

cudaStream_t create_stream(int device, unsigned flags, int priority) {
  if (priority < kGreatestStreamPriority) priority = kGreatestStreamPriority;
  if (priority > kLeastStreamPriority) priority = kLeastStreamPriority;
  StreamKind kind = (flags & cudaStreamNonBlocking) ? StreamKind::NonBlocking : StreamKind::Blocking;
  auto s = std::make_shared<Stream>(device, kind, flags, priority);
  StreamTable& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  track(t.devices[device], s);
  t.user[s.get()] = s;
  // The handle is the object's address, kept valid by the reference in the user map.
  return reinterpret_cast<cudaStream_t>(s.get());
}

cudaError_t destroy_stream(cudaStream_t handle) {
  if (handle == nullptr || handle == cudaStreamLegacy || handle == cudaStreamPerThread) {
    return cudaErrorInvalidResourceHandle;
  }
  std::shared_ptr<Stream> s;
  {
    StreamTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.user.find(reinterpret_cast<Stream*>(handle));
    if (it == t.user.end()) return cudaErrorInvalidResourceHandle;
    // Taking the reference out under the lock makes a second destroy of the same handle fail in
    // the lookup.
    s = std::move(it->second);
    t.user.erase(it);
  }
  // The last reference drops when the pending work (and anything waiting on it) is done;
  // the destructor drains the queue before joining the worker.
  std::thread([s = std::move(s)]() mutable { s.reset(); }).detach();
  return cudaSuccess;
}

void synchronize_device(int device) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    // Only collects references under the lock. Waiting with it held would block running work that
    // needs the table, and with it the wait itself.
    StreamTable& t = table();
    std::lock_guard<std::mutex> lock(t.mu);
    for (const auto& w : t.devices[device].all) {
      if (auto s = w.lock()) streams.push_back(std::move(s));
    }
  }
  for (auto& s : streams) s->wait(s->last_ticket());
}

void drain_devices_at_exit() {
  // The static initialiser registers the handler once, however often and from however many threads
  // this is called.
  static const int registered = std::atexit([] {
    for (int d = 0; d < device_count(); ++d) {
      std::vector<std::shared_ptr<Stream>> streams;
      {
        StreamTable& t = table();
        std::lock_guard<std::mutex> lock(t.mu);
        for (const auto& w : t.devices[d].all) {
          if (auto s = w.lock()) streams.push_back(std::move(s));
        }
      }
      // exit() called from a host callback must not wait for its own stream.
      for (auto& s : streams) {
        if (!s->on_worker_thread()) s->wait(s->last_ticket());
      }
    }
    flush_device_output();
  });
  (void)registered;
}

void reset_device_streams(int device) {
  synchronize_device(device);
  StreamTable& t = table();
  // Declared outside the locked block so that the streams' destructors, which join their workers,
  // run after mu is released. The default streams are not in the user map and stay.
  std::vector<std::shared_ptr<Stream>> dropped;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    for (auto it = t.user.begin(); it != t.user.end();) {
      if (it->second->device() == device) {
        dropped.push_back(std::move(it->second));
        it = t.user.erase(it);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace emu::rt
