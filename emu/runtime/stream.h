// A stream: an in-order queue of host-side work items run by one worker thread.
//
// Each item gets a ticket (1, 2, ...); an item may wait for tickets of other streams
// before it runs, which is how events, the legacy default stream and cross-stream
// waits are expressed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace emu::rt {

class Stream;

struct Dependency {
  std::shared_ptr<Stream> stream;
  uint64_t ticket = 0;
};

enum class StreamKind {
  Legacy,       // the device's NULL stream with implicit synchronisation
  PerThread,    // a host thread's default stream; blocking
  Blocking,     // created without cudaStreamNonBlocking
  NonBlocking,  // created with cudaStreamNonBlocking
};

class Stream {
 public:
  Stream(int device, StreamKind kind, unsigned flags, int priority);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Appends an item; returns its ticket.
  uint64_t enqueue(std::function<void()> work, std::vector<Dependency> deps);
  // Blocks until every item up to ticket has run.
  void wait(uint64_t ticket);
  bool reached(uint64_t ticket);
  uint64_t last_ticket();
  // Whether the calling thread is this stream's worker.
  bool on_worker_thread();

  int device() const { return device_; }
  StreamKind kind() const { return kind_; }
  unsigned flags() const { return flags_; }
  int priority() const { return priority_; }
  unsigned long long id() const { return id_; }

 private:
  struct Item {
    std::function<void()> work;
    std::vector<Dependency> deps;
  };
  void run();

  const int device_;
  const StreamKind kind_;
  const unsigned flags_;
  const int priority_;
  const unsigned long long id_;

  std::mutex mu_;
  std::condition_variable queued_;
  std::condition_variable progressed_;
  std::deque<Item> items_;
  uint64_t submitted_ = 0;
  uint64_t completed_ = 0;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace emu::rt
