// JUnit XML of run records, the one writer of it: the page's
// /api/runs/ID/junit, `station --export --format junit` and so the bench's
// junit.xml. A plain function of the record in its JSON form (recordJson.h).
//
// One <testsuite> per run ("run ID MODEL", its start as timestamp, the
// station as hostname, the verdict and serial number as properties), one
// <testcase> per step with the step's lines as its output:
//   ok          passed
//   failed      <failure type="failed">, its message the step's first red
//               line (the first fault the tester reported; "step failed"
//               when it has none), counted in failures
//   incomplete  <error type="incomplete" message="step incomplete">, counted
//               in errors: cut by a reset or the end of the stream before its
//               result line, the step neither passed nor failed
// Text that XML 1.0 cannot hold (control characters, bytes that are not
// UTF-8) becomes U+FFFD.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace station {

// The document's start and end, around the suites.
extern const char *const junitBegin;
extern const char *const junitEnd;

// One <testsuite> element (with its line end).
std::string junitSuite(const nlohmann::json &record);

// The document of one run.
std::string runJunit(const nlohmann::json &record);

// Text escaped for XML content and attribute values.
std::string xmlText(const std::string &text);

}  // namespace station
