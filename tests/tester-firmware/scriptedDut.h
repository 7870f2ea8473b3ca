// An in-process DUT for the simulated tester board, in virtual time.
//
// It sits on the board's link peer and in-process pin header and answers the
// tester the way the DUT agent does:
//   - the boot announcement {1, model} (or any payload) at a chosen time;
//   - ping and finish echoed; GPIO: the model's lines driven (the selected
//     line to the requested level, every other line to the opposite one),
//     the wiring applied, and only then the echo;
//   - WLAN, Bluetooth, SDRAM, PCIe: {code, result}; USB: {6, r1, r2};
//   - nothing for ETH and for unknown codes; nothing at all after finish.
// Every reply is paced at the line rate by the board's link. Like the agent,
// the DUT handles one command at a time: a reply starts once the request's
// last byte has arrived and every earlier reply has been sent (a late reply
// holds back the replies after it). GPIO lines are driven when the request
// arrives.
//
// Rules change single exchanges (late, silent, wrong payload, raw bytes or
// noise before the reply), wire faults change what the tester's inputs see.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "device.h"

enum DutAction : uint8_t {
  DUT_ACTION_LATE,     // the normal reply, delayMs after the request
  DUT_ACTION_SILENT,   // no reply
  DUT_ACTION_REPLACE,  // `bytes` sent raw instead of the reply
  DUT_ACTION_PREFIX,   // `bytes` sent raw, then the normal reply
};

// Applies to the requests with command code `code`; `occurrence` counts
// that code's requests from 0 (-1: every one).
struct DutRule {
  uint8_t code;
  int occurrence;
  DutAction action;
  uint32_t delayMs;
  std::vector<uint8_t> bytes;
};

enum WireFaultKind : uint8_t {
  WIRE_OPEN,        // row a's tester input is unconnected
  WIRE_STUCK_HIGH,  // row a's tester input always reads high
  WIRE_STUCK_LOW,   // row a's tester input always reads low
  WIRE_SHORT,       // rows a and b joined; when their lines disagree low wins
  WIRE_SWAP,        // rows a and b crossed: each input sees the other's line
  WIRE_SHORT_HIGH,  // rows a and b joined; when their lines disagree high wins
};

struct WireFault {
  WireFaultKind kind;
  uint32_t rowA;
  uint32_t rowB;
};

// One frame the tester sent, as the DUT took it.
struct DutRequest {
  std::vector<uint8_t> payload;
  uint64_t atUs;  // when its last byte had arrived
};

struct ScriptedDut {
  // The wiring table the DUT drives (the model it claims to be).
  const TestConfig_t *conf = nullptr;
  // Result bytes of the one-result checks, indexed by command code.
  uint8_t result[16] = {0, 0, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> usbResults = {1, 1};
  std::vector<DutRule> rules;
  std::vector<WireFault> faults;
  // A noise byte (0x00) that reaches the tester while it is still sending
  // its frame number `noiseInRequest` (counted from 0; -1: never).
  int noiseInRequest = -1;

  // What happened, for the test to look at.
  std::vector<DutRequest> requests;
  // Every byte the tester sent, with the time its stop bit ended.
  std::vector<uint8_t> bytesSeen;
  std::vector<uint64_t> bytesSeenUs;
  int countByCode[256] = {};
  bool finished = false;
  // Simulated time until which the DUT is busy with earlier replies.
  uint64_t busyUntilUs = 0;
  // DUT line levels by row, as last driven.
  std::vector<uint8_t> lines;

  // Frame assembly of the tester's bytes (the agent's 16-byte window).
  uint8_t window[16] = {};
  uint8_t index = 0;
  int framesStarted = 0;
};

// Frame around a payload: A5 5A <payload> B6 6B.
std::vector<uint8_t> dutFrame(const std::vector<uint8_t> &payload);

// Joins the DUT to the current board's link and pin header and claims its
// lines at level 0, as the agent does before it announces. Call after the
// board's reset; `dut` must outlive the board.
void dutAttach(ScriptedDut *dut, const TestConfig_t *conf);

// Queues raw bytes on the line, starting at simulated time atUs.
void dutSendRaw(const std::vector<uint8_t> &bytes, uint64_t atUs);

// Queues the frame of `payload` (e.g. {1, 12}) to start at atMs.
void dutAnnounce(const std::vector<uint8_t> &payload, uint64_t atMs);

// Number of GPIO requests the tester sent.
int dutGpioRequests(const ScriptedDut *dut);
