// OCP Test and Validation output of run records (output artifacts version
// 2.0, JSON Lines), the one writer of it: `station --export --format ocp`,
// the page's /api/runs/ID/ocp and the upload's ocp format. A plain function
// of the record in its JSON form (recordJson.h).
//
// One test run per record, its own stream: every artifact carries its
// sequenceNumber (0, 1, 2 ... without gaps within the run) and a timestamp
// (the record's times, never going back), in this order:
//   schemaVersion            {major 2, minor 0}
//   testRunStart             the tester's procedure as the test (name
//                            TEST_NAME, the station's version), the station
//                            and work order as parameters; dutInfo: the
//                            serial number as dutInfoId and the module as
//                            hardware "module" (model name, model number as
//                            partNumber, serial number)
//   per step, its testStepId the step's index ("0", "1" ...):
//     testStepStart          the step's name
//     log                    each of its lines (red ERROR, others INFO)
//     diagnosis              per GPIO fault, in the GPIO step: FAIL,
//                            verdict "gpio-" + the fault's kind
//                            (gpio-stuck-low ...), the cause and the tester
//                            and DUT pins in the message, the DUT pins as a
//                            subcomponent of type CONNECTOR
//     diagnosis | error      the step's result: ok a PASS, failed a FAIL
//                            (verdict "<step>-pass" / "<step>-fail", <step>
//                            the step's token: ping, gpio ... or its name in
//                            lower case with dashes: boot, procedure); an
//                            incomplete step an error "step-incomplete"
//     testStepEnd            COMPLETE, or ERROR for an incomplete step
//   error                    a run that is incomplete ("run-incomplete") or
//                            tested another model than the work order's
//                            ("model-mismatch")
//   testRunEnd               ok COMPLETE/PASS, failed COMPLETE/FAIL,
//                            incomplete and mismatch ERROR/NOT_APPLICABLE
// Text that is no UTF-8 becomes U+FFFD. Fields missing from the record give
// empty names and the epoch, never a malformed artifact.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace station {

// The test's name in testRunStart.
extern const char *const OCP_TEST_NAME;

// The artifacts of one run, one JSON object a line (each line ends "\n").
std::string runOcp(const nlohmann::json &record);

}  // namespace station
