// Data preparation: column statistics, standardization, intercept columns. Matrices are general
// (column-major) with one row per observation.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

namespace zelmoran {

// Where the preparation runs its tasks: run(n, body) calls body(task) once for every task
// 0..n-1, in any order and on any threads, and returns when all are done (a pool's run); without
// run, the tasks run in order on the caller. threads: how many run at once. A task writes only
// its own outputs, so every result is the same for any runner. grain: about how many
// observations a task takes where the work is cut by observations (tests make it small).
struct taskrunner {
  int threads = 1;
  std::function<void(int, const std::function<void(int)>&)> run;
  std::size_t grain = 16384;
  void operator()(int ntasks, const std::function<void(int)>& body) const {
    if (run && threads > 1 && ntasks > 1)
      run(ntasks, body);
    else
      for (int t = 0; t < ntasks; ++t) body(t);
  }
};

// Column means m, standard deviations s (divisor nobs-1), minima minv and maxima maxv ([out], cols
// each) of the nobs x cols matrix a; the sums exact, rounded once, whatever the order of the rows. NaN is passed over in min and max unless the whole column is NaN.
void descripc(std::span<const double> a, int nobs, int cols, std::span<double> m, std::span<double> s,
              std::span<double> minv, std::span<double> maxv);

// descripc of several matrices of nobs rows at once, one task per column on the runner.
struct statblock {
  std::span<const double> a;
  int cols = 0;
  std::span<double> m, s, minv, maxv;
};
void descripc(std::span<const statblock> blocks, int nobs, const taskrunner& run);

// Standardizes in place every column j of the nr x nc matrix xdat whose stdx(j) > 0:
// (x - meanx(j)) / stdx(j). Other columns (intercept, constants, NaN deviation) are left as they are.
void standz(std::span<double> xdat, int nr, int nc, std::span<const double> meanx,
            std::span<const double> stdx, const taskrunner& run = {});

// xnewdat ([out], nr x (nc+1)) = a column of ones followed by the nr x nc matrix xdat.
void addone(std::span<const double> xdat, int nr, int nc, std::span<double> xnewdat);

}  // namespace zelmoran
