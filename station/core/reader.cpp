#include "reader.h"

#include <string.h>

#include <algorithm>

#include "catalogue.h"
#include "diagnosis.h"
#include "schedulerTask.h"

namespace station {

namespace {


// The sequencer's and the steps' wording.
const char FIRST_COUNT_LINE[] = "Waiting for DUT... 30";
const char STARTING[] = "Starting ";
const char STARTING_END[] = " ...";
const char OK_SUFFIX[] = " OK";
const char FAILED_SUFFIX[] = " <========== FAILED";
const char BOOT_OK[] = "Boot OK";
const char BOOT[] = "Boot";
const char PROCEDURE_FAILED[] = "Procedure <========== FAILED";
const char VERDICT_OK_LINE[] = "DUT tests OK";
const char VERDICT_FAILED_LINE[] = "DUT tests <========== FAILED";
const char GPIO_STEP[] = "Gpio test";

template <size_t N>
bool startsWith(const std::string &s, const char (&prefix)[N]) {
  return s.size() >= N - 1 && memcmp(s.data(), prefix, N - 1) == 0;
}

template <size_t N>
bool endsWith(const std::string &s, const char (&suffix)[N]) {
  return s.size() >= N - 1 && memcmp(s.data() + s.size() - (N - 1), suffix, N - 1) == 0;
}

template <size_t N>
bool equals(const std::string &s, const char (&text)[N]) {
  return s.size() == N - 1 && memcmp(s.data(), text, N - 1) == 0;
}

bool startsWithName(const std::string &s, const std::string &name) {
  return s.size() >= name.size() && memcmp(s.data(), name.data(), name.size()) == 0;
}

// --- the run being read ---------------------------------------------------

// Appends the current chunk's bytes up to source offset `upTo` to the
// span's raw bytes (capped).
void syncRaw(Reader *r, uint64_t upTo) {
  if (r->chunk == nullptr || upTo <= r->rawUpTo) {
    return;
  }
  const uint8_t *from = r->chunk + (r->rawUpTo - r->chunkOffset);
  size_t len = (size_t)(upTo - r->rawUpTo);
  size_t room = READER_MAX_RAW_BYTES - std::min(r->raw.size(), READER_MAX_RAW_BYTES);
  r->raw.append((const char *)from, std::min(room, len));
  r->rawUpTo = upTo;
}

// Hands the span's bytes before `end` to `run`; the bytes after it (a next
// run's clear, banner and count line) start the next span.
void cutSpan(Reader *r, uint64_t end, RunRecord *run) {
  // While a chunk is fed, the byte at `offset` is the one being read.
  syncRaw(r, std::min(end, r->chunk != nullptr ? r->offset + 1 : r->offset));
  size_t keep = (size_t)std::min<uint64_t>(end - r->spanStart, r->raw.size());
  std::string rest = r->raw.substr(keep);
  r->raw.resize(keep);
  run->raw = std::move(r->raw);
  r->raw = std::move(rest);
  r->spanStart = end;
}

RunStep *openStepOf(Reader *r) {
  return r->openStep < 0 ? nullptr : &r->run.steps[r->openStep];
}

void addLine(Reader *r, RunStep *step, TerminalLine &&line, uint64_t bytes) {
  if (r->storedLines >= READER_MAX_LINES) {
    r->unexplained += bytes;
    return;
  }
  r->storedLines++;
  step->endedMs = line.atMs;
  step->lines.push_back(std::move(line));
}

RunStep *newStep(Reader *r, const std::string &name, int64_t atMs) {
  RunStep step;
  step.name = name;
  step.lines.reserve(4);
  step.startedMs = atMs;
  step.endedMs = atMs;
  r->run.steps.push_back(std::move(step));
  r->openStep = (int)r->run.steps.size() - 1;
  return &r->run.steps.back();
}

void closeStep(Reader *r, StepResult result, int64_t atMs) {
  RunStep *step = openStepOf(r);
  if (step == nullptr) {
    return;
  }
  step->result = result;
  step->endedMs = atMs;
  r->openStep = -1;
}

void diagnose(RunRecord *run) {
  const Device_t *device = catalogueModel(run->modelNumber);
  if (device == nullptr) {
    return;
  }
  for (const RunStep &step : run->steps) {
    if (step.name == GPIO_STEP && step.result == STEP_FAILED) {
      run->diagnosis = diagnoseGpio(device->testConfig, step.lines);
    }
  }
}

// Ends the run at source offset `end`: verdict, diagnosis, hand-over.
void endRun(Reader *r, Verdict verdict, uint64_t end, int64_t atMs) {
  closeStep(r, STEP_INCOMPLETE, atMs);
  RunRecord &run = r->run;
  run.endedMs = atMs;
  run.verdict = verdict;
  if (run.expectedModel >= 0 && run.modelNumber >= 0 && run.modelNumber != run.expectedModel) {
    run.verdict = VERDICT_MISMATCH;
  }
  diagnose(&run);
  run.sourceStart = r->spanStart;
  run.sourceEnd = end;
  run.unexplainedBytes = r->unexplained;
  cutSpan(r, end, &run);
  r->unexplained = 0;
  r->phase = PHASE_NONE;
  RunRecord done = std::move(run);
  r->run = RunRecord();
  if (r->onRun) {
    r->onRun(std::move(done));
  }
}

void startRun(Reader *r) {
  if (r->phase != PHASE_NONE) {
    endRun(r, VERDICT_INCOMPLETE, r->clearOffset, r->clearMs);
  }
  RunRecord &run = r->run;
  run = RunRecord();
  run.station = r->options.station;
  run.source = r->options.source;
  run.expectedModel = r->options.expectedModel;
  run.hasSerialNumber = r->options.hasSerialNumber;
  run.serialNumber = r->options.serialNumber;
  run.startedMs = r->clearMs;
  run.steps.reserve(12);
  r->storedLines = 0;
  r->phase = PHASE_BOOT;
  RunStep *boot = newStep(r, BOOT, r->clearMs);
  for (size_t i = 0; i < r->pendingLines.size(); i++) {
    addLine(r, boot, std::move(r->pendingLines[i]), r->pendingLineBytes[i]);
  }
}

void bootLine(Reader *r, TerminalLine &&line, uint64_t bytes) {
  int64_t at = line.atMs;
  if (r->phase == PHASE_MODEL) {
    r->run.modelNumber = catalogueModelByName(line.text);
    if (r->run.modelNumber >= 0) {
      r->run.modelName = line.text;
    }
    r->phase = PHASE_STEPS;
    addLine(r, &r->run.steps[0], std::move(line), bytes);
    return;
  }
  bool ok = equals(line.text, BOOT_OK);
  bool failed = !ok && startsWith(line.text, BOOT) && endsWith(line.text, FAILED_SUFFIX);
  addLine(r, &r->run.steps[0], std::move(line), bytes);
  if (ok) {
    r->phase = PHASE_MODEL;
    closeStep(r, STEP_OK, at);
  } else if (failed) {
    r->phase = PHASE_STEPS;
    closeStep(r, STEP_FAILED, at);
  }
}

// The result the line gives the step `name`, or STEP_INCOMPLETE for none.
StepResult resultOf(const std::string &text, const std::string &name) {
  if (!startsWithName(text, name)) {
    return STEP_INCOMPLETE;
  }
  if (text.size() == name.size() + strlen(OK_SUFFIX) && endsWith(text, OK_SUFFIX)) {
    return STEP_OK;
  }
  if (text.size() == name.size() + strlen(FAILED_SUFFIX) && endsWith(text, FAILED_SUFFIX)) {
    return STEP_FAILED;
  }
  return STEP_INCOMPLETE;
}

void stepLine(Reader *r, TerminalLine &&line, uint64_t bytes) {
  const std::string &text = line.text;
  int64_t at = line.atMs;
  if (startsWith(text, STARTING) && endsWith(text, STARTING_END) &&
      text.size() >= strlen(STARTING) + strlen(STARTING_END)) {
    closeStep(r, STEP_INCOMPLETE, at);
    std::string name = text.substr(strlen(STARTING), text.size() - strlen(STARTING) - strlen(STARTING_END));
    addLine(r, newStep(r, name, at), std::move(line), bytes);
    return;
  }
  RunStep *step = openStepOf(r);
  if (step != nullptr) {
    StepResult result = resultOf(text, step->name);
    addLine(r, step, std::move(line), bytes);
    if (result != STEP_INCOMPLETE) {
      closeStep(r, result, at);
    }
    return;
  }
  if (equals(text, PROCEDURE_FAILED)) {
    addLine(r, newStep(r, "Procedure", at), std::move(line), bytes);
    closeStep(r, STEP_FAILED, at);
    return;
  }
  // A line outside any step (after the model's name, or after a step
  // whose result line arrived): the last step keeps it.
  addLine(r, &r->run.steps.back(), std::move(line), bytes);
}

// One whole line of the run being read (or of none).
void runLine(Reader *r, TerminalLine &&line, uint64_t bytes, uint64_t end) {
  if (r->phase == PHASE_NONE) {
    r->unexplained += bytes;  // a line of no run this reader saw start
    return;
  }
  // The verdict line is the run's own, of no step.
  if (equals(line.text, VERDICT_OK_LINE) || equals(line.text, VERDICT_FAILED_LINE)) {
    endRun(r, equals(line.text, VERDICT_OK_LINE) ? VERDICT_OK : VERDICT_FAILED, end, line.atMs);
    return;
  }
  if (r->phase == PHASE_BOOT || r->phase == PHASE_MODEL) {
    bootLine(r, std::move(line), bytes);
  } else {
    stepLine(r, std::move(line), bytes);
  }
}

void flushPending(Reader *r) {
  if (!r->clearPending) {
    return;
  }
  r->clearPending = false;
  r->unexplained += r->pendingUnexplained;
  r->pendingUnexplained = 0;
  for (size_t i = 0; i < r->pendingLines.size(); i++) {
    runLine(r, std::move(r->pendingLines[i]), r->pendingLineBytes[i], r->offset);
  }
  r->pendingLines.clear();
  r->pendingLineBytes.clear();
}

// --- tokens -------------------------------------------------------------

void onClear(Reader *r, uint64_t at) {
  flushPending(r);
  r->clearPending = true;
  r->clearOffset = at;
  r->clearMs = r->nowMs;
}

void onLine(Reader *r, uint64_t bytes, uint64_t end) {
  TerminalLine line;
  line.color = r->color;
  line.text = std::move(r->text);
  r->text.clear();
  line.atMs = r->nowMs;
  if (r->onLine) {
    r->onLine(line);
  }
  if (!r->clearPending) {
    runLine(r, std::move(line), bytes, end);
    return;
  }
  r->pendingLines.push_back(std::move(line));
  r->pendingLineBytes.push_back(bytes);
  const TerminalLine &last = r->pendingLines.back();
  bool isNormal = last.color == LINE_NORMAL;
  if (r->pendingLines.size() == 1) {
    if (!isNormal || !equals(last.text, TESTER_VERSION)) {
      flushPending(r);
    }
    return;
  }
  if (isNormal && equals(last.text, FIRST_COUNT_LINE)) {
    r->clearPending = false;
    startRun(r);
    r->unexplained += r->pendingUnexplained;
    r->pendingUnexplained = 0;
    r->pendingLines.clear();
    r->pendingLineBytes.clear();
    return;
  }
  flushPending(r);
}

// Bytes after a clear whose meaning is still open count for the run that
// the clear turns out to belong to.
void unexplain(Reader *r, uint64_t bytes) {
  if (r->clearPending) {
    r->pendingUnexplained += bytes;
  } else {
    r->unexplained += bytes;
  }
}

// Starts a token at the current byte (an ESC).
void beginHead(Reader *r, uint8_t) {
  r->token = TOKEN_HEAD;
  r->head = 0;  // HEAD_ESC
  r->tokenStart = r->offset;
  r->tokenBytes = 1;
}

// The reporter's escape sequences, byte by byte after the ESC:
//   clear  ESC c ESC [ 0 m     normal ESC [ 0 m
//   green  ESC [ 3 2 m         red    ESC [ 3 1 m
enum HeadState : uint8_t {
  HEAD_ESC,      // ESC seen
  HEAD_CLEAR_1,  // ESC c
  HEAD_CLEAR_2,  // ESC c ESC
  HEAD_CLEAR_3,  // ESC c ESC [
  HEAD_CLEAR_4,  // ESC c ESC [ 0
  HEAD_CSI,      // ESC [
  HEAD_NORMAL,   // ESC [ 0
  HEAD_COLOR,    // ESC [ 3
  HEAD_GREEN,    // ESC [ 3 2
  HEAD_RED,      // ESC [ 3 1
  HEAD_NONE,     // no sequence of the reporter
};

HeadState nextHead(HeadState state, uint8_t b) {
  switch (state) {
    case HEAD_ESC: return b == 'c' ? HEAD_CLEAR_1 : b == '[' ? HEAD_CSI : HEAD_NONE;
    case HEAD_CLEAR_1: return b == 0x1b ? HEAD_CLEAR_2 : HEAD_NONE;
    case HEAD_CLEAR_2: return b == '[' ? HEAD_CLEAR_3 : HEAD_NONE;
    case HEAD_CLEAR_3: return b == '0' ? HEAD_CLEAR_4 : HEAD_NONE;
    case HEAD_CSI: return b == '0' ? HEAD_NORMAL : b == '3' ? HEAD_COLOR : HEAD_NONE;
    case HEAD_COLOR: return b == '2' ? HEAD_GREEN : b == '1' ? HEAD_RED : HEAD_NONE;
    default: return HEAD_NONE;
  }
}

void startText(Reader *r, LineColor color) {
  r->color = color;
  r->text.clear();
  r->lineBad = false;
  r->token = TOKEN_TEXT;
}

void headByte(Reader *r, uint8_t b) {
  r->tokenBytes++;
  HeadState state = (HeadState)r->head;
  if (b == 'm') {
    switch (state) {
      case HEAD_CLEAR_4:
        onClear(r, r->tokenStart);
        r->token = TOKEN_LINE_START;
        return;
      case HEAD_NORMAL: startText(r, LINE_NORMAL); return;
      case HEAD_GREEN: startText(r, LINE_GREEN); return;
      case HEAD_RED: startText(r, LINE_RED); return;
      default: break;
    }
  }
  state = nextHead(state, b);
  if (state != HEAD_NONE) {
    r->head = state;
    return;
  }
  // No sequence of the reporter: resynchronise. An ESC may start one.
  if (b == 0x1b) {
    unexplain(r, r->tokenBytes - 1);
    beginHead(r, b);
    return;
  }
  unexplain(r, r->tokenBytes);
  r->token = b == '\n' ? TOKEN_LINE_START : TOKEN_GARBAGE;
}

void textByte(Reader *r, uint8_t b) {
  if (b == 0x1b) {  // a reset or a line cut short: the line is lost
    unexplain(r, r->tokenBytes);
    beginHead(r, b);
    return;
  }
  r->tokenBytes++;
  if (r->token == TOKEN_CR) {
    if (b == '\n') {
      if (r->lineBad) {
        unexplain(r, r->tokenBytes);
      } else {
        onLine(r, r->tokenBytes, r->offset + 1);
      }
      r->text.clear();
      r->token = TOKEN_LINE_START;
      return;
    }
    r->lineBad = true;  // a CR inside a line
    r->token = TOKEN_TEXT;
  }
  if (b == '\r') {
    r->token = TOKEN_CR;
    return;
  }
  if (b < 0x20 || b > 0x7e || r->text.size() >= READER_MAX_TEXT) {
    r->lineBad = true;
    return;
  }
  r->text.push_back((char)b);
}

void feedByte(Reader *r, uint8_t b) {
  switch (r->token) {
    case TOKEN_LINE_START:
      if (b == 0x1b) {
        beginHead(r, b);
      } else {
        unexplain(r, 1);
        r->token = b == '\n' ? TOKEN_LINE_START : TOKEN_GARBAGE;
      }
      break;
    case TOKEN_HEAD:
      headByte(r, b);
      break;
    case TOKEN_TEXT:
    case TOKEN_CR:
      textByte(r, b);
      break;
    case TOKEN_GARBAGE:
      if (b == 0x1b) {
        beginHead(r, b);
      } else {
        unexplain(r, 1);
        if (b == '\n') {
          r->token = TOKEN_LINE_START;
        }
      }
      break;
  }
  r->offset++;
}

}  // namespace

void readerInit(Reader *reader, const ReaderOptions &options, uint64_t startOffset, RunSink onRun,
                LineSink onLine) {
  *reader = Reader();
  reader->options = options;
  reader->onRun = std::move(onRun);
  reader->onLine = std::move(onLine);
  reader->offset = startOffset;
  reader->spanStart = startOffset;
}

// Inside a line's text: takes every plain printable byte up to the next
// byte that needs a decision at once. Returns how many it took.
size_t takeText(Reader *r, const uint8_t *data, size_t len) {
  size_t room = READER_MAX_TEXT - std::min(r->text.size(), READER_MAX_TEXT);
  size_t limit = std::min(len, room);
  size_t n = 0;
  // Eight bytes at a time while none is below 0x20 or above 0x7e (the
  // usual bit tricks: either test is true when some byte of the word is
  // out, whatever the other bytes hold); the word that has one goes by bytes.
  const uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
  for (uint64_t w; n + 8 <= limit; n += 8) {
    memcpy(&w, data + n, 8);
    uint64_t below = (w - ONES * 0x20) & ~w & HIGHS;
    uint64_t above = ((w + ONES) | w) & HIGHS;
    if ((below | above) != 0) {
      break;
    }
  }
  while (n < limit && (uint8_t)(data[n] - 0x20) < 0x5f) {  // 0x20..0x7e
    n++;
  }
  r->text.append((const char *)data, n);
  r->tokenBytes += n;
  r->offset += n;
  return n;
}

void readerFeed(Reader *reader, const uint8_t *data, size_t len, int64_t nowMs) {
  reader->nowMs = nowMs;
  reader->chunk = data;
  reader->chunkOffset = reader->offset;
  reader->rawUpTo = reader->offset;
  for (size_t i = 0; i < len;) {
    if (reader->token == TOKEN_TEXT) {
      size_t n = takeText(reader, data + i, len - i);
      i += n;
      if (n > 0 || i == len) {
        continue;
      }
    }
    feedByte(reader, data[i]);
    i++;
  }
  syncRaw(reader, reader->offset);
  reader->chunk = nullptr;
}

void readerFinish(Reader *reader, int64_t nowMs) {
  reader->nowMs = nowMs;
  // A token cut by the end of the stream explains nothing.
  if (reader->token != TOKEN_LINE_START && reader->token != TOKEN_GARBAGE) {
    unexplain(reader, reader->tokenBytes);
  }
  reader->token = TOKEN_LINE_START;
  flushPending(reader);
  if (reader->phase != PHASE_NONE) {
    endRun(reader, VERDICT_INCOMPLETE, reader->offset, nowMs);
  }
}

bool readerInRun(const Reader *reader) { return reader->phase != PHASE_NONE; }

}  // namespace station
