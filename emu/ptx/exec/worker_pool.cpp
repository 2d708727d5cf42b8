#include "exec/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace emu::ptx {
namespace {

struct Batch {
  const std::function<void(int)>* body = nullptr;
  int pending = 0;  // calls queued or running on pool threads
  std::condition_variable done;
};

struct Item {
  Batch* batch;
  int index;
};

class Pool {
 public:
  void run(int n, const std::function<void(int)>& body) {
    Batch b;
    b.body = &body;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (int i = 1; i < n; ++i) queue_.push_back({&b, i});
      b.pending = n - 1;
      while (threads_ < n - 1 && threads_ < kMaxThreads) {
        std::thread([this] { loop(); }).detach();
        ++threads_;
      }
    }
    cv_.notify_all();
    body(0);
    std::unique_lock<std::mutex> lk(mu_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->batch == &b) {
        it = queue_.erase(it);
        --b.pending;
      } else {
        ++it;
      }
    }
    b.done.wait(lk, [&] { return b.pending == 0; });
  }

 private:
  static constexpr int kMaxThreads = 256;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  int threads_ = 0;

  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    while (true) {
      cv_.wait(lk, [&] { return !queue_.empty(); });
      Item it = queue_.front();
      queue_.pop_front();
      lk.unlock();
      (*it.batch->body)(it.index);
      lk.lock();
      if (--it.batch->pending == 0) it.batch->done.notify_all();
    }
  }
};

}  // namespace

void run_on_workers(int n, const std::function<void(int)>& body) {
  if (n <= 1) {
    body(0);
    return;
  }
  // Never destroyed: its detached threads may outlive static destruction at exit.
  static Pool* pool = new Pool;
  pool->run(n, body);
}

}  // namespace emu::ptx
