// A pool of worker threads started once and reused for every pass of a run, and the thread counts
// the drivers choose from.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelmoran {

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
  std::mutex mu;  // guards failure; the sleeping workers wait on wake, the host on done
  std::condition_variable wake, done;
  // The current run: seq = 2 x its generation, odd while the host sets up the next one.
  std::atomic<std::uint64_t> seq{0};
  std::atomic<const std::function<void(int, int)>*> job{nullptr};
  std::atomic<int> ntasks{0};
  std::atomic<bool> stopping{false};
  // The next task of the current run: generation in the high 32 bits, task in the low ones, so a
  // worker that wakes late never takes a task of a later run. The host waits for the tasks, not
  // for the workers.
  std::atomic<std::uint64_t> ticket{0};
  std::atomic<int> remaining{0};
  std::exception_ptr failure;
  std::string missing;
};

// For tests: when k >= 1, the k-th worker of every pool (counted from 1, after the caller) fails
// to start as the system refuses a thread; 0: none fails.
inline std::atomic<int> failworker{0};

// Cores the process may run on (its CPU affinity mask), at least 1.
int affinitycores();
// The thread count asked for by the environment variable ZELMORAN_THREADS: 0 when it is not set,
// -1 when it is not a whole number from 1 to 4096.
int envthreads();

}  // namespace zelmoran
