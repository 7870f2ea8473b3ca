// The station's reader on the firmware's own terminal streams: every
// scenario's record (verdict, model, steps, diagnosis), run splitting at
// resets and stream ends, resynchronisation after noise, the work order's
// model, and that how the bytes are chunked changes nothing.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "catalogue.h"
#include "deviceQuenmark8mp.h"
#include "diagnosis.h"
#include "reader.h"
#include "recordJson.h"
#include "streamFiles.h"

using namespace station;

namespace {

std::string stream(const std::string &name) {
  std::string data = readFile(std::string(STATION_STREAMS_DIR) + "/" + name + ".log");
  EXPECT_FALSE(data.empty()) << name;
  return data;
}

nlohmann::json expectation(const std::string &name) {
  return nlohmann::json::parse(readFile(std::string(STATION_STREAMS_DIR) + "/" + name + ".expect.json"));
}

// Reads `data` in chunks of `chunk` bytes (0: all at once), then the end.
std::vector<RunRecord> readAll(const std::string &data, size_t chunk = 0, ReaderOptions options = {},
                               bool finish = true) {
  std::vector<RunRecord> runs;
  Reader reader;
  options.station = options.station.empty() ? "test" : options.station;
  readerInit(&reader, options, 0, [&](RunRecord &&run) { runs.push_back(std::move(run)); });
  size_t step = chunk == 0 ? data.size() : chunk;
  for (size_t at = 0; at < data.size(); at += step) {
    readerFeed(&reader, (const uint8_t *)data.data() + at, std::min(step, data.size() - at), (int64_t)at);
  }
  if (finish) {
    readerFinish(&reader, (int64_t)data.size());
  }
  return runs;
}

const char *const SCENARIOS[] = {"good",
                                 "good-plain",
                                 "wire-open",
                                 "wire-stuck-high",
                                 "wire-stuck-low",
                                 "wire-short",
                                 "wires-swapped",
                                 "two-faults",
                                 "stuck-high-and-short",
                                 "short-high",
                                 "short-neighbours",
                                 "open-pulled-up",
                                 "usb-port-failed",
                                 "gpio-echo-lost",
                                 "boot-timeout",
                                 "unknown-device"};

class Scenario : public ::testing::TestWithParam<const char *> {};

// The record of each scenario: the terminal's verdict, the model, the
// steps in the model's order, and the diagnosis with its rows.
TEST_P(Scenario, RecordsWhatTheTerminalSays) {
  std::string data = stream(GetParam());
  nlohmann::json want = expectation(GetParam());
  std::vector<RunRecord> runs = readAll(data);
  ASSERT_EQ(runs.size(), 1u);
  const RunRecord &run = runs[0];

  EXPECT_EQ(verdictName(run.verdict), want["verdict"].get<std::string>());
  EXPECT_EQ(run.unexplainedBytes, 0u);
  EXPECT_EQ(run.sourceStart, 0u);
  EXPECT_EQ(run.sourceEnd, data.size());
  EXPECT_EQ(run.raw, data);
  if (want["model"].is_null()) {
    EXPECT_EQ(run.modelNumber, -1);
    ASSERT_EQ(run.steps.size(), 1u);
    EXPECT_EQ(run.steps[0].name, "Boot");
    EXPECT_EQ(run.steps[0].result, STEP_FAILED);
  } else {
    EXPECT_EQ(run.modelNumber, want["model"].get<int>());
    EXPECT_EQ(run.modelName, want["model_name"].get<std::string>());
    // Boot, then the model's steps from index 1 on, each with a result.
    const TestConfig_t &conf = catalogueModel(run.modelNumber)->testConfig;
    ASSERT_EQ(run.steps.size(), conf.testStepsCount);
    EXPECT_EQ(run.steps[0].name, "Boot");
    for (const RunStep &s : run.steps) {
      EXPECT_NE(s.result, STEP_INCOMPLETE) << s.name;
      EXPECT_LE(s.startedMs, s.endedMs);
    }
  }
  // A failed verdict has a failed step; a good run none.
  bool anyFailed = false;
  for (const RunStep &s : run.steps) {
    anyFailed = anyFailed || s.result == STEP_FAILED;
  }
  EXPECT_EQ(anyFailed, run.verdict == VERDICT_FAILED);

  ASSERT_EQ(run.diagnosis.size(), want["diagnosis"].size()) << recordToJson(run);
  for (size_t k = 0; k < run.diagnosis.size(); k++) {
    const Fault &f = run.diagnosis[k];
    EXPECT_EQ(faultKindName(f.kind), want["diagnosis"][k]["kind"].get<std::string>()) << recordToJson(run);
    std::vector<std::string> pins;
    for (const FaultRow &row : f.rows) {
      pins.push_back(row.testerPin);
    }
    EXPECT_EQ(pins, want["diagnosis"][k]["tester_pins"].get<std::vector<std::string>>()) << recordToJson(run);
    EXPECT_FALSE(f.cause.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Firmware, Scenario, ::testing::ValuesIn(SCENARIOS),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           std::string name = info.param;
                           for (char &c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

TEST(Diagnosis, NamesTheRowsInOperatorTerms) {
  std::vector<RunRecord> runs = readAll(stream("wire-open"));
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].diagnosis.size(), 1u);
  const FaultRow &row = runs[0].diagnosis[0].rows.at(0);
  EXPECT_EQ(row.testerPin, "PA4");
  EXPECT_EQ(row.dutPin, "ENET2-TXD3");
  EXPECT_EQ(row.dutNumber, 173u);
}

// Lines that no fault of the model's table explains: a mismatch line
// naming a row with the wrong DUT pin, and a row reported once only.
TEST(Diagnosis, WhatNoCandidateExplainsIsUnexplained) {
  const TestConfig_t &conf = deviceQuenmark8mp.testConfig;
  std::vector<TerminalLine> lines = {
      {LINE_RED, "GPIO single 1 for PA5 ENET2-MDIO 175 (should be 0) <========== FAILED", 0},
  };
  std::vector<Fault> faults = diagnoseGpio(conf, lines);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind, FAULT_UNEXPLAINED);
  ASSERT_EQ(faults[0].rows.size(), 1u);
  EXPECT_EQ(faults[0].rows[0].testerPin, "PA5");

  lines = {{LINE_RED, "GPIO single 1 for PA5 SPI1-CS0 175 (should be 0) <========== FAILED", 0}};
  faults = diagnoseGpio(conf, lines);
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].kind, FAULT_UNEXPLAINED);
  EXPECT_TRUE(faults[0].rows.empty());
}

// Several runs in one stream: each recorded, offsets tiling the stream.
TEST(Splitting, ConsecutiveRunsTileTheStream) {
  std::string a = stream("good"), b = stream("wire-short"), c = stream("boot-timeout");
  std::vector<RunRecord> runs = readAll(a + b + c);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].verdict, VERDICT_OK);
  EXPECT_EQ(runs[1].verdict, VERDICT_FAILED);
  EXPECT_EQ(runs[2].verdict, VERDICT_FAILED);
  EXPECT_EQ(runs[1].sourceStart, a.size());
  EXPECT_EQ(runs[2].sourceStart, a.size() + b.size());
  EXPECT_EQ(runs[2].sourceEnd, a.size() + b.size() + c.size());
  EXPECT_EQ(runs[1].raw, b);
}

// The boot-timeout run has 31 cleared screens, all in one run's boot step.
TEST(Splitting, LaterCountScreensBelongToTheBootStep) {
  std::vector<RunRecord> runs = readAll(stream("boot-timeout"));
  ASSERT_EQ(runs.size(), 1u);
  const RunStep &boot = runs[0].steps[0];
  ASSERT_EQ(boot.lines.size(), 31u * 2 + 1);
  EXPECT_EQ(boot.lines[1].text, "Waiting for DUT... 30");
  EXPECT_EQ(boot.lines[61].text, "Waiting for DUT... 0");
  EXPECT_EQ(boot.lines[62].text, "Boot (timeout) <========== FAILED");
  EXPECT_EQ(boot.lines[62].color, LINE_RED);
}

// A reset before the verdict: the cut run is incomplete with the steps it
// reached, the step it was in unfinished; the next run is whole.
TEST(Splitting, AResetCutsARunIncomplete) {
  std::string a = stream("good"), b = stream("good-plain");
  size_t cut = a.find("Starting USB test ...");
  ASSERT_NE(cut, std::string::npos);
  cut = a.find("\r\n", cut) + 2;  // after the USB start line
  std::vector<RunRecord> runs = readAll(a.substr(0, cut) + b);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].verdict, VERDICT_INCOMPLETE);
  EXPECT_EQ(runs[0].modelNumber, 13);
  EXPECT_EQ(runs[0].steps.back().name, "USB test");
  EXPECT_EQ(runs[0].steps.back().result, STEP_INCOMPLETE);
  EXPECT_EQ(runs[0].steps[runs[0].steps.size() - 2].result, STEP_OK);
  EXPECT_EQ(runs[0].sourceEnd, cut);
  EXPECT_EQ(runs[0].unexplainedBytes, 0u);
  EXPECT_EQ(runs[1].verdict, VERDICT_OK);
  EXPECT_EQ(runs[1].modelNumber, 12);
}

TEST(Splitting, TheEndOfTheStreamCutsARunIncomplete) {
  std::string a = stream("good");
  size_t cut = a.find("Gpio test OK");
  std::vector<RunRecord> runs = readAll(a.substr(0, cut));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].verdict, VERDICT_INCOMPLETE);
  EXPECT_EQ(runs[0].steps.back().name, "Gpio test");
  // The prefix of the cut line explains nothing.
  EXPECT_EQ(runs[0].unexplainedBytes, strlen("\x1b[32m"));
  // Without the end of the stream, nothing is recorded yet.
  EXPECT_TRUE(readAll(a.substr(0, cut), 0, {}, false).empty());
}

// A reset in the middle of a line: the cut line's bytes are unexplained,
// and the run it belonged to is cut by the next one.
TEST(Resync, AResetInTheMiddleOfALine) {
  std::string a = stream("good"), b = stream("good");
  size_t at = a.find("Starting SDRAM test ...") + 5;
  std::vector<RunRecord> runs = readAll(a.substr(0, at) + b);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].verdict, VERDICT_INCOMPLETE);
  EXPECT_EQ(runs[0].unexplainedBytes, strlen("\x1b[0m") + 5);
  EXPECT_EQ(runs[1].verdict, VERDICT_OK);
  EXPECT_EQ(runs[1].unexplainedBytes, 0u);
}

// Line noise: bytes between lines, a damaged prefix, a byte inside a line.
// Each is counted, the lines around it are read, the run stays whole.
TEST(Resync, NoiseIsCountedAndTheRunGoesOn) {
  std::string a = stream("wire-short");
  std::vector<RunRecord> clean = readAll(a);
  ASSERT_EQ(clean.size(), 1u);

  struct Case {
    const char *name;
    std::string noisy;
    uint64_t unexplained;
    size_t linesLost;
  };
  size_t usb = a.find("\x1b[0mStarting USB test ...");
  size_t ping = a.find("\x1b[0mStarting Serial ping test ...");
  std::string betweenLines = a.substr(0, usb) + std::string("\x00\xff~x", 4) + a.substr(usb);
  std::string damagedPrefix = a.substr(0, usb) + "\x1b[7m" + a.substr(usb + 4);
  std::string insideLine = a;
  insideLine[ping + 10] = '\x07';
  size_t pingLine = a.find("\r\n", ping) + 2 - ping;
  const Case cases[] = {
      {"between lines", betweenLines, 4, 0},
      {"damaged prefix", damagedPrefix, pingLine + 0, 1},
      {"byte inside a line", insideLine, pingLine, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RunRecord> runs = readAll(c.noisy);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].raw, c.noisy);
    size_t lines = 0, cleanLines = 0;
    for (const RunStep &s : runs[0].steps) lines += s.lines.size();
    for (const RunStep &s : clean[0].steps) cleanLines += s.lines.size();
    EXPECT_EQ(lines + c.linesLost, cleanLines);
    if (c.linesLost == 0) {
      EXPECT_EQ(runs[0].unexplainedBytes, c.unexplained);
      EXPECT_EQ(runs[0].verdict, VERDICT_FAILED);
      EXPECT_EQ(runs[0].diagnosis.size(), 1u);
    } else {
      EXPECT_GT(runs[0].unexplainedBytes, 0u);
    }
  }
}

// Random noise anywhere never stops the reader: a clean run after it is
// recorded whole. (Lines of a run whose start the noise spoilt belong to no
// run: they are counted in the next run's span.)
TEST(Resync, RandomNoiseThenACleanRun) {
  std::mt19937 rng(15);
  std::string good = stream("good");
  std::vector<RunRecord> clean = readAll(good);
  ASSERT_EQ(clean.size(), 1u);
  for (int round = 0; round < 50; round++) {
    std::string noisy = stream("wire-open");
    for (int k = 0; k < 30; k++) {
      noisy[rng() % noisy.size()] = (char)(rng() & 0xff);
    }
    std::vector<RunRecord> runs = readAll(noisy + good);
    ASSERT_GE(runs.size(), 1u);
    const RunRecord &last = runs.back();
    EXPECT_EQ(last.verdict, VERDICT_OK);
    EXPECT_EQ(last.sourceEnd, noisy.size() + good.size());
    EXPECT_EQ(last.raw.substr(last.raw.size() - good.size()), good);
    EXPECT_EQ(stepsToJson(last).size(), stepsToJson(clean[0]).size());
    uint64_t unexplained = 0;
    for (const RunRecord &r : runs) unexplained += r.unexplainedBytes;
    EXPECT_GT(unexplained, 0u);
  }
}

// The work order's model: a plain model announced on a -WLAN order is a
// mismatch whatever the terminal said; the right model keeps its verdict.
TEST(WorkOrder, AnotherModelIsAMismatch) {
  struct Case {
    const char *stream;
    int expected;
    Verdict verdict;
  };
  const Case cases[] = {
      {"good-plain", 13, VERDICT_MISMATCH}, {"good-plain", 12, VERDICT_OK},       {"good", 13, VERDICT_OK},
      {"wire-open", 12, VERDICT_MISMATCH},  {"boot-timeout", 13, VERDICT_FAILED},  // no model announced
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.stream) + " on order " + std::to_string(c.expected));
    ReaderOptions o;
    o.expectedModel = c.expected;
    o.hasSerialNumber = true;
    o.serialNumber = "SN-0042";
    std::vector<RunRecord> runs = readAll(stream(c.stream), 0, o);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].verdict, c.verdict);
    EXPECT_EQ(runs[0].expectedModel, c.expected);
    EXPECT_EQ(runs[0].serialNumber, "SN-0042");
  }
}

// However the bytes arrive, the records are the same (times aside).
TEST(Chunking, RecordsDoNotDependOnHowBytesArrive) {
  std::string data = stream("good") + stream("two-faults") + stream("good-plain").substr(0, 900);
  std::vector<RunRecord> whole = readAll(data);
  for (size_t chunk : {1u, 2u, 7u, 64u, 1000u}) {
    SCOPED_TRACE(chunk);
    std::vector<RunRecord> parts = readAll(data, chunk);
    ASSERT_EQ(parts.size(), whole.size());
    for (size_t k = 0; k < whole.size(); k++) {
      RunRecord a = whole[k], b = parts[k];
      EXPECT_EQ(a.raw, b.raw);
      EXPECT_EQ(a.sourceStart, b.sourceStart);
      EXPECT_EQ(a.sourceEnd, b.sourceEnd);
      EXPECT_EQ(stepsToJson(a).size(), stepsToJson(b).size());
      EXPECT_EQ(diagnosisToJson(a), diagnosisToJson(b));
      EXPECT_EQ(a.verdict, b.verdict);
      EXPECT_EQ(a.unexplainedBytes, b.unexplainedBytes);
    }
  }
}

// The JSON form: every field of the format, and steps read back equal.
TEST(Json, RecordHasTheFormatsFields) {
  ReaderOptions o;
  o.station = "line-3";
  std::vector<RunRecord> runs = readAll(stream("wire-open"), 0, o);
  ASSERT_EQ(runs.size(), 1u);
  runs[0].startedMs = 1797621621123;  // 2026-12-18T19:20:21.123Z
  nlohmann::json j = nlohmann::json::parse(recordToJson(runs[0]));
  for (const char *key : {"id", "station", "started", "ended", "model", "expected_model", "serial_number",
                          "verdict", "steps", "diagnosis", "unexplained_bytes"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j.size(), 11u);
  EXPECT_EQ(j["started"], "2026-12-18T19:20:21.123Z");
  EXPECT_EQ(j["station"], "line-3");
  EXPECT_EQ(j["model"]["number"], 13);
  EXPECT_EQ(j["model"]["name"], "Quenmark-8MP-WLAN");
  EXPECT_TRUE(j["expected_model"].is_null());
  EXPECT_TRUE(j["serial_number"].is_null());
  EXPECT_EQ(j["verdict"], "failed");
  EXPECT_EQ(j["steps"][0]["name"], "Boot");
  EXPECT_EQ(j["steps"][0]["lines"][0]["color"], "normal");
  EXPECT_EQ(j["diagnosis"][0]["kind"], "stuck-low");
  EXPECT_EQ(j["diagnosis"][0]["rows"][0],
            (nlohmann::json{{"tester_pin", "PA4"}, {"dut_pin", "ENET2-TXD3"}, {"dut_number", 173}}));

  RunRecord back;
  ASSERT_TRUE(stepsFromJson(stepsToJson(runs[0]), diagnosisToJson(runs[0]), &back));
  EXPECT_EQ(stepsToJson(back), stepsToJson(runs[0]));
  EXPECT_EQ(diagnosisToJson(back), diagnosisToJson(runs[0]));
}

TEST(Json, IsoTimes) {
  int64_t ms = 0;
  EXPECT_TRUE(parseIsoTimeMs("2026-12-18T19:20:21.123Z", &ms));
  EXPECT_EQ(ms, 1797621621123);
  EXPECT_EQ(isoTimeMs(ms), "2026-12-18T19:20:21.123Z");
  // The edges of the four-digit years, the epoch and a leap day; beyond
  // them, the years as a number gives them.
  const std::pair<int64_t, const char *> times[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
      {-62135596800001, "0000-12-31T23:59:59.999Z"},
      {-62167219200001, "-001-12-31T23:59:59.999Z"},
  };
  for (const auto &[utcMs, text] : times) {
    EXPECT_EQ(isoTimeMs(utcMs), text);
  }
  EXPECT_TRUE(parseIsoTimeMs("2026-12-18T19:20:21", &ms));
  EXPECT_EQ(ms, 1797621621000);
  for (const char *bad : {"", "2026-12-18", "2026-13-18T19:20:21Z", "2026-12-18T19:20:21+02:00", "yesterday"}) {
    EXPECT_FALSE(parseIsoTimeMs(bad, &ms)) << bad;
  }
}

}  // namespace
