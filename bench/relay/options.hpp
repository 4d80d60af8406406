// Command-line options of the relay benchmark.
#pragma once

#include <string>

#include "bench_common.hpp"

namespace morvek::bench {

struct Options {
  std::string exe = MORVEK_RELAY_EXE;
  unsigned short port = 0;  // 0: ask the kernel for a free one
  bool idle = false, forward = false, sessions = false, churn = false, attack = false, guess = false,
       freeze = false;

  int hosts = 10'000;
  int checkpoint = 1'000;
  int bigHosts = 15'000;  // tried after `hosts` when the descriptor limits allow it
  double idleSettle = 6;
  double idleWindow = 30;

  double fwdWarmup = 1;
  double fwdSeconds = 5;
  int fwdFrameKB = 64;

  int pairs = 200;
  int fps = 10;
  int sessionFrameKB = 60;
  double sessionWarmup = 2;
  double sessionSeconds = 10;

  int churnAlive = 85;      // pairs alive at a time
  double churnRate = 100;   // pairs started per second
  double churnSeconds = 60;

  int attackStalled = 1000;
  int attackBigHosts = 50;
  int attackSessions = 20;
  double attackSeconds = 20;

  double guessSeconds = 10;

  double freezeBaseline = 10;  // seconds without the attack
  double freezeSeconds = 15;   // seconds of each attack
  int freezeVariants = 2;      // 1: hosts without viewers only; 2: also with viewers

  unsigned clientThreads = 2;
  int timeLimit = 400;  // the freeze scenario adds its own share unless --time-limit is given
};

void usage();

bool parseOptions(int argc, char** argv, Options& o);

}  // namespace morvek::bench
