/*
 * Reads a directory of terminal streams through the station's reader into run records, and renders
 * such records as SQL inserts and as export text. Times, stations and serial numbers are derived
 * from a fixed start and each file's position, so the same files in the same order give the same
 * input to the reader. The inserts and the export both number runs by their place in the vector,
 * so they agree only when given the same one.
 */
#include "storeFixtures.h"

#include <algorithm>
#include <map>

#include "reader.h"
#include "recordJson.h"
#include "streamFiles.h"

using namespace station;

namespace {

// Feeds `data` a line at a time, each `stepMs` after the one before.
void readLines(const std::string &data, ReaderOptions options, int64_t startMs, int64_t stepMs,
               std::vector<RunRecord> *runs) {
  Reader reader;
  readerInit(&reader, options, 0, [&](RunRecord &&run) { runs->push_back(std::move(run)); });
  int64_t now = startMs;
  for (size_t at = 0; at < data.size();) {
    size_t end = data.find('\n', at);
    end = end == std::string::npos ? data.size() : end + 1;
    readerFeed(&reader, (const uint8_t *)data.data() + at, end - at, now);
    // The gap also grows by 0 to 6 ms with the line's offset: at offset 10 a step of 9 becomes 12.
    // It depends on the data alone, so it repeats exactly.
    now += stepMs + (int64_t)(at % 7);
    at = end;
  }
  readerFinish(&reader, now);
}

// Doubles each single quote, as SQL literals need: O'K becomes 'O''K'.
std::string sqlText(const std::string &text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') {
      out += '\'';
    }
  }
  return out + "'";
}

// The byte 0x1b becomes '\x1b'::bytea for PostgreSQL and X'1b' otherwise.
std::string sqlBlob(const std::string &bytes, bool postgres) {
  static const char HEX[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(HEX[c >> 4]);
    hex.push_back(HEX[c & 15]);
  }
  return postgres ? "'\\x" + hex + "'::bytea" : "X'" + hex + "'";
}

}  // namespace

std::vector<RunRecord> scenarioRuns(const std::string &streamsDir) {
  std::vector<RunRecord> runs;
  std::vector<std::string> names = streamFiles(streamsDir);
  std::string all;
  int64_t start = 1797552000000;  // 2026-12-18T00:00:00Z
  for (size_t k = 0; k < names.size(); k++) {
    std::string data = readFile(streamsDir + "/" + names[k]);
    ReaderOptions options;
    options.station = k % 2 == 0 ? "st-1" : "st-2";
    options.source = "file:" + names[k] + "#0";
    // Streams 0 and 3 share SN-0, 6 and 9 share SN-1; those between have no serial number.
    if (k % 3 == 0) {
      options.hasSerialNumber = true;
      options.serialNumber = "SN-" + std::to_string(k / 6);  // two streams a unit: a retest
    }
    options.expectedModel = k % 5 == 0 ? 12 : -1;
    readLines(data, options, start + (int64_t)k * 3600000, 9, &runs);
    all += data;
    // The noise goes into the joined stream only. Its last byte follows the line feed, so it lands
    // at the head of the next stream's first line.
    all += k % 4 == 0 ? std::string("\x1b[0mnoise\x01\r\n\xff", 13) : std::string();
  }
  // All of them in one stream, the last but one cut short by a reset.
  size_t cut = all.rfind(
      "\x1b"
      "c");
  // Removes the 30 bytes before the last terminal reset (ESC c); the test on 40 keeps the
  // subtraction from wrapping. The literal is split because "\x1bc" would be read as one hex
  // escape.
  if (cut != std::string::npos && cut > 40) {
    all.erase(cut - 30, 30);
  }
  ReaderOptions options;
  options.station = "st-3";
  options.source = "journal:all";
  readLines(all, options, start + 86400000 + 5000, 4, &runs);
  return runs;
}

std::string schemaV1Inserts(const std::vector<RunRecord> &runs, bool postgres) {
  std::string sql = "BEGIN;\n";
  for (size_t k = 0; k < runs.size(); k++) {
    const RunRecord &r = runs[k];
    auto orNull = [](bool has, const std::string &value) { return has ? value : std::string("NULL"); };
    sql +=
        "INSERT INTO runs (id, station, source, source_start, source_end, started_ms, ended_ms, model_number,"
        " model_name, expected_model, serial_number, verdict, unexplained_bytes, steps, diagnosis, raw) VALUES (" +
        std::to_string(k + 1) + ", " + sqlText(r.station) + ", " + sqlText(r.source) + ", " +
        std::to_string(r.sourceStart) + ", " + std::to_string(r.sourceEnd) + ", " + std::to_string(r.startedMs) +
        ", " + std::to_string(r.endedMs) + ", " + orNull(r.modelNumber >= 0, std::to_string(r.modelNumber)) +
        ", " + orNull(r.modelNumber >= 0, sqlText(r.modelName)) + ", " +
        orNull(r.expectedModel >= 0, std::to_string(r.expectedModel)) + ", " +
        orNull(r.hasSerialNumber, sqlText(r.serialNumber)) + ", " + sqlText(verdictName(r.verdict)) + ", " +
        std::to_string(r.unexplainedBytes) + ", " + sqlText(stepsToJson(r)) + ", " + sqlText(diagnosisToJson(r)) +
        ", " + sqlBlob(r.raw, postgres) + ");\n";
    for (size_t p = 0; p < r.steps.size(); p++) {
      const RunStep &s = r.steps[p];
      // No columns are named, so the values must follow the table's own column order.
      sql += "INSERT INTO run_steps VALUES (" + std::to_string(k + 1) + ", " + std::to_string(p) + ", " +
             sqlText(s.name) + ", " + sqlText(stepResultName(s.result)) + ", " + std::to_string(s.startedMs) +
             ", " + std::to_string(s.endedMs) + ");\n";
    }
  }
  // Explicit ids do not advance PostgreSQL's sequence. With `false` the next id handed out is
  // exactly the one given: 41 after 40 runs.
  if (postgres) {
    sql += "SELECT setval(pg_get_serial_sequence('runs', 'id'), " + std::to_string(runs.size() + 1) +
           ", false);\n";
  }
  return sql + "COMMIT;\n";
}

std::string schemaV1Export(std::vector<RunRecord> runs, bool attempts) {
  std::map<std::string, int64_t> counts;
  for (size_t k = 0; k < runs.size(); k++) {
    runs[k].id = (int64_t)k + 1;
    // Attempts are counted per serial number in id order, before the sort; runs without one get 0.
    runs[k].attempt = attempts && runs[k].hasSerialNumber ? ++counts[runs[k].serialNumber] : 0;
  }
  // Equal start times fall back to the id, which is unique, so the order is fully fixed.
  std::stable_sort(runs.begin(), runs.end(), [](const RunRecord &a, const RunRecord &b) {
    return a.startedMs != b.startedMs ? a.startedMs < b.startedMs : a.id < b.id;
  });
  std::string out;
  for (const RunRecord &run : runs) {
    out += recordToJson(run) + "\n";
  }
  return out;
}
