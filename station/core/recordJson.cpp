/*
 * Turns a run record into one line of JSON and back, together with its millisecond UTC times. The
 * append functions write straight into a string, and the whole record and the two separately
 * stored lists share them, so a step or fault has the same form in both. Reading goes through
 * nlohmann's parser: the head fields first, then steps and faults, each checked for type before it
 * is taken. Readers report bad input by returning false, and may have filled part of the record by
 * then. A change to what a writer emits needs the matching change in its reader.
 */
#include "recordJson.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <string_view>

namespace station {

using nlohmann::json;

namespace {

// The writers build the text directly, in the format's field order: a
// record is written for every run stored, so this is on the import's path.
void appendString(std::string *out, const std::string &text) {
  static const char HEX[] = "0123456789abcdef";
  out->push_back('"');
  // Runs of plain bytes go in whole; the tester's texts are all plain.
  size_t plain = 0;
  // Stops at the first byte that needs escaping. For a text without one, `plain` reaches the size
  // and the loop further down runs over an empty view.
  while (plain < text.size()) {
    unsigned char c = (unsigned char)text[plain];
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      break;
    }
    plain++;
  }
  out->append(text, 0, plain);
  for (unsigned char c : std::string_view(text).substr(plain)) {
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back((char)c);
    } else if (c < 0x20 || c >= 0x80) {
      // Control bytes, and bytes that may be no UTF-8 (a serial number
      // given on the command line), are written as their code points.
      out->append("\\u00");
      out->push_back(HEX[c >> 4]);
      out->push_back(HEX[c & 15]);
    } else {
      out->push_back((char)c);
    }
  }
  out->push_back('"');
}

// The key goes in unescaped, so it must be a plain literal. The comma before it is the caller's to
// write.
void appendKey(std::string *out, const char *key) {
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

// The comma goes in front of an element, except the first, so an empty list gives []. Result and
// colour names need no escaping because they come from fixed tables; free texts go through
// appendString. A line's atMs is not written, so it is 0 in a record read back.
void appendStepsJson(std::string *out, const RunRecord &run) {
  out->push_back('[');
  for (size_t k = 0; k < run.steps.size(); k++) {
    const RunStep &step = run.steps[k];
    out->append(k == 0 ? "{" : ",{");
    appendKey(out, "name");
    appendString(out, step.name);
    out->append(",\"result\":\"");
    out->append(stepResultName(step.result));
    out->append("\",\"lines\":[");
    for (size_t l = 0; l < step.lines.size(); l++) {
      out->append(l == 0 ? "{\"color\":\"" : ",{\"color\":\"");
      out->append(lineColorName(step.lines[l].color));
      out->append("\",\"text\":");
      appendString(out, step.lines[l].text);
      out->push_back('}');
    }
    out->append("],\"started\":\"");
    out->append(isoTimeMs(step.startedMs));
    out->append("\",\"ended\":\"");
    out->append(isoTimeMs(step.endedMs));
    out->append("\"}");
  }
  out->push_back(']');
}

// A fault without rows still gets an empty "rows" array, because faultFromJson refuses a fault
// where that array is missing.
void appendDiagnosisJson(std::string *out, const RunRecord &run) {
  out->push_back('[');
  for (size_t k = 0; k < run.diagnosis.size(); k++) {
    const Fault &fault = run.diagnosis[k];
    out->append(k == 0 ? "{\"kind\":\"" : ",{\"kind\":\"");
    out->append(faultKindName(fault.kind));
    out->append("\",\"rows\":[");
    for (size_t r = 0; r < fault.rows.size(); r++) {
      const FaultRow &row = fault.rows[r];
      out->append(r == 0 ? "{" : ",{");
      appendKey(out, "tester_pin");
      appendString(out, row.testerPin);
      out->push_back(',');
      appendKey(out, "dut_pin");
      appendString(out, row.dutPin);
      out->push_back(',');
      appendKey(out, "dut_number");
      out->append(std::to_string(row.dutNumber));
      out->push_back('}');
    }
    out->append("],\"cause\":");
    appendString(out, fault.cause);
    out->push_back('}');
  }
  out->push_back(']');
}

// False when the key is absent or its value is not a string, null included; `out` then keeps what
// it had.
bool getString(const json &j, const char *key, std::string *out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) {
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

// The checks run left to right and stop at the first failure, so a time is parsed only once its
// text was found. On false the step may be half filled, which is why the callers fill a local one
// and drop it.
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

// Follows the same pattern as stepFromJson: a missing field, an unknown kind or one bad row
// refuses the whole fault.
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
    // contains() has to come before the [] lookup: on a const object, [] with a missing key is
    // undefined behaviour. The unsigned test turns away negative numbers and fractions.
    if (!r.is_object() || !getString(r, "tester_pin", &row.testerPin) || !getString(r, "dut_pin", &row.dutPin) ||
        !r.contains("dut_number") || !r["dut_number"].is_number_unsigned()) {
      return false;
    }
    row.dutNumber = r["dut_number"].get<uint32_t>();
    fault->rows.push_back(std::move(row));
  }
  return true;
}

// The UTC calendar of a second since the epoch (proleptic Gregorian),
// counted here rather than by gmtime_r, which takes the time zone's lock
// for every call: the days from 0000-03-01 in eras of 400 years, so that a
// leap day ends its year.
struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

// Second 0 as an example: 719468 days fall in era 4, day 135080 of it, year 369 of the era, day
// 306 counted from 1 March. That gives month 10 from March, so January, day 1, and the year 369 +
// 1600 + 1 = 1970.
Civil civilOf(int64_t seconds) {
  // Rounds down for times before 1970, where plain division would round towards zero: second -1 is
  // day -1 with 86399 seconds left, so 23:59:59 of the day before.
  int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  int64_t rest = seconds - days * 86400;
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters only on day 146096, the
  // final leap day of an era: without it the result would be year 400 instead of 399.
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Counted from March, five months in a row have 31, 30, 31, 30 and 31 days, 153 together, so a
  // linear formula finds the month without a table.
  int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  Civil c;
  c.day = (int)(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  c.month = (int)(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  // January and February belong to the counted year that began the March before, so the calendar
  // year is one higher.
  c.year = yearOfEra + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = (int)(rest / 3600);
  c.minute = (int)(rest / 60 % 60);
  c.second = (int)(rest % 60);
  return c;
}

}  // namespace

std::string isoTimeMs(int64_t utcMs) {
  std::string out;
  appendIsoTimeMs(out, utcMs);
  return out;
}

// The cache is per thread, so no lock is needed; only the milliseconds are worked out afresh when
// the second repeats.
void appendIsoTimeMs(std::string &out, int64_t utcMs) {
  // Records carry many times of the same second: the date part is made
  // once per second.
  static thread_local int64_t cachedSecond = INT64_MIN;
  static thread_local char prefix[48];
  static thread_local size_t prefixLength = 0;
  // Rounds down so that the milliseconds stay within 0 to 999: -1 gives second -1 and 999 ms,
  // written as 1969-12-31T23:59:59.999Z.
  int64_t seconds = utcMs >= 0 ? utcMs / 1000 : (utcMs - 999) / 1000;
  int ms = (int)(utcMs - seconds * 1000);
  // A millisecond count divided by 1000 cannot reach INT64_MIN, so the first call on a thread
  // always builds the prefix.
  if (seconds != cachedSecond) {
    Civil c = civilOf(seconds);
    if (c.year >= 0 && c.year <= 9999) {
      // The digits written as they are: a history of runs (the CSV) has
      // few times of the same second, and a format costs more than the row.
      const int two[] = {(int)c.year / 100, (int)c.year % 100, c.month, c.day, c.hour, c.minute, c.second};
      // Offsets of the two-digit groups in the template below. The year takes two of them: 2026 is
      // written as 20 at offset 0 and 26 at offset 2.
      const size_t at[] = {0, 2, 5, 8, 11, 14, 17};
      // 21 bytes are the 20 characters and the terminating NUL, which the strlen further down
      // relies on.
      memcpy(prefix, "0000-00-00T00:00:00.", 21);
      for (size_t k = 0; k < 7; k++) {
        prefix[at[k]] = (char)('0' + two[k] / 10);
        prefix[at[k] + 1] = (char)('0' + two[k] % 10);
      }
    } else {
      // Years outside 0 to 9999 do not fit the template. Year 10000 comes out with five digits, a
      // form parseIsoTimeMs does not accept.
      snprintf(prefix, sizeof prefix, "%04lld-%02d-%02dT%02d:%02d:%02d.", (long long)c.year, c.month, c.day,
               c.hour, c.minute, c.second);
    }
    cachedSecond = seconds;
    prefixLength = strlen(prefix);
  }
  const char tail[] = {(char)('0' + ms / 100), (char)('0' + ms / 10 % 10), (char)('0' + ms % 10), 'Z'};
  out.append(prefix, prefixLength);
  out.append(tail, sizeof tail);
}

// Reads the fixed 19-character part first, then an optional fraction, then an optional Z. `utcMs`
// is written only on success.
bool parseIsoTimeMs(const std::string &text, int64_t *utcMs) {
  struct tm t = {};
  int ms = 0, used = 0;
  // `used` stays 0 unless the pattern matched to its end. Asking for exactly 19 turns away
  // shortened fields such as 2026-1-18T19:20:21, which has 18 characters.
  if (sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
             &t.tm_sec, &used) != 6 ||
      used != 19) {
    return false;
  }
  // Cannot throw, since 19 characters were just matched and the text is at least that long.
  std::string rest = text.substr(19);
  // The fraction must be a point and three digits: ".12Z" stops after 3 characters and is refused
  // here, while ".5Z" is too short for this branch and fails the test for Z below.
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
  // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
  // midnight of the next day.
  if (t.tm_mon < 1 || t.tm_mon > 12 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
      t.tm_sec > 60) {
    return false;
  }
  // struct tm counts years from 1900 and months from 0. timegm takes the fields as UTC, where
  // mktime would apply the local time zone.
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  *utcMs = (int64_t)timegm(&t) * 1000 + ms;
  return true;
}

std::string stepsToJson(const RunRecord &run) {
  std::string out;
  out.reserve(2048);
  appendStepsJson(&out, run);
  return out;
}

std::string diagnosisToJson(const RunRecord &run) {
  std::string out;
  appendDiagnosisJson(&out, run);
  return out;
}

// Commas are written by hand here, so a new field has to bring its own, and the optional fields at
// the end each start with one.
std::string recordToJson(const RunRecord &run) {
  std::string out = "{\"id\":" + std::to_string(run.id) + ",";
  appendKey(&out, "station");
  appendString(&out, run.station);
  out += ",\"started\":\"" + isoTimeMs(run.startedMs) + "\",\"ended\":\"" + isoTimeMs(run.endedMs) + "\",";
  appendKey(&out, "model");
  // A negative number means no model was announced; the whole object then becomes null and the
  // name is not written.
  if (run.modelNumber >= 0) {
    out += "{\"number\":" + std::to_string(run.modelNumber) + ",";
    appendKey(&out, "name");
    appendString(&out, run.modelName);
    out += "}";
  } else {
    out += "null";
  }
  out += ",\"expected_model\":" + (run.expectedModel >= 0 ? std::to_string(run.expectedModel) : "null") + ",";
  appendKey(&out, "serial_number");
  if (run.hasSerialNumber) {
    appendString(&out, run.serialNumber);
  } else {
    out += "null";
  }
  out += ",\"verdict\":\"";
  out += verdictName(run.verdict);
  out += "\",\"steps\":";
  appendStepsJson(&out, run);
  out += ",\"diagnosis\":";
  appendDiagnosisJson(&out, run);
  out += ",\"unexplained_bytes\":" + std::to_string(run.unexplainedBytes);
  // The unit's fields only where they hold something: a record without
  // them is the record as it always was.
  if (run.attempt > 0) {
    out += ",\"attempt\":" + std::to_string(run.attempt);
  }
  if (run.retestLimitReached) {
    out += ",\"retest_limit_reached\":true";
  }
  if (run.runType != RUN_PRODUCTION) {
    out += ",\"run_type\":\"";
    out += runTypeName(run.runType);
    out += "\"";
  }
  if (!run.fixture.empty()) {
    out += ",\"fixture\":";
    appendString(&out, run.fixture);
  }
  return out + "}";
}

// Appends to the two lists without clearing them, so the record should come in with both empty. On
// false, the entries read before the bad one remain in it.
bool stepsFromJson(const std::string &steps, const std::string &diagnosis, RunRecord *run) {
  // With exceptions turned off, malformed text gives a discarded value, which is no array and so
  // fails the test below.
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

namespace {

// Null becomes -1, the record's own mark for "none". An absent key is refused, because the writer
// puts null there rather than leaving it out.
bool intOrNull(const json &j, const char *key, int64_t *out) {
  auto it = j.find(key);
  if (it == j.end() || !(it->is_null() || it->is_number_integer())) {
    return false;
  }
  *out = it->is_null() ? -1 : it->get<int64_t>();
  return true;
}

// The unit's fields, each absent when it holds nothing.
bool unitFromJson(const json &j, RunRecord *run) {
  auto attempt = j.find("attempt");
  if (attempt != j.end()) {
    // Zero is refused because the writer leaves the field out in that case; the upper bound keeps
    // the value within the record's signed 64 bits.
    if (!attempt->is_number_unsigned() || attempt->get<uint64_t>() == 0 || attempt->get<uint64_t>() > INT64_MAX) {
      return false;
    }
    run->attempt = attempt->get<int64_t>();
  }
  auto limit = j.find("retest_limit_reached");
  if (limit != j.end()) {
    if (!limit->is_boolean()) {
      return false;
    }
    run->retestLimitReached = limit->get<bool>();
  }
  std::string type;
  // An explicit "production" is accepted although the writer omits it, but an empty fixture is
  // not.
  return (!j.contains("run_type") || (getString(j, "run_type", &type) && runTypeFromName(type, &run->runType))) &&
         (!j.contains("fixture") || (getString(j, "fixture", &run->fixture) && !run->fixture.empty()));
}

// The object test comes first because the value() calls further down throw on anything else. The
// other checks are chained so that the [] lookups happen only on keys known to exist.
bool headFromJson(const json &j, RunRecord *run) {
  std::string started, ended, verdict;
  int64_t expected = -1;
  if (!j.is_object() || !j.contains("id") || !j["id"].is_number_integer() ||
      !getString(j, "station", &run->station) || !getString(j, "started", &started) ||
      !getString(j, "ended", &ended) || !parseIsoTimeMs(started, &run->startedMs) ||
      !parseIsoTimeMs(ended, &run->endedMs) || !getString(j, "verdict", &verdict) ||
      !verdictFromName(verdict, &run->verdict) || !intOrNull(j, "expected_model", &expected) ||
      !j.contains("unexplained_bytes") || !j["unexplained_bytes"].is_number_unsigned()) {
    return false;
  }
  run->id = j["id"].get<int64_t>();
  run->expectedModel = (int)expected;
  run->unexplainedBytes = j["unexplained_bytes"].get<uint64_t>();
  // The default makes an absent model count as null. In both cases modelNumber keeps the value the
  // caller's record came with, -1 in a fresh one.
  const json &model = j.value("model", json());
  if (model.is_object()) {
    if (!model.contains("number") || !model["number"].is_number_integer() ||
        !getString(model, "name", &run->modelName)) {
      return false;
    }
    run->modelNumber = model["number"].get<int>();
  } else if (!model.is_null()) {
    return false;
  }
  if (!unitFromJson(j, run)) {
    return false;
  }
  const json &serial = j.value("serial_number", json());
  // Only a string sets the flag, so an empty serial number stays distinct from none. A value that
  // is neither string nor null fails at the return.
  run->hasSerialNumber = serial.is_string();
  run->serialNumber = run->hasSerialNumber ? serial.get<std::string>() : "";
  return serial.is_string() || serial.is_null();
}

}  // namespace

// Appends steps and faults like stepsFromJson, so it too expects a fresh record.
bool recordFromJson(const std::string &text, RunRecord *run) {
  json j = json::parse(text, nullptr, false);
  // headFromJson must run first: it refuses text that did not parse or is no object. `j` is not
  // const, so [] on a missing key inserts a null, which then fails the array test.
  if (!headFromJson(j, run) || !j["steps"].is_array() || !j["diagnosis"].is_array()) {
    return false;
  }
  for (const json &s : j["steps"]) {
    RunStep step;
    if (!stepFromJson(s, &step)) {
      return false;
    }
    run->steps.push_back(std::move(step));
  }
  for (const json &d : j["diagnosis"]) {
    Fault fault;
    if (!faultFromJson(d, &fault)) {
      return false;
    }
    run->diagnosis.push_back(std::move(fault));
  }
  return true;
}

}  // namespace station
