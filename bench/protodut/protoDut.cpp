/*
 * Plays the device side of the test link without hardware: bytes go in one at a time, and a
 * completed frame becomes a request that is answered from the scenario. protoDutInit must succeed
 * first, because serving a GPIO request relies on the device pointer and the line numbers it
 * checked. A request may change line levels, which are then sent through the harness to the shared
 * pin header, and it leaves its answer in the reply buffer for the caller to send.
 */
#include "protoDut.h"

#include <stdio.h>
#include <string.h>

#include "frame.h"
#include "stepTable.h"

namespace {

void publishLines(const ProtoDut *dut);

// Callback for wireHarnessPorts. False means the model doesn't drive this number, and level is
// then left unwritten. The range test comes first because it guards the array lookup.
bool lineDrive(void *ctx, uint32_t gpio, bool *level) {
  const ProtoDut *dut = (const ProtoDut *)ctx;
  if (gpio >= PROTO_DUT_MAX_GPIO || !dut->claimed[gpio]) {
    return false;
  }
  *level = dut->level[gpio] != 0;
  return true;
}

void publishLines(const ProtoDut *dut) {
  if (dut->harness == nullptr || dut->header == nullptr) {
    return;
  }
  uint32_t words[PIN_HEADER_PORTS];
  bool used[PIN_HEADER_PORTS];
  wireHarnessPorts(dut->harness, lineDrive, (void *)dut, words, used);
  for (unsigned port = 0; port < PIN_HEADER_PORTS; port++) {
    // Ports the harness doesn't mark as used keep their old word. Each word is stored atomically
    // on its own, so a reader can see one port updated before the next.
    if (used[port]) {
      __atomic_store_n(&dut->header->ports[port], words[port], __ATOMIC_RELEASE);
    }
  }
}

// The selected line to the level, every other line of the model to the
// opposite one; a number that matches no line leaves all at the opposite.
void driveGpio(ProtoDut *dut, const uint8_t *payload) {
  const TestConfig_t &conf = dut->device->testConfig;
  uint32_t gpio = (uint32_t)payload[1] * 256u + payload[2];
  uint8_t selected = payload[3] != 0 ? 1 : 0;
  for (uint32_t row = 0; row < conf.pinCount; row++) {
    uint32_t line = conf.pins[row].dutGpio;
    dut->level[line] = line == gpio ? selected : (uint8_t)!selected;
  }
  // Published once after the loop, so the header never receives a half-updated set of levels.
  publishLines(dut);
}

// The length isn't checked here: it must not exceed PROTO_DUT_MAX_REPLY.
void setReply(ProtoDut *dut, const uint8_t *bytes, uint8_t length) {
  memcpy(dut->reply, bytes, length);
  dut->replyLength = length;
}

void answer(ProtoDut *dut, uint8_t code, uint8_t result) {
  const uint8_t bytes[2] = {code, result};
  setReply(dut, bytes, 2);
}

// The reply to one complete request, in dut->reply; false for none.
bool serve(ProtoDut *dut, const uint8_t *payload, uint8_t length) {
  const ProtoDutScenario &s = dut->scenario;
  uint8_t code = length > 0 ? payload[0] : 0;
  dut->lastCode = code;
  if (code == TEST_STEP_GPIO) {
    driveGpio(dut, payload);  // also under a chosen reply: the lines still move
  }
  // Set before the chosen reply is looked up, so a finish request counts even when its reply is
  // replaced or suppressed.
  if (code == TEST_STEP_FINISH) {
    dut->finished = true;
  }
  if (code < PROTO_DUT_STEP_CODES && s.replies[code].set) {
    setReply(dut, s.replies[code].bytes, s.replies[code].length);
    return dut->replyLength > 0;
  }
  switch (code) {
    case TEST_STEP_SERIAL_PING:
    case TEST_STEP_GPIO:
    case TEST_STEP_FINISH:
      // The length comes from the step table, not from the bytes received, so payload must be the
      // zero-padded buffer.
      setReply(dut, payload, testStepReplyLength((TestStep_t)code));  // the echo
      return true;
    case TEST_STEP_WLAN:
      answer(dut, code, s.wlan);
      return true;
    case TEST_STEP_BLUETOOTH:
      answer(dut, code, s.bluetooth);
      return true;
    case TEST_STEP_USB: {
      const uint8_t bytes[3] = {code, s.usb[0], s.usb[1]};
      setReply(dut, bytes, 3);
      return true;
    }
    case TEST_STEP_SDRAM:
      answer(dut, code, s.sdram);
      return true;
    case TEST_STEP_PCIE:
      answer(dut, code, s.pcie);
      return true;
    case TEST_STEP_ETH:
      answer(dut, code, s.eth);
      return true;
    default:
      printf("Unknown command %d\n", code);
      return false;
  }
}

}  // namespace

void protoDutGoodScenario(ProtoDutScenario *scenario) {
  memset(scenario, 0, sizeof *scenario);
  scenario->wlan = TEST_RESULT_OK;
  scenario->bluetooth = TEST_RESULT_OK;
  scenario->usb[0] = TEST_RESULT_OK;
  scenario->usb[1] = TEST_RESULT_OK;
  scenario->sdram = TEST_RESULT_OK;
  scenario->pcie = TEST_RESULT_OK;
  scenario->eth = TEST_RESULT_OK;
}

bool protoDutInit(ProtoDut *dut, uint8_t model, const ProtoDutScenario *scenario, const WireHarness *harness,
                  PinHeaderFile *header) {
  memset(dut, 0, sizeof *dut);
  dut->device = getDevice(model);
  if (dut->device == nullptr) {
    return false;
  }
  dut->model = model;
  dut->scenario = *scenario;
  dut->harness = harness;
  dut->header = header;
  const TestConfig_t &conf = dut->device->testConfig;
  for (uint32_t row = 0; row < conf.pinCount; row++) {
    uint32_t line = conf.pins[row].dutGpio;
    // Checked once here, which lets driveGpio index the level array without a test of its own.
    if (line >= PROTO_DUT_MAX_GPIO) {
      return false;
    }
    dut->claimed[line] = true;
  }
  publishLines(dut);
  return true;
}

uint8_t protoDutAnnouncement(const ProtoDut *dut, uint8_t payload[PROTO_DUT_MAX_REPLY]) {
  payload[0] = TEST_STEP_BOOT;
  payload[1] = dut->model;
  return 2;
}

ProtoDutEvent protoDutReceive(ProtoDut *dut, uint8_t byte) {
  dut->window[dut->index] = byte;
  uint8_t payloadLength = 0;
  switch (frameAssemble(dut->window, PROTO_DUT_WINDOW, &dut->index, &payloadLength)) {
    case FRAME_EVENT_COMPLETE: {
      // As the agent holds a request: the payload, then zeros to the
      // window's end (a short GPIO request echoes and drives zeros).
      uint8_t request[PROTO_DUT_WINDOW] = {0};
      // Skips the two start bytes at the head of the window.
      memcpy(request, dut->window + 2, payloadLength);
      return serve(dut, request, payloadLength) ? PROTO_DUT_REPLY : PROTO_DUT_NOTHING;
    }
    case FRAME_EVENT_OVERFLOW:
      printf("Received corrupted command\n");
      return PROTO_DUT_CORRUPTED;
    case FRAME_EVENT_NONE:
      break;
  }
  return PROTO_DUT_NOTHING;
}

uint8_t protoDutBytesToFrame(const ProtoDut *dut) {
  switch (dut->index) {
    case 0:
      return 4;  // A5 5A B6 6B
    case 1:
      return 3;
    default:
      // After the start pair, a held first end byte needs only its partner; anything else needs
      // the whole end pair. Holding A5 5A gives 2.
      return dut->window[dut->index - 1] == FRAME_END_1 ? 1 : 2;
  }
}
