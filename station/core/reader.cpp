#include "reader.h"

#include <string.h>

#include <algorithm>

#include "catalogue.h"
#include "diagnosis.h"
#include "schedulerTask.h"

namespace station {

const char *const READER_BANNER = TESTER_VERSION;

namespace {

// The reporter's byte sequences.
const char CLEAR[] = "\x1b" "c\x1b[0m";
const char PREFIX_NORMAL[] = "\x1b[0m";
const char PREFIX_GREEN[] = "\x1b[32m";
const char PREFIX_RED[] = "\x1b[31m";
const size_t HEAD_MAX = sizeof(CLEAR) - 1;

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

bool startsWith(const std::string &s, const char *prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

bool endsWith(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// --- the run being read ---------------------------------------------------

void keepRaw(Reader *r, const uint8_t *data, size_t len) {
  size_t room = READER_MAX_RAW_BYTES - std::min(r->raw.size(), READER_MAX_RAW_BYTES);
  r->raw.append((const char *)data, std::min(room, len));
}

// Drops the raw bytes before `offset`, which starts the next span.
void cutSpan(Reader *r, uint64_t offset) {
  uint64_t keep = offset - r->spanStart;
  if (keep < r->raw.size()) {
    r->raw.erase(0, keep);
  } else {
    r->raw.clear();
  }
  r->spanStart = offset;
}

RunStep *openStepOf(Reader *r) {
  return r->openStep < 0 ? nullptr : &r->run.steps[r->openStep];
}

void addLine(Reader *r, RunStep *step, const TerminalLine &line, uint64_t bytes) {
  if (r->storedLines >= READER_MAX_LINES) {
    r->unexplained += bytes;
    return;
  }
  r->storedLines++;
  step->lines.push_back(line);
  step->endedMs = line.atMs;
}

RunStep *newStep(Reader *r, const std::string &name, int64_t atMs) {
  RunStep step;
  step.name = name;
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
  run.raw = r->raw.substr(0, std::min<uint64_t>(end - r->spanStart, r->raw.size()));
  cutSpan(r, end);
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
  r->storedLines = 0;
  r->phase = PHASE_BOOT;
  RunStep *boot = newStep(r, BOOT, r->clearMs);
  for (size_t i = 0; i < r->pendingLines.size(); i++) {
    addLine(r, boot, r->pendingLines[i], r->pendingLineBytes[i]);
  }
}

void bootLine(Reader *r, const TerminalLine &line, uint64_t bytes) {
  RunStep *boot = &r->run.steps[0];
  addLine(r, boot, line, bytes);
  if (r->phase == PHASE_MODEL) {
    r->run.modelNumber = catalogueModelByName(line.text);
    if (r->run.modelNumber >= 0) {
      r->run.modelName = line.text;
    }
    r->phase = PHASE_STEPS;
    return;
  }
  if (line.text == BOOT_OK) {
    r->phase = PHASE_MODEL;
    closeStep(r, STEP_OK, line.atMs);
  } else if (startsWith(line.text, BOOT) && endsWith(line.text, FAILED_SUFFIX)) {
    r->phase = PHASE_STEPS;
    closeStep(r, STEP_FAILED, line.atMs);
  }
}

void stepLine(Reader *r, const TerminalLine &line, uint64_t bytes) {
  const std::string &text = line.text;
  if (startsWith(text, STARTING) && endsWith(text, STARTING_END) &&
      text.size() >= strlen(STARTING) + strlen(STARTING_END)) {
    closeStep(r, STEP_INCOMPLETE, line.atMs);
    std::string name = text.substr(strlen(STARTING), text.size() - strlen(STARTING) - strlen(STARTING_END));
    addLine(r, newStep(r, name, line.atMs), line, bytes);
    return;
  }
  RunStep *step = openStepOf(r);
  if (step != nullptr) {
    addLine(r, step, line, bytes);
    if (text.size() == step->name.size() + strlen(OK_SUFFIX) && startsWith(text, step->name.c_str()) &&
        endsWith(text, OK_SUFFIX)) {
      closeStep(r, STEP_OK, line.atMs);
    } else if (text.size() == step->name.size() + strlen(FAILED_SUFFIX) &&
               startsWith(text, step->name.c_str()) && endsWith(text, FAILED_SUFFIX)) {
      closeStep(r, STEP_FAILED, line.atMs);
    }
    return;
  }
  if (text == PROCEDURE_FAILED) {
    addLine(r, newStep(r, "Procedure", line.atMs), line, bytes);
    closeStep(r, STEP_FAILED, line.atMs);
    return;
  }
  // A line outside any step (after the model's name, or after a step
  // whose result line arrived): the last step keeps it.
  addLine(r, &r->run.steps.back(), line, bytes);
}

// One whole line of the run being read (or of none).
void runLine(Reader *r, const TerminalLine &line, uint64_t bytes, uint64_t end) {
  if (r->phase == PHASE_NONE) {
    r->unexplained += bytes;  // a line of no run this reader saw start
    return;
  }
  // The verdict line is the run's own, of no step.
  if (line.text == VERDICT_OK_LINE || line.text == VERDICT_FAILED_LINE) {
    endRun(r, line.text == VERDICT_OK_LINE ? VERDICT_OK : VERDICT_FAILED, end, line.atMs);
    return;
  }
  if (r->phase == PHASE_BOOT || r->phase == PHASE_MODEL) {
    bootLine(r, line, bytes);
  } else {
    stepLine(r, line, bytes);
  }
}

void flushPending(Reader *r) {
  if (!r->clearPending) {
    return;
  }
  r->clearPending = false;
  for (size_t i = 0; i < r->pendingLines.size(); i++) {
    runLine(r, r->pendingLines[i], r->pendingLineBytes[i], r->offset);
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
    runLine(r, line, bytes, end);
    return;
  }
  r->pendingLines.push_back(std::move(line));
  r->pendingLineBytes.push_back(bytes);
  const TerminalLine &last = r->pendingLines.back();
  bool isNormal = last.color == LINE_NORMAL;
  if (r->pendingLines.size() == 1) {
    if (!isNormal || last.text != READER_BANNER) {
      flushPending(r);
    }
    return;
  }
  if (isNormal && last.text == FIRST_COUNT_LINE) {
    r->clearPending = false;
    startRun(r);
    r->pendingLines.clear();
    r->pendingLineBytes.clear();
    return;
  }
  flushPending(r);
}

void unexplain(Reader *r, uint64_t bytes) { r->unexplained += bytes; }

// Starts a token at the current byte (an ESC).
void beginHead(Reader *r, uint8_t b) {
  r->token = TOKEN_HEAD;
  r->head.assign(1, (char)b);
  r->tokenStart = r->offset;
  r->tokenBytes = 1;
}

bool headMatches(const std::string &head, const char *seq) {
  return head.size() <= strlen(seq) && memcmp(head.data(), seq, head.size()) == 0;
}

void headByte(Reader *r, uint8_t b) {
  r->head.push_back((char)b);
  r->tokenBytes++;
  if (r->head == CLEAR) {
    onClear(r, r->tokenStart);
    r->token = TOKEN_LINE_START;
    return;
  }
  const char *prefixes[] = {PREFIX_NORMAL, PREFIX_GREEN, PREFIX_RED};
  const LineColor colors[] = {LINE_NORMAL, LINE_GREEN, LINE_RED};
  for (int i = 0; i < 3; i++) {
    if (r->head == prefixes[i]) {
      r->color = colors[i];
      r->text.clear();
      r->lineBad = false;
      r->token = TOKEN_TEXT;
      return;
    }
  }
  if (r->head.size() < HEAD_MAX &&
      (headMatches(r->head, CLEAR) || headMatches(r->head, PREFIX_NORMAL) ||
       headMatches(r->head, PREFIX_GREEN) || headMatches(r->head, PREFIX_RED))) {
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

void readerFeed(Reader *reader, const uint8_t *data, size_t len, int64_t nowMs) {
  reader->nowMs = nowMs;
  keepRaw(reader, data, len);
  for (size_t i = 0; i < len; i++) {
    feedByte(reader, data[i]);
  }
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
