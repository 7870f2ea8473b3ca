/*
 * Plays the device under test on the simulated link: bytes from the tester are assembled into
 * frames, each complete frame becomes a request, and its reply is queued back on the line in
 * simulated time. GPIO requests also change the modelled line levels, which pass through the wire
 * faults before they reach the pin header. All state lives in the caller's ScriptedDut, apart from
 * one shared link peer that points at the DUT attached last. dutAttach must run first, because it
 * sizes the line table and connects the byte callback that starts everything else.
 */
#include "scriptedDut.h"

#include "frame.h"
#include "hostLink.h"
#include "hostPins.h"

namespace {

HostLinkPeer peer;

// The first match in list order wins, so a rule for one occurrence must stand before a rule with
// occurrence -1 for the same code.
const DutRule *findRule(const ScriptedDut *dut, uint8_t code, int occurrence) {
  for (const DutRule &rule : dut->rules) {
    if (rule.code == code && (rule.occurrence < 0 || rule.occurrence == occurrence)) {
      return &rule;
    }
  }
  return nullptr;
}

// `other` is written only when the result is true. One-row kinds match on rowA alone; the two-row
// kinds match from either end and hand back the opposite row.
bool hasFault(const ScriptedDut *dut, WireFaultKind kind, uint32_t row, uint32_t *other) {
  for (const WireFault &fault : dut->faults) {
    if (fault.kind != kind) {
      continue;
    }
    if (fault.rowA == row) {
      *other = fault.rowB;
      return true;
    }
    if ((kind == WIRE_SHORT || kind == WIRE_SHORT_HIGH || kind == WIRE_SWAP) && fault.rowB == row) {
      *other = fault.rowA;
      return true;
    }
  }
  return false;
}

// What row r's tester input sees: its own line, through the wire faults.
// Returns false when the input is left unconnected.
bool inputLevel(const ScriptedDut *dut, uint32_t r, bool *high) {
  uint32_t other = 0;
  if (hasFault(dut, WIRE_OPEN, r, &other)) {
    return false;
  }
  if (hasFault(dut, WIRE_STUCK_HIGH, r, &other)) {
    *high = true;
    return true;
  }
  if (hasFault(dut, WIRE_STUCK_LOW, r, &other)) {
    *high = false;
    return true;
  }
  // Faults do not combine: the first kind that matches in this order decides. Two-row faults index
  // `lines` with the other row, so both rows must be below pinCount.
  if (hasFault(dut, WIRE_SWAP, r, &other)) {
    *high = dut->lines[other] != 0;
    return true;
  }
  if (hasFault(dut, WIRE_SHORT, r, &other)) {
    *high = dut->lines[r] != 0 && dut->lines[other] != 0;
    return true;
  }
  if (hasFault(dut, WIRE_SHORT_HIGH, r, &other)) {
    *high = dut->lines[r] != 0 || dut->lines[other] != 0;
    return true;
  }
  *high = dut->lines[r] != 0;
  return true;
}

// Works through all rows after each change, since a swap or short lets one line alter another
// row's input. An open row is released rather than driven low, which leaves its level to the
// tester pin's own pull.
void applyWiring(const ScriptedDut *dut) {
  for (uint32_t r = 0; r < dut->conf->pinCount; r++) {
    const TestPin_t &pin = dut->conf->pins[r];
    const uint16_t mask = (uint16_t)pin.testerPin;
    bool high = false;
    if (inputLevel(dut, r, &high)) {
      hostPinsDrive(pin.testerPort, mask, high);
    } else {
      hostPinsRelease(pin.testerPort, mask);
    }
  }
}

// The agent's GPIO command: the line numbered `gpio` to `level`, every other
// line of the model to the opposite level.
void driveLines(ScriptedDut *dut, uint32_t gpio, bool level) {
  for (uint32_t r = 0; r < dut->conf->pinCount; r++) {
    const bool selected = dut->conf->pins[r].dutGpio == gpio;
    // With level 1 the selected line gets 1 and the rest 0; with level 0 the selected line gets 0
    // and the rest 1. A number that no row has sets all lines to the opposite of `level`.
    dut->lines[r] = (selected == level) ? 1 : 0;
  }
  applyWiring(dut);
}

// The agent's reply to a request, or an empty payload with `silent` set.
std::vector<uint8_t> normalReply(ScriptedDut *dut, const std::vector<uint8_t> &req, bool *silent) {
  *silent = false;
  const uint8_t code = req.empty() ? 0 : req[0];
  switch (code) {
    case TEST_STEP_SERIAL_PING:
      return {code};
    case TEST_STEP_GPIO:
      return req;
    case TEST_STEP_WLAN:
    case TEST_STEP_BLUETOOTH:
    case TEST_STEP_SDRAM:
    case TEST_STEP_PCIE:
      return {code, dut->result[code]};
    case TEST_STEP_USB: {
      std::vector<uint8_t> reply(1, code);
      for (uint8_t r : dut->usbResults) {
        reply.push_back(r);
      }
      return reply;
    }
    case TEST_STEP_FINISH:
      // Set before any rule is looked at, so even a finish whose reply is suppressed stops the
      // DUT. The finish reply itself still goes out, as the check in handleRequest has already
      // passed.
      dut->finished = true;
      return {code};
    default:
      *silent = true;  // ETH and unknown codes: the agent only logs them
      return {};
  }
}

void handleRequest(ScriptedDut *dut, const std::vector<uint8_t> &req, uint64_t atUs) {
  if (dut->finished) {
    return;  // the agent has exited
  }
  dut->requests.push_back({req, atUs});
  const uint8_t code = req.empty() ? 0 : req[0];
  const int occurrence = dut->countByCode[code]++;

  // The line number is sent high byte first: 0x01, 0x02 selects 258. Lines move whatever rule
  // applies to the reply; a shorter request moves none but is still echoed.
  if (code == TEST_STEP_GPIO && req.size() >= 4) {
    driveLines(dut, ((uint32_t)req[1] << 8) | req[2], req[3] != 0);
  }
  bool silent = false;
  const std::vector<uint8_t> reply = normalReply(dut, req, &silent);
  const DutRule *rule = findRule(dut, code, occurrence);
  // A request arriving at 5000 us while the DUT is busy until 7000 us is answered from 7000 us,
  // plus the rule's delay if the action uses it.
  const uint64_t startUs = atUs > dut->busyUntilUs ? atUs : dut->busyUntilUs;
  const uint64_t delayUs = rule != nullptr ? (uint64_t)rule->delayMs * 1000 : 0;
  const DutAction action = rule != nullptr ? rule->action : DUT_ACTION_LATE;
  switch (action) {
    case DUT_ACTION_LATE:
      if (!silent) {
        dutSendRaw(dutFrame(reply), startUs + delayUs);
      }
      break;
    case DUT_ACTION_SILENT:
      break;
    case DUT_ACTION_REPLACE:
      dutSendRaw(rule->bytes, startUs + delayUs);
      break;
    case DUT_ACTION_PREFIX:
      dutSendRaw(rule->bytes, startUs);
      if (!silent) {
        dutSendRaw(dutFrame(reply), startUs);
      }
      break;
  }
  // Read after the reply is queued, so a late reply pushes back the ones behind it. The start time
  // is the lower bound for when nothing was sent.
  const uint64_t lineFreeUs = hostLinkPeerLineFreeUs();
  dut->busyUntilUs = lineFreeUs > startUs ? lineFreeUs : startUs;
}

void testerByte(void *ctx, uint8_t byte, uint64_t atUs) {
  ScriptedDut *dut = static_cast<ScriptedDut *>(ctx);
  dut->bytesSeen.push_back(byte);
  dut->bytesSeenUs.push_back(atUs);
  // The order of the conditions matters: framesStarted goes up only on a first start byte outside
  // a frame, so it numbers frames from 0 and -1 never matches.
  if (dut->index == 0 && byte == FRAME_START_1 && dut->framesStarted++ == dut->noiseInRequest) {
    // Starts half a byte time after the first byte, so it completes while
    // the tester is still sending the rest of its frame.
    dutSendRaw({0x00}, atUs + 500);
  }
  dut->window[dut->index] = byte;
  uint8_t payloadLen = 0;
  if (frameAssemble(dut->window, sizeof(dut->window), &dut->index, &payloadLen) != FRAME_EVENT_COMPLETE) {
    return;
  }
  // The payload sits behind the two start bytes. `atUs` belongs to the last end byte, which makes
  // it the request's arrival time.
  const std::vector<uint8_t> payload(dut->window + 2, dut->window + 2 + payloadLen);
  handleRequest(dut, payload, atUs);
}

}  // namespace

// Payload bytes are not escaped: {1, 12} becomes A5 5A 01 0C B6 6B.
std::vector<uint8_t> dutFrame(const std::vector<uint8_t> &payload) {
  std::vector<uint8_t> bytes;
  bytes.reserve(payload.size() + FRAME_OVERHEAD);
  bytes.push_back(FRAME_START_1);
  bytes.push_back(FRAME_START_2);
  for (uint8_t b : payload) {
    bytes.push_back(b);
  }
  bytes.push_back(FRAME_END_1);
  bytes.push_back(FRAME_END_2);
  return bytes;
}

// All bytes carry the same earliest start; the link spaces them one byte time apart, so vector
// order is line order.
void dutSendRaw(const std::vector<uint8_t> &bytes, uint64_t atUs) {
  for (uint8_t b : bytes) {
    hostLinkPeerSend(b, atUs);
  }
}

void dutAnnounce(const std::vector<uint8_t> &payload, uint64_t atMs) {
  dutSendRaw(dutFrame(payload), atMs * 1000);
}

// `lines` must be sized before applyWiring reads it. Counters, `finished` and logs are not
// cleared, so a new run needs a fresh ScriptedDut; `conf` is kept by pointer and must stay alive
// too.
void dutAttach(ScriptedDut *dut, const TestConfig_t *conf) {
  dut->conf = conf;
  dut->lines.assign(conf->pinCount, 0);
  applyWiring(dut);
  peer.ctx = dut;
  peer.testerByte = testerByte;
  hostLinkAttachPeer(&peer);
}

int dutGpioRequests(const ScriptedDut *dut) { return dut->countByCode[TEST_STEP_GPIO]; }
