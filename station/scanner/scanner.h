// The line's barcode scanners (--scanner PATH[:BAUD]): each code scanned
// sets a field of the work order (see scanCode.h), is said on standard
// error and is handed to the program (the live view).
//
// A scanner is a serial scanner (a tty, set raw at its speed, a pty or a
// FIFO), or a keyboard-mode scanner: a character device of the kernel's
// input subsystem (/dev/input/event*), read through libevdev and grabbed so
// that its keys reach no console. Which it is, is told by what the path is
// when it is opened, not by its name.
//
// The scanners are read on a thread of their own, never the terminal's,
// with bounded waits. A scanner that goes away (unplugged, its far end
// closed) is said once and opened again when it is back, looked for every
// SCANNER_RETRY_MS; the code it was sending is dropped.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "scanCode.h"
#include "workOrder.h"

namespace station {

constexpr int SCANNER_RETRY_MS = 2000;
constexpr long SCANNER_DEFAULT_BAUD = 9600;

struct ScannerSpec {
  std::string path;
  long baud = SCANNER_DEFAULT_BAUD;  // a serial device's speed
};

// PATH or PATH:BAUD (an existing path is taken whole, colons and all);
// false with a message for a speed termios does not have.
bool scannerSpec(const std::string &arg, ScannerSpec *spec, std::string *error);

// A code scanned, once it has set the work order (or been refused).
struct ScanEvent {
  std::string scanner;  // its path
  std::string code;     // as scanShown shows it
  bool taken = false;
  std::string message;  // what it set, or why it was refused
};

struct ScannerHooks {
  // On the scanners' thread: each code, with the work order now in force.
  std::function<void(const ScanEvent &, const WorkOrder &)> scanned;
  // A scanner gone ("scanner PATH" and the message) or back (""); from the
  // scanners' thread. Each is said on standard error too.
  std::function<void(const std::string &kind, const std::string &message)> status;
};

struct Scanners;

// Opens every scanner; a path that is not there (yet) is said and looked
// for later. Null with a message when a path is no scanner (a directory, a
// regular file, a character device that is no tty and no input device) or
// cannot be opened or set up.
Scanners *scannersOpen(const std::vector<ScannerSpec> &specs, std::string *error);

// Starts reading them into `workOrder` (which outlives them).
void scannersStart(Scanners *scanners, WorkOrderBox *workOrder, const ScannerHooks &hooks);

// Stops the thread, lets go of the devices and frees them; null is fine.
void scannersStop(Scanners *scanners);

}  // namespace station
