/*
 * Renders a run record held as JSON into JUnit XML. junitSuite walks the steps once and builds the
 * testcase elements and the counts together, since the counts belong in the opening tag that goes
 * ahead of the cases; runJunit wraps one suite into a whole document. Text taken from the record
 * goes through xmlText, which decodes the bytes, replaces what XML 1.0 forbids and escapes markup.
 * Absent or non-string text fields read as empty strings.
 */
#include "junit.h"

#include <stdint.h>
#include <stdio.h>

#include "recordJson.h"

namespace station {

using json = nlohmann::json;

// junitBegin, then any number of junitSuite results, then junitEnd make one document.
const char *const junitBegin = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n";
const char *const junitEnd = "</testsuites>\n";

namespace {

// Appends one code point as UTF-8.
void appendUtf8(std::string &out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Decodes one UTF-8 sequence at text[i]; 0xFFFD (one byte consumed) when
// the bytes are not a well-formed shortest sequence.
uint32_t decodeUtf8(const std::string &text, size_t &i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4; a
  // stray continuation byte gives 0.
  int length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    i++;
    return length == 1 ? c : 0xfffd;
  }
  // Strips the length marker from the lead byte: for C3 A9 the mask is 1F and leaves 3, which
  // shifted by 6 bits and joined with 29 gives code point E9 (all hex).
  uint32_t cp = length == 1 ? c : c & (0x7f >> length);
  for (int k = 1; k < length; k++) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) {
      // Only the lead byte is consumed, so a valid character right after a cut-off sequence is
      // still decoded.
      i++;
      return 0xfffd;
    }
    cp = (cp << 6) | (next & 0x3f);
  }
  static const uint32_t smallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past the Unicode range: C0 AF would decode to
  // 2F, but a two-byte form must hold at least 80 hex.
  if (cp < smallest[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    i++;
    return 0xfffd;
  }
  i += length;
  return cp;
}

// Text that XML 1.0 accepts, with markup escaped: control characters other
// than tab and line ends, and bytes that are not UTF-8, become U+FFFD.
}  // namespace

std::string xmlText(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = decodeUtf8(text, i);
    if ((cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0xfffe || cp == 0xffff) {
      cp = 0xfffd;
    }
    // Both quote marks are escaped too, so one function serves element content and quoted
    // attribute values.
    switch (cp) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        appendUtf8(out, cp);
        break;
    }
  }
  return out;
}

namespace {

std::string textField(const json &object, const char *name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The seconds from "started" to "ended", as JUnit's time attribute.
std::string seconds(const json &object) {
  int64_t start = 0, end = 0;
  // A time that does not parse, or an end before the start, gives 0.000; a difference of 1500 ms
  // gives 1.500.
  bool known = parseIsoTimeMs(textField(object, "started"), &start) &&
               parseIsoTimeMs(textField(object, "ended"), &end) && end >= start;
  char text[32];
  snprintf(text, sizeof text, "%.3f", known ? (end - start) / 1000.0 : 0.0);
  return text;
}

std::string attribute(const char *name, const std::string &value) {
  return std::string(" ") + name + "=\"" + xmlText(value) + "\"";
}

// The element that gives a step's result, or "" for a step that passed.
std::string resultElement(const json &step, const std::string &lines) {
  std::string result = textField(step, "result");
  if (result == "failed") {
    std::string message = "step failed";
    // The first red line becomes the message; without one the default stays. The full text still
    // goes into the element's body.
    for (const json &line : step.value("lines", json::array())) {
      if (textField(line, "color") == "red") {
        message = textField(line, "text");
        break;
      }
    }
    return "<failure" + attribute("message", message) + " type=\"failed\">" + xmlText(lines) + "</failure>";
  }
  if (result == "incomplete") {
    return "<error message=\"step incomplete\" type=\"incomplete\">" + xmlText(lines) + "</error>";
  }
  // Any other result, a missing one included, adds no element, which JUnit readers take as a pass.
  return "";
}

}  // namespace

std::string junitSuite(const json &record) {
  const json steps = record.value("steps", json::array());
  int failures = 0, errors = 0;
  std::string cases;
  const json model = record.value("model", json());
  std::string modelName = model.is_object() ? textField(model, "name") : "unknown model";
  for (const json &step : steps) {
    std::string lines;
    for (const json &line : step.value("lines", json::array())) {
      lines += textField(line, "text") + "\n";
    }
    std::string result = textField(step, "result");
    // Compares with the same words as resultElement; the two must change together or the counts no
    // longer match the elements.
    failures += result == "failed" ? 1 : 0;
    errors += result == "incomplete" ? 1 : 0;
    cases += "<testcase" + attribute("classname", "station." + modelName) +
             attribute("name", textField(step, "name")) + " time=\"" + seconds(step) + "\">" +
             resultElement(step, lines) + "<system-out>" + xmlText(lines) + "</system-out></testcase>\n";
  }
  const json id = record.value("id", json());
  // An absent or non-integer id leaves the number out of the suite name instead of throwing.
  std::string idText = id.is_number_integer() ? std::to_string(id.get<int64_t>()) : std::string();
  return "<testsuite" + attribute("name", "run " + idText + " " + modelName) + " tests=\"" +
         std::to_string(steps.size()) + "\" failures=\"" + std::to_string(failures) + "\" errors=\"" +
         std::to_string(errors) + "\"" + attribute("timestamp", textField(record, "started")) + " time=\"" +
         seconds(record) + "\"" + attribute("hostname", textField(record, "station")) + ">\n" +
         "<properties><property name=\"verdict\"" + attribute("value", textField(record, "verdict")) +
         "/><property name=\"serial_number\"" + attribute("value", textField(record, "serial_number")) +
         "/></properties>\n" + cases + "</testsuite>\n";
}

std::string runJunit(const json &record) { return junitBegin + junitSuite(record) + junitEnd; }

}  // namespace station
