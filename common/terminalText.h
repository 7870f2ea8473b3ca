// The operator's terminal as the tester writes it: the escape sequences,
// the line end, the banner and the wording of every line the sequencer and
// the step functions print (the steps' own names and corrupted lines are
// the step table's, stepTable.h). The firmware prints from this header, the
// station's reader and GPIO diagnosis read the terminal by it, and
// bench-pins hands it to the bench's Python side.
//
// The texts are string-literal macros so that a line is joined from its
// parts at compile time: the firmware keeps them in flash and builds no
// line it does not print. None holds a '%': the firmware joins them into
// printf formats.
#pragma once

// Escape sequences (ECMA-48) and the line end. Every line is one colour
// prefix, its text and the line end; a clear is the reset followed by the
// normal prefix. ESC is written "\033": a hex escape would take the "c" of
// "\x1bc" as a digit of its own.
#define TERMINAL_RESET "\033c"     // ESC c: reset to the initial state
#define TERMINAL_NORMAL "\033[0m"  // ESC [ 0 m: attributes off
#define TERMINAL_GREEN "\033[32m"  // ESC [ 3 2 m
#define TERMINAL_RED "\033[31m"    // ESC [ 3 1 m
#define TERMINAL_LINE_END "\r\n"
#define TERMINAL_CLEAR TERMINAL_RESET TERMINAL_NORMAL

// The boot screen, shown after each clear while the tester waits for the
// DUT's announcement: the banner, then the lead and the count (from
// TEST_BOOT_COUNT down to 0), both in the normal colour.
#define TERMINAL_BANNER "Brenvik Tester v1.0"
#define TERMINAL_COUNT_LEAD "Waiting for DUT... "

// A step: "Starting <name> ..." in the normal colour, then its result line,
// "<name> OK" in green or "<name> <========== FAILED" in red. Every result
// line has this shape, whatever its name.
#define TERMINAL_START_LEAD "Starting "
#define TERMINAL_START_TAIL " ..."
#define TERMINAL_OK_TAIL " OK"
#define TERMINAL_FAILED_TAIL " <========== FAILED"

// Result names outside the step table. The boot step's: its pass, and its
// three ways to fail (no announcement in time, a first message that is no
// announcement, a model the catalogue lacks); after the model's name, the
// model's step list naming a code no step has; the run's verdict.
#define TERMINAL_BOOT "Boot"
#define TERMINAL_BOOT_TIMEOUT TERMINAL_BOOT " (timeout)"
#define TERMINAL_BOOT_PROCEDURE TERMINAL_BOOT " (procedure)"
#define TERMINAL_BOOT_UNKNOWN TERMINAL_BOOT " (unknown device)"
#define TERMINAL_PROCEDURE "Procedure"
#define TERMINAL_VERDICT "DUT tests"
#define TERMINAL_VERDICT_OK TERMINAL_VERDICT TERMINAL_OK_TAIL
#define TERMINAL_VERDICT_FAILED TERMINAL_VERDICT TERMINAL_FAILED_TAIL

// A wrong tester input in a GPIO pass, a failed result name:
//   "GPIO single <pass> for <tester pin> <DUT pin name> <DUT pin> (should be <level>)"
// <pass> 1 is walking one, 0 walking zero; <level> is the level the input
// should read, 0 or 1.
#define TERMINAL_MISMATCH_LEAD "GPIO single "
#define TERMINAL_MISMATCH_FOR " for "
#define TERMINAL_MISMATCH_SHOULD " (should be "
#define TERMINAL_MISMATCH_END ")"
#define TERMINAL_MISMATCH_FORMAT \
  TERMINAL_MISMATCH_LEAD "%d" TERMINAL_MISMATCH_FOR "%s %s %lu" TERMINAL_MISMATCH_SHOULD "%d" TERMINAL_MISMATCH_END

// The USB step's result name of each port the reply carries, from 1.
#define TERMINAL_USB_PORT_FORMAT "USB port %d test"
