// The engine's output side for the engine tests: records every header, progress line and model,
// and can ask the engine to stop.
#pragma once

#include <string>
#include <vector>

#include "engine/engine.h"

namespace zelmoran {

// A model's results, copied out of the engine's spans.
struct fitcopy {
  modelfit fit;  // scalars only; the spans are not valid after the call
  std::vector<double> beta, alpha, tau, spar, se, der, corec, vcov, theta, psd, theta2, thetav, zerr;
};

struct recorder : engineout {
  void header(int cycles) override;
  void pass(const passline& line) override;
  void model(const modelfit& fit) override;
  bool proceed() override;
  void started(int used, const std::string& warning) override;

  int stopat = 0;                  // proceed() says no after this many passes in all (0: never)
  int asked = 0;                   // times proceed() was asked
  std::vector<int> headers;
  std::vector<passline> lines;     // all progress lines in order
  std::vector<int> linemodel;      // model number of each line
  std::vector<fitcopy> fits;
  int threads = 0;        // as started() said
  std::string warning;
};

// Expects b to be a's fit to the bit: every progress line, and every model's scalars and vectors
// (tag names the case in the failures).
void expectsamefits(const recorder& a, const recorder& b, const std::string& tag);

}  // namespace zelmoran
