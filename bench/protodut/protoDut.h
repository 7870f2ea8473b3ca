// The protocol DUT: a stand-in for the program on any catalogue model, for
// the virtual bench. It speaks the link protocol as the agent does
// (announcement, echoes of ping and GPIO, one result byte per check, two for
// USB, the finish echo), drives the model's DUT lines through the wiring
// harness for the GPIO cross-check, and answers every check from its
// scenario. It owns no device: its lines are an array, its checks are the
// scenario's answers.
//
// The core is driven one received byte at a time, so the same code serves a
// serial device in real time and a lockstep link in virtual time.
#pragma once

#include <stdint.h>

#include "device.h"
#include "wireHarness.h"

#define PROTO_DUT_WINDOW 16     // the agent's frame window
#define PROTO_DUT_MAX_REPLY 12  // payload bytes of one reply
#define PROTO_DUT_MAX_GPIO 2048
#define PROTO_DUT_STEP_CODES 11  // command codes 0..10

// A reply chosen on the command line: sent instead of the scenario's for
// every request of that command; length 0 means no reply at all.
struct ProtoDutReply {
  bool set;
  uint8_t length;
  uint8_t bytes[PROTO_DUT_MAX_REPLY];
};

struct ProtoDutScenario {
  uint8_t wlan;  // result byte of each check
  uint8_t bluetooth;
  uint8_t usb[2];
  uint8_t sdram;
  uint8_t pcie;
  uint8_t eth;
  ProtoDutReply replies[PROTO_DUT_STEP_CODES];
};

// What the DUT does after a byte.
enum ProtoDutEvent : uint8_t {
  PROTO_DUT_NOTHING,    // no frame completed, or one without a reply
  PROTO_DUT_REPLY,      // send reply[0..replyLength-1] as one frame
  PROTO_DUT_CORRUPTED,  // the window filled without an end pair
};

struct ProtoDut {
  const Device_t *device;
  uint8_t model;
  ProtoDutScenario scenario;
  // Line levels by dutGpio, for the model's lines only; lines are claimed
  // as outputs at level 0 before the announcement, as on the agent.
  uint8_t level[PROTO_DUT_MAX_GPIO];
  bool claimed[PROTO_DUT_MAX_GPIO];
  const WireHarness *harness;  // null: no wiring
  PinHeaderFile *header;       // null: no wiring
  uint8_t window[PROTO_DUT_WINDOW];
  uint8_t index;
  uint8_t lastCode;  // command of the last complete frame
  bool finished;     // the finish command has been answered
  uint8_t reply[PROTO_DUT_MAX_REPLY];
  uint8_t replyLength;
};

// Every check good, no reply chosen.
void protoDutGoodScenario(ProtoDutScenario *scenario);

// Sets the DUT up as the catalogue model `model` (0..13) with the scenario
// and, when both are given, the wiring harness and the tester's pin header;
// claims its lines at level 0 and publishes them. False for a model outside
// the catalogue or a DUT GPIO number beyond PROTO_DUT_MAX_GPIO.
bool protoDutInit(ProtoDut *dut, uint8_t model, const ProtoDutScenario *scenario, const WireHarness *harness,
                  PinHeaderFile *header);

// The boot announcement's payload {1, model}; returns its length.
uint8_t protoDutAnnouncement(const ProtoDut *dut, uint8_t payload[PROTO_DUT_MAX_REPLY]);

// Takes one byte from the link. A completed frame is served at once: GPIO
// lines are driven (and the pin header updated) before the event returns,
// so the echo can never overtake them.
ProtoDutEvent protoDutReceive(ProtoDut *dut, uint8_t byte);

// Bytes that must still arrive before a frame can complete (0 never: at
// least 1). Nothing is sent in between, so a peer can promise silence for
// that long.
uint8_t protoDutBytesToFrame(const ProtoDut *dut);
