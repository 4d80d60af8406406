// The scenarios of the relay benchmark; each starts its own relay process,
// prints its figures and stops the relay again.
#pragma once

#include "options.hpp"

namespace morvek::bench {

void idleScenario(const Options& o);
void forwardScenario(const Options& o);
void sessionsScenario(const Options& o);
void churnScenario(const Options& o);
void attackScenario(const Options& o);
void guessScenario(const Options& o);
void freezeScenario(const Options& o);

}  // namespace morvek::bench
