/*
 * Turns the run history's query parameters into a filter and writes the answers as JSON or CSV
 * text. parseRunFilter hands each parameter to applyParam, and times go through normaliseTime, so
 * later comparisons can work on plain text. Statistics skip the json tree: statsJson drives one
 * JsonText writer over a single string, and the row helpers must emit keys in sorted order to
 * match what dumpJson would give. CSV rows have two routes, csvRow from a summary and appendCsvRow
 * from plain columns, which have to agree with each other and with csvHeader column by column. The
 * functions keep no state between calls; the work happens in arguments and locals.
 */
#include "webApi.h"

#include "recordJson.h"
#include "stationRecord.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string_view>

namespace web {


namespace {

// Accepts digits only, so a sign, a space or a hex prefix is refused before strtoll could take it.
// INT64_MAX has 19 digits, hence the length limit; strtoll clamps a 19-digit value above it to
// INT64_MAX, and the range check then judges that. `out` keeps its old value on failure.
bool parseInt64(const std::string &text, int64_t low, int64_t high, int64_t &out) {
  if (text.empty() || text.size() > 19) {
    return false;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value < low || value > high) {
    return false;
  }
  out = value;
  return true;
}

// Reads exactly `count` digits starting at `at`, and checks the length first so that callers may
// pass a position past the end. `out` is overwritten even when the result is false.
bool digitsAt(const std::string &text, size_t at, size_t count, int &out) {
  if (at + count > text.size()) {
    return false;
  }
  out = 0;
  for (size_t i = at; i < at + count; i++) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// `month` must already be 1..12, as it indexes the table. The century rule makes 2000 a leap year
// and 2100 not.
int daysInMonth(int year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

bool isVerdict(const std::string &text) {
  station::Verdict verdict;
  return station::verdictFromName(text, &verdict);
}

// The names of an enumeration as a refusal lists them: "a, b, c or d".
template <class Name>
std::string choicesText(int count, Name name) {
  std::string text;
  for (int i = 0; i < count; i++) {
    // With four names, i = 1 and 2 are preceded by ", " and i = 3 by " or ".
    text += i == 0 ? "" : i + 1 < count ? ", " : " or ";
    text += name(i);
  }
  return text;
}

// "ok, failed, incomplete or mismatch"
std::string verdictChoices() {
  // Counting from 0 and casting relies on the enumerators being consecutive from 0 up to
  // VERDICT_COUNT.
  return choicesText(station::VERDICT_COUNT,
                     [](int i) { return station::verdictName(static_cast<station::Verdict>(i)); });
}

}  // namespace

// Declared in the header, so it has to stand outside the unnamed namespaces around it.
std::string runTypeChoices() {
  return choicesText(station::RUN_TYPE_COUNT,
                     [](int i) { return station::runTypeName(static_cast<station::RunType>(i)); });
}

namespace {

// A text parameter: bounded, and no control characters (they never name a
// station or a serial number, and would only end up in logs).
bool plainText(const std::string &text) {
  // The limit counts bytes, so a text in multi-byte UTF-8 reaches it with fewer than 200
  // characters.
  if (text.empty() || text.size() > 200) {
    return false;
  }
  // Read as unsigned: with a signed char, the byte 0xC3 would be -61, fall below 0x20, and every
  // UTF-8 name would be refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      return false;
    }
  }
  return true;
}

// Splits at the last comma and normalises the time, so "2026-12-18,42" gives started
// "2026-12-18T00:00:00.000Z" and id 42. When only the id is bad, `started` has already been set,
// which is why applyParam parses into a local cursor and copies it on success.
bool parseCursor(const std::string &text, RunCursor &cursor) {
  size_t comma = text.rfind(',');
  if (comma == std::string::npos) {
    return false;
  }
  int64_t id = 0;
  if (!normaliseTime(text.substr(0, comma), cursor.started) ||
      !parseInt64(text.substr(comma + 1), 0, INT64_MAX, id)) {
    return false;
  }
  cursor.id = id;
  return true;
}

// Sets one field of the filter; false with the reason when the value is bad.
bool applyParam(const std::string &name, const std::string &value, RunFilter &filter, std::string &why) {
  int64_t number = 0;
  std::string time;
  RunCursor cursor;
  if (name == "model") {
    if (!parseInt64(value, 0, 255, number)) {
      why = "a model number 0..255";
      return false;
    }
    // The range check above bounds the number to 255, so the narrowing to int loses nothing. The
    // same holds for `limit` and runPageMax.
    filter.model = static_cast<int>(number);
  } else if (name == "verdict") {
    if (!isVerdict(value)) {
      why = verdictChoices();
      return false;
    }
    filter.verdict = value;
  } else if (name == "station" || name == "serial_number" || name == "line") {
    if (!plainText(value)) {
      why = "1 to 200 printable characters";
      return false;
    }
    (name == "station" ? filter.station : name == "line" ? filter.line : filter.serialNumber) = value;
  } else if (name == "run_type") {
    station::RunType type;
    if (!station::runTypeFromName(value, &type)) {
      why = runTypeChoices();
      return false;
    }
    filter.runType = value;
  } else if (name == "since" || name == "until") {
    // Stored in normalised form, because parseRunFilter compares since and until as text.
    if (!normaliseTime(value, time)) {
      why = "an ISO-8601 UTC time, e.g. 2026-12-18 or 2026-12-18T19:30:00Z";
      return false;
    }
    (name == "since" ? filter.since : filter.until) = time;
  } else if (name == "limit") {
    if (!parseInt64(value, 1, runPageMax, number)) {
      why = "1.." + std::to_string(runPageMax);
      return false;
    }
    filter.limit = static_cast<int>(number);
  } else if (name == "offset") {
    if (!parseInt64(value, 0, station::DB_MAX_OFFSET, number)) {
      why = "0.." + std::to_string(station::DB_MAX_OFFSET) + " (deeper pages go by the cursor, after)";
      return false;
    }
    filter.offset = number;
  } else if (name == "after") {
    if (!parseCursor(value, cursor)) {
      why = "a cursor STARTED,ID from a previous page";
      return false;
    }
    filter.after = cursor;
  } else {
    // A misspelt parameter is refused rather than ignored, so a client can't mistake an unfiltered
    // list for a filtered one.
    why = "not a filter of this list";
    return false;
  }
  return true;
}

// A missing key, a value of another type and an `object` that is no JSON object all come back as
// an empty string, so callers need no checks of their own.
std::string stringField(const json &object, const char *name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A decimal number with an optional sign and fraction ("-5", "+1.25").
bool isNumber(std::string_view text) {
  // Reads text[0] without a check: the caller must rule out an empty text first, as appendCsvField
  // does.
  size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  size_t digits = 0;
  bool point = false;
  for (; at < text.size(); at++) {
    if (text[at] == '.' && !point) {
      point = true;
    } else if (text[at] >= '0' && text[at] <= '9') {
      digits++;
    } else {
      return false;
    }
  }
  // A lone "-", "+" or "." has no digit and is no number, so appendCsvField still treats "-" as a
  // formula.
  return digits > 0;
}

// Appends a cell. One that a spreadsheet would take for a formula (it
// starts with =, +, -, @, a tab or a CR, and is not a number) is written as
// text: a leading apostrophe. A serial number or a step name from the
// terminal runs nothing.
void appendCsvField(std::string &out, std::string_view text) {
  // "-5" stays as it is, while "-A1" becomes '-A1. An exponent is not part of isNumber's form, so
  // "-1e5" gets the apostrophe too.
  bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos &&
                 !isNumber(text);
  bool quoted = std::any_of(text.begin(), text.end(),
                            [](char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; });
  if (quoted) {
    out += '"';
  }
  // The apostrophe goes inside the quotes, so that it is the first character of the cell once a
  // reader has removed them.
  if (formula) {
    out += '\'';
  }
  if (!quoted) {
    out += text;
    return;
  }
  // A quote within a quoted cell is doubled: a"b is written as "a""b".
  for (char c : text) {
    out += c;
    if (c == '"') {
      out += '"';
    }
  }
  out += '"';
}

// Null, a fraction or a text gives an empty cell, where get would throw or convert.
std::string numberOrEmpty(const json &value) {
  return value.is_number_integer() ? std::to_string(value.get<int64_t>()) : std::string();
}

}  // namespace

// Normalising first gives every field a fixed place, whatever optional parts the input left out:
// hours at 11, minutes at 14, seconds at 17, milliseconds at 20.
int64_t timeMs(const std::string &text) {
  std::string norm;
  if (!normaliseTime(text, norm)) {
    return -1;
  }
  struct tm tm = {};
  tm.tm_year = std::atoi(norm.substr(0, 4).c_str()) - 1900;
  tm.tm_mon = std::atoi(norm.substr(5, 2).c_str()) - 1;
  tm.tm_mday = std::atoi(norm.substr(8, 2).c_str());
  tm.tm_hour = std::atoi(norm.substr(11, 2).c_str());
  tm.tm_min = std::atoi(norm.substr(14, 2).c_str());
  tm.tm_sec = std::atoi(norm.substr(17, 2).c_str());
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return static_cast<int64_t>(timegm(&tm)) * 1000 + std::atoi(norm.substr(20, 3).c_str());
}

// Walks the text with `at`, the position after the last part accepted, and each optional part
// moves it on. "2026-12-18 19:30" ends at 16 and becomes "2026-12-18T19:30:00.000Z". `out` is
// written only on success.
bool normaliseTime(const std::string &text, std::string &out) {
  int year, month, day, hour = 0, minute = 0, second = 0, ms = 0;
  // The order matters: the length check comes before text[4] and text[7] are read, and `||` stops
  // at the first failure.
  if (!digitsAt(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !digitsAt(text, 5, 2, month) ||
      text[7] != '-' || !digitsAt(text, 8, 2, day)) {
    return false;
  }
  size_t at = 10;
  if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
    // Minutes are required once an hour is given; only seconds and milliseconds may be left out.
    if (!digitsAt(text, at + 1, 2, hour) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digitsAt(text, at + 4, 2, minute)) {
      return false;
    }
    at += 6;
    if (at < text.size() && text[at] == ':') {
      if (!digitsAt(text, at + 1, 2, second)) {
        return false;
      }
      at += 3;
      if (at < text.size() && text[at] == '.') {
        // Exactly three digits are read: ".5" is refused here, and a fourth digit is left over for
        // the end check below.
        if (!digitsAt(text, at + 1, 3, ms)) {
          return false;
        }
        at += 4;
      }
    }
  }
  if (at < text.size() && text[at] == 'Z') {
    at++;
  }
  // Text left over, such as a "+02:00" zone, is refused by the first test. The month must be
  // checked before daysInMonth uses it as an index. A leap second (60) is refused.
  if (at != text.size() || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", year, month, day, hour, minute,
                second, ms);
  out = buffer;
  return true;
}

// Stops at the first bad parameter in the map's key order. Those before it have already been
// applied, so the filter must not be used after a false.
bool parseRunFilter(const std::multimap<std::string, std::string> &params, RunFilter &filter, std::string &error) {
  std::set<std::string> seen;
  for (const auto &param : params) {
    std::string why;
    // The multimap keeps repeats next to each other; the second one fails to insert and is refused
    // before it could overwrite the first one's value.
    if (!seen.insert(param.first).second) {
      why = "given once";
    } else if (applyParam(param.first, param.second, filter, why)) {
      continue;
    }
    error = "bad filter " + param.first + ": " + why;
    return false;
  }
  // Both are in normalised form with a fixed width, so text order is time order. Equal times are
  // refused as well.
  if (filter.since && filter.until && *filter.until <= *filter.since) {
    error = "bad filter until: later than since";
    return false;
  }
  return true;
}

json runSummary(const json &record) {
  json summary = json::object();
  for (const char *key : {"id", "station", "started", "ended", "model", "expected_model", "serial_number",
                          "verdict", "diagnosis", "unexplained_bytes", "attempt"}) {
    auto it = record.find(key);
    // A key the record lacks becomes null, so each row has the same keys.
    summary[key] = it != record.end() ? *it : json();
  }
  std::string type = stringField(record, "run_type");
  // A record without a run type, or with one that is no string, counts as a production run.
  summary["run_type"] = type.empty() ? station::runTypeName(station::RUN_PRODUCTION) : type;
  auto limit = record.find("retest_limit_reached");
  // The type is tested before get, which would throw on anything but a boolean; the result is true
  // only for a stored true.
  summary["retest_limit_reached"] = limit != record.end() && limit->is_boolean() && limit->get<bool>();
  json failed = json::array();
  auto steps = record.find("steps");
  if (steps != record.end() && steps->is_array()) {
    for (const json &step : *steps) {
      // A failed step without a name still adds an entry, an empty one.
      if (stringField(step, "result") == "failed") {
        failed.push_back(stringField(step, "name"));
      }
    }
  }
  summary["failed_steps"] = failed;
  return summary;
}

namespace {

// The first day whose year needs five digits; day() writes exactly four and leaves later days to
// strftime.
const int64_t DAY_OF_YEAR_10000 = 2932897;  // 10000-01-01

// JSON text appended to a string, each piece as dumpJson writes it. The
// writer puts the commas: a key or a list's item after the first in its
// object or list is preceded by one.
struct JsonText {
  // Borrowed, not owned: the string must outlive the writer. Callers may also append a finished
  // JSON value to it directly after key(), as statsJson does.
  std::string &out;
  bool first = true;  // nothing yet in the object or list just opened

  void open(char bracket) {
    out += bracket;
    first = true;
  }
  void close(char bracket) {
    out += bracket;
    // What was just closed is itself an entry of the enclosing object or list, so the next one
    // there needs a comma. That is why one flag is enough, with no stack of levels.
    first = false;
  }
  void item() {
    if (!first) {
      out += ',';
    }
    first = false;
  }
  // The name is written without escaping, so it must be plain text, as the literals passed here
  // are. Its value has to follow at once, without a call to item().
  void key(const char *name) {
    item();
    out += '"';
    out += name;
    out += "\":";
  }

  void integer(const char *name, int64_t n) {
    key(name);
    // The longest value, INT64_MIN, takes 20 characters, so to_chars always has room.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
  }

  // n of `of` (0 when there is none to share), by json's own conversion
  // of a double (the shortest digits that read back as the same number,
  // "1.0" for a whole one, an exponent below 1e-4): what dump gives, by
  // construction.
  void share(const char *name, int64_t n, int64_t of) {
    key(name);
    // 3 of 4 gives 0.75. The test on `of` keeps an empty range from dividing by zero, which would
    // give NaN.
    double x = of > 0 ? static_cast<double>(n) / static_cast<double>(of) : 0.0;
    if (!std::isfinite(x)) {
      out += "null";
      return;
    }
    char buf[64];
    // This lives in the json library's internal namespace, so check it when the library is
    // updated.
    out.append(buf, nlohmann::detail::to_chars(buf, buf + sizeof buf, x));
  }

  // Printable ASCII without quotes or backslashes is its own text; json
  // escapes anything else (control bytes, UTF-8, bytes that are no UTF-8).
  void text(const char *name, const std::string &s) {
    key(name);
    for (char c : s) {
      // Bytes from 0x80 up are caught whether char is signed or not: as negative values by the
      // first test, or as values above 0x7e by the second.
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
        // dumpJson adds its own quotes and takes the whole text, so nothing may have been written
        // after the key by then.
        out += dumpJson(json(s));
        return;
      }
    }
    out += '"';
    out += s;
    out += '"';
  }

  // "YYYY-MM-DD" of a day since 1970-01-01 (UTC), as strftime writes
  // gmtime's date: from the civil calendar's arithmetic for the years
  // 1970..9999 (no lock taken, no format parsed), from those two outside.
  void day(int64_t days) {
    key("day");
    if (days < 0 || days >= DAY_OF_YEAR_10000) {
      time_t seconds = static_cast<time_t>(days * 86400);
      struct tm tm;
      gmtime_r(&seconds, &tm);
      char text[32];
      size_t n = std::strftime(text, sizeof text, "%Y-%m-%d", &tm);
      out += '"';
      out.append(text, n);
      out += '"';
      return;
    }
    // Counting years from 1 March puts the leap day at the year's end. Day 0 runs through as z =
    // 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, and so d = 1, m = 1, y = 1970.
    int64_t z = days + 719468;  // days since 0000-03-01
    // 400 years always have 146097 days. z is positive here, so plain division rounds down as
    // needed.
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365: one each 4 years (1460 days), except each
    // 100 (36524), and again the one that ends the 400.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March (0) repeat lengths of 31, 30, 31, 30, 31, which is 153 days in
    // five months; this and the next line invert that.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the year that began in March, so they belong to the next calendar
    // year.
    int64_t y = yoe + era * 400 + (m <= 2);
    char text[12] = {'"',
                     static_cast<char>('0' + y / 1000),
                     static_cast<char>('0' + y / 100 % 10),
                     static_cast<char>('0' + y / 10 % 10),
                     static_cast<char>('0' + y % 10),
                     '-',
                     static_cast<char>('0' + m / 10),
                     static_cast<char>('0' + m % 10),
                     '-',
                     static_cast<char>('0' + d / 10),
                     static_cast<char>('0' + d % 10),
                     '"'};
    // The array has no terminating zero: its 12 bytes are the ten of the date and two quotes.
    out.append(text, sizeof text);
  }

  void model(int number, const std::string &name) {
    key("model");
    // A negative number means there is no model; the key stays, with null as its value.
    if (number < 0) {
      out += "null";
      return;
    }
    open('{');
    text("name", name);
    integer("number", number);
    close('}');
  }
};

// A Pareto's entries, each with its share of the failures up to it.
void paretoText(JsonText &j, const char *name, const std::vector<station::DbFailures> &entries, bool wires) {
  // The sum is needed before the first entry can be written. Failures of 6, 3 and 1 give
  // cumulative shares of 0.6, 0.9 and 1.0.
  int64_t total = 0;
  for (const station::DbFailures &e : entries) {
    total += e.failures;
  }
  j.key(name);
  j.open('[');
  int64_t running = 0;
  for (const station::DbFailures &e : entries) {
    running += e.failures;
    j.item();
    j.open('{');
    j.share("cumulative", running, total);
    j.integer("failures", e.failures);
    // Both names keep the keys sorted: "kind" or "step" comes after "failures", and "kind" before
    // "tester_pin".
    j.text(wires ? "kind" : "step", e.label);
    if (wires) {
      j.text("tester_pin", e.pins);
    }
    j.close('}');
  }
  j.close(']');
}

void paretosText(JsonText &j, const char *name, const std::vector<station::DbFailures> &steps,
                 const std::vector<station::DbFailures> &wires) {
  j.key(name);
  j.open('{');
  paretoText(j, "steps", steps, false);
  paretoText(j, "wires", wires, true);
  j.close('}');
}

// A row of the unit yields: its counts and their shares, with its day and
// model as asked, in the keys' order.
void unitRowText(JsonText &j, const station::DbUnitYieldRow &y, bool day, bool model) {
  // Does not call item(): a row in a list gets its comma from unitRowsText, while the total
  // follows its key and must have none. A new key has to go in at its sorted place.
  j.open('{');
  if (day) {
    j.day(y.day);
  }
  j.integer("final_pass", y.finalPass);
  j.share("final_yield", y.finalPass, y.units);
  j.integer("first_pass", y.firstPass);
  j.share("first_pass_yield", y.firstPass, y.units);
  if (model) {
    j.model(y.model, y.modelName);
  }
  j.integer("retests", y.retests);
  // Unlike the other shares this is a ratio that can exceed 1: 3 retests of 2 units give 1.5.
  j.share("retests_per_unit", y.retests, y.units);
  j.integer("units", y.units);
  j.close('}');
}

void unitRowsText(JsonText &j, const char *name, const std::vector<station::DbUnitYieldRow> &rows, bool day) {
  j.key(name);
  j.open('[');
  for (const station::DbUnitYieldRow &y : rows) {
    j.item();
    unitRowText(j, y, day, true);
  }
  j.close(']');
}

void yieldText(JsonText &j, const std::vector<station::DbYieldRow> &rows) {
  j.key("yield");
  j.open('[');
  for (const station::DbYieldRow &y : rows) {
    j.item();
    j.open('{');
    j.day(y.day);
    j.integer("first_pass", y.firstPass);
    j.share("first_pass_yield", y.firstPass, y.units);
    j.model(y.model, y.modelName);
    j.integer("passed", y.passed);
    j.integer("runs", y.runs);
    j.integer("units", y.units);
    j.close('}');
  }
  j.close(']');
}

}  // namespace

std::string statsJson(const Stats &stats, const json &attention) {
  std::string out;
  // About the bytes of a row of each kind: one allocation for most answers.
  out.reserve(4096 + 200 * stats.runs.yield.size() + 260 * stats.units.days.size());
  JsonText j{out};
  j.open('{');
  j.key("attention");
  // key() has already marked the object as no longer empty, so appending the value directly leaves
  // the commas right.
  out += dumpJson(attention);
  paretosText(j, "pareto", stats.runs.steps, stats.runs.wires);
  j.key("unit_yield");
  j.open('{');
  unitRowsText(j, "days", stats.units.days, true);
  paretosText(j, "first_attempts", stats.units.steps, stats.units.wires);
  unitRowsText(j, "models", stats.units.models, false);
  j.key("total");
  unitRowText(j, stats.units.total, false, false);
  j.close('}');
  yieldText(j, stats.runs.yield);
  j.close('}');
  return out;
}

json runTypesDocument() {
  json names = json::array();
  for (int i = 0; i < station::RUN_TYPE_COUNT; i++) {
    names.push_back(station::runTypeName(static_cast<station::RunType>(i)));
  }
  return names;
}

json verdictsDocument() {
  json names = json::array();
  for (int i = 0; i < station::VERDICT_COUNT; i++) {
    names.push_back(station::verdictName(static_cast<station::Verdict>(i)));
  }
  return names;
}

// The json library reads a braced list of pairs that each start with a string as an object.
json errorDocument(int status, const std::string &message) { return {{"status", status}, {"error", message}}; }

// The column order is repeated by hand in csvRow and appendCsvRow; a column added here must go
// into both at the same place.
std::string csvHeader() {
  return "id,station,started,ended,model,model_name,expected_model,serial_number,verdict,"
         "failed_steps\r\n";
}

namespace {

std::string csvLine(const std::vector<std::string> &fields) {
  std::string row;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) {
      row += ',';
    }
    appendCsvField(row, fields[i]);
  }
  return row + "\r\n";
}

// A record's text as its JSON gives it back: a byte >= 0x80 is written
// there as the code point of that number (recordJson.h), which reads back
// as that code point's UTF-8. `text` itself when it has no such byte, else
// the text made in `room`.
std::string_view asRecordText(std::string_view text, std::string &room) {
  // The view returned may point into `room`, so it must be used before `room` is changed again.
  // `text` itself must not lie in `room`.
  size_t at = 0;
  while (at < text.size() && (unsigned char)text[at] < 0x80) {
    at++;
  }
  if (at == text.size()) {
    return text;
  }
  room.assign(text.data(), at);
  for (; at < text.size(); at++) {
    unsigned char c = (unsigned char)text[at];
    if (c < 0x80) {
      room.push_back((char)c);
    } else {
      // The two-byte UTF-8 form: 0xE9 becomes 0xC3 0xA9, its top two bits in the first byte and
      // the low six in the second.
      room.push_back((char)(0xc0 | c >> 6));
      room.push_back((char)(0x80 | (c & 0x3f)));
    }
  }
  return room;
}

void appendNumber(std::string &out, int64_t number) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, (size_t)(end - digits));
}

}  // namespace

void appendCsvRow(std::string &out, const RunFields &run) {
  // Shared by the cells below: each one is appended to `out` before the next call reuses it.
  std::string room;
  appendNumber(out, run.id);
  out += ',';
  appendCsvField(out, asRecordText(run.station, room));
  out += ',';
  station::appendIsoTimeMs(out, run.startedMs);
  out += ',';
  station::appendIsoTimeMs(out, run.endedMs);
  out += ',';
  if (run.modelNumber >= 0) {
    appendNumber(out, run.modelNumber);
    out += ',';
    appendCsvField(out, asRecordText(run.modelName, room));
  } else {
    // Without a model both of its cells are empty; this is the comma between them, and the one
    // after the branches ends the second.
    out += ',';
  }
  out += ',';
  if (run.expectedModel >= 0) {
    appendNumber(out, run.expectedModel);
  }
  out += ',';
  if (run.hasSerialNumber) {
    appendCsvField(out, asRecordText(run.serialNumber, room));
  }
  out += ',';
  // Appended without appendCsvField, so it must be a plain verdict name that needs no quoting.
  out += run.verdict;
  out += ',';
  // The names one a line, as the database keeps them, joined by ';'.
  std::string_view failed = run.failedSteps;
  // Dropping the last line end keeps a stray ';' off the cell: "leak\nweld\n" becomes "leak;weld".
  if (!failed.empty() && failed.back() == '\n') {
    failed.remove_suffix(1);
  }
  room.assign(failed);
  std::replace(room.begin(), room.end(), '\n', ';');
  appendCsvField(out, room);
  out += "\r\n";
}

StoreStatus RunStore::csvRows(const RunFilter &filter, std::string &out, size_t &rows, RunCursor &last,
                              std::string &error) {
  RunPage page;
  StoreStatus status = listRuns(filter, page, error);
  // On failure `out`, `rows` and `last` are left as they were.
  if (status != StoreStatus::ok) {
    return status;
  }
  for (const json &run : page.runs) {
    out += csvRow(run);
  }
  rows = page.runs.size();
  // An empty page reports 0 rows and leaves `last` unchanged; back() on an empty vector would be
  // undefined.
  if (!page.runs.empty()) {
    last = RunCursor{page.runs.back().value("started", std::string()),
                     page.runs.back().value("id", static_cast<int64_t>(0))};
  }
  return StoreStatus::ok;
}

std::string csvRow(const json &summary) {
  // runSummary leaves null here for a record without a model, hence the is_object tests before its
  // number and name are read.
  const json model = summary.value("model", json());
  std::string failed;
  for (const json &name : summary.value("failed_steps", json::array())) {
    failed += (failed.empty() ? "" : ";") + (name.is_string() ? name.get<std::string>() : "");
  }
  std::vector<std::string> fields = {numberOrEmpty(summary.value("id", json())),
                                     stringField(summary, "station"),
                                     stringField(summary, "started"),
                                     stringField(summary, "ended"),
                                     model.is_object() ? numberOrEmpty(model.value("number", json())) : "",
                                     model.is_object() ? stringField(model, "name") : "",
                                     numberOrEmpty(summary.value("expected_model", json())),
                                     stringField(summary, "serial_number"),
                                     stringField(summary, "verdict"),
                                     failed};
  return csvLine(fields);
}

std::string dumpJson(const json &document) {
  // One line without spaces, UTF-8 kept unescaped. With the library's default handler, dump would
  // throw on a byte that is no UTF-8, and one odd serial number would cost the whole answer.
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace web
