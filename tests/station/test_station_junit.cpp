// The station's JUnit writer: what each step result becomes (a testcase
// that passed, a failure with the step's first red line, an error for a
// step cut short), the suite's counts and times, and text that XML cannot
// carry.
#include <gtest/gtest.h>

#include <string>

#include "junit.h"

using json = nlohmann::json;

namespace {

json line(const char *color, const char *text) { return {{"color", color}, {"text", text}}; }

// The times are fixed 2.5 s apart, which is where the time="2.500" that the tests search for comes
// from.
json step(const char *name, const char *result, json lines) {
  return {{"name", name},
          {"result", result},
          {"lines", lines},
          {"started", "2026-12-18T10:00:00.000Z"},
          {"ended", "2026-12-18T10:00:02.500Z"}};
}

// The run lasts 4 s and its verdict is "failed" whatever steps it is given, so a test of one step
// must not read anything into the verdict.
json run(json steps) {
  return {{"id", 7},
          {"station", "line-1"},
          {"started", "2026-12-18T10:00:00.000Z"},
          {"ended", "2026-12-18T10:00:04.000Z"},
          {"model", {{"number", 13}, {"name", "Quenmark-8MP-WLAN"}}},
          {"serial_number", "SN1"},
          {"verdict", "failed"},
          {"steps", steps}};
}

// `element` is compared as a prefix of what follows the testcase's opening tag, so a row needs to
// give no closing part.
struct StepCase {
  const char *what;
  json step;
  const char *element;  // the testcase's result element, "" when it passed
};

TEST(StationJunit, EachStepResultHasItsElement) {
  const StepCase cases[] = {
      {"passed", step("USB test", "ok", {line("normal", "Starting USB test ..."), line("green", "USB test OK")}),
       ""},
      {"failed: the first red line",
       step("Gpio test", "failed",
            {line("normal", "Starting Gpio test ..."), line("red", "PA4 (ENET2-TXD3) open"),
             line("red", "Gpio test <========== FAILED")}),
       "<failure message=\"PA4 (ENET2-TXD3) open\" type=\"failed\">"},
      {"failed without a red line", step("PCIe test", "failed", {line("normal", "Starting PCIe test ...")}),
       "<failure message=\"step failed\" type=\"failed\">"},
      {"incomplete", step("WLAN test", "incomplete", {line("normal", "Starting WLAN test ...")}),
       "<error message=\"step incomplete\" type=\"incomplete\">"},
  };
  for (const StepCase &c : cases) {
    std::string xml = station::runJunit(run({c.step}));
    std::string name = c.step["name"];
    // The pattern ends in '>', so the time has to be the tag's last attribute; the name in it ties
    // the match to this step.
    size_t at = xml.find("name=\"" + name + "\" time=\"2.500\">");
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << xml;
    // `at` points at the name attribute and the step names hold no '>', so the next '>' closes the
    // opening tag and `body` is the first character inside the testcase.
    size_t body = xml.find('>', at) + 1;
    std::string element = c.element;
    if (element.empty()) {
      // With the log (12 characters of tag) coming first, no failure or error element stands
      // before it, which is how a pass shows.
      EXPECT_EQ(xml.compare(body, 12, "<system-out>"), 0) << c.what << "\n" << xml;
    } else {
      EXPECT_EQ(xml.compare(body, element.size(), element), 0) << c.what << "\n" << xml;
    }
  }
}

TEST(StationJunit, SuiteCountsFailuresAndErrorsApart) {
  // One passed, two failed and one cut short: tests counts all 4, failures 2 and errors 1, so a
  // cut step is not counted as a failure too.
  json steps = {step("Boot", "ok", {line("green", "Boot OK")}),
                step("Gpio test", "failed", {line("red", "Gpio test <========== FAILED")}),
                step("PCIe test", "failed", {line("red", "PCIe test <========== FAILED")}),
                step("WLAN test", "incomplete", {line("normal", "Starting WLAN test ...")})};
  std::string xml = station::runJunit(run(steps));
  // rfind from position 0 can match at the start alone, so this is a "starts with" check.
  EXPECT_EQ(xml.rfind(station::junitBegin, 0), 0u) << xml;
  // The suite's 4.000 is the run's own start to end; adding up the four steps of 2.5 s would give
  // 10.
  EXPECT_NE(xml.find("<testsuite name=\"run 7 Quenmark-8MP-WLAN\" tests=\"4\" failures=\"2\" errors=\"1\" "
                     "timestamp=\"2026-12-18T10:00:00.000Z\" time=\"4.000\" hostname=\"line-1\">"),
            std::string::npos)
      << xml;
  EXPECT_NE(
      xml.find("<property name=\"verdict\" value=\"failed\"/><property name=\"serial_number\" value=\"SN1\"/>"),
      std::string::npos)
      << xml;
  // An "ends with" check: the distance from the last junitEnd to the end must be its own length,
  // with nothing after it.
  EXPECT_EQ(xml.size() - xml.rfind(station::junitEnd), std::string(station::junitEnd).size()) << xml;
}

TEST(StationJunit, TextXmlCannotCarryIsReplaced) {
  json bad = step("Gpio test", "failed", {line("red", "x")});
  bad["lines"][0]["text"] = std::string("<\"a\" & 'b'> \x1b[31m \xff\xc0\x80 \xe2\x82\xac");
  std::string xml = station::runJunit(run({bad}));
  // The escape character becomes one U+FFFD, and \xff, \xc0 and \x80 become one each because no
  // two of them form a character; the valid three-byte euro sign stays as it is.
  const std::string escaped =
      "&lt;&quot;a&quot; &amp; &apos;b&apos;&gt; \xef\xbf\xbd[31m \xef\xbf\xbd"
      "\xef\xbf\xbd\xef\xbf\xbd \xe2\x82\xac";
  // The same escaped text is expected in the attribute and in the log, so quotes are escaped in
  // both places.
  EXPECT_NE(xml.find("message=\"" + escaped + "\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<system-out>" + escaped + "\n</system-out>"), std::string::npos) << xml;
  EXPECT_EQ(xml.find('\x1b'), std::string::npos);
}

TEST(StationJunit, MissingFieldsGiveAnEmptyButWellFormedSuite) {
  std::string xml = station::runJunit(json::object());
  // The two spaces in "run  unknown model" stand around the missing id; missing times give a
  // duration of 0.000, not an error.
  EXPECT_NE(
      xml.find("<testsuite name=\"run  unknown model\" tests=\"0\" failures=\"0\" errors=\"0\" timestamp=\"\" "
               "time=\"0.000\" hostname=\"\">"),
      std::string::npos)
      << xml;
}

}  // namespace
