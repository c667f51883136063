// The one check of a design before it is fitted, shared by the program and the library: every
// block of full column rank (the random effects' columns among them), and subjects enough to tell
// the BS from the WS variance.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/pool.h"
#include "fit/fit.h"

namespace zelmoran {
namespace {

using sz = std::size_t;

// A column counts as a linear combination of the earlier ones when its distance from their span
// is at most ranktol of its own length (the sine of its angle with the span). X'X, to which the
// information of the block is proportional, then has a condition number of at least
// 1 / ranktol^2 = 1e16, the reciprocal of double precision: the block is singular to working
// precision and the fit splits the coefficients of the columns arbitrarily. An exact dependency
// (a column entered twice, or the sum of two others) leaves a distance of about 1e-15 of the
// length after rounding in the data and in the orthogonalization below (dot products summed in
// long double, each column orthogonalized twice), so the tolerance has seven orders of margin on
// either side; a covariate whose spread is 1e-7 of its level still passes.
constexpr double ranktol = 1e-8;

// An earlier column is named in the combination when its part of the column is above this
// fraction of the column's length (below it the coefficient is rounding noise).
constexpr double parttol = 1e-6;

long double dot(const double* a, const double* b, sz n) {
  long double s = 0;
  for (sz i = 0; i < n; ++i) s += static_cast<long double>(a[i]) * b[i];
  return s;
}

}  // namespace

designfault rankfault(std::span<const double> a, int nobs, int cols) {
  const sz n = static_cast<sz>(nobs);
  std::vector<double> q;                  // orthonormal basis of columns 1..j, n each
  std::vector<std::vector<double>> rcol;  // column k of R (k + 1 values): a_k = Q R_k
  std::vector<double> norms;
  std::vector<double> v(n);
  for (int j = 0; j < cols; ++j) {
    const double* col = a.data() + static_cast<sz>(j) * n;
    const double norm = std::sqrt(static_cast<double>(dot(col, col, n)));
    designfault f;
    f.what = designfault::kind::rank;
    f.column = j + 1;
    if (norm == 0) return f;  // a zero column
    // Gram-Schmidt against the basis, twice ("twice is enough" for a basis kept orthonormal).
    v.assign(col, col + n);
    std::vector<double> c(static_cast<sz>(j), 0.0);
    for (int round = 0; round < 2; ++round)
      for (int k = 0; k < j; ++k) {
        const double* qk = q.data() + static_cast<sz>(k) * n;
        const double d = static_cast<double>(dot(qk, v.data(), n));
        c[static_cast<sz>(k)] += d;
        for (sz i = 0; i < n; ++i) v[i] -= d * qk[i];
      }
    const double rest = std::sqrt(static_cast<double>(dot(v.data(), v.data(), n)));
    if (rest <= ranktol * norm) {
      // a_j = sum_k coef_k a_k: back substitution of R coef = c.
      std::vector<double> coef(c);
      for (int k = j - 1; k >= 0; --k) {
        const sz sk = static_cast<sz>(k);
        for (int l = k + 1; l < j; ++l) coef[sk] -= rcol[static_cast<sz>(l)][sk] * coef[static_cast<sz>(l)];
        coef[sk] /= rcol[sk][sk];
      }
      for (int k = 0; k < j; ++k)
        if (std::fabs(coef[static_cast<sz>(k)]) * norms[static_cast<sz>(k)] > parttol * norm) f.others.push_back(k + 1);
      if (f.others.empty())  // every part below the threshold (many small ones): all earlier columns
        for (int k = 0; k < j; ++k) f.others.push_back(k + 1);
      return f;
    }
    for (double& e : v) e /= rest;
    q.insert(q.end(), v.begin(), v.end());
    c.push_back(rest);
    rcol.push_back(std::move(c));
    norms.push_back(norm);
  }
  return {};
}

designfault checkdesign(const designview& d) {
  designfault f;
  if (d.q > maxre) {
    f.what = designfault::kind::toomany;
    f.block = 3;
    f.column = d.q;
    return f;
  }
  if (d.nc2 == 1) {
    f.what = designfault::kind::onesubject;
    return f;
  }
  bool repeated = false;
  for (int i = 0; i < d.nc2 && !repeated; ++i) repeated = d.idni[static_cast<sz>(d.nc2 + i)] > 1;
  if (!repeated) {
    f.what = designfault::kind::oneobs;
    return f;
  }
  const struct {
    std::span<const double> a;
    int cols;
  } blocks[4] = {{d.x, d.p}, {d.u, d.r}, {d.w, d.s}, {d.z, d.q}};
  // Each block's check is its own; the first block in order that fails is reported.
  designfault found[4];
  const auto check = [&](int b) { found[b] = rankfault(blocks[b].a, d.nobs, blocks[b].cols); };
  if (d.threads > 1) {
    workpool pool(std::min(d.threads, 4));
    pool.run(4, [&](int b, int) { check(b); });
  } else {
    for (int b = 0; b < 4; ++b) {
      check(b);
      if (found[b].what != designfault::kind::none) break;
    }
  }
  for (int b = 0; b < 4; ++b)
    if (found[b].what != designfault::kind::none) {
      found[b].block = b;
      return found[b];
    }
  return {};
}

std::string designmessage(const designfault& f, const std::array<std::vector<std::string>, 4>& labels) {
  switch (f.what) {
    case designfault::kind::none: return "";
    case designfault::kind::onesubject:
      return "the data hold one subject: the BS variance is not identified (a fit needs at least two "
             "subjects)";
    case designfault::kind::oneobs:
      return "every subject has one observation: the BS and WS variances are not separately identified "
             "(a fit needs subjects with repeated observations)";
    case designfault::kind::toomany:
      return "random effects model: " + std::to_string(f.column) + " columns, but at most " + std::to_string(maxre) +
             " random location effects can be fitted";
    case designfault::kind::rank: break;
  }
  static const char* const names[4] = {"mean model", "BS variance model", "WS variance model", "random effects model"};
  const std::vector<std::string>& lab = labels[static_cast<sz>(f.block)];
  const auto named = [&](int col) { return col >= 1 && static_cast<sz>(col) <= lab.size(); };
  const auto columns = [](const std::vector<int>& cols) {
    std::string t = cols.size() == 1 ? "column " : "columns ";
    for (sz k = 0; k < cols.size(); ++k) t += (k > 0 ? ", " : "") + std::to_string(cols[k]);
    return t;
  };
  std::string m = std::string(names[f.block]) + ": ";
  const std::string self = columns({f.column});
  m += named(f.column) ? lab[static_cast<sz>(f.column - 1)] + " (" + self + ")" : self;
  if (f.others.empty()) return m + " is zero";
  m += " is a linear combination of ";
  bool all = true;
  for (int c : f.others) all = all && named(c);
  if (!all) return m + columns(f.others);
  for (sz k = 0; k < f.others.size(); ++k) m += (k > 0 ? ", " : "") + lab[static_cast<sz>(f.others[k] - 1)];
  return m + " (" + columns(f.others) + ")";
}

}  // namespace zelmoran
