// The shared library seen from a host: it is loaded with dlopen and called through the exported
// C signature only, so nothing of the C++ code is linked in. Covers the call contract (sizes,
// intercepts, clusters, untouched groups, refused calls), the exported symbol list, the kernel
// wrappers' by-reference convention, and agreement with the command-line program on the same data.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/zelmoran.h"

extern char** environ;

namespace {

using zelmoranrfn = void (*)(const int*, const double*, const double*, const double*, const double*,
                             const int*, const int*, int*, int*, int*, const int*, const int*, const int*,
                             const double*, const int*, const int*, const int*, const int*, const int*,
                             double*, double*, double*, double*, double*, double*, double*, double*, double*,
                             double*, double*, double*, double*, double*, double*, double*, double*, double*,
                             double*, double*, double*, double*, double*, double*, double*);

void* library() {
  static void* handle = dlopen(ZELMORAN_LIB, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <class F>
F symbol(const char* name) {
  void* h = library();
  return h == nullptr ? nullptr : reinterpret_cast<F>(dlsym(h, name));
}

// A quiet NaN with a payload of its own: no result of the library carries it, not even a NaN.
constexpr std::uint64_t sentinelbits = 0x7ff8dead0000beefULL;
const double sentinel = std::bit_cast<double>(sentinelbits);
bool issentinel(double a) { return std::bit_cast<std::uint64_t>(a) == sentinelbits; }
constexpr std::size_t guard = 3;  // sentinel elements behind every output array

// Data of one call: identifiers, outcome and covariates without intercept columns.
struct dataset {
  std::vector<int> ids;
  std::vector<double> y, x0, u0, w0;  // n x p0, n x r0, n x s0 column-major
  int n = 0, p0 = 0, r0 = 0, s0 = 0;
};

// Scalar settings of one call.
struct settings {
  int pnint = 0, rnint = 0, snint = 0;
  double conv = 1e-6;
  int nq = 11, aquad = 1, maxit = 200, ncent = 0, ncov = 0;
  int nclust = -1;  // -1: the number of runs in ids
};

// Standard normal deviates from mt19937, whose output sequence the language fixes.
struct normals {
  std::mt19937 g;
  double uniform() { return (static_cast<double>(g()) + 0.5) / 4294967296.0; }
  double next() { return std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform()); }
};

// nsub subjects of nper observations from a location scale model with a random scale:
// y = 1 + 0.5 x1 - 0.4 x2 + sb z1 + e, log sb^2 = 0.2 + 0.4 x2, log se^2 = -0.3 + 0.4 w1 + 0.3 z1 + 0.4 z2.
// x1 and w1 vary within subjects, x2 is a subject-level 0/1 covariate; x0 = (x1, x2), u0 = x2, w0 = w1.
dataset simulate(int nsub, int nper, unsigned seed) {
  normals rn{std::mt19937(seed)};
  dataset d;
  d.n = nsub * nper;
  d.p0 = 2;
  d.r0 = 1;
  d.s0 = 1;
  std::vector<double> x1, x2, w1;
  for (int i = 0; i < nsub; ++i) {
    const double grp = i % 2;
    const double z1 = rn.next(), z2 = rn.next();
    const double sb = std::sqrt(std::exp(0.2 + 0.4 * grp));
    for (int j = 0; j < nper; ++j) {
      const double a = rn.next(), b = rn.next();
      const double se = std::sqrt(std::exp(-0.3 + 0.4 * b + 0.3 * z1 + 0.4 * z2));
      d.ids.push_back(101 + i);
      x1.push_back(a);
      x2.push_back(grp);
      w1.push_back(b);
      d.y.push_back(1 + 0.5 * a - 0.4 * grp + sb * z1 + se * rn.next());
    }
  }
  d.x0 = x1;
  d.x0.insert(d.x0.end(), x2.begin(), x2.end());
  d.u0 = x2;
  d.w0 = w1;
  return d;
}

const dataset& standard() {
  static const dataset d = simulate(40, 6, 20240601u);
  return d;
}

int runs(const std::vector<int>& ids) {
  int c = ids.empty() ? 0 : 1;
  for (std::size_t i = 1; i < ids.size(); ++i) c += ids[i] != ids[i - 1];
  return c;
}

// The 25 outputs in argument order, with their model and their length for P, R, S.
constexpr std::array<const char*, 25> outname = {
    "dev1", "beta1", "alpha1", "tau1", "se1", "thet1", "pvar1", "zerr1",  //
    "dev2", "beta2", "alpha2", "tau2", "se2", "thet2", "pvar2", "zerr2",  //
    "dev3", "beta3", "alpha3", "tau3", "se3", "spar3", "thet3", "pvar3", "zerr3"};

int modelof(std::size_t k) { return k < 8 ? 1 : k < 16 ? 2 : 3; }

std::array<long long, 25> outlengths(long long P, long long R, long long S, long long ns, long long nc,
                                     long long n) {
  return {1, P, R, 1, P + R + 1,          nc, nc,     n,          //
          1, P, R, S, P + R + S,          nc, nc,     n,          //
          1, P, R, S, P + R + S + ns, ns, 2 * nc, 3 * nc, n};
}

// One call and what it left behind.
struct result {
  int p = 0, r = 0, s = 0;                      // after the call
  int p0 = 0, r0 = 0, s0 = 0;                   // as passed
  std::array<long long, 25> len{};              // contract lengths (0 where not meaningful)
  std::array<std::vector<double>, 25> out;      // each len + guard elements
  const std::vector<double>& operator[](const char* name) const {
    for (std::size_t k = 0; k < 25; ++k)
      if (std::strcmp(outname[k], name) == 0) return out[k];
    static const std::vector<double> none;
    return none;
  }
};

// The 44 argument addresses of a call, in order; a test may null one of them.
using arglist = std::array<void*, 44>;

void invoke(zelmoranrfn f, const arglist& a) {
  auto I = [&](int k) { return static_cast<int*>(a[k]); };
  auto D = [&](int k) { return static_cast<double*>(a[k]); };
  f(I(0), D(1), D(2), D(3), D(4), I(5), I(6), I(7), I(8), I(9), I(10), I(11), I(12), D(13), I(14), I(15),
    I(16), I(17), I(18), D(19), D(20), D(21), D(22), D(23), D(24), D(25), D(26), D(27), D(28), D(29), D(30),
    D(31), D(32), D(33), D(34), D(35), D(36), D(37), D(38), D(39), D(40), D(41), D(42), D(43));
}

// Calls zelmoranr on d with st, every output pre-filled with the sentinel. `edit` may change the
// argument list just before the call. Checks that the host's input arrays are left as they were.
result call(const dataset& d, const settings& st, const std::function<void(arglist&)>& edit = {}) {
  result res;
  auto f = symbol<zelmoranrfn>("zelmoranr");
  if (f == nullptr) {
    ADD_FAILURE() << "zelmoranr not found in " << ZELMORAN_LIB << ": " << dlerror();
    return res;
  }
  dataset in = d;  // the call works on these; d stays as the reference
  int n = d.n, nclust = st.nclust >= 0 ? st.nclust : runs(d.ids);
  res.p = res.p0 = d.p0;
  res.r = res.r0 = d.r0;
  res.s = res.s0 = d.s0;
  int pnint = st.pnint, rnint = st.rnint, snint = st.snint, nq = st.nq, aquad = st.aquad, maxit = st.maxit,
      ncent = st.ncent, ncov = st.ncov;
  double conv = st.conv;
  const long long P = d.p0 + 1 - pnint, R = d.r0 + 1 - rnint, S = d.s0 + 1 - snint;
  res.len = outlengths(std::max(P, 0LL), std::max(R, 0LL), std::max(S, 0LL), std::max(ncov + 1, 0),
                       std::max(nclust, 0), std::max(n, 0));
  for (std::size_t k = 0; k < 25; ++k) res.out[k].assign(static_cast<std::size_t>(res.len[k]) + guard, sentinel);
  arglist a = {in.ids.data(), in.y.data(), in.x0.data(), in.u0.data(), in.w0.data(), &n, &nclust,
               &res.p, &res.r, &res.s, &pnint, &rnint, &snint, &conv, &nq, &aquad, &maxit, &ncent, &ncov};
  for (std::size_t k = 0; k < 25; ++k) a[19 + k] = res.out[k].data();
  if (edit) edit(a);
  invoke(f, a);
  EXPECT_EQ(in.ids, d.ids);
  auto same = [](const std::vector<double>& u, const std::vector<double>& v) {
    return u.size() == v.size() && (u.empty() || std::memcmp(u.data(), v.data(), u.size() * sizeof(double)) == 0);
  };
  EXPECT_TRUE(same(in.y, d.y) && same(in.x0, d.x0) && same(in.u0, d.u0) && same(in.w0, d.w0))
      << "the host's data arrays were changed";
  return res;
}

bool allsentinel(const std::vector<double>& v) {
  for (double a : v)
    if (!issentinel(a)) return false;
  return true;
}

// Model `model`'s outputs hold finite values over their contract length and nothing behind it.
void expectfilled(const result& res, int model) {
  for (std::size_t k = 0; k < 25; ++k) {
    if (modelof(k) != model) continue;
    const std::vector<double>& v = res.out[k];
    const std::size_t len = static_cast<std::size_t>(res.len[k]);
    for (std::size_t i = 0; i < len; ++i) EXPECT_TRUE(std::isfinite(v[i])) << outname[k] << "[" << i << "]";
    for (std::size_t i = len; i < v.size(); ++i) EXPECT_TRUE(issentinel(v[i])) << outname[k] << " overrun at " << i;
  }
}

void expectuntouched(const result& res, int model) {
  for (std::size_t k = 0; k < 25; ++k)
    if (modelof(k) == model) {
      EXPECT_TRUE(allsentinel(res.out[k])) << outname[k] << " was written";
    }
}

// A refused call: every output and p, r, s as passed.
void expectrefused(const result& res) {
  for (int model = 1; model <= 3; ++model) expectuntouched(res, model);
  EXPECT_EQ(res.p, res.p0);
  EXPECT_EQ(res.r, res.r0);
  EXPECT_EQ(res.s, res.s0);
}

bool bitequal(const result& a, const result& b) {
  for (std::size_t k = 0; k < 25; ++k)
    if (a.out[k].size() != b.out[k].size() ||
        std::memcmp(a.out[k].data(), b.out[k].data(), a.out[k].size() * sizeof(double)) != 0)
      return false;
  return true;
}

class LibTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(library(), nullptr) << dlerror(); }
};

// ---------------------------------------------------------------------------------------------
// Shapes: which groups are filled, at which lengths, and how p, r, s come back.

struct shape {
  const char* name;
  int p0, pnint, r0, rnint, s0, snint, ncov, aquad, nq;
};

class LibShape : public ::testing::TestWithParam<shape> {
 protected:
  void SetUp() override { ASSERT_NE(library(), nullptr) << dlerror(); }
};

// Restricts the standard data to the first p0 / r0 / s0 covariate columns.
dataset columns(int p0, int r0, int s0) {
  dataset d = standard();
  d.p0 = p0;
  d.r0 = r0;
  d.s0 = s0;
  d.x0.resize(static_cast<std::size_t>(d.n) * p0);
  d.u0.resize(static_cast<std::size_t>(d.n) * r0);
  d.w0.resize(static_cast<std::size_t>(d.n) * s0);
  return d;
}

TEST_P(LibShape, FillsTheGroupsOfTheModelsThatRun) {
  const shape& c = GetParam();
  const dataset d = columns(c.p0, c.r0, c.s0);
  settings st;
  st.pnint = c.pnint;
  st.rnint = c.rnint;
  st.snint = c.snint;
  st.ncov = c.ncov;
  st.aquad = c.aquad;
  st.nq = c.nq;
  const result res = call(d, st);
  const int P = c.p0 + 1 - c.pnint, R = c.r0 + 1 - c.rnint, S = c.s0 + 1 - c.snint;
  EXPECT_EQ(res.p, P);
  EXPECT_EQ(res.r, R);
  EXPECT_EQ(res.s, S);
  expectfilled(res, 1);
  expectfilled(res, 3);
  if (S >= 2)
    expectfilled(res, 2);
  else
    expectuntouched(res, 2);
  // Posterior variances are positive, model 3's 2 x 2 posterior covariances positive semi-definite.
  const std::size_t nc = static_cast<std::size_t>(runs(d.ids));
  for (const char* v : {"pvar1", "pvar2"}) {
    if (v[4] == '2' && S < 2) continue;
    for (std::size_t i = 0; i < nc; ++i) EXPECT_GT(res[v][i], 0.0) << v << "[" << i << "]";
  }
  const std::vector<double>& pv3 = res["pvar3"];
  for (std::size_t i = 0; i < nc; ++i) {
    EXPECT_GT(pv3[i], 0.0);
    EXPECT_GT(pv3[2 * nc + i], 0.0);
    EXPECT_LE(pv3[nc + i] * pv3[nc + i], pv3[i] * pv3[2 * nc + i] * (1 + 1e-12)) << "cluster " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LibShape,
    ::testing::Values(
        // all three models; tau1 one value, tau2 and tau3 two
        shape{"full", 2, 0, 1, 0, 1, 0, 1, 1, 7},
        // the mean model without intercept keeps p at 2
        shape{"nomeanintercept", 2, 1, 1, 0, 1, 0, 0, 1, 7},
        // s = 0 with an intercept: S = 1, models 1 and 3 only, the model-2 group untouched
        shape{"wsinterceptonly", 2, 0, 0, 0, 0, 0, 0, 1, 7},
        // ncov = 2 with fixed quadrature: three scale parameters, se3 three longer than se2
        shape{"ncov2fixed", 2, 0, 1, 0, 1, 0, 2, 0, 5},
        // the smallest adaptive grid
        shape{"twopointsadaptive", 1, 0, 0, 0, 1, 0, 0, 1, 2}),
    [](const ::testing::TestParamInfo<shape>& i) { return std::string(i.param.name); });

TEST_F(LibTest, InterceptColumnAddedEqualsOnePassedByTheHost) {
  // Intercepts from the switches against the same columns of ones passed as covariates with the
  // switches at 1: the fitted matrices, and so every result, are the same.
  const dataset a = columns(2, 1, 1);
  dataset b = a;
  auto withones = [&](std::vector<double>& m, int& k) {
    m.insert(m.begin(), static_cast<std::size_t>(a.n), 1.0);
    ++k;
  };
  withones(b.x0, b.p0);
  withones(b.u0, b.r0);
  withones(b.w0, b.s0);
  settings sa, sb;
  sb.pnint = sb.rnint = sb.snint = 1;
  const result ra = call(a, sa), rb = call(b, sb);
  EXPECT_EQ(ra.p, 3);
  EXPECT_EQ(rb.p, 3);  // nothing added: p stays as passed
  EXPECT_EQ(rb.r, 2);
  EXPECT_EQ(rb.s, 2);
  expectfilled(ra, 2);
  EXPECT_TRUE(bitequal(ra, rb));
}

TEST_F(LibTest, RepeatedCallsGiveIdenticalResults) {
  const result a = call(standard(), settings{}), b = call(standard(), settings{});
  expectfilled(a, 1);
  EXPECT_TRUE(bitequal(a, b));
}

// ---------------------------------------------------------------------------------------------
// Clusters: runs of equal consecutive identifiers, never merged or sorted.

TEST_F(LibTest, ConcurrentCallsAndWorkerThreadsGiveTheSequentialBits) {
  settings st;
  st.ncov = 1;
  const result ref = call(standard(), st);
  // several host threads at once, each call on its own thread
  std::vector<result> got(4);
  {
    std::vector<std::thread> hosts;
    for (result& r : got) hosts.emplace_back([&r, &st] { r = call(standard(), st); });
    for (std::thread& t : hosts) t.join();
  }
  for (const result& r : got) EXPECT_TRUE(bitequal(ref, r));
  // the passes of one call on worker threads, as ZELMORAN_THREADS asks
  ASSERT_EQ(setenv("ZELMORAN_THREADS", "4", 1), 0);
  const result four = call(standard(), st);
  unsetenv("ZELMORAN_THREADS");
  EXPECT_TRUE(bitequal(ref, four));
}

TEST_F(LibTest, ClustersAreRunsOfEqualIdentifiers) {
  dataset d;
  d.ids = {7, 7, 3, 3, 3, 7};
  d.y = {1.0, 1.6, 3.1, 2.4, 3.6, 0.3};
  d.n = 6;
  settings st;
  st.nclust = 3;
  const result ok = call(d, st);
  EXPECT_TRUE(std::isfinite(ok["dev1"][0])) << "nclust 3 refused";
  EXPECT_EQ(ok.p, 1);
  EXPECT_EQ(ok.s, 1);
  // three clusters, so exactly three empirical Bayes values per array
  for (const char* v : {"thet1", "pvar1"}) {
    EXPECT_TRUE(std::isfinite(ok[v][2])) << v;
    EXPECT_TRUE(issentinel(ok[v][3])) << v;
  }
  for (int nclust : {2, 4}) {
    SCOPED_TRACE(nclust);
    st.nclust = nclust;
    expectrefused(call(d, st));
  }
}

TEST_F(LibTest, ReusedIdentifiersOfNonAdjacentSubjectsStaySeparate) {
  // Subjects labelled 1, 2, 3, 1, 2, 3, ...: the same clusters as distinct labels give.
  dataset d = standard();
  for (int& id : d.ids) id = (id - 101) % 3 + 1;
  ASSERT_EQ(runs(d.ids), runs(standard().ids));
  EXPECT_TRUE(bitequal(call(d, settings{}), call(standard(), settings{})));
}

// ---------------------------------------------------------------------------------------------
// Standardization works on the library's copies.

double sd(const std::vector<double>& m, int n, int col) {
  double s = 0, q = 0;
  for (int i = 0; i < n; ++i) s += m[static_cast<std::size_t>(col) * n + i];
  const double mean = s / n;
  for (int i = 0; i < n; ++i) {
    const double e = m[static_cast<std::size_t>(col) * n + i] - mean;
    q += e * e;
  }
  return std::sqrt(q / (n - 1));
}

TEST_F(LibTest, StandardizedCovariatesRescaleTheSlopesOnly) {
  // With intercepts, standardizing is a reparameterisation: the same deviance, and each slope
  // multiplied by its column's standard deviation. call() checks that x0, u0, w0 are unchanged.
  const dataset& d = standard();
  settings st;
  const result raw = call(d, st);
  st.ncent = 1;
  const result cen = call(d, st);
  expectfilled(cen, 2);
  EXPECT_NEAR(cen["dev2"][0], raw["dev2"][0], 1e-6 * std::fabs(raw["dev2"][0]));
  struct slope {
    const char* out;
    std::size_t k;
    const std::vector<double>& m;
    int col;
  };
  for (const slope& c : {slope{"beta2", 1, d.x0, 0}, slope{"beta2", 2, d.x0, 1}, slope{"alpha2", 1, d.u0, 0},
                         slope{"tau2", 1, d.w0, 0}}) {
    SCOPED_TRACE(std::string(c.out) + "[" + std::to_string(c.k) + "]");
    const double want = raw[c.out][c.k] * sd(c.m, d.n, c.col);
    EXPECT_NEAR(cen[c.out][c.k], want, 1e-4 * std::fabs(want) + 1e-6);
  }
  EXPECT_NE(cen["beta2"][0], raw["beta2"][0]);  // the intercept now refers to centred covariates
}

// ---------------------------------------------------------------------------------------------
// Refused calls leave every output and p, r, s as the host passed them.

struct refusal {
  const char* name;
  std::function<void(dataset&, settings&)> change;
  int nullarg = -1;  // argument (0-based) passed as a null pointer
  int n = 1;         // n passed when below 1
};

class LibRefusal : public ::testing::TestWithParam<refusal> {
 protected:
  void SetUp() override { ASSERT_NE(library(), nullptr) << dlerror(); }
};

TEST_P(LibRefusal, LeavesEveryOutputUntouched) {
  const refusal& c = GetParam();
  dataset d = standard();
  settings st;
  if (c.change) c.change(d, st);
  int n = c.n;
  const result res = call(d, st, [&](arglist& a) {
    if (c.nullarg >= 0) a[static_cast<std::size_t>(c.nullarg)] = nullptr;
    if (n < 1) a[5] = &n;
  });
  expectrefused(res);
}

void dropcolumns(dataset& d, int p0, int r0, int s0) {
  d.p0 = p0;
  d.r0 = r0;
  d.s0 = s0;
  d.x0.resize(static_cast<std::size_t>(std::max(d.n * p0, 0)));
  d.u0.resize(static_cast<std::size_t>(std::max(d.n * r0, 0)));
  d.w0.resize(static_cast<std::size_t>(std::max(d.n * s0, 0)));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, LibRefusal,
    ::testing::Values(
        refusal{"nzero", [](dataset&, settings& s) { s.nclust = 0; }, -1, 0},
        refusal{"nnegative", [](dataset&, settings& s) { s.nclust = 0; }, -1, -4},
        refusal{"nclustlow", [](dataset& d, settings& s) { s.nclust = runs(d.ids) - 1; }},
        refusal{"nclusthigh", [](dataset& d, settings& s) { s.nclust = runs(d.ids) + 1; }},
        refusal{"pnint2", [](dataset&, settings& s) { s.pnint = 2; }},
        refusal{"rnintnegative", [](dataset&, settings& s) { s.rnint = -1; }},
        refusal{"snint2", [](dataset&, settings& s) { s.snint = 2; }},
        refusal{"nomeancolumn", [](dataset& d, settings& s) { dropcolumns(d, 0, 1, 1), s.pnint = 1; }},
        refusal{"nobscolumn", [](dataset& d, settings& s) { dropcolumns(d, 2, 0, 1), s.rnint = 1; }},
        refusal{"nowscolumn", [](dataset& d, settings& s) { dropcolumns(d, 2, 1, 0), s.snint = 1; }},
        refusal{"pnegative", [](dataset& d, settings&) { dropcolumns(d, -1, 1, 1); }},
        refusal{"nqzero", [](dataset&, settings& s) { s.nq = 0; }},
        refusal{"nq70", [](dataset&, settings& s) { s.nq = 70; }},
        refusal{"aquad2", [](dataset&, settings& s) { s.aquad = 2; }},
        refusal{"adaptiveonepoint", [](dataset&, settings& s) { s.nq = 1, s.aquad = 1; }},
        refusal{"ncov3", [](dataset&, settings& s) { s.ncov = 3; }},
        refusal{"convzero", [](dataset&, settings& s) { s.conv = 0; }},
        refusal{"convnegative", [](dataset&, settings& s) { s.conv = -1e-5; }},
        refusal{"convnan", [](dataset&, settings& s) { s.conv = std::nan(""); }},
        refusal{"convinfinite", [](dataset&, settings& s) { s.conv = HUGE_VAL; }},
        refusal{"maxitnegative", [](dataset&, settings& s) { s.maxit = -1; }},
        refusal{"ncovnegative", [](dataset&, settings& s) { s.ncov = -1; }},
        refusal{"ynan", [](dataset& d, settings&) { d.y[5] = std::nan(""); }},
        refusal{"yconstant", [](dataset& d, settings&) { std::fill(d.y.begin(), d.y.end(), 2.5); }},
        refusal{"x0infinite", [](dataset& d, settings&) { d.x0[d.n + 3] = HUGE_VAL; }},
        refusal{"u0nan", [](dataset& d, settings&) { d.u0.back() = std::nan(""); }},
        refusal{"w0infinite", [](dataset& d, settings&) { d.w0[0] = -HUGE_VAL; }},
        refusal{"nullids", {}, 0}, refusal{"nully", {}, 1}, refusal{"nullx0", {}, 2},
        refusal{"nulln", {}, 5}, refusal{"nullp", {}, 7}, refusal{"nullconv", {}, 13},
        refusal{"nullncov", {}, 18}, refusal{"nulldev1", {}, 19}, refusal{"nullzerr3", {}, 43}),
    [](const ::testing::TestParamInfo<refusal>& i) { return std::string(i.param.name); });

#if !defined(__SANITIZE_ADDRESS__)  // the sanitizer's shadow memory does not fit under a cap
// Caps this process's address space at its current size plus `room` bytes.
void capmemory(long room) {
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + room;
  const rlimit lim{cap, cap};
  setrlimit(RLIMIT_AS, &lim);
}

TEST_F(LibTest, FailedAllocationLeavesEveryOutputUntouched) {
  // In a child whose address space ends 4 MB above the host's data, the library's working copies
  // of 500000 observations (8 MB each) cannot be created: the call returns as a refused one.
  EXPECT_EXIT(
      {
        const dataset d = simulate(100000, 5, 3u);
        const result res = call(d, settings{}, [](arglist&) { capmemory(4L << 20); });
        bool untouched = res.p == res.p0 && res.r == res.r0 && res.s == res.s0;
        for (const std::vector<double>& v : res.out) untouched = untouched && allsentinel(v);
        std::_Exit(untouched ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

// ---------------------------------------------------------------------------------------------
// The shared object's interface.

// Runs argv without a shell in directory dir (empty: the current one); returns its standard
// output, or sets status to -1 when it could not be run.
std::string runprogram(const std::vector<std::string>& argv, const std::string& dir, int& status) {
  int fd[2];
  status = -1;
  if (pipe(fd) != 0) return {};
  const pid_t pid = fork();
  if (pid < 0) return {};
  if (pid == 0) {
    dup2(fd[1], 1);
    close(fd[0]);
    close(fd[1]);
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (argv[0].find('/') == std::string::npos)
      execvp(args[0], args.data());
    else
      execv(args[0], args.data());
    _exit(127);
  }
  close(fd[1]);
  std::string out;
  char buf[4096];
  for (ssize_t k; (k = read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(k));
  close(fd[0]);
  int ws = 0;
  waitpid(pid, &ws, 0);
  status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return out;
}

TEST_F(LibTest, ExportsExactlyTheEntryKernelAndApiRoutines) {
  int status = 0;
  const std::string out = runprogram({"nm", "-D", "--defined-only", ZELMORAN_LIB}, "", status);
  ASSERT_EQ(status, 0) << "nm could not be run";
  std::set<std::string> names;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string addr, type, name;
    if (f >> addr >> type >> name) names.insert(name);
  }
  const std::set<std::string> want = {"zelmoranr",  "mpym",       "mpytr",     "invs",
                                      "gramt",      "grmcv",      "gram",      "adjrc",
                                      "adjc",       "hermit",     "hroot",     "hrecur",
                                      "gammas",     "phifn",      "fp_equal",  "zm_version",
                                      "zm_settings_default",      "zm_status_string",
                                      "zm_fit",     "zm_results_free",        "zm_loglik",
                                      "zm_predict", "zm_part_new", "zm_part_free", "zm_part_pass",
                                      "zm_sums_merge", "zm_sums_read", "zm_sums_free"};
  EXPECT_EQ(names, want);
}

TEST_F(LibTest, KernelRoutinesTakeEveryArgumentByReference) {
  auto invs = symbol<void (*)(double*, const int*, double*, double*, int*)>("invs");
  auto mpym = symbol<void (*)(const double*, const double*, double*, const int*, const int*, const int*,
                              const int*, const int*)>("mpym");
  auto hermit = symbol<void (*)(double*, double*, const int*, const double*)>("hermit");
  auto gammas = symbol<double (*)(const double*)>("gammas");
  auto phifn = symbol<double (*)(const double*, const int*)>("phifn");
  auto fpequal = symbol<std::int32_t (*)(const double*, const double*)>("fp_equal");
  ASSERT_TRUE(invs && mpym && hermit && gammas && phifn && fpequal);

  double a[3] = {4, 2, 3}, c = 0, w[2] = {0, 0};
  int n = 2, ier = -1;
  invs(a, &n, &c, w, &ier);
  EXPECT_EQ(ier, 0);
  EXPECT_DOUBLE_EQ(c, 8);
  EXPECT_DOUBLE_EQ(a[0], 0.375);
  EXPECT_DOUBLE_EQ(a[1], -0.25);
  EXPECT_DOUBLE_EQ(a[2], 0.5);
  n = 0;
  invs(a, &n, &c, w, &ier);
  EXPECT_EQ(ier, 1);

  // diagonal (mode 2) times general: rows scaled; a square mode with ma != na is not multiplied
  const double dg[2] = {2, 3}, b[4] = {1, 2, 3, 4};
  double cc[4] = {0, 0, 0, 0};
  const int two = 2, zero = 0, mode2 = 2, three = 3;
  mpym(dg, b, cc, &two, &two, &mode2, &zero, &two);
  EXPECT_EQ(std::vector<double>(cc, cc + 4), (std::vector<double>{2, 6, 6, 12}));
  double untouched[6] = {-1, -1, -1, -1, -1, -1};
  mpym(dg, b, untouched, &three, &two, &mode2, &zero, &two);
  EXPECT_EQ(untouched[0], -1);

  double x[3], wt[3];
  const int nn = 3;
  const double eps = 1e-8;
  hermit(x, wt, &nn, &eps);
  EXPECT_NEAR(x[2], std::sqrt(3.0), 1e-7);
  EXPECT_NEAR(wt[1], 2.0 / 3.0, 1e-7);
  double keepx[1] = {-5}, keepa[1] = {-5};
  const int toomany = 70;
  hermit(keepx, keepa, &toomany, &eps);  // out of range: nothing written, the process goes on
  EXPECT_EQ(keepx[0], -5);

  const double four = 4, seventy = 70, zeroz = 0;
  EXPECT_DOUBLE_EQ(gammas(&four), 6);
  EXPECT_TRUE(std::isnan(gammas(&seventy)));
  EXPECT_NEAR(phifn(&zeroz, &zero), 0.5, 1e-6);
  const double u = 999, v1 = 999.0004, v2 = 999.002;
  EXPECT_EQ(fpequal(&u, &v1), 1);
  EXPECT_EQ(fpequal(&u, &v2), 0);
}

// ---------------------------------------------------------------------------------------------
// The library against the command-line program on the same data.

// Fixed-width fields of a result file, read record by record.
struct fields {
  std::vector<std::string> lines;
  std::size_t at = 0;
  bool ok = true;
  std::string next() {
    if (at >= lines.size()) {
      ok = false;
      return {};
    }
    return lines[at++];
  }
  static double num(const std::string& line, std::size_t pos, std::size_t w, bool& ok) {
    if (line.size() < pos + w) {
      ok = false;
      return 0;
    }
    const std::string f = line.substr(pos, w);
    char* end = nullptr;
    const double v = std::strtod(f.c_str(), &end);
    if (end == f.c_str()) ok = false;
    return v;
  }
  // count values of width w, perline to a line, after skip columns
  std::vector<double> values(int count, int perline, std::size_t w, std::size_t skip = 0) {
    std::vector<double> v;
    while (static_cast<int>(v.size()) < count && ok) {
      const std::string line = next();
      for (int k = 0; k < perline && static_cast<int>(v.size()) < count; ++k)
        v.push_back(num(line, skip + static_cast<std::size_t>(k) * w, w, ok));
    }
    return v;
  }
};

fields readfile(const std::filesystem::path& f) {
  fields r;
  std::ifstream in(f);
  r.ok = static_cast<bool>(in);
  for (std::string line; std::getline(in, line);) r.lines.push_back(line);
  return r;
}

// One model's block of "ZELMORAN.EST".
struct estblock {
  double dev = 0;
  int iters = 0, maxit = 0;
  std::vector<double> beta, alpha, tau, spar, se;
};

estblock readest(fields& f, int P, int R, int s, int ns) {
  estblock b;
  const std::string head = f.next();
  b.dev = fields::num(head, 0, 15, f.ok);
  b.iters = static_cast<int>(fields::num(head, 15, 8, f.ok));
  b.maxit = static_cast<int>(fields::num(head, 23, 8, f.ok));
  b.beta = f.values(P, 5, 15);
  b.alpha = f.values(R, 5, 15);
  b.tau = f.values(s, 5, 15);
  if (ns > 0) b.spar = f.values(ns, ns, 15);
  b.se = f.values(P + R + s + ns, 5, 15);
  return b;
}

void expectclose(const std::vector<double>& lib, const std::vector<double>& prog, std::size_t len, double tol,
                 const char* what) {
  ASSERT_GE(lib.size(), len) << what;
  ASSERT_EQ(prog.size(), len) << what;
  for (std::size_t i = 0; i < len; ++i) EXPECT_NEAR(lib[i], prog[i], tol) << what << "[" << i << "]";
}

TEST_F(LibTest, AgreesWithTheProgramOnTheSameData) {
  const dataset& d = standard();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zelmoran_lib_test_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::FILE* f = std::fopen((dir / "data.dat").c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < d.n; ++i)
      std::fprintf(f, "%d %.17g %.17g %.17g %.17g\n", d.ids[i], d.y[i], d.x0[i], d.x0[d.n + i], d.w0[i]);
    std::fclose(f);
    std::ofstream def(dir / "zelmoran.def");
    def << "Library against program\nsynthetic location scale data\ndata.dat\nreport.out\necho.def\n"
        << "5 2 1 1 0 0 0 1e-5 11 1 200 0 0 1\n1 2\n3 4\n4\n5\nY\nX1      X2\nX2\nW1\n";
  }
  int status = 0;
  runprogram({ZELMORAN_BIN}, dir.string(), status);
  ASSERT_EQ(status, 0) << "the program failed in " << dir;

  settings st;
  st.conv = 1e-5;
  st.ncov = 1;
  const result lib = call(d, st);
  const int P = 3, R = 2, S = 2, ns = 2;
  ASSERT_EQ(lib.p, P);

  fields est = readfile(dir / "ZELMORAN.EST");
  const estblock m1 = readest(est, P, R, 1, 0), m2 = readest(est, P, R, S, 0), m3 = readest(est, P, R, S, ns);
  ASSERT_TRUE(est.ok) << "ZELMORAN.EST unreadable";
  fields re2 = readfile(dir / "ZELMORAN.RE2"), re1 = readfile(dir / "ZELMORAN.RE1");
  const std::size_t nc = static_cast<std::size_t>(runs(d.ids)), n = static_cast<std::size_t>(d.n);
  std::array<std::vector<double>, 3> eb, ebvar, zerr;
  for (int k = 0; k < 3; ++k) {
    re2.next();
    re1.next();
    std::vector<double>& m = eb[static_cast<std::size_t>(k)];
    std::vector<double>& v = ebvar[static_cast<std::size_t>(k)];
    m.assign(nc * (k == 2 ? 2 : 1), 0);
    v.assign(nc * (k == 2 ? 3 : 1), 0);
    for (std::size_t i = 0; i < nc; ++i) {
      if (k < 2) {
        const std::vector<double> row = re2.values(2, 2, 15, 24);
        m[i] = row[0];
        v[i] = row[1];
      } else {
        const std::vector<double> a = re2.values(2, 2, 15, 24), b = re2.values(3, 3, 15, 24);
        m[i] = a[0];
        m[nc + i] = a[1];
        for (std::size_t j = 0; j < 3; ++j) v[j * nc + i] = b[j];
      }
    }
    zerr[static_cast<std::size_t>(k)] = re1.values(static_cast<int>(n), 1, 15);
  }
  ASSERT_TRUE(re2.ok && re1.ok) << "ZELMORAN.RE2 or ZELMORAN.RE1 unreadable";

  // The three models run the same passes in both builds: agreement to the printed precision.
  const double dp = 1e-6, fp = 1e-8;
  const estblock* prog[3] = {&m1, &m2, &m3};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("model " + std::to_string(k + 1));
    const std::string t = std::to_string(k + 1);
    const estblock& b = *prog[k];
    const std::size_t neb = k == 2 ? 2 : 1, nvar = k == 2 ? 3 : 1;
    EXPECT_NEAR(lib[("dev" + t).c_str()][0], b.dev, dp);
    expectclose(lib[("beta" + t).c_str()], b.beta, P, fp, "beta");
    expectclose(lib[("alpha" + t).c_str()], b.alpha, R, fp, "alpha");
    expectclose(lib[("tau" + t).c_str()], b.tau, k == 0 ? 1 : S, fp, "tau");
    if (k == 2) expectclose(lib["spar3"], b.spar, ns, fp, "spar");
    expectclose(lib[("se" + t).c_str()], b.se, b.se.size(), fp, "se");
    expectclose(lib[("thet" + t).c_str()], eb[k], neb * nc, fp, "thet");
    expectclose(lib[("pvar" + t).c_str()], ebvar[k], nvar * nc, fp, "pvar");
    expectclose(lib[("zerr" + t).c_str()], zerr[k], n, fp, "zerr");
  }
  std::filesystem::remove_all(dir);
}

// Most of the variance between subjects: BS variance exp(log 10 + 0.3 g), g a 0/1 subject
// covariate; WS variance exp(-0.3 + 0.3 w1 - 0.2 w2 + 0.2 z1 + 0.5 z2), w1, w2 standard normal by
// observation; y = 1 + 0.5 w1 + sb z1 + e. x0 = w1, u0 = g, w0 = (w1, w2).
dataset highicc(int nsub, int nper, unsigned seed) {
  normals rn{std::mt19937(seed)};
  dataset d;
  d.n = nsub * nper;
  d.p0 = 1;
  d.r0 = 1;
  d.s0 = 2;
  std::vector<double> w1, w2;
  for (int i = 0; i < nsub; ++i) {
    const double grp = i % 2, z1 = rn.next(), z2 = rn.next();
    const double sb = std::sqrt(std::exp(std::log(10.0) + 0.3 * grp));
    for (int j = 0; j < nper; ++j) {
      const double a = rn.next(), b = rn.next();
      const double se = std::sqrt(std::exp(-0.3 + 0.3 * a - 0.2 * b + 0.2 * z1 + 0.5 * z2));
      d.ids.push_back(1 + i);
      w1.push_back(a);
      w2.push_back(b);
      d.u0.push_back(grp);
      d.y.push_back(1 + 0.5 * a + sb * z1 + se * rn.next());
    }
  }
  d.x0 = w1;
  d.w0 = w1;
  d.w0.insert(d.w0.end(), w2.begin(), w2.end());
  return d;
}

// On high-ICC data (random-scale SD 0.5, 150 subjects of 30) both deliverables find the random
// scale on every seed: model 3 converged (program exit 0) at SD > 0.25, the same in both.
TEST_F(LibTest, HighIccRandomScaleFoundByBothDeliverables) {
  using fitfn = int (*)(const zm_data*, const zm_settings*, zm_results**, zm_progress_fn, void*, char*, size_t);
  const auto fit = symbol<fitfn>("zm_fit");
  const auto defaults = symbol<zm_settings (*)()>("zm_settings_default");
  const auto release = symbol<void (*)(zm_results*)>("zm_results_free");
  ASSERT_TRUE(fit != nullptr && defaults != nullptr && release != nullptr);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("zelmoran_lib_highicc_" + std::to_string(getpid()));
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const dataset d = highicc(150, 30, seed);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
      std::FILE* f = std::fopen((dir / "data.dat").c_str(), "w");
      ASSERT_NE(f, nullptr);
      for (int i = 0; i < d.n; ++i)
        std::fprintf(f, "%d %.17g %.17g %.17g %.17g\n", d.ids[i], d.y[i], d.w0[i], d.u0[i], d.w0[d.n + i]);
      std::fclose(f);
      std::ofstream def(dir / "zelmoran.def");
      def << "High ICC\nrandom scale SD 0.5\ndata.dat\nreport.out\necho.def\n"
          << "5 1 1 2 0 0 0 1e-5 11 1 200 0 0 1\n1 2\n3\n4\n3 5\nY\nW1\nG\nW1      W2\n";
    }
    int status = 0;
    runprogram({ZELMORAN_BIN}, dir.string(), status);
    EXPECT_EQ(status, 0) << "the program's exit status in " << dir;
    fields est = readfile(dir / "ZELMORAN.EST");
    readest(est, 2, 2, 1, 0);
    readest(est, 2, 2, 3, 0);
    const estblock m3 = readest(est, 2, 2, 3, 2);
    ASSERT_TRUE(est.ok) << "ZELMORAN.EST unreadable";
    EXPECT_GT(m3.spar[1], 0.25) << "program";

    const zm_data zd{d.n, d.y.data(), d.ids.data(), 1, d.x0.data(), 1, d.u0.data(), 2, d.w0.data(), 0, nullptr, nullptr};
    zm_settings st = defaults();
    st.ncov = 1;
    zm_results* res = nullptr;
    ASSERT_EQ(fit(&zd, &st, &res, nullptr, nullptr, nullptr, 0), ZM_OK);
    const zm_model& lm = res->model[2];
    EXPECT_EQ(lm.status, ZM_CONVERGED) << lm.note;
    ASSERT_EQ(lm.npar, 9);
    EXPECT_GT(lm.estimates[8], 0.25) << "library";
    EXPECT_NEAR(lm.estimates[8], m3.spar[1], 1e-4);
    EXPECT_NEAR(lm.deviance, m3.dev, 1e-4);
    release(res);
  }
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// The C API's results of 3.0: parameter names, random-effect SDs and correlations, fitted means
// and WS variances, and zm_predict.

struct zmapi {
  int (*fit)(const zm_data*, const zm_settings*, zm_results**, zm_progress_fn, void*, char*, size_t) = nullptr;
  int (*predict)(const zm_results*, const zm_settings*, int, const zm_data*, int, double*, double*, int*, char*,
                 size_t) = nullptr;
  void (*release)(zm_results*) = nullptr;
  zm_settings (*defaults)() = nullptr;
};

const zmapi& api() {
  static const zmapi a = [] {
    zmapi f;
    f.fit = symbol<decltype(f.fit)>("zm_fit");
    f.predict = symbol<decltype(f.predict)>("zm_predict");
    f.release = symbol<decltype(f.release)>("zm_results_free");
    f.defaults = symbol<decltype(f.defaults)>("zm_settings_default");
    return f;
  }();
  return a;
}

// The zm_data of a dataset (no random-effect columns beyond the intercept unless z is given).
zm_data zmdata(const dataset& d, const double* z = nullptr, int nz = 0, const char* const* names = nullptr) {
  zm_data zd{};
  zd.n = d.n;
  zd.y = d.y.data();
  zd.ids = d.ids.data();
  zd.p = d.p0;
  zd.x = d.x0.data();
  zd.r = d.r0;
  zd.u = d.u0.data();
  zd.s = d.s0;
  zd.w = d.w0.data();
  zd.nz = nz;
  zd.z = z;
  zd.names = names;
  return zd;
}

struct freeresults {
  void operator()(zm_results* r) const { api().release(r); }
};
using results = std::unique_ptr<zm_results, freeresults>;

// zm_fit of zd with st; null (with the message as a failure) when it is refused.
results zmfit(const zm_data& zd, const zm_settings& st, std::string* why = nullptr) {
  zm_results* res = nullptr;
  char msg[512] = "";
  const int rc = api().fit(&zd, &st, &res, nullptr, nullptr, msg, sizeof msg);
  if (why != nullptr) *why = msg;
  if (rc != ZM_OK && why == nullptr) ADD_FAILURE() << "zm_fit: " << msg;
  return results(rc == ZM_OK ? res : nullptr);
}

std::vector<std::string> namesof(const zm_model& m) {
  std::vector<std::string> v;
  for (int k = 0; k < m.npar; ++k) v.emplace_back(m.names[k] != nullptr ? m.names[k] : "(null)");
  return v;
}

bool samebits(const double* a, const double* b, std::size_t n) {
  return std::memcmp(a, b, n * sizeof(double)) == 0;
}

class LibApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(library(), nullptr) << dlerror();
    ASSERT_TRUE(api().fit && api().predict && api().release && api().defaults);
  }
};

TEST_F(LibApi, OneEffectModelsNameTheirParametersInTheLayout) {
  const char* const labels[] = {"time", "grp", "grp", "stress"};
  const struct {
    const char* what;
    const char* const* names;
    int ncov, wsint;
    std::vector<std::vector<std::string>> want;  // models 1, 2, 3
  } cases[] = {
      {"default labels", nullptr, 1, 1,
       {{"mean:Intercept", "mean:x1", "mean:x2", "bs:Intercept", "bs:u1", "ws:Intercept"},
        {"mean:Intercept", "mean:x1", "mean:x2", "bs:Intercept", "bs:u1", "ws:Intercept", "ws:w1"},
        {"mean:Intercept", "mean:x1", "mean:x2", "bs:Intercept", "bs:u1", "ws:Intercept", "ws:w1", "scale:loc",
         "scale:sd"}}},
      {"host labels, ncov 2", labels, 2, 1,
       {{"mean:Intercept", "mean:time", "mean:grp", "bs:Intercept", "bs:grp", "ws:Intercept"},
        {"mean:Intercept", "mean:time", "mean:grp", "bs:Intercept", "bs:grp", "ws:Intercept", "ws:stress"},
        {"mean:Intercept", "mean:time", "mean:grp", "bs:Intercept", "bs:grp", "ws:Intercept", "ws:stress",
         "scale:loc", "scale:loc2", "scale:sd"}}},
      // without a WS intercept model 1's single WS parameter belongs to the first w column
      {"no WS intercept, ncov 0", labels, 0, 0,
       {{"mean:Intercept", "mean:time", "mean:grp", "bs:Intercept", "bs:grp", "ws:stress"},
        {},
        {"mean:Intercept", "mean:time", "mean:grp", "bs:Intercept", "bs:grp", "ws:stress", "scale:sd"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zm_settings st = api().defaults();
    st.ncov = c.ncov;
    st.ws_intercept = c.wsint;
    const results res = zmfit(zmdata(standard(), nullptr, 0, c.names), st);
    ASSERT_TRUE(res);
    for (int k = 0; k < 3; ++k) {
      const zm_model& m = res->model[k];
      if (c.want[static_cast<std::size_t>(k)].empty()) {
        EXPECT_EQ(m.status, ZM_NOT_FITTED);
        EXPECT_EQ(m.names, nullptr);
        continue;
      }
      EXPECT_EQ(namesof(m), c.want[static_cast<std::size_t>(k)]) << "model " << k + 1;
      EXPECT_EQ(m.q, 1);
      EXPECT_EQ(m.nalpha, m.r);
      EXPECT_EQ(m.ncorr, 0);
      EXPECT_EQ(m.re_cor, nullptr);
      EXPECT_EQ(m.re_cor_se, nullptr);
      EXPECT_EQ(m.neb, k == 2 ? 2 : 1);
    }
  }
}

TEST_F(LibApi, NewFieldsLeaveTheOneEffectFitAsItWas) {
  // The labels name the parameters only; a record with nz, z and names zero is 2.0's call.
  const dataset& d = standard();
  const char* const labels[] = {"a", "b", "c", "e"};
  const results plain = zmfit(zmdata(d), api().defaults()), named = zmfit(zmdata(d, nullptr, 0, labels), api().defaults());
  ASSERT_TRUE(plain && named);
  for (int k = 0; k < 3; ++k) {
    const zm_model &a = plain->model[k], &b = named->model[k];
    ASSERT_EQ(a.npar, b.npar);
    EXPECT_TRUE(samebits(a.estimates, b.estimates, static_cast<std::size_t>(a.npar)) &&
                samebits(a.vcov, b.vcov, static_cast<std::size_t>(a.npar * a.npar)) &&
                samebits(a.eb_mean, b.eb_mean, static_cast<std::size_t>(plain->nsubj * a.neb)) &&
                samebits(a.fitted, b.fitted, static_cast<std::size_t>(d.n)) &&
                samebits(a.ws_var, b.ws_var, static_cast<std::size_t>(d.n)))
        << "model " << k + 1;
  }
}

// The design matrix of a block with its intercept column first (when asked for), as the library
// forms it without standardization.
std::vector<double> withintercept(const std::vector<double>& a, int n, bool intercept) {
  std::vector<double> b;
  if (intercept) b.assign(static_cast<std::size_t>(n), 1.0);
  b.insert(b.end(), a.begin(), a.end());
  return b;
}

double rowdot(const std::vector<double>& m, int n, int row, const double* coef, int k) {
  double v = 0;
  for (int j = 0; j < k; ++j) v += m[static_cast<std::size_t>(j) * n + row] * coef[j];
  return v;
}

TEST_F(LibApi, OneEffectFittedValuesAreTheModelAtTheEbValues) {
  // Against the model written out here: mean x'beta + sqrt(exp(u'alpha)) m1, WS variance
  // exp(w'tau + lambda m1 + lambda2 m1^2 + sd m2); and the standardized residuals of the engine
  // are (y - fitted) / sqrt(ws_var).
  const dataset& d = standard();
  const std::vector<double> x = withintercept(d.x0, d.n, true), u = withintercept(d.u0, d.n, true),
                            w = withintercept(d.w0, d.n, true);
  for (int ncov : {0, 1, 2}) {
    SCOPED_TRACE("ncov " + std::to_string(ncov));
    zm_settings st = api().defaults();
    st.ncov = ncov;
    const results res = zmfit(zmdata(d), st);
    ASSERT_TRUE(res);
    const int nc = res->nsubj;
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE("model " + std::to_string(k + 1));
      const zm_model& m = res->model[k];
      const double *beta = m.estimates, *alpha = beta + m.p, *tau = alpha + m.nalpha, *spar = tau + m.s;
      // re_sd: the SD at the mean of u (u = (1, grp), grp 0/1 for alternate subjects)
      double ubar = 0;
      for (double v : d.u0) ubar += v;
      ubar /= d.n;
      EXPECT_NEAR(m.re_sd[0], std::sqrt(std::exp(alpha[0] + ubar * alpha[1])), 1e-14 * m.re_sd[0]);
      int row = 0;
      for (int i = 0; i < nc; ++i)
        for (int j = 0; j < res->subject_nobs[i]; ++j, ++row) {
          const double m1 = m.eb_mean[i], m2 = k == 2 ? m.eb_mean[nc + i] : 0;
          const double mean = rowdot(x, d.n, row, beta, m.p) + std::sqrt(std::exp(rowdot(u, d.n, row, alpha, m.r))) * m1;
          double lv = rowdot(w, d.n, row, tau, m.s);
          if (k == 2) lv += (ncov >= 1 ? spar[0] * m1 : 0) + (ncov == 2 ? spar[1] * m1 * m1 : 0) + spar[m.ns - 1] * m2;
          ASSERT_NEAR(m.fitted[row], mean, 1e-12 * (1 + std::fabs(mean))) << "row " << row;
          ASSERT_NEAR(m.ws_var[row], std::exp(lv), 1e-12 * std::exp(lv)) << "row " << row;
          const double z = (d.y[static_cast<std::size_t>(row)] - m.fitted[row]) / std::sqrt(m.ws_var[row]);
          ASSERT_NEAR(m.resid[row], z, 1e-12 * (1 + std::fabs(z))) << "row " << row;
        }
    }
  }
}

// zm_predict's outputs, pre-filled with the sentinel (unknown with -7) and a guard behind each.
struct prediction {
  int rc = -1;
  std::string message;
  std::vector<double> mean, wsvar;
  std::vector<int> unknown;
};

prediction predict(const zm_results* res, const zm_settings* st, int model, const zm_data* nd, int level, int n) {
  prediction p;
  const std::size_t len = static_cast<std::size_t>(std::max(n, 0)) + guard;
  p.mean.assign(len, sentinel);
  p.wsvar.assign(len, sentinel);
  p.unknown.assign(len, -7);
  char msg[512];
  std::memset(msg, 'x', sizeof msg);
  p.rc = api().predict(res, st, model, nd, level, p.mean.data(), p.wsvar.data(), p.unknown.data(), msg, sizeof msg);
  p.message = msg;
  return p;
}

bool untouched(const prediction& p) {
  return allsentinel(p.mean) && allsentinel(p.wsvar) &&
         std::all_of(p.unknown.begin(), p.unknown.end(), [](int v) { return v == -7; });
}

TEST_F(LibApi, PredictionAtTheSubjectsIsTheFit) {
  // On the fitting data, level 1 gives zm_model.fitted and ws_var to the bit; with centred
  // covariates too, whose standardization zm_predict repeats with the fit's statistics; a part of
  // the rows gives the same values for them (the subject is found by identifier, the columns
  // standardized with the fit's statistics, not the part's).
  const dataset& d = standard();
  for (int center : {0, 1}) {
    SCOPED_TRACE("center " + std::to_string(center));
    zm_settings st = api().defaults();
    st.center = center;
    const zm_data zd = zmdata(d);
    const results res = zmfit(zd, st);
    ASSERT_TRUE(res);
    const std::size_t n = static_cast<std::size_t>(d.n);
    for (int k = 0; k < 3; ++k) {
      SCOPED_TRACE("model " + std::to_string(k + 1));
      const zm_model& m = res->model[k];
      const prediction p = predict(res.get(), &st, k + 1, &zd, 1, d.n);
      ASSERT_EQ(p.rc, ZM_OK) << p.message;
      EXPECT_EQ(p.message, "");
      EXPECT_TRUE(samebits(p.mean.data(), m.fitted, n) && samebits(p.wsvar.data(), m.ws_var, n));
      EXPECT_TRUE(std::all_of(p.unknown.begin(), p.unknown.begin() + d.n, [](int v) { return v == 0; }));
      EXPECT_TRUE(allsentinel(std::vector<double>(p.mean.begin() + d.n, p.mean.end()))) << "written past n";
      // rows 50 .. 99 alone
      const int from = 50, count = 50;
      dataset part;
      part.n = count;
      part.p0 = d.p0, part.r0 = d.r0, part.s0 = d.s0;
      part.ids.assign(d.ids.begin() + from, d.ids.begin() + from + count);
      part.y.assign(d.y.begin() + from, d.y.begin() + from + count);
      const auto cut = [&](const std::vector<double>& a, int k2) {
        std::vector<double> b;
        for (int j = 0; j < k2; ++j)
          b.insert(b.end(), a.begin() + j * d.n + from, a.begin() + j * d.n + from + count);
        return b;
      };
      part.x0 = cut(d.x0, d.p0);
      part.u0 = cut(d.u0, d.r0);
      part.w0 = cut(d.w0, d.s0);
      const zm_data pd = zmdata(part);
      const prediction q = predict(res.get(), &st, k + 1, &pd, 1, count);
      ASSERT_EQ(q.rc, ZM_OK) << q.message;
      EXPECT_TRUE(samebits(q.mean.data(), m.fitted + from, count) && samebits(q.wsvar.data(), m.ws_var + from, count));
    }
  }
}

TEST_F(LibApi, PopulationLevelAndUnknownSubjects) {
  // Level 0: x'beta and exp(w'tau), whatever the identifiers; at level 1 an identifier the fit
  // does not know gets the population level and its unknown flag.
  const dataset& d = standard();
  zm_settings st = api().defaults();
  const zm_data zd = zmdata(d);
  const results res = zmfit(zd, st);
  ASSERT_TRUE(res);
  const std::vector<double> x = withintercept(d.x0, d.n, true), w = withintercept(d.w0, d.n, true);
  dataset other = d;
  for (int i = 0; i < d.n; i += 7) other.ids[static_cast<std::size_t>(i)] = 9999;  // not a subject of the fit
  const zm_data od = zmdata(other);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("model " + std::to_string(k + 1));
    const zm_model& m = res->model[k];
    const prediction pop = predict(res.get(), &st, k + 1, &zd, 0, d.n);
    ASSERT_EQ(pop.rc, ZM_OK) << pop.message;
    for (int i = 0; i < d.n; ++i) {
      const double xb = rowdot(x, d.n, i, m.estimates, m.p), wt = rowdot(w, d.n, i, m.estimates + m.p + m.nalpha, m.s);
      ASSERT_NEAR(pop.mean[static_cast<std::size_t>(i)], xb, 1e-13 * (1 + std::fabs(xb))) << i;
      ASSERT_NEAR(pop.wsvar[static_cast<std::size_t>(i)], std::exp(wt), 1e-13 * std::exp(wt)) << i;
      ASSERT_EQ(pop.unknown[static_cast<std::size_t>(i)], 0);
    }
    const prediction sub = predict(res.get(), &st, k + 1, &od, 1, d.n);
    ASSERT_EQ(sub.rc, ZM_OK) << sub.message;
    for (std::size_t i = 0; i < static_cast<std::size_t>(d.n); ++i) {
      const bool unknown = i % 7 == 0;
      ASSERT_EQ(sub.unknown[i], unknown ? 1 : 0) << i;
      const double want = unknown ? pop.mean[i] : m.fitted[i], wantv = unknown ? pop.wsvar[i] : m.ws_var[i];
      ASSERT_TRUE(samebits(&sub.mean[i], &want, 1) && samebits(&sub.wsvar[i], &wantv, 1)) << i;
    }
    // any output may be NULL
    std::vector<double> mean(static_cast<std::size_t>(d.n), sentinel);
    EXPECT_EQ(api().predict(res.get(), &st, k + 1, &od, 1, mean.data(), nullptr, nullptr, nullptr, 0), ZM_OK);
    EXPECT_TRUE(samebits(mean.data(), sub.mean.data(), static_cast<std::size_t>(d.n)));
  }
}

TEST_F(LibApi, PredictionRefusalsLeaveTheOutputsUntouched) {
  const dataset& d = standard();
  zm_settings st = api().defaults();
  st.last_model = 1;  // model 2 and 3 not fitted
  const results res = zmfit(zmdata(d), st);
  // a fit whose identifier 101 names two subjects (the data were not sorted)
  dataset back = d;
  for (int j = 0; j < 6; ++j) back.ids[static_cast<std::size_t>(120 + j)] = 101;
  const results twice = zmfit(zmdata(back), st);
  ASSERT_TRUE(res && twice);
  static const double nanrow = std::nan("");
  std::vector<double> unfinite = d.u0;
  unfinite[5] = nanrow;
  struct row {
    const char* what;
    std::function<void(zm_data&, zm_settings&, int& model, int& level, const zm_results*& r)> spoil;
    const char* message;
  };
  const std::vector<row> rows = {
      {"results NULL", [](zm_data&, zm_settings&, int&, int&, const zm_results*& r) { r = nullptr; }, "results is NULL"},
      {"model 0", [](zm_data&, zm_settings&, int& m, int&, const zm_results*&) { m = 0; }, "model = 0 is not 1, 2 or 3"},
      {"model not fitted", [](zm_data&, zm_settings&, int& m, int&, const zm_results*&) { m = 3; },
       "model 3 was not fitted"},
      {"level 2", [](zm_data&, zm_settings&, int&, int& l, const zm_results*&) { l = 2; },
       "level = 2 is not 0 (population) or 1 (subjects)"},
      {"no observations", [](zm_data& nd, zm_settings&, int&, int&, const zm_results*&) { nd.n = 0; },
       "n = 0: a prediction needs at least one observation"},
      {"other column count", [](zm_data& nd, zm_settings&, int&, int&, const zm_results*&) { nd.p = 1; },
       "p = 1 is not the fit's 2"},
      {"random-effect columns", [](zm_data& nd, zm_settings&, int&, int&, const zm_results*&) { nd.nz = 1, nd.z = nd.y; },
       "nz = 1 is not the fit's 0"},
      {"x NULL", [](zm_data& nd, zm_settings&, int&, int&, const zm_results*&) { nd.x = nullptr; },
       "x is NULL with 2 columns"},
      {"u not finite", [&](zm_data& nd, zm_settings&, int&, int&, const zm_results*&) { nd.u = unfinite.data(); },
       "u[5] (observation 6, column 1) is not finite"},
      {"ids NULL at level 1", [](zm_data& nd, zm_settings&, int&, int&, const zm_results*&) { nd.ids = nullptr; },
       "ids is NULL (level 1 finds each observation's subject by it)"},
      {"other centring", [](zm_data&, zm_settings& s, int&, int&, const zm_results*&) { s.center = 1; },
       "center = 1 is not the fit's 0 (the settings must be the fit's)"},
      {"other intercept", [](zm_data&, zm_settings& s, int&, int&, const zm_results*&) { s.mean_intercept = 0; },
       "mean_intercept = 0 is not the fit's 1 (the settings must be the fit's)"},
      {"identifier of two subjects", [&](zm_data&, zm_settings&, int&, int&, const zm_results*& r) { r = twice.get(); },
       "ids[0] = 101 names several subjects of the fit (its observations were not consecutive): its EB values are "
       "not one subject's"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    zm_data nd = zmdata(d);
    zm_settings s = st;
    int model = 1, level = 1;
    const zm_results* r = res.get();
    c.spoil(nd, s, model, level, r);
    const prediction p = predict(r, &s, model, &nd, level, d.n);
    EXPECT_EQ(p.rc, ZM_EINVAL);
    EXPECT_EQ(p.message, c.message);
    EXPECT_TRUE(untouched(p)) << "an output was written";
  }
  // newdata NULL; the population level of the unsorted fit needs no identifier
  const prediction p = predict(res.get(), &st, 1, nullptr, 0, d.n);
  EXPECT_EQ(p.rc, ZM_EINVAL);
  EXPECT_EQ(p.message, "newdata is NULL");
  EXPECT_TRUE(untouched(p));
  zm_data noids = zmdata(back);
  noids.ids = nullptr;
  EXPECT_EQ(predict(twice.get(), &st, 1, &noids, 0, d.n).rc, ZM_OK);
}

// nsub subjects of nper observations with a random intercept and a random slope on time:
// y = 1 + 0.5 t + b0 + b1 t + e, sd(b0) = 1, sd(b1) = 0.5, cor 0.4, t = (j - 4.5) / 3;
// log var(e) = -0.5 + 0.3 w + 0.3 theta_1 + 0.4 omega, w standard normal by observation.
// x0 = t, no BS covariate, w0 = w; the slope's column z = t.
struct slopedata {
  dataset d;
  std::vector<double> z;
};

slopedata slopes(int nsub, int nper, unsigned seed) {
  normals rn{std::mt19937(seed)};
  slopedata s;
  dataset& d = s.d;
  d.n = nsub * nper;
  d.p0 = 1;
  d.r0 = 0;
  d.s0 = 1;
  for (int i = 0; i < nsub; ++i) {
    const double t1 = rn.next(), t2 = rn.next(), omega = rn.next();
    const double b0 = t1, b1 = 0.5 * (0.4 * t1 + std::sqrt(1 - 0.16) * t2);
    for (int j = 0; j < nper; ++j) {
      const double t = (j - 4.5) / 3, w = rn.next();
      d.ids.push_back(1 + i);
      d.x0.push_back(t);
      d.w0.push_back(w);
      s.z.push_back(t);
      d.y.push_back(1 + 0.5 * t + b0 + b1 * t + std::exp(0.5 * (-0.5 + 0.3 * w + 0.3 * t1 + 0.4 * omega)) * rn.next());
    }
  }
  return s;
}

const slopedata& slopestandard() {
  static const slopedata s = slopes(60, 10, 20261221u);
  return s;
}

TEST_F(LibApi, RandomSlopeFitThroughZmFit) {
  // q = 2: the layout's sizes and names, the correlation reported from eta, the SDs from alpha,
  // the posterior covariances positive definite, the fitted values those of the model at the EB
  // values and zm_predict's at level 1 to the bit.
  const slopedata& sd = slopestandard();
  const dataset& d = sd.d;
  const char* const labels[] = {"time", "stress", "time"};
  zm_settings st = api().defaults();
  st.ncov = 1;
  const zm_data zd = zmdata(d, sd.z.data(), 1, labels);
  const results res = zmfit(zd, st);
  ASSERT_TRUE(res);
  const std::vector<std::vector<std::string>> want = {
      {"mean:Intercept", "mean:time", "bs:Intercept", "bs:var(time)", "bs:cor(Intercept,time)", "ws:Intercept"},
      {"mean:Intercept", "mean:time", "bs:Intercept", "bs:var(time)", "bs:cor(Intercept,time)", "ws:Intercept",
       "ws:stress"},
      {"mean:Intercept", "mean:time", "bs:Intercept", "bs:var(time)", "bs:cor(Intercept,time)", "ws:Intercept",
       "ws:stress", "scale:loc(Intercept)", "scale:loc(time)", "scale:sd"}};
  const int nc = res->nsubj;
  const std::size_t n = static_cast<std::size_t>(d.n);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("model " + std::to_string(k + 1));
    const zm_model& m = res->model[k];
    ASSERT_NE(m.status, ZM_NOT_FITTED);
    EXPECT_TRUE(m.status == ZM_CONVERGED) << m.note;
    EXPECT_EQ(m.q, 2);
    EXPECT_EQ(m.r, 1);
    EXPECT_EQ(m.nalpha, 2);
    EXPECT_EQ(m.ncorr, 1);
    EXPECT_EQ(m.neb, k == 2 ? 3 : 2);
    ASSERT_EQ(m.npar, static_cast<int>(want[static_cast<std::size_t>(k)].size()));
    EXPECT_EQ(namesof(m), want[static_cast<std::size_t>(k)]);
    const double *beta = m.estimates, *alpha = beta + m.p, *eta = alpha + m.nalpha, *tau = eta + m.ncorr,
                 *spar = tau + m.s;
    ASSERT_NE(m.re_cor, nullptr);
    ASSERT_NE(m.re_cor_se, nullptr);
    const double rho = eta[0] / std::sqrt(1 + eta[0] * eta[0]);
    EXPECT_NEAR(m.re_cor[0], rho, 1e-14);
    EXPECT_TRUE(m.re_cor_se[0] > 0 && m.re_cor_se[0] < 1) << m.re_cor_se[0];
    EXPECT_NEAR(m.re_cor[0], 0.4, 4 * m.re_cor_se[0]);
    EXPECT_NEAR(m.re_sd[0], std::sqrt(std::exp(alpha[0])), 1e-14 * m.re_sd[0]);
    EXPECT_NEAR(m.re_sd[1], std::sqrt(std::exp(alpha[1])), 1e-14 * m.re_sd[1]);
    EXPECT_NEAR(m.re_sd[1], 0.5, 0.2);
    // each subject's posterior covariance (packed lower by rows) is positive definite
    const int neb = m.neb, packed = neb * (neb + 1) / 2;
    for (int i = 0; i < nc; ++i) {
      double c[6];
      for (int e = 0; e < packed; ++e) c[e] = m.eb_var[e * nc + i];
      const double det2 = c[0] * c[2] - c[1] * c[1];
      EXPECT_TRUE(c[0] > 0 && det2 > 0) << "subject " << i;
      if (neb == 3) {
        const double det3 = c[0] * (c[2] * c[5] - c[4] * c[4]) - c[1] * (c[1] * c[5] - c[4] * c[3]) +
                            c[3] * (c[1] * c[4] - c[2] * c[3]);
        EXPECT_GT(det3, 0) << "subject " << i;
      }
    }
    // the model at the EB values: x'beta + z' D C m with C = [1 0; rho sqrt(1 - rho^2)]
    int row = 0;
    for (int i = 0; i < nc; ++i)
      for (int j = 0; j < res->subject_nobs[i]; ++j, ++row) {
        const double t = d.x0[static_cast<std::size_t>(row)], wv = d.w0[static_cast<std::size_t>(row)];
        const double m1 = m.eb_mean[i], m2 = m.eb_mean[nc + i], om = k == 2 ? m.eb_mean[2 * nc + i] : 0;
        const double b0 = m.re_sd[0] * m1, b1 = m.re_sd[1] * (rho * m1 + std::sqrt(1 - rho * rho) * m2);
        const double mean = beta[0] + beta[1] * t + b0 + b1 * t;
        double lv = tau[0] + (k == 0 ? 0 : tau[1] * wv);
        if (k == 2) lv += spar[0] * m1 + spar[1] * m2 + spar[2] * om;
        ASSERT_NEAR(m.fitted[row], mean, 1e-12 * (1 + std::fabs(mean))) << "row " << row;
        ASSERT_NEAR(m.ws_var[row], std::exp(lv), 1e-12 * std::exp(lv)) << "row " << row;
      }
    const prediction p = predict(res.get(), &st, k + 1, &zd, 1, d.n);
    ASSERT_EQ(p.rc, ZM_OK) << p.message;
    EXPECT_TRUE(samebits(p.mean.data(), m.fitted, n) && samebits(p.wsvar.data(), m.ws_var, n));
  }
}

TEST_F(LibApi, RandomSlopeResidualsAndPredictionsWithCentredCovariates) {
  // The engine's standardized residuals are (y - fitted) / sqrt(ws_var) on the design the fit
  // standardized itself, and zm_predict repeats that standardization to the bit.
  const slopedata& sd = slopestandard();
  const dataset& d = sd.d;
  for (int center : {0, 1}) {
    SCOPED_TRACE("center " + std::to_string(center));
    zm_settings st = api().defaults();
    st.center = center;
    st.last_model = 2;
    const zm_data zd = zmdata(d, sd.z.data(), 1);
    const results res = zmfit(zd, st);
    ASSERT_TRUE(res);
    for (int k = 0; k < 2; ++k) {
      const zm_model& m = res->model[k];
      for (int i = 0; i < d.n; ++i) {
        const double z = (d.y[static_cast<std::size_t>(i)] - m.fitted[i]) / std::sqrt(m.ws_var[i]);
        ASSERT_NEAR(m.resid[i], z, 1e-10 * (1 + std::fabs(z))) << "model " << k + 1 << " row " << i;
      }
      const prediction p = predict(res.get(), &st, k + 1, &zd, 1, d.n);
      ASSERT_EQ(p.rc, ZM_OK) << p.message;
      EXPECT_TRUE(samebits(p.mean.data(), m.fitted, static_cast<std::size_t>(d.n)) &&
                  samebits(p.wsvar.data(), m.ws_var, static_cast<std::size_t>(d.n)));
    }
  }
}

TEST_F(LibApi, OneEffectOnTheSeveralEffectRoute) {
  // The rotated rule with the intercept, and the intercept passed as a column of z with
  // re_intercept = 0, are the same fit to the bit; both are today's fit of the random intercept
  // up to the accuracy of their rules.
  const dataset& d = standard();
  const std::vector<double> ones(static_cast<std::size_t>(d.n), 1.0);
  zm_settings rot = api().defaults();
  rot.rotate = 1;
  zm_settings col = api().defaults();
  col.re_intercept = 0;
  const results today = zmfit(zmdata(d), api().defaults()), rotated = zmfit(zmdata(d), rot),
                asz = zmfit(zmdata(d, ones.data(), 1), col);
  ASSERT_TRUE(today && rotated && asz);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE("model " + std::to_string(k + 1));
    const zm_model &a = rotated->model[k], &b = asz->model[k], &c = today->model[k];
    ASSERT_EQ(a.npar, c.npar);
    ASSERT_EQ(b.npar, c.npar);
    EXPECT_EQ(a.q, 1);
    EXPECT_EQ(namesof(a), namesof(c));
    EXPECT_TRUE(samebits(a.estimates, b.estimates, static_cast<std::size_t>(a.npar)) &&
                samebits(a.fitted, b.fitted, static_cast<std::size_t>(d.n)) &&
                samebits(a.eb_var, b.eb_var, static_cast<std::size_t>(rotated->nsubj * a.neb * (a.neb + 1) / 2)));
    EXPECT_NEAR(a.deviance, c.deviance, 1e-4);
    for (int e = 0; e < a.npar; ++e) EXPECT_NEAR(a.estimates[e], c.estimates[e], 0.05 * c.se[e]) << e;
  }
}

TEST_F(LibApi, RandomSlopeFitIsTheSameOnAnyThreadCount) {
  const slopedata& sd = slopestandard();
  zm_settings st = api().defaults();
  st.threads = 1;
  const zm_data zd = zmdata(sd.d, sd.z.data(), 1);
  const results one = zmfit(zd, st);
  st.threads = 4;
  const results four = zmfit(zd, st);
  ASSERT_TRUE(one && four);
  EXPECT_EQ(four->threads, 4);
  const std::size_t n = static_cast<std::size_t>(sd.d.n), nc = static_cast<std::size_t>(one->nsubj);
  for (int k = 0; k < 3; ++k) {
    const zm_model &a = one->model[k], &b = four->model[k];
    const std::size_t np = static_cast<std::size_t>(a.npar), neb = static_cast<std::size_t>(a.neb);
    EXPECT_TRUE(a.passes == b.passes && samebits(&a.loglik, &b.loglik, 1) && samebits(a.estimates, b.estimates, np) &&
                samebits(a.vcov, b.vcov, np * np) && samebits(a.eb_mean, b.eb_mean, nc * neb) &&
                samebits(a.eb_var, b.eb_var, nc * neb * (neb + 1) / 2) && samebits(a.re_cor_se, b.re_cor_se, 1) &&
                samebits(a.fitted, b.fitted, n) && samebits(a.ws_var, b.ws_var, n))
        << "model " << k + 1;
  }
}

}  // namespace
