#include "recordJson.h"

#include <stdio.h>
#include <time.h>

#include <nlohmann/json.hpp>

namespace station {

using nlohmann::json;

namespace {

std::string dumpJson(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

json stepsJson(const RunRecord &run) {
  json steps = json::array();
  for (const RunStep &step : run.steps) {
    json lines = json::array();
    for (const TerminalLine &line : step.lines) {
      lines.push_back({{"color", lineColorName(line.color)}, {"text", line.text}});
    }
    steps.push_back({{"name", step.name},
                     {"result", stepResultName(step.result)},
                     {"lines", std::move(lines)},
                     {"started", isoTimeMs(step.startedMs)},
                     {"ended", isoTimeMs(step.endedMs)}});
  }
  return steps;
}

json diagnosisJson(const RunRecord &run) {
  json diagnosis = json::array();
  for (const Fault &fault : run.diagnosis) {
    json rows = json::array();
    for (const FaultRow &row : fault.rows) {
      rows.push_back({{"tester_pin", row.testerPin}, {"dut_pin", row.dutPin}, {"dut_number", row.dutNumber}});
    }
    diagnosis.push_back({{"kind", faultKindName(fault.kind)}, {"rows", std::move(rows)}, {"cause", fault.cause}});
  }
  return diagnosis;
}

bool getString(const json &j, const char *key, std::string *out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

bool stepFromJson(const json &j, RunStep *step) {
  std::string result, started, ended;
  if (!j.is_object() || !getString(j, "name", &step->name) || !getString(j, "result", &result) ||
      !stepResultFromName(result, &step->result) || !getString(j, "started", &started) ||
      !getString(j, "ended", &ended) || !parseIsoTimeMs(started, &step->startedMs) ||
      !parseIsoTimeMs(ended, &step->endedMs)) {
    return false;
  }
  auto lines = j.find("lines");
  if (lines == j.end() || !lines->is_array()) {
    return false;
  }
  for (const json &l : *lines) {
    TerminalLine line;
    std::string color;
    if (!l.is_object() || !getString(l, "color", &color) || !lineColorFromName(color, &line.color) ||
        !getString(l, "text", &line.text)) {
      return false;
    }
    step->lines.push_back(std::move(line));
  }
  return true;
}

bool faultFromJson(const json &j, Fault *fault) {
  std::string kind;
  if (!j.is_object() || !getString(j, "kind", &kind) || !faultKindFromName(kind, &fault->kind) ||
      !getString(j, "cause", &fault->cause)) {
    return false;
  }
  auto rows = j.find("rows");
  if (rows == j.end() || !rows->is_array()) {
    return false;
  }
  for (const json &r : *rows) {
    FaultRow row;
    if (!r.is_object() || !getString(r, "tester_pin", &row.testerPin) || !getString(r, "dut_pin", &row.dutPin) ||
        !r.contains("dut_number") || !r["dut_number"].is_number_unsigned()) {
      return false;
    }
    row.dutNumber = r["dut_number"].get<uint32_t>();
    fault->rows.push_back(std::move(row));
  }
  return true;
}

}  // namespace

std::string isoTimeMs(int64_t utcMs) {
  time_t seconds = (time_t)(utcMs >= 0 ? utcMs / 1000 : (utcMs - 999) / 1000);
  int ms = (int)(utcMs - (int64_t)seconds * 1000);
  struct tm t;
  gmtime_r(&seconds, &t);
  char out[64];
  snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, ms);
  return out;
}

bool parseIsoTimeMs(const std::string &text, int64_t *utcMs) {
  struct tm t = {};
  int ms = 0, used = 0;
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
             &t.tm_min, &t.tm_sec, &used) != 6 || used != 19) {
    return false;
  }
  std::string rest = text.substr(19);
  if (rest.size() >= 4 && rest[0] == '.') {
    int digits = 0;
    if (sscanf(rest.c_str(), ".%3d%n", &ms, &digits) != 1 || digits != 4) {
      return false;
    }
    rest = rest.substr(4);
  }
  if (!rest.empty() && rest != "Z") {
    return false;
  }
  if (t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 60) {
    return false;
  }
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  *utcMs = (int64_t)timegm(&t) * 1000 + ms;
  return true;
}

std::string stepsToJson(const RunRecord &run) { return dumpJson(stepsJson(run)); }
std::string diagnosisToJson(const RunRecord &run) { return dumpJson(diagnosisJson(run)); }

std::string recordToJson(const RunRecord &run) {
  json j;
  j["id"] = run.id;
  j["station"] = run.station;
  j["started"] = isoTimeMs(run.startedMs);
  j["ended"] = isoTimeMs(run.endedMs);
  j["model"] = run.modelNumber >= 0 ? json{{"number", run.modelNumber}, {"name", run.modelName}} : json(nullptr);
  j["expected_model"] = run.expectedModel >= 0 ? json(run.expectedModel) : json(nullptr);
  j["serial_number"] = run.hasSerialNumber ? json(run.serialNumber) : json(nullptr);
  j["verdict"] = verdictName(run.verdict);
  j["steps"] = stepsJson(run);
  j["diagnosis"] = diagnosisJson(run);
  j["unexplained_bytes"] = run.unexplainedBytes;
  return dumpJson(j);
}

bool stepsFromJson(const std::string &steps, const std::string &diagnosis, RunRecord *run) {
  json s = json::parse(steps, nullptr, false);
  json d = json::parse(diagnosis, nullptr, false);
  if (!s.is_array() || !d.is_array()) {
    return false;
  }
  for (const json &j : s) {
    RunStep step;
    if (!stepFromJson(j, &step)) {
      return false;
    }
    run->steps.push_back(std::move(step));
  }
  for (const json &j : d) {
    Fault fault;
    if (!faultFromJson(j, &fault)) {
      return false;
    }
    run->diagnosis.push_back(std::move(fault));
  }
  return true;
}

}  // namespace station
