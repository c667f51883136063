#include "engine/pool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>

#if defined(__linux__)
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>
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

// Sleeps while word holds old (it may also return early). On Linux a bare futex: the standard
// wait first calls sched_yield a few times, and a thread that yielded can be left queued behind
// a busy thread for a whole time slice once it is woken.
void sleepwhile(std::atomic<std::uint32_t>& word, std::uint32_t old) {
#if defined(__linux__)
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0);
#else
  word.wait(old);
#endif
}

// Wakes up to n threads sleeping on word (all where the standard wait is used).
void wakeup(std::atomic<std::uint32_t>& word, int n) {
#if defined(__linux__)
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
#else
  (void)n;
  word.notify_all();
#endif
}

std::int64_t nowns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Watches ready() on the CPU's pause hint (not on sched_yield: a yielding thread enters the
// kernel thousands of times and slows the cores that do the work) for up to budget ns from
// `from`. True when ready() came to hold; false when the budget ran out or, with `descheduled`
// set, when the thread was taken off its core meanwhile.
template <class ready_t>
bool watch(const ready_t& ready, std::int64_t from, std::int64_t budget, bool& descheduled) {
  descheduled = false;
  for (std::int64_t last = from;;) {
    if (ready()) return true;
    for (int k = 0; k < 64; ++k) cpurelax();
    const std::int64_t now = nowns();
    if (now - last > spinbudget::jump) {
      descheduled = true;
      return ready();
    }
    if (now - from >= budget) return ready();
    last = now;
  }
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
  stopping.store(true);
  bell.fetch_add(1);
  wakeup(bell, static_cast<int>(workers.size()));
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
    if (remaining.fetch_sub(1) == 1 && hostasleep.load()) {
      done.fetch_add(1);
      wakeup(done, 1);
    }
  }
}

void workpool::loop(int id) {
  std::uint64_t seen = 0;  // the last run this worker looked at
  spinbudget spin;
  const auto fresh = [&] { return stopping.load() || (seq.load() >> 1) != seen; };
  for (;;) {
    // Watch for the next run while that pays (see spinbudget), then sleep until the bell rings:
    // the bell is read before the run is looked for, so a run published in between makes the
    // wait return at once.
    const std::int64_t idle = nowns();
    bool descheduled = false, slept = false;
    if (!watch(fresh, idle, spin.budget(wake.load(std::memory_order_relaxed), idle), descheduled)) {
      if (descheduled) spin.descheduled(nowns());
      sleepers.fetch_add(1);
      for (;;) {
        const std::uint32_t rung = bell.load();
        if (fresh()) break;
        sleepwhile(bell, rung);
        slept = true;
      }
      // The host wakes two sleepers, and each woken worker two more: the host's call stays short
      // (waking 14 threads at once took it 0.1 ms), and the workers are all up in a few steps.
      if (sleepers.fetch_sub(1) > 1) wakeup(bell, 2);
    }
    if (stopping.load()) return;
    // The run's task, count and start, read without a lock (the workers would queue on it): seq
    // is odd while the host writes them, so an unchanged even seq around the reads means they
    // belong together. A run that ended meanwhile has a ticket of another generation, and work
    // then takes nothing.
    std::uint64_t s1;
    const std::function<void(int, int)>* body;
    int n;
    std::int64_t start;
    for (;;) {
      s1 = seq.load();
      if ((s1 & 1) == 0) {
        body = job.load();
        n = ntasks.load();
        start = started.load();
        if (seq.load() == s1) break;
      }
      cpurelax();
    }
    seen = s1 >> 1;
    spin.waited(std::max<std::int64_t>(0, start - idle));
    if (slept) {
      // What a wake-up costs where a core is free: an average that follows a shorter wake-up at
      // once and a longer one slowly, since a worker woken with no core free would have had no
      // core to watch on either (a data race here only loses one update).
      const std::int64_t late = std::clamp<std::int64_t>(nowns() - start, 0, 10 * spinbudget::longest);
      const std::int64_t w = wake.load(std::memory_order_relaxed);
      wake.store(late < w ? (w + late) / 2 : w + (late - w) / 16, std::memory_order_relaxed);
    }
    work(id, seen, body, n);
  }
}

void workpool::run(int n, const std::function<void(int, int)>& body) {
  if (workers.empty() || n <= 1) {
    for (int t = 0; t < n; ++t) body(t, 0);
    return;
  }
  const std::uint64_t gen = (seq.load() >> 1) + 1;
  seq.store(2 * gen - 1);
  job.store(&body);
  ntasks.store(n);
  remaining.store(n);
  ticket.store((gen & 0xffffffffu) << 32);
  started.store(nowns());
  seq.store(2 * gen);
  // A worker counts itself among the sleepers before it reads the bell: either it sees this run,
  // or this thread sees it counted and rings for it.
  bell.fetch_add(1);
  if (sleepers.load() > 0) wakeup(bell, 2);
  work(0, gen, &body, n);
  // The last tasks are running on the workers: watch for them while that pays, then sleep until
  // the worker that ends the last one wakes this thread.
  const std::int64_t from = nowns();
  bool descheduled = false;
  const auto alldone = [&] { return remaining.load() == 0; };
  if (!watch(alldone, from, hostspin.budget(wake.load(std::memory_order_relaxed), from), descheduled)) {
    if (descheduled) hostspin.descheduled(nowns());
    // As for the workers: either the worker that ends the last task sees hostasleep set and
    // rings done, or this thread sees remaining at 0.
    hostasleep.store(true);
    for (;;) {
      const std::uint32_t rung = done.load();
      if (remaining.load() == 0) break;
      sleepwhile(done, rung);
    }
    hostasleep.store(false);
  }
  hostspin.waited(nowns() - from);
  std::exception_ptr err;
  {
    std::lock_guard<std::mutex> lk(mu);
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

int threadcount(std::string_view text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 4) return -1;
  const int n = std::stoi(std::string(text));
  return n >= 1 && n <= 4096 ? n : -1;
}

int envthreads() {
  const char* v = std::getenv("ZELMORAN_THREADS");
  if (!v || !*v) return 0;
  return threadcount(v);
}

}  // namespace zelmoran
