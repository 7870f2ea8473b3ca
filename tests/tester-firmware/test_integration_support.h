// Shared fixture of the firmware's board-level suites: a fresh simulated
// board per test with the terminal captured, the scripted DUT attached and
// the firmware (or a test's own start-up) as the board's main; and builders
// for the exact terminal byte stream a run must produce.
#pragma once

#include <stdint.h>

#include <map>
#include <string>

#include "device.h"
#include "hostBoard.h"
#include "scriptedDut.h"

// The firmware's main, compiled under this name for the tests.
int firmwareMain(void);

struct BoardRun {
  std::string terminal;  // every byte written to USART1
  size_t verdictAt = 0;  // end of the verdict line, 0 until printed
  size_t burstAt = 0;    // where the latest burst of bytes began
};

// Resets board and peripherals, captures the terminal into `run`, attaches
// `dut` (with `conf` as its wiring) and sets `mainFn` as the board's start-up
// (null: the firmware's main). The board does not run yet.
void boardBoot(BoardRun *run, ScriptedDut *dut, const TestConfig_t *conf, void (*mainFn)(void) = nullptr);

// Runs until the verdict line has been printed, then `afterMs` more of
// simulated time (to show that nothing follows), or until limitMs.
HostRunResult runToVerdict(BoardRun *run, uint64_t limitMs, uint64_t afterMs = 20);

// Simulated milliseconds now.
uint64_t nowMs(void);

// Expected terminal bytes.
std::string clearScreen(void);
std::string normalLine(const std::string &text);
std::string greenLine(const std::string &text);
std::string redLine(const std::string &text);
// OK in green or FAILED in red, as the firmware prints results.
std::string resultLine(const std::string &name, bool ok);
// The boot count-down screens from `from` down to `to` (inclusive).
std::string bootScreens(int from, int to);
// The name the sequencer prints for a step.
std::string stepName(TestStep_t step);
// "Starting <name> ..." and its result line.
std::string stepLines(const std::string &name, bool ok);

// Lines of a step that passes against a DUT that answers everything OK.
std::string passingStep(TestStep_t step);
// The whole stream of a run of `device` that was announced while count
// `lastCount` was shown: each step's lines from `steps` when the step's
// code is there, else its passing lines; then the verdict.
std::string expectedRun(const Device_t *device, int lastCount, const std::map<int, std::string> &steps,
                        bool verdictOk);

// Printable form of a byte stream for failure messages (escapes shown).
std::string printable(const std::string &bytes);
