/*
 * Turns one run record, given as JSON, into a text of JSON Lines artifacts. runOcp walks the
 * record from start to end; helper functions build the body of each artifact, and emitRun or
 * emitStep wraps it and hands it to emit. That function is the only place that numbers, stamps and
 * appends a line, so the order of the calls is the order of the output. All of them share one
 * Stream, which lives for a single runOcp call. Missing or wrongly typed fields mostly fall back
 * to an empty, null or placeholder value.
 */
#include "ocp.h"

#include <stdint.h>

#include "recordJson.h"
#include "stepTable.h"

namespace station {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

const char *const OCP_TEST_NAME = "Brenvik tester";

namespace {

// The hardware every diagnosis names: the module under test.
const char *const MODULE_ID = "module";

// find() gives end() on a value that is not an object too, so a malformed parent reads the same as
// a missing field: an empty string.
std::string textField(const json &object, const char *name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a copy, so callers can loop over the result directly, and a missing or mistyped field
// simply gives no iterations.
json arrayField(const json &object, const char *name) {
  auto it = object.find(name);
  return it != object.end() && it->is_array() ? *it : json::array();
}

// The artifacts of one run as they are written: the sequence numbers and
// the times, which never go back (a step's times are the record's, a
// hostile or hand-edited record may disagree with itself).
struct Stream {
  std::string out;
  int64_t sequence = 0;
  int64_t lastMs = 0;
};

// Writes one artifact as one line. A time that does not parse, or lies before the last one,
// repeats the last one: 5000, 3000, 7000 come out as 5000, 5000, 7000. Until a first time parses,
// lastMs is 0 and the stamp is the epoch.
void emit(Stream &s, const char *kind, ordered body, const std::string &time) {
  int64_t ms = 0;
  if (parseIsoTimeMs(time, &ms) && ms > s.lastMs) {
    s.lastMs = ms;
  }
  // The ordered type keeps the keys as inserted, so the artifact's kind comes first in the line.
  ordered artifact;
  artifact[kind] = std::move(body);
  artifact["sequenceNumber"] = s.sequence++;
  artifact["timestamp"] = isoTimeMs(s.lastMs);
  // Indent -1 keeps the object on one line, and line ends inside strings are escaped, so the
  // newline added below is the only separator. Without the replace handler, dump would throw on
  // text that is not UTF-8.
  s.out += artifact.dump(-1, ' ', false, ordered::error_handler_t::replace);
  s.out += '\n';
}

void emitRun(Stream &s, const char *kind, ordered body, const std::string &time) {
  ordered run;
  run[kind] = std::move(body);
  emit(s, "testRunArtifact", std::move(run), time);
}

// The id is the step's position in the list, and it is what ties all artifacts of one step
// together.
void emitStep(Stream &s, size_t index, const char *kind, ordered body, const std::string &time) {
  ordered step;
  step["testStepId"] = std::to_string(index);
  step[kind] = std::move(body);
  emit(s, "testStepArtifact", std::move(step), time);
}

// The step's token (ping, gpio ...), or its name in lower case with dashes
// for the steps outside the table (boot, procedure).
std::string stepToken(const std::string &name) {
  for (const TestStepInfo_t &info : testStepTable) {
    if (name == info.name) {
      return info.token;
    }
  }
  std::string token;
  // Each run of other characters becomes a single dash, never a leading one, and a trailing dash
  // is removed after the loop: "I2C  Bus!" gives "i2c-bus-", then "i2c-bus".
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (c >= 'A' && c <= 'Z') {
      token += (char)(c - 'A' + 'a');
    } else if (plain) {
      token += c;
    } else if (!token.empty() && token.back() != '-') {
      token += '-';
    }
  }
  while (!token.empty() && token.back() == '-') {
    token.pop_back();
  }
  // A name without any ASCII letter or digit leaves nothing, and the verdict would then start with
  // its dash.
  return token.empty() ? "step" : token;
}

ordered faultDiagnosis(const json &fault) {
  std::string pins, dutPins;
  for (const json &row : arrayField(fault, "rows")) {
    if (!row.is_object()) {
      continue;
    }
    const json number = row.value("dut_number", json());
    std::string dutNumber = number.is_number_integer() ? std::to_string(number.get<int64_t>()) : "?";
    // A row with tester pin D5, DUT number 12 and DUT pin PA3 reads "D5 = DUT pin 12 PA3"; rows
    // are joined by commas. A number that is missing or not an integer shows as "?".
    pins += (pins.empty() ? "" : ", ") + textField(row, "tester_pin") + " = DUT pin " + dutNumber + " " +
            textField(row, "dut_pin");
    dutPins += (dutPins.empty() ? "" : ", ") + textField(row, "dut_pin");
  }
  std::string kind = textField(fault, "kind");
  ordered d;
  d["verdict"] = "gpio-" + (kind.empty() ? std::string("unexplained") : kind);
  d["type"] = "FAIL";
  d["message"] = kind + ": " + pins + " (tester = DUT); " + textField(fault, "cause");
  d["hardwareInfoId"] = MODULE_ID;
  d["subcomponent"] = {{"type", "CONNECTOR"}, {"name", dutPins}, {"location", pins}};
  return d;
}

// The step's result: a diagnosis for a step that ended, an error for one
// cut short.
void emitResult(Stream &s, size_t index, const json &step, const std::string &ended) {
  // Any result other than these two, a missing one included, counts as incomplete.
  // emitStepArtifacts makes the same test for the end status; the two must agree, or a step could
  // report an error and still end COMPLETE.
  std::string result = textField(step, "result");
  if (result != "ok" && result != "failed") {
    emitStep(s, index, "error",
             {{"symptom", "step-incomplete"},
              {"message", "cut by a reset or the end of the stream before its result line"}},
             ended);
    return;
  }
  bool ok = result == "ok";
  std::string message = ok ? "step passed" : "step failed";
  // Only a failed step looks for a red line, and the first one wins; the default message stays
  // when there is none.
  for (const json &line : arrayField(step, "lines")) {
    if (!ok && line.is_object() && textField(line, "color") == "red") {
      message = textField(line, "text");
      break;
    }
  }
  ordered d;
  d["verdict"] = stepToken(textField(step, "name")) + (ok ? "-pass" : "-fail");
  d["type"] = ok ? "PASS" : "FAIL";
  d["message"] = message;
  d["hardwareInfoId"] = MODULE_ID;
  emitStep(s, index, "diagnosis", std::move(d), ended);
}

// Writes everything of one step, from its start to its end artifact. The log lines all carry the
// step's start time, the diagnoses and the end its end time. The faults are empty for every step
// but the one chosen by faultStep.
void emitStepArtifacts(Stream &s, size_t index, const json &step, const json &faults) {
  std::string started = textField(step, "started");
  std::string ended = textField(step, "ended");
  emitStep(s, index, "testStepStart", {{"name", textField(step, "name")}}, started);
  for (const json &line : arrayField(step, "lines")) {
    if (!line.is_object()) {
      continue;
    }
    bool red = textField(line, "color") == "red";
    emitStep(s, index, "log", {{"severity", red ? "ERROR" : "INFO"}, {"message", textField(line, "text")}},
             started);
  }
  for (const json &fault : faults) {
    emitStep(s, index, "diagnosis", faultDiagnosis(fault), ended);
  }
  emitResult(s, index, step, ended);
  bool incomplete = textField(step, "result") != "ok" && textField(step, "result") != "failed";
  emitStep(s, index, "testStepEnd", {{"status", incomplete ? "ERROR" : "COMPLETE"}}, ended);
}

ordered dutInfo(const json &record) {
  const json model = record.value("model", json());
  std::string name = model.is_object() ? textField(model, "name") : "unknown model";
  ordered hardware;
  // The same id that the diagnoses carry as hardwareInfoId, which is how they refer to this entry.
  hardware["hardwareInfoId"] = MODULE_ID;
  hardware["name"] = name;
  if (model.is_object() && model.value("number", json()).is_number_integer()) {
    hardware["partNumber"] = std::to_string(model["number"].get<int64_t>());
  }
  const json serial = record.value("serial_number", json());
  // Without a serial number the key is left out here, while dutInfoId below still gets a value,
  // "unknown".
  if (serial.is_string()) {
    hardware["serialNumber"] = serial;
  }
  ordered dut;
  dut["dutInfoId"] = serial.is_string() ? serial.get<std::string>() : std::string("unknown");
  dut["name"] = name;
  dut["hardwareInfos"] = ordered::array({hardware});
  return dut;
}

ordered runStart(const json &record) {
  ordered parameters;
  parameters["station"] = textField(record, "station");
  const json expected = record.value("expected_model", json());
  // A missing or non-integer model number gives an explicit null, so the key is present in every
  // run; runId below works the same way.
  parameters["expectedModel"] = expected.is_number_integer() ? ordered(expected.get<int64_t>()) : ordered();
  ordered metadata;
  const json id = record.value("id", json());
  metadata["runId"] = id.is_number_integer() ? ordered(id.get<int64_t>()) : ordered();
  metadata["verdict"] = textField(record, "verdict");
  const json unexplained = record.value("unexplained_bytes", json());
  metadata["unexplainedBytes"] = unexplained.is_number_integer() ? unexplained.get<int64_t>() : 0;
  ordered start;
  start["name"] = OCP_TEST_NAME;
  start["version"] = STATION_VERSION;
  start["commandLine"] = "";
  start["parameters"] = std::move(parameters);
  start["dutInfo"] = dutInfo(record);
  start["metadata"] = std::move(metadata);
  return start;
}

// Where the GPIO faults go: the GPIO step, else the last step; SIZE_MAX
// when the record has no step.
size_t faultStep(const json &steps) {
  // The name comes from the step table, so the match follows a renaming there. With several GPIO
  // steps the first one takes the faults.
  const char *gpio = testStepInfo(TEST_STEP_GPIO)->name;
  for (size_t k = 0; k < steps.size(); k++) {
    if (steps[k].is_object() && textField(steps[k], "name") == gpio) {
      return k;
    }
  }
  // The check for an empty list has to come first, as size() - 1 would wrap around.
  return steps.empty() ? SIZE_MAX : steps.size() - 1;
}

}  // namespace

// The record must be a JSON object, since value() throws on other types. Its inner fields may be
// missing or malformed.
std::string runOcp(const json &record) {
  Stream s;
  const json steps = arrayField(record, "steps");
  json faults = arrayField(record, "diagnosis");
  std::string started = textField(record, "started");
  std::string ended = textField(record, "ended");
  // Goes straight to emit because it belongs to neither a run nor a step artifact, and comes first
  // to get sequence number 0. The list of pairs becomes an object because each pair starts with a
  // string.
  emit(s, "schemaVersion", {{"major", 2}, {"minor", 0}}, started);
  emitRun(s, "testRunStart", runStart(record), started);
  size_t faultsAt = faultStep(steps);
  const json none = json::array(), empty = json::object();
  json stepsOrOne = steps;
  if (faultsAt == SIZE_MAX && !faults.empty()) {
    // Faults without steps (a record written by hand): a GPIO step of
    // their own, so that each still has its diagnosis.
    stepsOrOne = json::array({{{"name", testStepInfo(TEST_STEP_GPIO)->name}, {"result", "failed"}}});
    // The made-up step has no times of its own, so its artifacts repeat the last time written.
    faultsAt = 0;
  }
  for (size_t k = 0; k < stepsOrOne.size(); k++) {
    // An element that is not an object is still written, as a nameless incomplete step, so the ids
    // keep matching the positions in the record.
    const json &step = stepsOrOne[k].is_object() ? stepsOrOne[k] : empty;
    emitStepArtifacts(s, k, step, k == faultsAt ? faults : none);
  }
  std::string verdict = textField(record, "verdict");
  // A mismatch gets its own error, and the branch after it takes every other verdict that is not
  // ok or failed, an empty one included.
  if (verdict == "mismatch") {
    const json model = record.value("model", json());
    const json expected = record.value("expected_model", json());
    std::string message = "the work order's model is " + (expected.is_number() ? expected.dump() : "unknown") +
                          ", the module announced " + (model.is_object() ? textField(model, "name") : "none");
    emitRun(s, "error", {{"symptom", "model-mismatch"}, {"message", message}}, ended);
  } else if (verdict != "ok" && verdict != "failed") {
    emitRun(s, "error", {{"symptom", "run-incomplete"}, {"message", "the run ended before the tester's verdict"}},
            ended);
  }
  // The status says whether the run reached a usable verdict, the result what that verdict was. A
  // failed run is therefore COMPLETE with FAIL, while a mismatch counts as not complete even when
  // all its steps passed.
  bool complete = verdict == "ok" || verdict == "failed";
  emitRun(s, "testRunEnd",
          {{"status", complete ? "COMPLETE" : "ERROR"},
           {"result", !complete         ? "NOT_APPLICABLE"
                      : verdict == "ok" ? "PASS"
                                        : "FAIL"}},
          ended);
  return s.out;
}

}  // namespace station
