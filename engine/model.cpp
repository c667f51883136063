// The several-effect model's parameter names and correlation factor (engine/model.h).
#include "engine/model.h"

#include <cmath>
#include <cstddef>

namespace zelmoran {
namespace {

// A column's label as a parameter name part: a model frame's "(Intercept)" is "Intercept" (the
// callers label their intercept columns so; a covariate the user named "int" keeps its name); a
// missing label is the block's letter and the column's number.
std::string label(const std::vector<std::string>& labels, int k, const char* letter) {
  const auto i = static_cast<std::size_t>(k);
  if (i < labels.size() && !labels[i].empty()) {
    const std::string& l = labels[i];
    if (l == "(Intercept)") return "Intercept";
    return l;
  }
  std::string name(letter);
  name += std::to_string(k + 1);
  return name;
}

}  // namespace

std::vector<std::string> paramnames(const modeldesc& d, const designlabels& labels) {
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(d.npar()));
  for (int k = 0; k < d.p; ++k) names.push_back("mean:" + label(labels.x, k, "x"));
  for (int k = 0; k < d.r; ++k) names.push_back("bs:" + label(labels.u, k, "u"));
  for (int k = 1; k < d.q; ++k) names.push_back("bs:var(" + label(labels.z, k, "z") + ")");
  for (int a = 1; a < d.q; ++a)
    for (int b = 0; b < a; ++b)
      names.push_back("bs:cor(" + label(labels.z, b, "z") + "," + label(labels.z, a, "z") + ")");
  for (int k = 0; k < d.s; ++k) names.push_back("ws:" + label(labels.w, k, "w"));
  if (d.cycles == 3) {
    if (d.ncov >= 1) {
      if (d.q == 1)
        names.push_back("scale:loc");
      else
        for (int k = 0; k < d.q; ++k) names.push_back("scale:loc(" + label(labels.z, k, "z") + ")");
    }
    if (d.ncov == 2) names.push_back("scale:loc2");
    names.push_back("scale:sd");
  }
  return names;
}

// Row k of C: v_k / |v_k|, v_k = (eta_k1, ..., eta_k,k-1, 1), eta row-wise.
void corrfactor(int q, const double* eta, double* c) {
  std::size_t e = 0;
  for (int k = 0; k < q; ++k) {
    double norm = 1;
    for (int j = 0; j < k; ++j) norm += eta[e + static_cast<std::size_t>(j)] * eta[e + static_cast<std::size_t>(j)];
    norm = std::sqrt(norm);
    for (int j = 0; j < q; ++j) {
      double v = 0;
      if (j < k) v = eta[e + static_cast<std::size_t>(j)];
      if (j == k) v = 1;
      c[k * q + j] = v / norm;
    }
    e += static_cast<std::size_t>(k);
  }
}

void corrmatrix(int q, const double* eta, double* rmat) {
  double c[maxre * maxre];
  corrfactor(q, eta, c);
  for (int a = 0; a < q; ++a)
    for (int b = 0; b < q; ++b) {
      double v = 0;
      for (int j = 0; j < q; ++j) v += c[a * q + j] * c[b * q + j];
      rmat[a * q + b] = a == b ? 1.0 : v;
    }
}

}  // namespace zelmoran
