// The sequencer: one test of one DUT from power-up to verdict.
#pragma once

#include "test.h"

// Body of sequencerTask. Never returns.
void StartSequencerTask(void *arg);

// Prints the verdict and idles (yielding) until the tester is reset.
[[noreturn]] void finishTesting(TestResult_t result);
