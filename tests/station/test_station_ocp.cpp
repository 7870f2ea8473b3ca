// The station's OCP writer: what each step result and verdict becomes, the
// GPIO faults as diagnoses a Pareto can count, the sequence numbers and
// times, and records that miss fields or carry bytes that are no UTF-8.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ocp.h"

using json = nlohmann::json;

namespace {

json line(const char *color, const char *text) { return {{"color", color}, {"text", text}}; }

// The default times lie within the run's four seconds; a test of the time order passes its own.
json step(const char *name, const char *result, json lines, const char *started = "2026-12-18T10:00:01.000Z",
          const char *ended = "2026-12-18T10:00:02.500Z") {
  return {{"name", name}, {"result", result}, {"lines", lines}, {"started", started}, {"ended", ended}};
}

// `diagnosis` holds the GPIO faults and belongs to the run, not to a step; the writer has to find
// the step they go with.
json run(const char *verdict, json steps, json diagnosis = json::array()) {
  return {{"id", 7},
          {"station", "line-1"},
          {"started", "2026-12-18T10:00:00.000Z"},
          {"ended", "2026-12-18T10:00:04.000Z"},
          {"model", {{"number", 13}, {"name", "Quenmark-8MP-WLAN"}}},
          {"expected_model", 13},
          {"serial_number", "SN1"},
          {"verdict", verdict},
          {"steps", steps},
          {"diagnosis", diagnosis},
          {"unexplained_bytes", 0}};
}

// The output is one JSON document per line. parse throws on a line that is not, so each test that
// comes through here also checks that a log text never breaks a line.
std::vector<json> artifacts(const json &record) {
  std::vector<json> out;
  std::istringstream text(station::runOcp(record));
  for (std::string l; std::getline(text, l);) {
    out.push_back(json::parse(l));
  }
  return out;
}

// The artifacts of step `id` that are of `kind`.
std::vector<json> stepArtifacts(const std::vector<json> &all, const std::string &id, const char *kind) {
  std::vector<json> out;
  for (const json &a : all) {
    // The order of the conditions matters: `a` is const, and operator[] on a const object must not
    // be given a missing key, so contains comes first. Step ids are strings ("0", "1"), not
    // numbers.
    if (a.contains("testStepArtifact") && a["testStepArtifact"]["testStepId"] == id &&
        a["testStepArtifact"].contains(kind)) {
      out.push_back(a["testStepArtifact"][kind]);
    }
  }
  return out;
}

// Gives the first artifact of `kind`, or JSON null when the run has none, which callers can test
// with is_null.
json runArtifact(const std::vector<json> &all, const char *kind) {
  for (const json &a : all) {
    if (a.contains("testRunArtifact") && a["testRunArtifact"].contains(kind)) {
      return a["testRunArtifact"][kind];
    }
  }
  return json();
}

// Each row fills either `verdict` or `symptom`, not both: a step that finished has a result
// diagnosis, and one cut short has an error in its place.
struct StepCase {
  const char *what;
  json step;
  const char *status;   // testStepEnd's
  const char *verdict;  // the result diagnosis's, "" for none
  const char *type;
  const char *message;
  const char *symptom;  // the step's error, "" for none
};

TEST(StationOcp, EachStepResultHasItsEndAndDiagnosis) {
  // A diagnosis verdict is a short step name with -pass or -fail, so "Serial ping test" gives
  // ping-fail; a step the writer's table lacks still gets one from its own name, as Boot gives
  // boot-pass.
  const StepCase cases[] = {
      {"passed", step("USB test", "ok", {line("normal", "Starting USB test ..."), line("green", "USB test OK")}),
       "COMPLETE", "usb-pass", "PASS", "step passed", ""},
      {"failed: the first red line",
       step("PCIe test", "failed",
            {line("normal", "Starting PCIe test ..."), line("red", "PCIe link down"),
             line("red", "PCIe test <========== FAILED")}),
       "COMPLETE", "pcie-fail", "FAIL", "PCIe link down", ""},
      {"failed without a red line", step("Serial ping test", "failed", {line("normal", "x")}), "COMPLETE",
       "ping-fail", "FAIL", "step failed", ""},
      {"a step outside the table", step("Boot", "ok", {line("green", "Boot OK")}), "COMPLETE", "boot-pass", "PASS",
       "step passed", ""},
      {"incomplete", step("WLAN test", "incomplete", {line("normal", "Starting WLAN test ...")}), "ERROR", "", "",
       "", "step-incomplete"},
  };
  for (const StepCase &c : cases) {
    // The run's verdict is "failed" for every row, the passing ones too, so the expected values
    // have to come from the step's own result.
    std::vector<json> all = artifacts(run("failed", {c.step}));
    ASSERT_EQ(stepArtifacts(all, "0", "testStepStart").size(), 1u) << c.what;
    EXPECT_EQ(stepArtifacts(all, "0", "testStepStart")[0]["name"], c.step["name"]) << c.what;
    std::vector<json> ends = stepArtifacts(all, "0", "testStepEnd");
    ASSERT_EQ(ends.size(), 1u) << c.what;
    EXPECT_EQ(ends[0]["status"], c.status) << c.what;
    std::vector<json> diagnoses = stepArtifacts(all, "0", "diagnosis");
    std::vector<json> errors = stepArtifacts(all, "0", "error");
    // A row without a verdict is the cut step: a diagnosis there would count an unfinished step as
    // passed or failed.
    if (c.verdict[0] != '\0') {
      ASSERT_EQ(diagnoses.size(), 1u) << c.what;
      EXPECT_EQ(diagnoses[0]["verdict"], c.verdict) << c.what;
      EXPECT_EQ(diagnoses[0]["type"], c.type) << c.what;
      EXPECT_EQ(diagnoses[0]["message"], c.message) << c.what;
      EXPECT_TRUE(errors.empty()) << c.what;
    } else {
      EXPECT_TRUE(diagnoses.empty()) << c.what;
      ASSERT_EQ(errors.size(), 1u) << c.what;
      EXPECT_EQ(errors[0]["symptom"], c.symptom) << c.what;
    }
    std::vector<json> logs = stepArtifacts(all, "0", "log");
    // Every console line becomes one log entry in its order. The failed PCIe step's three lines
    // give INFO, ERROR, ERROR, since red alone decides the severity.
    ASSERT_EQ(logs.size(), c.step["lines"].size()) << c.what;
    for (size_t k = 0; k < logs.size(); k++) {
      EXPECT_EQ(logs[k]["message"], c.step["lines"][k]["text"]) << c.what;
      EXPECT_EQ(logs[k]["severity"], c.step["lines"][k]["color"] == "red" ? "ERROR" : "INFO") << c.what;
    }
  }
}

TEST(StationOcp, VerdictGivesTheRunsEndAndError) {
  struct Case {
    const char *verdict;
    const char *status;
    const char *result;
    const char *symptom;  // the run's error, "" for none
  };
  // Status says whether the run got to its end, result what it found: a failed run is COMPLETE
  // with FAIL, while an incomplete or mismatched one is ERROR and gives no judgement of the board.
  const Case cases[] = {
      {"ok", "COMPLETE", "PASS", ""},
      {"failed", "COMPLETE", "FAIL", ""},
      {"incomplete", "ERROR", "NOT_APPLICABLE", "run-incomplete"},
      {"mismatch", "ERROR", "NOT_APPLICABLE", "model-mismatch"},
  };
  for (const Case &c : cases) {
    // An empty {} passed for `lines` becomes JSON null, not an empty array, so the writer must
    // also take a step whose lines are null.
    std::vector<json> all = artifacts(run(c.verdict, {step("Boot", "ok", {})}));
    // testRunEnd has to be the very last artifact. On another kind, operator[] adds a null and
    // contains gives false, so the assertion fails cleanly before the fields are read.
    ASSERT_TRUE(all.back()["testRunArtifact"].contains("testRunEnd")) << c.verdict;
    EXPECT_EQ(all.back()["testRunArtifact"]["testRunEnd"]["status"], c.status) << c.verdict;
    EXPECT_EQ(all.back()["testRunArtifact"]["testRunEnd"]["result"], c.result) << c.verdict;
    json error = runArtifact(all, "error");
    EXPECT_EQ(error.is_null() ? "" : error["symptom"].get<std::string>(), c.symptom) << c.verdict;
  }
}

TEST(StationOcp, GpioFaultsAreDiagnosesOfTheGpioStep) {
  // A fault lists one row for each pin involved: stuck-low has one, swapped has both ends of the
  // crossed pair and still counts as a single fault.
  json faults = {
      {{"kind", "stuck-low"},
       {"rows", {{{"tester_pin", "PA4"}, {"dut_pin", "ENET2-TXD3"}, {"dut_number", 173}}}},
       {"cause", "never reads high: short to ground"}},
      {{"kind", "swapped"},
       {"rows",
        {{{"tester_pin", "PB1"}, {"dut_pin", "UART3-TX"}, {"dut_number", 20}},
         {{"tester_pin", "PB2"}, {"dut_pin", "UART3-RX"}, {"dut_number", 21}}}},
       {"cause", "wires crossed"}},
  };
  // The GPIO step stands between two others, so its id is "1", and faults attached to the first or
  // last step by position would be noticed.
  json steps = {step("Boot", "ok", {}), step("Gpio test", "failed", {line("red", "PA4 (ENET2-TXD3) mismatch")}),
                step("USB test", "ok", {})};
  std::vector<json> all = artifacts(run("failed", steps, faults));
  std::vector<json> diagnoses = stepArtifacts(all, "1", "diagnosis");
  ASSERT_EQ(diagnoses.size(), 3u);  // two faults, then the step's result
  EXPECT_EQ(diagnoses[0]["verdict"], "gpio-stuck-low");
  EXPECT_EQ(diagnoses[0]["type"], "FAIL");
  // "module" is the hardwareInfoId that testRunStart declares in its dutInfo; the two must agree
  // for the diagnosis to refer to known hardware.
  EXPECT_EQ(diagnoses[0]["hardwareInfoId"], "module");
  EXPECT_EQ(diagnoses[0]["subcomponent"],
            json({{"type", "CONNECTOR"}, {"name", "ENET2-TXD3"}, {"location", "PA4 = DUT pin 173 ENET2-TXD3"}}));
  EXPECT_NE(diagnoses[0]["message"].get<std::string>().find("short to ground"), std::string::npos);
  EXPECT_EQ(diagnoses[1]["verdict"], "gpio-swapped");
  // The pins of a fault with several rows are joined into one name, so a swap stays one diagnosis;
  // the message below gives each pin's full wiring.
  EXPECT_EQ(diagnoses[1]["subcomponent"]["name"], "UART3-TX, UART3-RX");
  std::string message = diagnoses[1]["message"];
  EXPECT_NE(message.find("PB1 = DUT pin 20 UART3-TX"), std::string::npos) << message;
  EXPECT_NE(message.find("PB2 = DUT pin 21 UART3-RX"), std::string::npos) << message;
  EXPECT_EQ(diagnoses[2]["verdict"], "gpio-fail");
  // The steps on either side keep just their own result, so no fault is counted twice.
  EXPECT_EQ(stepArtifacts(all, "0", "diagnosis").size(), 1u);
  EXPECT_EQ(stepArtifacts(all, "2", "diagnosis").size(), 1u);

  // Faults in a record without steps still each have a diagnosis.
  all = artifacts(run("failed", json::array(), faults));
  // With no step to hold them, the writer makes a step "0" named "Gpio test"; it has a result of
  // its own, so two faults again give three diagnoses.
  diagnoses = stepArtifacts(all, "0", "diagnosis");
  ASSERT_EQ(diagnoses.size(), 3u);
  EXPECT_EQ(diagnoses[0]["verdict"], "gpio-stuck-low");
  EXPECT_EQ(diagnoses[1]["verdict"], "gpio-swapped");
  EXPECT_EQ(stepArtifacts(all, "0", "testStepStart")[0]["name"], "Gpio test");
}

TEST(StationOcp, SequenceFromZeroAndTimesThatNeverGoBack) {
  // The second step claims to start before the first ended.
  json steps = {
      step("Boot", "ok", {line("green", "Boot OK")}, "2026-12-18T10:00:01.000Z", "2026-12-18T10:00:03.000Z"),
      step("USB test", "ok", {}, "2026-12-18T10:00:02.000Z", "2026-12-18T10:00:03.500Z")};
  std::vector<json> all = artifacts(run("ok", steps));
  ASSERT_GE(all.size(), 2u);
  // The schema version takes number 0 and the run's start time, so the run's first real artifact
  // is number 1.
  EXPECT_EQ(all[0], json({{"schemaVersion", {{"major", 2}, {"minor", 0}}},
                          {"sequenceNumber", 0},
                          {"timestamp", "2026-12-18T10:00:00.000Z"}}));
  json start = all[1]["testRunArtifact"]["testRunStart"];
  EXPECT_EQ(start["name"], station::OCP_TEST_NAME);
  EXPECT_EQ(start["dutInfo"]["dutInfoId"], "SN1");
  EXPECT_EQ(start["dutInfo"]["hardwareInfos"][0], json({{"hardwareInfoId", "module"},
                                                        {"name", "Quenmark-8MP-WLAN"},
                                                        {"partNumber", "13"},
                                                        {"serialNumber", "SN1"}}));
  std::string last;
  for (size_t k = 0; k < all.size(); k++) {
    // The number equals the position in the output, so there are no gaps and steps do not start a
    // count of their own.
    EXPECT_EQ(all[k]["sequenceNumber"], k);
    std::string at = all[k]["timestamp"];
    // The stamps have one fixed width and one zone, so comparing them as text orders them by time.
    // Copied straight from the record they would go from 10:00:03.000 at the first step's end back
    // to 10:00:02.000 at the second's start, and fail here.
    EXPECT_GE(at, last) << k;
    last = at;
  }
  EXPECT_EQ(stepArtifacts(all, "1", "testStepStart").size(), 1u);
  // The final stamp is the run's own end, half a second after the last step's.
  EXPECT_EQ(last, "2026-12-18T10:00:04.000Z");
}

TEST(StationOcp, MissingFieldsAndBadBytesStillGiveWellFormedArtifacts) {
  std::string text = station::runOcp(json::object());
  std::vector<json> all = artifacts(json::object());
  ASSERT_EQ(all.size(), 4u);  // schemaVersion, testRunStart, the run's error, testRunEnd
  // With no start time the epoch is used, so the timestamp keeps its form and a reader can still
  // parse it.
  EXPECT_EQ(all[0]["timestamp"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(all[1]["testRunArtifact"]["testRunStart"]["dutInfo"]["dutInfoId"], "unknown");
  // A record without a verdict ends as an error, so an empty record is never taken for a pass.
  EXPECT_EQ(all[3]["testRunArtifact"]["testRunEnd"]["status"], "ERROR");

  json bad = step("Gpio test", "failed", {line("red", "x")});
  bad["lines"][0]["text"] = std::string("\x1b[31m \xff\xc0\x80 \xe2\x82\xac");
  // The raw text is kept beside the parsed artifacts because parsing turns the JSON escapes back
  // into the bytes they stand for.
  text = station::runOcp(run("failed", {bad}));
  json log = stepArtifacts(artifacts(run("failed", {bad})), "0", "log")[0];
  // The escape character is valid UTF-8 and comes back unchanged, unlike in the JUnit report; the
  // three stray bytes each become one U+FFFD.
  EXPECT_EQ(log["message"], "\x1b[31m \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd \xe2\x82\xac");
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // escaped, as JSON wants it
}

}  // namespace
