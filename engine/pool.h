// A pool of worker threads started once and reused for every pass of a run, the rule for how long
// its threads spin while they wait, and the thread counts the drivers choose from.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelmoran {

// How long a thread that waits (a worker for the next run, the caller for the last tasks of its
// own) watches for the event on the CPU before it sleeps. Watching through a wait costs its length
// in CPU time; sleeping costs a wake-up, which on a virtual machine can take a millisecond. So a
// thread watches up to twice the time a wake-up takes (within [shortest, longest]) while one of
// its last two waits was no longer than that, else only for `brief` (a run that follows at once);
// a long serial phase thus costs at most two watches at full length. A thread that the system
// descheduled while it watched (its clock jumped by more than `jump` between two looks: more
// threads want to run than there are cores) watches only `brief` for the next `calm`, leaving the
// cores to the threads that have work. All times in nanoseconds of the steady clock.
struct spinbudget {
  static constexpr std::int64_t brief = 20'000, shortest = 50'000, longest = 500'000;
  static constexpr std::int64_t jump = 100'000, calm = 20'000'000;
  std::int64_t recent[2] = {0, 0};  // the last two waits, the latest first
  std::int64_t calmuntil = 0;       // until then, watch only briefly
  // The longest watch for a wait that starts at `now`, given the time a wake-up takes.
  std::int64_t budget(std::int64_t wake, std::int64_t now) const {
    if (now < calmuntil) return brief;
    const std::int64_t full = std::clamp(2 * wake, shortest, longest);
    return std::min(recent[0], recent[1]) <= full ? full : brief;
  }
  // A wait that lasted ns, until the event came (whether the thread watched or slept).
  void waited(std::int64_t ns) {
    recent[1] = recent[0];
    recent[0] = ns;
  }
  void descheduled(std::int64_t now) { calmuntil = now + calm; }
};

class workpool {
 public:
  // nthreads >= 1 threads in all: the calling thread and nthreads - 1 workers. A worker the system
  // will not start (no threads left to the process, the user or the control group, no address
  // space for its stack) is not an error: the pool runs on the threads that did start, at worst
  // the caller alone, and shortfall() says so.
  explicit workpool(int nthreads);
  ~workpool();
  workpool(const workpool&) = delete;
  workpool& operator=(const workpool&) = delete;

  int size() const { return static_cast<int>(workers.size()) + 1; }
  // Empty when every thread asked for started; else one line: how many did, and why the next did not.
  const std::string& shortfall() const { return missing; }
  // Runs body(task, thread) for every task 0..ntasks-1, thread in 0..size()-1 naming the thread
  // that runs it (0 = the caller); returns when all are done. The first exception a task throws is
  // rethrown here once the others have finished.
  void run(int ntasks, const std::function<void(int, int)>& body);

 private:
  void loop(int id);
  void work(int id, std::uint64_t gen, const std::function<void(int, int)>* body, int n);
  std::vector<std::thread> workers;
  std::mutex mu;  // guards failure
  // The current run: seq = 2 x its generation, odd while the host sets up the next one; started:
  // when the host published it (steady-clock ns).
  std::atomic<std::uint64_t> seq{0};
  std::atomic<const std::function<void(int, int)>*> job{nullptr};
  std::atomic<int> ntasks{0};
  std::atomic<std::int64_t> started{0};
  std::atomic<bool> stopping{false};
  // Rung (incremented, sleepers woken) after each new run and at the end: the sleeping workers,
  // counted in sleepers, wait on it. The host, while hostasleep, waits on done, rung by the
  // worker that ends the last task.
  std::atomic<std::uint32_t> bell{0}, done{0};
  std::atomic<int> sleepers{0};
  std::atomic<bool> hostasleep{false};
  // How long a sleeping worker takes to run once the bell rings (ns; an average that the workers
  // that slept keep up to date).
  std::atomic<std::int64_t> wake{100'000};
  spinbudget hostspin;  // the host's watch for the last tasks
  // The next task of the current run: generation in the high 32 bits, task in the low ones, so a
  // worker that wakes late never takes a task of a later run. The host waits for the tasks, not
  // for the workers. Each on a cache line of its own: the workers write them at every task.
  alignas(64) std::atomic<std::uint64_t> ticket{0};
  alignas(64) std::atomic<int> remaining{0};
  std::exception_ptr failure;
  std::string missing;
};

// For tests: when k >= 1, the k-th worker of every pool (counted from 1, after the caller) fails
// to start as the system refuses a thread; 0: none fails.
inline std::atomic<int> failworker{0};

// Cores the process may run on (its CPU affinity mask), at least 1.
int affinitycores();
// A thread count written in decimal digits (leading zeros allowed: 00004 is 4), or -1 when text
// is not a whole number from 1 to 4096. The one reading of --threads and ZELMORAN_THREADS.
int threadcount(std::string_view text);
// The thread count asked for by the environment variable ZELMORAN_THREADS: 0 when it is not set,
// -1 when it is not a whole number from 1 to 4096.
int envthreads();

}  // namespace zelmoran
