// Data preparation: column statistics, standardization, intercept columns. Matrices are general
// (column-major) with one row per observation.
#pragma once

#include <span>

namespace zelmoran {

// Column means m, standard deviations s (divisor nobs-1), minima minv and maxima maxv ([out], cols
// each) of the nobs x cols matrix a. NaN is passed over in min and max unless the whole column is NaN.
void descripc(std::span<const double> a, int nobs, int cols, std::span<double> m, std::span<double> s,
              std::span<double> minv, std::span<double> maxv);

// Standardizes in place every column j of the nr x nc matrix xdat whose stdx(j) > 0:
// (x - meanx(j)) / stdx(j). Other columns (intercept, constants, NaN deviation) are left as they are.
void standz(std::span<double> xdat, int nr, int nc, std::span<const double> meanx,
            std::span<const double> stdx);

// xnewdat ([out], nr x (nc+1)) = a column of ones followed by the nr x nc matrix xdat.
void addone(std::span<const double> xdat, int nr, int nc, std::span<double> xnewdat);

}  // namespace zelmoran
