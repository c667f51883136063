// Partitions of the C API: passes over partitions of the subjects, their buffers of exact sums
// merged in any order, read to the bits of one pass over all the subjects; the calls that are
// refused leave their outputs as they were.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "lib/zelmoran.h"
#include "tests/rng.h"

namespace zelmoran {
namespace {

// A data set of nsubj subjects with 2 to 12 observations each, one covariate per sub-model.
struct testdata {
  std::vector<double> y, x, u, w;
  std::vector<int> ids;
  int nsubj = 0;
  zm_data view() const {
    zm_data d{};
    d.n = static_cast<int>(y.size());
    d.y = y.data();
    d.ids = ids.data();
    d.p = d.r = d.s = 1;
    d.x = x.data();
    d.u = u.data();
    d.w = w.data();
    return d;
  }
};

testdata simulate(int nsubj, std::uint64_t seed) {
  rng g{seed};
  testdata d;
  d.nsubj = nsubj;
  for (int i = 0; i < nsubj; ++i) {
    const int ni = 2 + static_cast<int>(g.uni() * 11);
    const double grp = g.uni() < 0.5 ? 1.0 : 0.0, th = g.norm(), om = g.norm();
    for (int j = 0; j < ni; ++j) {
      const double t = g.norm();
      d.ids.push_back(1000 + 7 * i);
      d.x.push_back(t);
      d.u.push_back(grp);
      d.w.push_back(t);
      d.y.push_back(1 + 0.5 * t + th * std::exp(0.2 * grp) + std::exp(0.3 * t + 0.2 * th + 0.4 * om) * g.norm());
    }
  }
  return d;
}

// Parameters of model 1, 2 or 3 with the defaults' intercepts (p = r = s = 2) and ncov = 1.
std::vector<double> paramsof(int model) {
  std::vector<double> v = {0.9, 0.4, -0.2, 0.3, 0.1};
  if (model >= 2) v.push_back(0.25);
  if (model == 3) v.insert(v.end(), {0.15, 0.45});
  return v;
}

struct sums {
  double logl = 0;
  std::vector<double> der, der2a, der2b;
  int covered = -1, all = -1;
};

bool samebits(const sums& a, const sums& b) {
  const auto same = [](const std::vector<double>& u, const std::vector<double>& v) {
    return u.size() == v.size() && std::memcmp(u.data(), v.data(), u.size() * sizeof(double)) == 0;
  };
  return std::memcmp(&a.logl, &b.logl, sizeof(double)) == 0 && same(a.der, b.der) && same(a.der2a, b.der2a) &&
         same(a.der2b, b.der2b);
}

sums sized(int npar) {
  sums s;
  s.der.assign(static_cast<std::size_t>(npar), 0.0);
  s.der2a.assign(static_cast<std::size_t>(npar * (npar + 1) / 2), 0.0);
  s.der2b = s.der2a;
  return s;
}

sums loglik(const zm_data& d, int model, const std::vector<double>& par, int first, int count) {
  sums s = sized(static_cast<int>(par.size()));
  char msg[256];
  const int rc = zm_loglik(&d, nullptr, model, par.data(), static_cast<int>(par.size()), first, count, &s.logl,
                           s.der.data(), s.der2a.data(), s.der2b.data(), msg, sizeof msg);
  EXPECT_EQ(rc, ZM_OK) << msg;
  return s;
}

using bytes = std::vector<unsigned char>;

// The library's buffer copied out and released.
bytes taken(unsigned char* b, std::size_t n) {
  bytes out(b, b + n);
  zm_sums_free(b);
  return out;
}

bytes merged(const bytes& a, const bytes& b) {
  unsigned char* m = nullptr;
  std::size_t n = 0;
  char msg[256];
  EXPECT_EQ(zm_sums_merge(a.data(), a.size(), b.data(), b.size(), &m, &n, msg, sizeof msg), ZM_OK) << msg;
  return m == nullptr ? bytes{} : taken(m, n);
}

sums read(const bytes& b, int npar) {
  sums s = sized(npar);
  char msg[256];
  EXPECT_EQ(zm_sums_read(b.data(), b.size(), npar, &s.logl, s.der.data(), s.der2a.data(), s.der2b.data(),
                         &s.covered, &s.all, msg, sizeof msg),
            ZM_OK)
      << msg;
  return s;
}

// Partitions of `parts` even ranges; their data may be released once they are made.
struct partitions {
  std::vector<zm_part*> parts;
  std::vector<std::pair<int, int>> ranges;
  partitions(const zm_data& d, int nsubj, int n, const zm_settings* st = nullptr) {
    for (int k = 0; k < n; ++k) {
      const int f = k * nsubj / n, e = (k + 1) * nsubj / n;
      zm_part* p = nullptr;
      char msg[256];
      EXPECT_EQ(zm_part_new(&d, st, f, e - f, &p, msg, sizeof msg), ZM_OK) << msg;
      parts.push_back(p);
      ranges.emplace_back(f, e - f);
    }
  }
  ~partitions() {
    for (zm_part* p : parts) zm_part_free(p);
  }
  bytes pass(std::size_t k, int model, const std::vector<double>& par) const {
    unsigned char* b = nullptr;
    std::size_t n = 0;
    char msg[256];
    EXPECT_EQ(zm_part_pass(parts[k], model, par.data(), static_cast<int>(par.size()), &b, &n, msg, sizeof msg), ZM_OK)
        << msg;
    return b == nullptr ? bytes{} : taken(b, n);
  }
};

// Every model, 1, 3 and 7 partitions (one of 5 subjects each of 35), merged from the first on,
// from the last on and as a tree of pairs: the bits of zm_loglik over all the subjects; each
// partition's own buffer read back gives zm_loglik over its range (the serial form keeps the sums
// exactly). The data are overwritten after the partitions are made: they hold their own copy.
TEST(Partitions, MergedPassesGiveTheWholePass) {
  const testdata data = simulate(35, 2026);
  for (int model : {1, 2, 3}) {
    const std::vector<double> par = paramsof(model);
    const int npar = static_cast<int>(par.size());
    const sums whole = loglik(data.view(), model, par, 0, data.nsubj);
    ASSERT_TRUE(std::isfinite(whole.logl));
    for (int n : {1, 3, 7}) {
      testdata scratch = data;
      const partitions ps(scratch.view(), scratch.nsubj, n);
      for (double& v : scratch.y) v = -1e300;  // the partitions no longer read the caller's data
      std::vector<bytes> buffers;
      for (std::size_t k = 0; k < ps.parts.size(); ++k) {
        buffers.push_back(ps.pass(k, model, par));
        const auto [f, c] = ps.ranges[k];
        EXPECT_TRUE(samebits(read(buffers.back(), npar), loglik(data.view(), model, par, f, c)))
            << "model " << model << " partition " << k << " of " << n;
      }
      const std::function<bytes(std::size_t, std::size_t)> tree = [&](std::size_t lo, std::size_t hi) {
        return hi - lo == 1 ? buffers[lo] : merged(tree(lo, (lo + hi) / 2), tree((lo + hi) / 2, hi));
      };
      bytes forward = buffers.front(), backward = buffers.back();
      for (std::size_t k = 1; k < buffers.size(); ++k) {
        forward = merged(forward, buffers[k]);
        backward = merged(buffers[buffers.size() - 1 - k], backward);
      }
      for (const auto& [name, b] : {std::pair{"forward", forward}, {"backward", backward},
                                    {"tree", tree(0, buffers.size())}}) {
        const sums s = read(b, npar);
        EXPECT_TRUE(samebits(s, whole)) << "model " << model << ", " << n << " partitions merged " << name;
        EXPECT_EQ(s.covered, data.nsubj);
        EXPECT_EQ(s.all, data.nsubj);
      }
    }
  }
}

// Refused calls: the message names the problem and no output is touched.
TEST(Partitions, RefusedCallsLeaveTheirOutputs) {
  const testdata data = simulate(12, 7);
  const zm_data d = data.view();
  zm_part* const sentinel = reinterpret_cast<zm_part*>(&const_cast<testdata&>(data));
  char msg[256];
  {  // ranges and data a partition cannot hold
    zm_data slopes = d;
    slopes.nz = 1;
    slopes.z = data.x.data();
    const struct {
      const zm_data* d;
      int first, count;
      const char* says;
    } cases[] = {{&d, -1, 3, "not a range"},     {&d, 0, 0, "not a range"}, {&d, 10, 3, "not a range"},
                 {&d, 12, 1, "not a range"},     {nullptr, 0, 3, "data is NULL"},
                 {&slopes, 0, 3, "one random intercept"}};
    for (const auto& c : cases) {
      zm_part* p = sentinel;
      EXPECT_EQ(zm_part_new(c.d, nullptr, c.first, c.count, &p, msg, sizeof msg), ZM_EINVAL) << c.first;
      EXPECT_NE(std::string(msg).find(c.says), std::string::npos) << msg;
      EXPECT_EQ(p, sentinel);
    }
  }
  const partitions ps(d, data.nsubj, 2);
  zm_settings other = zm_settings_default();
  other.nq = 9;
  const partitions nq9(d, data.nsubj, 2, &other);
  testdata changed = data;
  changed.y[3] += 1e-9;
  const partitions moved(changed.view(), changed.nsubj, 2);
  {  // passes: the model and its parameters
    const std::vector<double> par3 = paramsof(3), par2 = paramsof(2);
    const struct {
      int model;
      const std::vector<double>* par;
      int npar;
      const char* says;
    } cases[] = {{0, &par3, 8, "is not 1, 2 or 3"}, {4, &par3, 8, "is not 1, 2 or 3"},
                 {2, &par3, 8, "is not the 6 parameters"}, {3, &par2, 6, "is not the 8 parameters"},
                 {3, nullptr, 8, "params is NULL"}};
    for (const auto& c : cases) {
      unsigned char* b = reinterpret_cast<unsigned char*>(msg);
      std::size_t n = 12345;
      EXPECT_EQ(zm_part_pass(ps.parts[0], c.model, c.par != nullptr ? c.par->data() : nullptr, c.npar, &b, &n, msg,
                             sizeof msg),
                ZM_EINVAL);
      EXPECT_NE(std::string(msg).find(c.says), std::string::npos) << msg;
      EXPECT_EQ(b, reinterpret_cast<unsigned char*>(msg));
      EXPECT_EQ(n, 12345u);
    }
  }
  // Merges: buffers of another fit, of another model or parameters (the last one moved by one
// unit in the last place), overlapping, or broken.
  const std::vector<double> par = paramsof(3);
  const bytes a = ps.pass(0, 3, par), b = ps.pass(1, 3, par);
  bytes truncated = b, trailing = b, badmark = b, badform = b, badrange = b;
  truncated.pop_back();
  trailing.push_back(0);
  badmark[0] = 'X';
  badform[4] = 2;
  badrange[36] ^= 0x40;  // the range's first subject beyond the data
  std::vector<double> moved3 = par;
  moved3[7] = std::nextafter(moved3[7], 1.0);
  const struct {
    bytes other;
    const char* says;
  } cases[] = {{nq9.pass(1, 3, par), "different data or settings"},
               {moved.pass(1, 3, par), "different data or settings"},
               {ps.pass(1, 2, paramsof(2)), "model"},
               {ps.pass(1, 3, moved3), "different parameters"},
               {a, "overlap"},
               {truncated, "not a buffer of sums"},
               {trailing, "bytes after its sums"},
               {badmark, "no mark"},
               {badform, "form 2"},
               {badrange, "broken ranges"}};
  for (const auto& c : cases) {
    unsigned char* m = reinterpret_cast<unsigned char*>(msg);
    std::size_t n = 12345;
    EXPECT_EQ(zm_sums_merge(a.data(), a.size(), c.other.data(), c.other.size(), &m, &n, msg, sizeof msg), ZM_EINVAL)
        << c.says;
    EXPECT_NE(std::string(msg).find(c.says), std::string::npos) << msg;
    EXPECT_EQ(m, reinterpret_cast<unsigned char*>(msg));
    EXPECT_EQ(n, 12345u);
  }
  // Reading: the wrong number of parameters, a broken buffer; the outputs as they were.
  for (const auto& [buf, npar, says] : {std::tuple{b, 6, "is not the buffer's 8"}, {truncated, 8, "not a buffer"}}) {
    sums s = sized(8);
    s.logl = 17;
    s.der[0] = 18;
    EXPECT_EQ(zm_sums_read(buf.data(), buf.size(), npar, &s.logl, s.der.data(), s.der2a.data(), s.der2b.data(),
                           &s.covered, &s.all, msg, sizeof msg),
              ZM_EINVAL);
    EXPECT_NE(std::string(msg).find(says), std::string::npos) << msg;
    EXPECT_EQ(s.logl, 17);
    EXPECT_EQ(s.der[0], 18);
    EXPECT_EQ(s.covered, -1);
  }
  // The two halves merged cover every subject once.
  EXPECT_EQ(read(merged(a, b), 8).covered, data.nsubj);
}

}  // namespace
}  // namespace zelmoran
