/*
 * Stores what the engine reports through its callbacks and compares two such records bit for bit.
 * A header call sets the number that later progress lines are filed under, and each finished model
 * is copied into memory the recorder owns, so a test can read it once the engine has returned. The
 * comparison then walks two filled recorders in step, lines first and models after.
 */
#include "tests/testhooks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <span>

namespace zelmoran {

void recorder::header(int cycles) { headers.push_back(cycles); }

// Calling header(1), pass, pass, header(2), pass leaves linemodel as 1, 1, 2; a line that comes
// before any header gets 0.
void recorder::pass(const passline& line) {
  lines.push_back(line);
  linemodel.push_back(headers.empty() ? 0 : headers.back());
}

void recorder::started(int used, const std::string& why) {
  threads = used;
  warning = why;
}

// Counts from 1, so a stopat of 0 is not matched. With stopat 3 the third call returns false, and
// a fourth would return true again.
bool recorder::proceed() { return ++asked != stopat; }

void recorder::model(const modelfit& fit) {
  fitcopy c;
  c.fit = fit;
  auto copy = [](std::span<const double> s) { return std::vector<double>(s.begin(), s.end()); };
  c.beta = copy(fit.beta);
  c.alpha = copy(fit.alpha);
  c.tau = copy(fit.tau);
  c.spar = copy(fit.spar);
  c.se = copy(fit.se);
  c.der = copy(fit.der);
  c.corec = copy(fit.corec);
  c.vcov = copy(fit.vcov);
  c.theta = copy(fit.theta);
  c.psd = copy(fit.psd);
  c.theta2 = copy(fit.theta2);
  c.thetav = copy(fit.thetav);
  c.zerr = copy(fit.zerr);
  // The copied spans still point at the engine's memory, so they are emptied here; readers use the
  // vectors instead.
  c.fit.beta = c.fit.alpha = c.fit.tau = c.fit.spar = {};
  c.fit.se = c.fit.der = c.fit.corec = c.fit.vcov = {};
  c.fit.theta = c.fit.psd = c.fit.theta2 = c.fit.thetav = c.fit.zerr = {};
  fits.push_back(std::move(c));
}

namespace {

// The same bits (NaN included).
bool samebits(std::span<const double> a, std::span<const double> b) {
  // Unlike ==, this tells 0.0 from -0.0 and accepts a NaN with the same bits. Empty spans skip
  // memcmp, as their data pointer may be null.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
bool samebits(double a, double b) { return samebits(std::span(&a, 1), std::span(&b, 1)); }

}  // namespace

void expectsamefits(const recorder& a, const recorder& b, const std::string& tag) {
  // A size mismatch returns from this function, which keeps the indexing below in range; the
  // calling test goes on.
  ASSERT_EQ(a.lines.size(), b.lines.size()) << tag;
  for (size_t k = 0; k < a.lines.size(); ++k) {
    const passline &u = a.lines[k], &v = b.lines[k];
    EXPECT_TRUE(u.kind == v.kind && u.iter == v.iter && samebits(u.ridge, v.ridge) && samebits(u.a, v.a) &&
                samebits(u.b, v.b))
        << tag << " line " << k << ": " << u.a << " " << u.b << " against " << v.a << " " << v.b;
  }
  ASSERT_EQ(a.fits.size(), b.fits.size()) << tag;
  for (size_t m = 0; m < a.fits.size(); ++m) {
    const fitcopy &u = a.fits[m], &v = b.fits[m];
    const std::string at = tag + " model " + std::to_string(u.fit.cycles);
    EXPECT_EQ(u.fit.status, v.fit.status) << at;
    EXPECT_EQ(u.fit.iter, v.fit.iter) << at;
    EXPECT_TRUE(samebits(u.fit.logl, v.fit.logl))
        << at << " logl " << u.fit.logl << " against " << v.fit.logl;
    EXPECT_TRUE(samebits(u.fit.maxder, v.fit.maxder))
        << at << " maxder " << u.fit.maxder << " against " << v.fit.maxder;
    EXPECT_TRUE(samebits(u.fit.oridge, v.fit.oridge))
        << at << " oridge " << u.fit.oridge << " against " << v.fit.oridge;
    EXPECT_TRUE(samebits(u.fit.devcheck, v.fit.devcheck))
        << at << " devcheck " << u.fit.devcheck << " against " << v.fit.devcheck;
    EXPECT_EQ(u.fit.boundary, v.fit.boundary) << at;
    // Pairs hold pointers so that no vector is copied. A vector added to fitcopy needs an entry
    // here and in recorder::model.
    for (auto [x, y] : {std::pair{&u.beta, &v.beta}, std::pair{&u.alpha, &v.alpha}, std::pair{&u.tau, &v.tau},
                        std::pair{&u.spar, &v.spar}, std::pair{&u.se, &v.se}, std::pair{&u.der, &v.der},
                        std::pair{&u.corec, &v.corec}, std::pair{&u.vcov, &v.vcov}, std::pair{&u.theta, &v.theta},
                        std::pair{&u.psd, &v.psd}, std::pair{&u.theta2, &v.theta2},
                        std::pair{&u.thetav, &v.thetav}, std::pair{&u.zerr, &v.zerr}})
      EXPECT_TRUE(samebits(*x, *y)) << at;
  }
}

}  // namespace zelmoran
