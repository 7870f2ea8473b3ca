// The reader of the tester's terminal: cuts the byte stream into runs and
// builds one record per run (steps, lines, model, verdict, GPIO diagnosis).
//
// The stream is what the reporter writes, in the bytes and wording of
// common/terminalText.h: every line is a colour prefix (ESC[0m, ESC[32m,
// ESC[31m), the text and CR LF; a reset clears the screen with ESC c ESC[0m.
// A run starts at a clear followed by the banner and the first count line
// ("Waiting for DUT... " and TEST_BOOT_COUNT); later clears before count lines are
// part of the same run's boot step. A run ends at its verdict line, or is
// cut (incomplete) by the start of the next run or the end of the stream.
// Bytes that form no line (noise, a line cut by a reset) are counted as
// unexplained; the reader resynchronises at the next line end or escape.
//
// The reader keeps only the run being read: memory is bounded by the caps
// below whatever the stream holds.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "stationRecord.h"

namespace station {

// A run keeps at most this many raw bytes and lines; what goes beyond is
// still read (and counted as unexplained when it is not stored).
constexpr size_t READER_MAX_RAW_BYTES = 1u << 20;
constexpr size_t READER_MAX_LINES = 20000;
// A line's text longer than this is not a tester line.
constexpr size_t READER_MAX_TEXT = 512;

struct ReaderOptions {
  std::string station;
  std::string line;        // the production line's id ("" for none)
  std::string source;      // name of the stream (journal or file identity)
  int expectedModel = -1;  // the work order's model, -1: none
  bool hasSerialNumber = false;
  std::string serialNumber;
  RunType runType = RUN_PRODUCTION;  // the work order's run type
  // The serial number is one unit's (a scanned one): the run that starts
  // with it takes it out of these options, so that a unit nobody scanned
  // is not recorded as another attempt of the one before it.
  bool serialForOneRun = false;
  uint64_t orderGeneration = 0;  // the work order these options carry
  std::string fixture;           // the fixture the runs are made on ("" for none)
};

// Called for each finished run; the record is the sink's from then on.
using RunSink = std::function<void(RunRecord &&)>;
// Called for each line as it arrives (live view); may be empty.
using LineSink = std::function<void(const TerminalLine &)>;

enum TokenState : uint8_t {
  TOKEN_LINE_START,  // at a line start, expecting ESC
  TOKEN_HEAD,        // collecting an escape sequence (clear or prefix)
  TOKEN_TEXT,        // inside a line's text
  TOKEN_CR,          // after the text's CR
  TOKEN_GARBAGE,     // skipping unexplained bytes to the next LF or ESC
};

enum RunPhase : uint8_t {
  PHASE_NONE,   // between runs
  PHASE_BOOT,   // boot screens, until the boot result line
  PHASE_MODEL,  // after "Boot OK": the next line names the model
  PHASE_STEPS,  // the model's steps, until the verdict
};

struct Reader {
  ReaderOptions options;
  RunSink onRun;
  LineSink onLine;

  uint64_t offset = 0;  // source offset of the next byte
  int64_t nowMs = 0;

  // Tokenizer.
  TokenState token = TOKEN_LINE_START;
  uint8_t head = 0;            // bytes of the escape sequence matched so far
  uint8_t headCandidates = 0;  // the sequences those bytes begin (a bit each)
  LineColor color = LINE_NORMAL;
  std::string text;      // the line's text so far
  bool lineBad = false;  // the line holds a byte no tester line holds
  uint64_t tokenStart = 0;
  uint64_t tokenBytes = 0;

  // A clear whose meaning (new run or later boot screen) waits for the
  // two lines after it.
  bool clearPending = false;
  uint64_t clearOffset = 0;
  int64_t clearMs = 0;
  std::vector<TerminalLine> pendingLines;
  std::vector<uint64_t> pendingLineBytes;
  uint64_t pendingUnexplained = 0;

  // The run being read.
  // Set when a run started with a serial number for one run (taken out of
  // options, whose orderGeneration says which order it was); the one who
  // feeds the reader clears it and lets the work order go of it
  // (workOrderSerialUsed).
  bool oneRunSerialTaken = false;
  RunPhase phase = PHASE_NONE;
  RunRecord run;
  int openStep = -1;  // index of the step awaiting its result
  size_t storedLines = 0;
  uint64_t spanStart = 0;  // where the current span (run) began
  std::string raw;         // bytes since spanStart (capped)

  // The chunk being fed and how far its bytes are in `raw`.
  const uint8_t *chunk = nullptr;
  uint64_t chunkOffset = 0;
  uint64_t rawUpTo = 0;
  uint64_t unexplained = 0;  // in the current span
};

void readerInit(Reader *reader, const ReaderOptions &options, uint64_t startOffset, RunSink onRun,
                LineSink onLine = nullptr);

// Feeds bytes that arrived at UTC millisecond nowMs.
void readerFeed(Reader *reader, const uint8_t *data, size_t len, int64_t nowMs);

// End of the stream: the run being read is recorded as incomplete.
void readerFinish(Reader *reader, int64_t nowMs);

// True while a run has started and not ended.
bool readerInRun(const Reader *reader);

}  // namespace station
