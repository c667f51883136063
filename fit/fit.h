// What both deliverables do before the engine runs: the one check of the fit settings, and the
// one preparation of the data and starting values (column statistics, standardization, subject
// summaries, least-squares starting values, the random-intercept EM). No printing, no files.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace zelmoran {

// The settings of a fit as the caller states them: covariate counts without intercept columns,
// the intercept switches (1 = no intercept, anything else = an intercept column first) and the
// estimation settings.
struct fitsettings {
  int p = 0, r = 0, s = 0;
  int pnint = 0, rnint = 0, snint = 0;
  double conv = 1e-5;
  int nq = 11, aquad = 1, maxit = 200, ncov = 0;
};

// The reason the settings cannot be fitted, as one clause naming the setting (the program puts
// the definition file's line in front, the library returns it), or "" when they can: a negative
// count, ncov not 0..2, nq not 1..69, aquad not 0/1, nq = 1 with aquad = 1, a sub-model without
// any column, conv not finite or not above 0, maxit negative, more parameters than an int counts.
std::string checkset(const fitsettings& fs);

// The statistics and starting values a fit starts from.
struct fitstart {
  double meany = 0, miny = 0, maxy = 0, stdy = 0;  // statistics of y (divisor nobs - 1)
  std::vector<double> meanx, stdx, minx, maxx;     // p each, before standardization
  std::vector<double> meanu, stdu, minu, maxu;     // r each
  std::vector<double> meanw, stdw, minw, maxw;     // s each
  double rcorrin = 0, sdlvin = 0;                  // subject summaries of y / stdy from submandv
  double rcorr = 0, sdlv = 0;                      // the same after guardstart
  bool guarded = false;  // guardstart replaced a summary that enters the starting values
  double errv = 0;       // mean floored squared residual of the least-squares fit
  std::vector<double> beta, alpha, tau, spar;  // p, r, s, ncov + 1 starting values after the EM
  std::vector<double> thetaem, pvarem;         // nc2 each: random-intercept posterior of the EM
};

// The statistics of the columns of x, u, w ([in,out] nobs x p, r, s) into fs, then, when ncent = 1,
// the columns standardized in place with them (intercept and constant columns kept).
void prepcolumns(std::span<double> x, std::span<double> u, std::span<double> w, int nobs, int p, int r,
                 int s, int ncent, fitstart& fs);

// Prepares a fit of y (nobs) with the cluster index idni (nc2 x 2) and the design matrices x, u, w
// ([in,out] nobs x p, r, s, intercept columns included; p, r, s >= 1; standardized in place when
// ncent = 1, intercept and constant columns kept): the statistics of y, prepcolumns, then startall
// (submandv, guardstart, startbeta, starttau, startalpha, randintem for y in units of stdy, mapped
// back).
void prepstart(std::span<const double> y, std::span<const int> idni, int nobs, int nc2,
               std::span<double> x, std::span<double> u, std::span<double> w, int p, int r, int s,
               int ncov, int ncent, fitstart& fs);

}  // namespace zelmoran
