// bench-pins: prints, as one JSON document, what the bench must know of the
// firmware and the agent as they are compiled: the step table and the boot
// wait (stepTable.h), the terminal's bytes and wording (terminalText.h), the
// link's frame bytes (frame.h), the pin-header file's
// layout (pinHeaderFile.h), and every catalogue model's record with the
// agent's field values and its pins. The bench's harness, its cases and the
// scripted DUT of the QEMU suite read it instead of restating any of it.
//
//   {"boot": {"code", "count", "wait_ms"}, "results": {"ok", "failed"},
//    "steps": [{"code", "token", "name", "corrupted_line" (or null), "reply_length",
//               "reply_per_port", "timeout_ms"}],
//    "terminal": {"clear", "normal", "green", "red", "line_end", "banner",
//                 "count_lead", "start_lead", "start_tail", "ok_tail",
//                 "failed_tail", "verdict_ok", "verdict_failed"},
//    "frame": {"start": [b, b], "end": [b, b]},
//    "pin_header": {"magic", "ports"},
//    "models": [{"number", "name", "steps": [codes], "pins": [{"row",
//               "tester_pin", "tester_port", "tester_bit", "dut_pin",
//               "dut_gpio", "dut_name", "pullup"}]}]}
#include <stdio.h>

#include <nlohmann/json.hpp>

#include "device.h"
#include "frame.h"
#include "pinHeaderFile.h"
#include "stepTable.h"
#include "terminalText.h"

namespace {

using nlohmann::json;

json steps() {
  json out = json::array();
  for (const TestStepInfo_t &step : testStepTable) {
    out.push_back({{"code", (unsigned)step.code},
                   {"token", step.token},
                   {"name", step.name},
                   {"corrupted_line", step.corruptedLine ? json(step.corruptedLine) : json(nullptr)},
                   {"reply_length", step.replyLength},
                   {"reply_per_port", step.replyPerPort},
                   {"timeout_ms", step.timeoutMs}});
  }
  return out;
}

json terminal() {
  return {{"clear", TERMINAL_CLEAR},
          {"normal", TERMINAL_NORMAL},
          {"green", TERMINAL_GREEN},
          {"red", TERMINAL_RED},
          {"line_end", TERMINAL_LINE_END},
          {"banner", TERMINAL_BANNER},
          {"count_lead", TERMINAL_COUNT_LEAD},
          {"start_lead", TERMINAL_START_LEAD},
          {"start_tail", TERMINAL_START_TAIL},
          {"ok_tail", TERMINAL_OK_TAIL},
          {"failed_tail", TERMINAL_FAILED_TAIL},
          {"verdict_ok", TERMINAL_VERDICT_OK},
          {"verdict_failed", TERMINAL_VERDICT_FAILED}};
}

json model(unsigned number, const Device_t &device) {
  const TestConfig_t &conf = device.testConfig;
  json stepCodes = json::array();
  for (uint32_t s = 0; s < conf.testStepsCount; s++) {
    stepCodes.push_back((unsigned)conf.testSteps[s]);
  }
  json pins = json::array();
  for (uint32_t row = 0; row < conf.pinCount; row++) {
    const TestPin_t &pin = conf.pins[row];
    pins.push_back({{"row", row},
                    {"tester_pin", pin.testerPinName},
                    {"tester_port", std::string(1, pin.testerPinName[1])},
                    {"tester_bit", pin.testerPin},
                    {"dut_pin", pin.dutPin},
                    {"dut_gpio", pin.dutGpio},
                    {"dut_name", pin.dutPinName},
                    {"pullup", pin.pullup}});
  }
  return {{"number", number}, {"name", device.name}, {"steps", stepCodes}, {"pins", pins}};
}

}  // namespace

int main() {
  json out = {
      {"boot", {{"code", (unsigned)TEST_STEP_BOOT}, {"count", TEST_BOOT_COUNT}, {"wait_ms", TEST_BOOT_WAIT_MS}}},
      {"results", {{"ok", (unsigned)TEST_RESULT_OK}, {"failed", (unsigned)TEST_RESULT_FAILED}}},
      {"steps", steps()},
      {"terminal", terminal()},
      {"frame", {{"start", {FRAME_START_1, FRAME_START_2}}, {"end", {FRAME_END_1, FRAME_END_2}}}},
      {"pin_header", {{"magic", PIN_HEADER_MAGIC}, {"ports", PIN_HEADER_PORTS}}},
  };
  json models = json::array();
  for (unsigned number = 0; number < DEVICE_COUNT; number++) {
    models.push_back(model(number, *devices[number]));
  }
  out["models"] = models;
  printf("%s\n", out.dump(1).c_str());
  return fflush(stdout) == 0 ? 0 : 1;
}
