// Codes from a barcode scanner: the bytes a serial scanner sends (or the
// characters of a keyboard-mode scanner's keys) cut into codes, and what a
// code tells the work order.
//
// A code ends at CR or LF (a CR LF pair ends one code: the empty code
// between them is no code). A code is at most SCAN_CODE_MAX bytes of UTF-8
// text without control bytes; one that is longer or holds a control byte
// or bytes that are no UTF-8 is refused whole, and only its first
// SCAN_CODE_MAX bytes are ever kept, however long it runs before its end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

namespace station {

constexpr size_t SCAN_CODE_MAX = 128;

enum ScanCut : uint8_t {
  SCAN_CODE,      // a code to take
  SCAN_TOO_LONG,  // longer than SCAN_CODE_MAX bytes
  SCAN_CONTROL,   // holds a control byte (below 0x20, or DEL)
  SCAN_NOT_TEXT,  // holds bytes that are no UTF-8
  SCAN_LOST,      // some of its bytes were lost on the way
};

// A code as it ended.
struct ScanPiece {
  ScanCut cut = SCAN_CODE;
  std::string code;   // its bytes, at most SCAN_CODE_MAX of them
  size_t length = 0;  // how many bytes it had
};

// The code being received.
struct ScanLine {
  std::string code;  // at most SCAN_CODE_MAX bytes
  size_t length = 0;
  bool control = false;
  bool lost = false;
};

// Takes bytes as they come; each code that ends is given to `ended`.
void scanFeed(ScanLine *line, const uint8_t *data, size_t len, const std::function<void(ScanPiece &&)> &ended);

// Drops the code being received (its scanner went away).
void scanDrop(ScanLine *line);

// Some bytes were lost (a keyboard's events dropped by the kernel): the
// code being received, or the next one if the loss fell between two, is
// refused when it ends, since what is left of it is not what was scanned.
void scanLose(ScanLine *line);

// The code as a log line may show it: printable ASCII as it is, any other
// byte as \xNN, at most `most` bytes of it (then "...").
std::string scanShown(const std::string &code, size_t most = 40);

// A keyboard-mode scanner types its code on a US layout and ends it with
// Enter: the byte a key's press gives with Shift up or down ('\r' for Enter
// and the keypad's Enter), or 0 for a key that gives none (Shift, Tab,
// the function keys...). Key codes are the kernel's (KEY_A ...).
char scanKeyByte(unsigned keyCode, bool shift);

enum ScanKind : uint8_t {
  SCAN_SERIAL_NUMBER,  // any other code: the next run's serial number
  SCAN_MODEL,          // MODEL:<number or name>
  SCAN_RUN_TYPE,       // TYPE:<run type>
  SCAN_REFUSED,
};

struct ScanMeaning {
  ScanKind kind = SCAN_REFUSED;
  int model = -1;      // SCAN_MODEL: the catalogue's number
  std::string value;   // the serial number, the run type's name
  std::string reason;  // SCAN_REFUSED: why, for the operator
};

// What a code that ended means for the work order.
ScanMeaning scanMeaning(const ScanPiece &piece);

}  // namespace station
