// Second-order forward derivatives: a value with its gradient and Hessian in n <= maxjet local
// variables, carried through the arithmetic of a subject's likelihood. The Hessian is packed lower
// by rows: h[i (i + 1) / 2 + j] = d2 f / dx_i dx_j for j <= i.
#pragma once

#include <cmath>

namespace zelmoran {

inline constexpr int maxjet = 24;
inline constexpr int maxjetpack = maxjet * (maxjet + 1) / 2;

struct jet {
  int n = 0;
  double v = 0;
  double g[maxjet];
  double h[maxjetpack];
};

constexpr int jetpack(int n) { return n * (n + 1) / 2; }

// The constant c in n variables.
inline jet jetconst(int n, double c) {
  jet r;
  r.n = n;
  r.v = c;
  for (int i = 0; i < n; ++i) r.g[i] = 0;
  for (int e = 0; e < jetpack(n); ++e) r.h[e] = 0;
  return r;
}

// Variable i of n at value x.
inline jet jetvar(int n, int i, double x) {
  jet r = jetconst(n, x);
  r.g[i] = 1;
  return r;
}

inline jet operator+(const jet& a, const jet& b) {
  jet r;
  r.n = a.n;
  r.v = a.v + b.v;
  for (int i = 0; i < a.n; ++i) r.g[i] = a.g[i] + b.g[i];
  for (int e = 0; e < jetpack(a.n); ++e) r.h[e] = a.h[e] + b.h[e];
  return r;
}

inline jet operator-(const jet& a, const jet& b) {
  jet r;
  r.n = a.n;
  r.v = a.v - b.v;
  for (int i = 0; i < a.n; ++i) r.g[i] = a.g[i] - b.g[i];
  for (int e = 0; e < jetpack(a.n); ++e) r.h[e] = a.h[e] - b.h[e];
  return r;
}

// c a + k.
inline jet affine(const jet& a, double c, double k = 0) {
  jet r;
  r.n = a.n;
  r.v = c * a.v + k;
  for (int i = 0; i < a.n; ++i) r.g[i] = c * a.g[i];
  for (int e = 0; e < jetpack(a.n); ++e) r.h[e] = c * a.h[e];
  return r;
}

// (ab)'' = a b'' + b a'' + a' b'^T + b' a'^T.
inline jet operator*(const jet& a, const jet& b) {
  jet r;
  r.n = a.n;
  r.v = a.v * b.v;
  for (int i = 0; i < a.n; ++i) r.g[i] = a.v * b.g[i] + b.v * a.g[i];
  int e = 0;
  for (int i = 0; i < a.n; ++i)
    for (int j = 0; j <= i; ++j, ++e) r.h[e] = a.v * b.h[e] + b.v * a.h[e] + (a.g[i] * b.g[j] + b.g[i] * a.g[j]);
  return r;
}

// f(a) from f = f0, f' = f1, f'' = f2 at a.v: (f o a)'' = f1 a'' + f2 a' a'^T.
inline jet chain(const jet& a, double f0, double f1, double f2) {
  jet r;
  r.n = a.n;
  r.v = f0;
  for (int i = 0; i < a.n; ++i) r.g[i] = f1 * a.g[i];
  int e = 0;
  for (int i = 0; i < a.n; ++i)
    for (int j = 0; j <= i; ++j, ++e) r.h[e] = f1 * a.h[e] + f2 * (a.g[i] * a.g[j]);
  return r;
}

inline jet exp(const jet& a) {
  const double e = std::exp(a.v);
  return chain(a, e, e, e);
}

inline jet log(const jet& a) { return chain(a, std::log(a.v), 1 / a.v, -1 / (a.v * a.v)); }

inline jet sqrt(const jet& a) {
  const double s = std::sqrt(a.v);
  return chain(a, s, 0.5 / s, -0.25 / (s * a.v));
}

inline jet inverse(const jet& a) {
  const double i = 1 / a.v;
  return chain(a, i, -i * i, 2 * i * i * i);
}

inline jet operator/(const jet& a, const jet& b) { return a * inverse(b); }

}  // namespace zelmoran
