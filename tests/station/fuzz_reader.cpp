// libFuzzer target of the station's reader: any byte stream, fed whole and
// in pieces, must give the same runs; the runs tile the stream in order,
// each keeps its own bytes, counts no more unexplained bytes than it holds,
// and its record turns into JSON.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "reader.h"
#include "recordJson.h"

using namespace station;

namespace {

std::vector<RunRecord> readInPieces(const uint8_t *data, size_t size, size_t piece) {
  std::vector<RunRecord> runs;
  Reader reader;
  ReaderOptions options;
  options.station = "fuzz";
  options.expectedModel = 12;
  readerInit(&reader, options, 0, [&](RunRecord &&run) { runs.push_back(std::move(run)); });
  for (size_t at = 0; at < size; at += piece) {
    readerFeed(&reader, data + at, std::min(piece, size - at), (int64_t)at);
  }
  readerFinish(&reader, (int64_t)size);
  return runs;
}

void require(bool ok) {
  if (!ok) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  size_t piece = 1 + data[0] % 17;
  std::vector<RunRecord> whole = readInPieces(data + 1, size - 1, size);
  std::vector<RunRecord> pieces = readInPieces(data + 1, size - 1, piece);
  require(whole.size() == pieces.size());
  uint64_t at = 0;
  for (size_t k = 0; k < whole.size(); k++) {
    const RunRecord &a = whole[k], &b = pieces[k];
    require(a.sourceStart == at && a.sourceEnd >= a.sourceStart && a.sourceEnd <= size - 1);
    require(a.raw.size() == a.sourceEnd - a.sourceStart);
    require(a.raw == std::string((const char *)data + 1 + a.sourceStart, a.raw.size()));
    require(a.unexplainedBytes <= a.raw.size());
    require(a.raw == b.raw && a.sourceEnd == b.sourceEnd && a.verdict == b.verdict &&
            a.unexplainedBytes == b.unexplainedBytes && a.modelNumber == b.modelNumber &&
            a.steps.size() == b.steps.size() && diagnosisToJson(a) == diagnosisToJson(b));
    require(!recordToJson(a).empty());
    at = a.sourceEnd;
  }
  return 0;
}
