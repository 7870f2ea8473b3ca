/*
 * Encoding compresses a run's raw bytes, replays them through the reader and compares the outcome
 * with the record; steps and diagnosis go into a second frame only when the two differ. Decoding
 * takes the same fork from the other side: a non-empty detail frame is parsed, an empty one means
 * the bytes are replayed and the stored step times laid over the result. Runs stored without
 * detail therefore depend on the reader still giving the same steps and diagnosis for the same
 * bytes. Each CodecState has its own zstd contexts and added dictionaries, while the built-in
 * dictionary is shared.
 */
#include "runCodec.h"

#include <string.h>
#include <zstd.h>

#include <map>

#include "catalogue.h"
#include "reader.h"
#include "recordJson.h"
#include "terminalDictionary.h"

namespace station {

namespace {

// Small frames: the level costs little time on a few hundred bytes, and a
// higher one finds the dictionary's long matches better.
const int COMPRESSION_LEVEL = 9;
// A stored frame never holds more than the reader keeps of a run (and the
// JSON of its lines): anything larger is refused as malformed.
const size_t MAX_FRAME_CONTENT = READER_MAX_RAW_BYTES * 8;

// The dictionary digested once for each direction, so that no frame pays for loading it again.
// There is no destructor: the one instance lives as long as the program, and codecs keep pointers
// into it.
struct BuiltIn {
  ZSTD_CDict *cdict = nullptr;
  ZSTD_DDict *ddict = nullptr;
  uint32_t id = 0;
  BuiltIn() {
    cdict = ZSTD_createCDict(TERMINAL_DICTIONARY, TERMINAL_DICTIONARY_SIZE, COMPRESSION_LEVEL);
    ddict = ZSTD_createDDict(TERMINAL_DICTIONARY, TERMINAL_DICTIONARY_SIZE);
    id = ZSTD_getDictID_fromDict(TERMINAL_DICTIONARY, TERMINAL_DICTIONARY_SIZE);
  }
};

// Made once and only read after: shared by every thread's codec.
const BuiltIn &builtIn() {
  // A function-local static is initialised exactly once even when several threads make their first
  // call together, so no lock is needed here.
  static const BuiltIn dictionary;
  return dictionary;
}

// Seven bits a byte, lowest first, the high bit set on all but the last: 300 becomes 0xAC 0x02.
// Zero still takes one byte.
void putVarint(std::string *out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back((char)(v | 0x80));
    v >>= 7;
  }
  out->push_back((char)v);
}

// Leaves *at just past the bytes it took, ready for the next number. False when the input ends
// inside a number or a tenth byte still announces another.
bool getVarint(const std::string &in, size_t *at, uint64_t *v) {
  *v = 0;
  for (int shift = 0; shift < 64 && *at < in.size(); shift += 7) {
    uint8_t b = (uint8_t)in[(*at)++];
    *v |= (uint64_t)(b & 0x7f) << shift;
    if ((b & 0x80) == 0) {
      return true;
    }
  }
  return false;
}

// Folds the sign into the lowest bit, so 0, -1, 1, -2 become 0, 1, 2, 3. Without it a small
// negative difference would take the full ten varint bytes.
uint64_t zigzag(int64_t v) { return ((uint64_t)v << 1) ^ (uint64_t)(v >> 63); }
int64_t unzigzag(uint64_t v) { return (int64_t)(v >> 1) ^ -(int64_t)(v & 1); }

// Each step's start after the previous step's end (the run's start for the
// first), and its length.
std::string encodeStepTimes(const RunRecord &run) {
  std::string out;
  // With a run started at 1000 and steps 1000-1500 and 1520-1600, the differences are 0, 500, 20,
  // 80, written as 0, 1000, 40, 160 in six bytes.
  int64_t prev = run.startedMs;
  for (const RunStep &step : run.steps) {
    putVarint(&out, zigzag(step.startedMs - prev));
    putVarint(&out, zigzag(step.endedMs - step.startedMs));
    prev = step.endedMs;
  }
  return out;
}

// The number of steps is not in the bytes: run->steps must already have its final size and
// run->startedMs its value. Too few bytes, or any left over, mean the times belong to a different
// list of steps.
bool decodeStepTimes(const std::string &in, RunRecord *run) {
  size_t at = 0;
  int64_t prev = run->startedMs;
  for (RunStep &step : run->steps) {
    uint64_t start = 0, length = 0;
    if (!getVarint(in, &at, &start) || !getVarint(in, &at, &length)) {
      return false;
    }
    step.startedMs = prev + unzigzag(start);
    step.endedMs = step.startedMs + unzigzag(length);
    prev = step.endedMs;
  }
  return at == in.size();
}

// The run's bytes read again by the reader, as the run's own stream: the
// record it gives, with the times left at the run's start. False unless
// the bytes give exactly one run.
bool replay(const RunRecord &columns, const std::string &raw, RunRecord *out) {
  ReaderOptions options;
  options.station = columns.station;
  options.source = columns.source;
  options.expectedModel = columns.expectedModel;
  options.hasSerialNumber = columns.hasSerialNumber;
  options.serialNumber = columns.serialNumber;
  int runs = 0;
  Reader reader;
  // Counting goes on after the first run is kept, so that bytes giving two runs are told apart
  // from bytes giving one. *out may thus be filled even when the result is false.
  readerInit(&reader, options, columns.sourceStart, [&](RunRecord &&run) {
    if (++runs == 1) {
      *out = std::move(run);
    }
  });
  readerFeed(&reader, (const uint8_t *)raw.data(), raw.size(), columns.startedMs);
  readerFinish(&reader, columns.startedMs);
  return runs == 1;
}

bool sameLines(const std::vector<TerminalLine> &a, const std::vector<TerminalLine> &b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t k = 0; k < a.size(); k++) {
    if (a[k].color != b[k].color || a[k].text != b[k].text) {
      return false;
    }
  }
  return true;
}

// Order counts, for faults and for their rows: the same faults in another order make the record
// differ, and it then gets a detail frame.
bool sameFaults(const std::vector<Fault> &a, const std::vector<Fault> &b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t k = 0; k < a.size(); k++) {
    if (a[k].kind != b[k].kind || a[k].cause != b[k].cause || a[k].rows.size() != b[k].rows.size()) {
      return false;
    }
    for (size_t r = 0; r < a[k].rows.size(); r++) {
      const FaultRow &x = a[k].rows[r], &y = b[k].rows[r];
      if (x.testerPin != y.testerPin || x.dutPin != y.dutPin || x.dutNumber != y.dutNumber) {
        return false;
      }
    }
  }
  return true;
}

// Whether the reader's record of the bytes shows what `run` shows (times
// apart: they are kept beside the bytes).
bool sameAsRead(const RunRecord &run, const RunRecord &read) {
  // The step counts must be found equal here, before the loop below indexes both lists with one
  // counter.
  if (read.verdict != run.verdict || read.modelNumber != run.modelNumber || read.modelName != run.modelName ||
      read.unexplainedBytes != run.unexplainedBytes || read.sourceEnd != run.sourceEnd ||
      read.sourceStart != run.sourceStart || read.steps.size() != run.steps.size() ||
      !sameFaults(read.diagnosis, run.diagnosis)) {
    return false;
  }
  for (size_t k = 0; k < run.steps.size(); k++) {
    const RunStep &a = run.steps[k], &b = read.steps[k];
    if (a.name != b.name || a.result != b.result || !sameLines(a.lines, b.lines)) {
      return false;
    }
  }
  return true;
}

std::string modelNameOf(int number) {
  const Device_t *device = catalogueModel(number);
  return device != nullptr ? device->name : "";
}

}  // namespace

// Owns both contexts and the added dictionaries. The contexts are reused from frame to frame, and
// zstd does not allow one to be used by two threads at once.
struct CodecState {
  ZSTD_CCtx *cctx = ZSTD_createCCtx();
  ZSTD_DCtx *dctx = ZSTD_createDCtx();
  std::map<uint32_t, ZSTD_DDict *> dictionaries;  // read from the database
  // Every frame: the built-in dictionary (its id in the frame), the
  // content's size, no checksum (the database keeps its pages whole).
  CodecState() {
    // The context only refers to the dictionary, which must outlive it, and keeps it for every
    // later frame. The compression level comes from the digested dictionary, not from a parameter
    // set here.
    ZSTD_CCtx_refCDict(cctx, builtIn().cdict);
    // decompress() refuses a frame that does not state its size, and picks the dictionary by the
    // id in the frame, so both flags must stay on.
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 1);
  }
  ~CodecState() {
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
    // The built-in dictionary never enters this map, so the shared copy is not freed with one
    // codec.
    for (auto &entry : dictionaries) {
      ZSTD_freeDDict(entry.second);
    }
  }
};

CodecState *codecNew() { return new CodecState(); }
void codecFree(CodecState *codec) { delete codec; }

uint32_t codecDictionaryId() { return builtIn().id; }

std::string codecDictionary() { return std::string((const char *)TERMINAL_DICTIONARY, TERMINAL_DICTIONARY_SIZE); }

bool codecAddDictionary(CodecState *codec, const std::string &dictionary) {
  uint32_t id = ZSTD_getDictID_fromDict(dictionary.data(), dictionary.size());
  // Id 0 is zstd's answer for bytes that are not in its dictionary format.
  if (id == 0) {
    return false;
  }
  // Offering a known dictionary again counts as success; storing it twice would overwrite, and
  // leak, the pointer already in the map.
  if (id == builtIn().id || codec->dictionaries.count(id) != 0) {
    return true;
  }
  ZSTD_DDict *ddict = ZSTD_createDDict(dictionary.data(), dictionary.size());
  if (ddict == nullptr) {
    return false;
  }
  codec->dictionaries[id] = ddict;
  return true;
}

// Read from the frame's header alone, whether or not a codec has that dictionary. An unreadable
// header gives 0 too.
uint32_t codecFrameDictionary(const std::string &frame) {
  return ZSTD_getDictID_fromFrame(frame.data(), frame.size());
}

namespace {

bool compress(CodecState *codec, const std::string &in, std::string *out, std::string *error) {
  // Room for the worst case, so compression cannot fail for lack of space; the string is cut to
  // the real length afterwards.
  out->resize(ZSTD_compressBound(in.size()));
  size_t n = ZSTD_compress2(codec->cctx, out->data(), out->size(), in.data(), in.size());
  if (ZSTD_isError(n)) {
    *error = std::string("compression: ") + ZSTD_getErrorName(n);
    return false;
  }
  out->resize(n);
  return true;
}

bool decompress(CodecState *codec, const std::string &frame, std::string *out, std::string *error) {
  unsigned long long size = ZSTD_getFrameContentSize(frame.data(), frame.size());
  // The size comes from the frame itself, so it is checked against the limit before memory is set
  // aside for it.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > MAX_FRAME_CONTENT) {
    *error = "a stored terminal frame is malformed";
    return false;
  }
  uint32_t id = ZSTD_getDictID_fromFrame(frame.data(), frame.size());
  const ZSTD_DDict *ddict = nullptr;
  if (id == builtIn().id) {
    ddict = builtIn().ddict;
  } else if (id != 0) {
    auto it = codec->dictionaries.find(id);
    if (it == codec->dictionaries.end()) {
      *error = "a stored run needs dictionary " + std::to_string(id) + ", which the database lacks";
      return false;
    }
    ddict = it->second;
  }
  // The buffer has exactly the stated size; a frame that yields fewer bytes is caught by the
  // comparison with n below.
  out->resize((size_t)size);
  size_t n = ddict != nullptr
                 ? ZSTD_decompress_usingDDict(codec->dctx, out->data(), out->size(), frame.data(), frame.size(),
                                              ddict)
                 : ZSTD_decompressDCtx(codec->dctx, out->data(), out->size(), frame.data(), frame.size());
  if (ZSTD_isError(n) || n != size) {
    *error = "a stored terminal frame is malformed";
    return false;
  }
  return true;
}

}  // namespace

bool encodeRun(CodecState *codec, const RunRecord &run, EncodedRun *out, std::string *error) {
  *out = EncodedRun();
  if (!compress(codec, run.raw, &out->terminal, error)) {
    return false;
  }
  out->stepTimes = encodeStepTimes(run);
  out->modelNameOwn = run.modelNumber >= 0 && run.modelName != modelNameOf(run.modelNumber);
  RunRecord read;
  // Returning with detail empty is the signal decodeRun goes by: it will replay the bytes as was
  // just done here.
  if (replay(run, run.raw, &read) && sameAsRead(run, read)) {
    return true;
  }
  // Steps, a newline, then diagnosis. decodeRun cuts at the first newline, so the steps' JSON must
  // not contain a raw one.
  std::string detail = stepsToJson(run);
  detail.push_back('\n');
  detail += diagnosisToJson(run);
  return compress(codec, detail, &out->detail, error);
}

bool decodeTerminal(CodecState *codec, const std::string &frame, std::string *raw, std::string *error) {
  return decompress(codec, frame, raw, error);
}

// On failure *run may be left partly changed, for example with raw filled and its steps cleared.
bool decodeRun(CodecState *codec, const EncodedRun &stored, RunRecord *run, std::string *error) {
  if (!decompress(codec, stored.terminal, &run->raw, error)) {
    return false;
  }
  // Otherwise the name the caller put in *run stays as it is.
  if (!stored.modelNameOwn) {
    run->modelName = modelNameOf(run->modelNumber);
  }
  run->steps.clear();
  run->diagnosis.clear();
  if (!stored.detail.empty()) {
    std::string detail;
    if (!decompress(codec, stored.detail, &detail, error)) {
      return false;
    }
    size_t cut = detail.find('\n');
    if (cut == std::string::npos || !stepsFromJson(detail.substr(0, cut), detail.substr(cut + 1), run)) {
      *error = "a stored record is malformed";
      return false;
    }
    // The stepTimes of the stored run are not consulted on this path.
    return true;
  }
  RunRecord read;
  if (!replay(*run, run->raw, &read)) {
    *error = "a stored run's bytes give no run";
    return false;
  }
  // Only these two are taken from the replay; verdict, model and the other columns stay as the
  // caller gave them. The steps must be in place before decodeStepTimes, which fills in the times
  // of existing steps.
  run->steps = std::move(read.steps);
  run->diagnosis = std::move(read.diagnosis);
  if (!decodeStepTimes(stored.stepTimes, run)) {
    *error = "a stored run's step times are malformed";
    return false;
  }
  return true;
}

std::string failedStepsText(const RunRecord &run) {
  std::string out;
  for (const RunStep &step : run.steps) {
    if (step.result == STEP_FAILED) {
      out += (out.empty() ? "" : "\n") + step.name;
    }
  }
  return out;
}

// Only the tester's pins are listed: rows with tester pins 3 and 7 give the kind's name followed
// by "3,7". A fault without rows leaves the name and a trailing space.
std::string faultsText(const RunRecord &run) {
  std::string out;
  for (const Fault &fault : run.diagnosis) {
    std::string pins;
    for (const FaultRow &row : fault.rows) {
      pins += (pins.empty() ? "" : ",") + row.testerPin;
    }
    out += (out.empty() ? "" : "\n") + std::string(faultKindName(fault.kind)) + " " + pins;
  }
  return out;
}

}  // namespace station
