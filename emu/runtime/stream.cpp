/*
 * Runs queued work items in order on one worker thread per stream and counts how many have
 * finished. enqueue hands out a ticket from submitted_, run raises completed_ after each item, and
 * wait and reached compare the two, all under mu_. The worker starts with the first item and
 * leaves once the destructor has set closing_ and the queue is empty.
 */
#include "stream.h"

#include <atomic>

namespace emu::rt {
namespace {
std::atomic<unsigned long long> g_next_stream_id{1};
}

Stream::Stream(int device, StreamKind kind, unsigned flags, int priority)
    : device_(device), kind_(kind), flags_(flags), priority_(priority), id_(g_next_stream_id++) {}

Stream::~Stream() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  queued_.notify_all();
  if (worker_.get_id() == std::this_thread::get_id()) {
    worker_.detach();
  } else if (worker_.joinable()) {
    worker_.join();
  }
}

uint64_t Stream::enqueue(std::function<void()> work, std::vector<Dependency> deps) {
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(mu_);
    items_.push_back(Item{std::move(work), std::move(deps)});
    ticket = ++submitted_;
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });  // started on first use
  }
  queued_.notify_one();
  return ticket;
}

void Stream::wait(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mu_);
  // Ticket 0 returns at once, since completed_ starts at 0.
  progressed_.wait(lock, [&] { return completed_ >= ticket; });
}

bool Stream::reached(uint64_t ticket) {
  std::lock_guard<std::mutex> lock(mu_);
  return completed_ >= ticket;
}

uint64_t Stream::last_ticket() {
  std::lock_guard<std::mutex> lock(mu_);
  return submitted_;
}

bool Stream::on_worker_thread() {
  std::lock_guard<std::mutex> lock(mu_);
  return worker_.joinable() && worker_.get_id() == std::this_thread::get_id();
}

void Stream::run() {
  for (;;) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(mu_);
      queued_.wait(lock, [&] { return closing_ || !items_.empty(); });
      if (items_.empty()) return;  // closing and drained
      item = std::move(items_.front());
      items_.pop_front();
    }
    // Waits without holding mu_, so other threads can still enqueue here or ask for progress
    // meanwhile.
    for (const Dependency& d : item.deps) d.stream->wait(d.ticket);
    item.deps.clear();
    if (item.work) item.work();
    // Captured objects are released before the ticket counts as completed.
    item.work = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++completed_;
    }
    progressed_.notify_all();
  }
}

}  // namespace emu::rt
