#include "engine/pool.h"

#include <cstdlib>
#include <string>

#if defined(__linux__)
#include <sched.h>
#endif

namespace zelmoran {

workpool::workpool(int nthreads) {
  for (int t = 1; t < nthreads; ++t) workers.emplace_back([this, t] { loop(t); });
}

workpool::~workpool() {
  {
    std::lock_guard<std::mutex> lk(mu);
    stopping = true;
    published.store(~std::uint64_t{0}, std::memory_order_relaxed);
  }
  wake.notify_all();
  for (std::thread& t : workers) t.join();
}

void workpool::work(int id, std::uint64_t gen, const std::function<void(int, int)>* body, int n) {
  for (;;) {
    std::uint64_t cur = ticket.load();
    if ((cur >> 32) != (gen & 0xffffffffu)) return;
    const int t = static_cast<int>(cur & 0xffffffffu);
    if (t >= n) return;
    if (!ticket.compare_exchange_weak(cur, cur + 1)) continue;
    try {
      (*body)(t, id);
    } catch (...) {
      std::lock_guard<std::mutex> lk(mu);
      if (!failure) failure = std::current_exception();
    }
    if (remaining.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lk(mu);
      done.notify_all();
    }
  }
}

void workpool::loop(int id) {
  std::uint64_t seen = 0;
  for (;;) {
    // Passes follow each other closely: look for the next run a while before sleeping.
    for (int spin = 0; spin < 4000 && published.load(std::memory_order_relaxed) == seen; ++spin)
      std::this_thread::yield();
    std::unique_lock<std::mutex> lk(mu);
    wake.wait(lk, [&] { return stopping || generation != seen; });
    if (stopping) return;
    seen = generation;
    const std::function<void(int, int)>* body = job;
    const int n = ntasks;
    lk.unlock();
    work(id, seen, body, n);
  }
}

void workpool::run(int n, const std::function<void(int, int)>& body) {
  if (workers.empty() || n <= 1) {
    for (int t = 0; t < n; ++t) body(t, 0);
    return;
  }
  std::uint64_t gen;
  {
    std::lock_guard<std::mutex> lk(mu);
    job = &body;
    ntasks = n;
    gen = ++generation;
    published.store(gen, std::memory_order_relaxed);
    failure = nullptr;
    remaining.store(n);
    ticket.store((gen & 0xffffffffu) << 32);
  }
  wake.notify_all();
  work(0, gen, &body, n);
  std::exception_ptr err;
  {
    std::unique_lock<std::mutex> lk(mu);
    done.wait(lk, [&] { return remaining.load() == 0; });
    job = nullptr;
    err = failure;
    failure = nullptr;
  }
  if (err) std::rethrow_exception(err);
}

int affinitycores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int envthreads() {
  const char* v = std::getenv("ZELMORAN_THREADS");
  if (!v || !*v) return 0;
  const std::string s(v);
  if (s.size() > 4 || s.find_first_not_of("0123456789") != std::string::npos) return -1;
  const int n = std::stoi(s);
  return n >= 1 && n <= 4096 ? n : -1;
}

}  // namespace zelmoran
