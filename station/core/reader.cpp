#include "reader.h"

#include <string.h>

#include <algorithm>

#include "catalogue.h"
#include "diagnosis.h"
#include "stepTable.h"
#include "terminalText.h"

namespace station {

namespace {

// The first boot screen's count line: a run starts at a clear, the banner
// and this line.
const std::string FIRST_COUNT_LINE = TERMINAL_COUNT_LEAD + std::to_string(TEST_BOOT_COUNT);
// The tokenizer below ends a line at CR LF.
static_assert(sizeof TERMINAL_LINE_END == 3 && TERMINAL_LINE_END[0] == '\r' && TERMINAL_LINE_END[1] == '\n',
              "the reader's tokenizer takes CR LF for the line end");
// The step whose failed lines the GPIO diagnosis reads.
const char *const GPIO_STEP = testStepInfo(TEST_STEP_GPIO)->name;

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

RunStep *openStepOf(Reader *r) { return r->openStep < 0 ? nullptr : &r->run.steps[r->openStep]; }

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
  run.line = r->options.line;
  run.fixture = r->options.fixture;
  run.source = r->options.source;
  run.expectedModel = r->options.expectedModel;
  run.hasSerialNumber = r->options.hasSerialNumber;
  run.serialNumber = r->options.serialNumber;
  run.runType = r->options.runType;
  if (r->options.serialForOneRun && r->options.hasSerialNumber) {
    r->options.hasSerialNumber = false;
    r->options.serialNumber.clear();
    r->options.serialForOneRun = false;
    r->oneRunSerialTaken = true;
  }
  run.startedMs = r->clearMs;
  run.steps.reserve(12);
  r->storedLines = 0;
  r->phase = PHASE_BOOT;
  RunStep *boot = newStep(r, TERMINAL_BOOT, r->clearMs);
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
  bool ok = equals(line.text, TERMINAL_BOOT TERMINAL_OK_TAIL);
  bool failed = !ok && startsWith(line.text, TERMINAL_BOOT) && endsWith(line.text, TERMINAL_FAILED_TAIL);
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
  if (text.size() == name.size() + strlen(TERMINAL_OK_TAIL) && endsWith(text, TERMINAL_OK_TAIL)) {
    return STEP_OK;
  }
  if (text.size() == name.size() + strlen(TERMINAL_FAILED_TAIL) && endsWith(text, TERMINAL_FAILED_TAIL)) {
    return STEP_FAILED;
  }
  return STEP_INCOMPLETE;
}

void stepLine(Reader *r, TerminalLine &&line, uint64_t bytes) {
  const std::string &text = line.text;
  int64_t at = line.atMs;
  const size_t lead = strlen(TERMINAL_START_LEAD), tail = strlen(TERMINAL_START_TAIL);
  if (startsWith(text, TERMINAL_START_LEAD) && endsWith(text, TERMINAL_START_TAIL) && text.size() >= lead + tail) {
    closeStep(r, STEP_INCOMPLETE, at);
    std::string name = text.substr(lead, text.size() - lead - tail);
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
  if (equals(text, TERMINAL_PROCEDURE TERMINAL_FAILED_TAIL)) {
    addLine(r, newStep(r, TERMINAL_PROCEDURE, at), std::move(line), bytes);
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
  if (equals(line.text, TERMINAL_VERDICT_OK) || equals(line.text, TERMINAL_VERDICT_FAILED)) {
    endRun(r, equals(line.text, TERMINAL_VERDICT_OK) ? VERDICT_OK : VERDICT_FAILED, end, line.atMs);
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
    if (!isNormal || !equals(last.text, TERMINAL_BANNER)) {
      flushPending(r);
    }
    return;
  }
  if (isNormal && last.text == FIRST_COUNT_LINE) {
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

// The reporter's escape sequences (terminalText.h). None is a prefix of
// another, so the bytes after an ESC match at most one of them in full.
enum HeadKind : uint8_t { HEAD_CLEAR, HEAD_NORMAL, HEAD_GREEN, HEAD_RED, HEAD_KINDS };

struct HeadSequence {
  const char *bytes;
  size_t len;
};

const HeadSequence HEAD_SEQUENCES[HEAD_KINDS] = {
    {TERMINAL_CLEAR, sizeof TERMINAL_CLEAR - 1},
    {TERMINAL_NORMAL, sizeof TERMINAL_NORMAL - 1},
    {TERMINAL_GREEN, sizeof TERMINAL_GREEN - 1},
    {TERMINAL_RED, sizeof TERMINAL_RED - 1},
};
const uint8_t ALL_HEADS = (1u << HEAD_KINDS) - 1;

// Starts a token at the current byte (an ESC, the first byte of each).
void beginHead(Reader *r, uint8_t) {
  r->token = TOKEN_HEAD;
  r->head = 1;
  r->headCandidates = ALL_HEADS;
  r->tokenStart = r->offset;
  r->tokenBytes = 1;
}

void startText(Reader *r, LineColor color) {
  r->color = color;
  r->text.clear();
  r->lineBad = false;
  r->token = TOKEN_TEXT;
}

void endHead(Reader *r, HeadKind kind) {
  switch (kind) {
    case HEAD_CLEAR:
      onClear(r, r->tokenStart);
      r->token = TOKEN_LINE_START;
      return;
    case HEAD_NORMAL:
      startText(r, LINE_NORMAL);
      return;
    case HEAD_GREEN:
      startText(r, LINE_GREEN);
      return;
    case HEAD_RED:
      startText(r, LINE_RED);
      return;
    case HEAD_KINDS:
      return;
  }
}

void headByte(Reader *r, uint8_t b) {
  r->tokenBytes++;
  uint8_t candidates = 0;
  for (uint8_t k = 0; k < HEAD_KINDS; k++) {
    const HeadSequence &seq = HEAD_SEQUENCES[k];
    if ((r->headCandidates & (1u << k)) == 0 || r->head >= seq.len || (uint8_t)seq.bytes[r->head] != b) {
      continue;
    }
    if (r->head + 1u == seq.len) {
      endHead(r, (HeadKind)k);
      return;
    }
    candidates |= (uint8_t)(1u << k);
  }
  if (candidates != 0) {
    r->head++;
    r->headCandidates = candidates;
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
