#include "tests/testhooks.h"

namespace zelmoran {

void recorder::header(int cycles) { headers.push_back(cycles); }

void recorder::pass(const passline& line) {
  lines.push_back(line);
  linemodel.push_back(headers.empty() ? 0 : headers.back());
}

void recorder::started(int used, const std::string& why) {
  threads = used;
  warning = why;
}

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
  c.fit.beta = c.fit.alpha = c.fit.tau = c.fit.spar = {};
  c.fit.se = c.fit.der = c.fit.corec = c.fit.vcov = {};
  c.fit.theta = c.fit.psd = c.fit.theta2 = c.fit.thetav = c.fit.zerr = {};
  fits.push_back(std::move(c));
}

}  // namespace zelmoran
