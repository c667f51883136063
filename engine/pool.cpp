#include "engine/pool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#if defined(__linux__)
#include <sched.h>
#endif

namespace zelmoran {

namespace {

// A spin-wait hint to the CPU.
inline void cpurelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

workpool::workpool(int nthreads) {
  const int want = std::max(1, nthreads);
  // The workers started so far stay; a failed start throws before anything is added to workers.
  try {
    workers.reserve(static_cast<std::size_t>(want - 1));
    for (int t = 1; t < want; ++t) {
      if (t == failworker.load())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      workers.emplace_back([this, t] { loop(t); });
    }
  } catch (const std::exception& e) {
    missing = "only " + std::to_string(size()) + " of " + std::to_string(want) + " threads could be started (" +
              e.what() + "): the passes run on " + std::to_string(size()) + ", with the same results";
  }
}

workpool::~workpool() {
  {
    std::lock_guard<std::mutex> lk(mu);
    stopping.store(true);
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
  std::uint64_t seen = 0;  // the last run this worker looked at
  const auto fresh = [&] { return stopping.load() || (seq.load() >> 1) != seen; };
  for (;;) {
    // Passes follow each other closely: watch for the next run a few milliseconds before
    // sleeping (a worker woken from sleep can join a pass late, on a virtual machine by a
    // millisecond or more). The wait spins on the CPU's pause hint, not on sched_yield: a
    // yielding thread enters the kernel thousands of times and slows the cores that do the work.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5000);
    while (!fresh()) {
      for (int k = 0; k < 64; ++k) cpurelax();
      if (std::chrono::steady_clock::now() >= until) break;
    }
    if (!fresh()) {
      std::unique_lock<std::mutex> lk(mu);
      wake.wait(lk, fresh);
    }
    if (stopping.load()) return;
    // The run's task and count, read without the lock (the workers would queue on it): seq is
    // odd while the host writes them, so an unchanged even seq around the reads means they
    // belong together. A run that ended meanwhile has a ticket of another generation, and work
    // then takes nothing.
    std::uint64_t s1;
    const std::function<void(int, int)>* body;
    int n;
    for (;;) {
      s1 = seq.load();
      if ((s1 & 1) == 0) {
        body = job.load();
        n = ntasks.load();
        if (seq.load() == s1) break;
      }
      cpurelax();
    }
    seen = s1 >> 1;
    work(id, seen, body, n);
  }
}

void workpool::run(int n, const std::function<void(int, int)>& body) {
  if (workers.empty() || n <= 1) {
    for (int t = 0; t < n; ++t) body(t, 0);
    return;
  }
  const std::uint64_t gen = (seq.load() >> 1) + 1;
  {
    std::lock_guard<std::mutex> lk(mu);
    seq.store(2 * gen - 1);
    job.store(&body);
    ntasks.store(n);
    failure = nullptr;
    remaining.store(n);
    ticket.store((gen & 0xffffffffu) << 32);
    seq.store(2 * gen);
  }
  wake.notify_all();
  work(0, gen, &body, n);
  // The last tasks are running on the workers: watch for them before sleeping.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(1000);
  while (remaining.load() != 0 && std::chrono::steady_clock::now() < until)
    for (int k = 0; k < 64; ++k) cpurelax();
  std::exception_ptr err;
  {
    std::unique_lock<std::mutex> lk(mu);
    done.wait(lk, [&] { return remaining.load() == 0; });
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
