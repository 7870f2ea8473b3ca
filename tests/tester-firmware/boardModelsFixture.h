// The fixture of the board suites (test_board_*.cpp): a fresh simulated
// board per case with every bus clock on, a task to run the library's calls
// in, the link's receive hooks logged, a peer at the link's other end and
// the terminal captured; and the set-up the firmware does (clocks, UARTs).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cmsis_os2.h"
#include "hostBoard.h"
#include "hostLink.h"
#include "hostModels.h"
#include "hostPins.h"
#include "stm32l4xx_hal.h"

// The handles the default UART4 interrupt entry looks for, as in the
// firmware.
extern UART_HandleTypeDef huart4;
extern UART_HandleTypeDef huart1;

// Calls of the library's low-level hooks since the case began.
extern int mspInitCalls;
extern int uartMspInitCalls;

// Runs `body` in a task of a fresh board (virtual time) until it returns.
void runOnBoard(std::function<void()> body, uint64_t limitMs = 10000);

// The link's receive hooks, logged: each completed byte and each error.
enum EventKind { RX_DONE, RX_ERROR };

struct RxEvent {
  EventKind kind;
  uint8_t byte;
  uint64_t atUs;
  bool inInterrupt;
  HAL_StatusTypeDef rearm;
  uint32_t errorCode;
};

struct RxLog {
  std::vector<RxEvent> events;
  bool rearm = true;  // the receive hook re-arms, as the firmware's does
  osMessageQueueId_t wake = nullptr;
};

extern RxLog rxLog;
extern uint8_t rxByte;  // the byte every reception is armed with

// Waits up to `ms` of simulated time for the next receive event.
bool waitEvent(uint32_t ms);

// The link's other end: what the board sent, with when its stop bit ended.
struct SentByte {
  uint8_t byte;
  uint64_t atUs;
};

struct TestPeer {
  std::vector<SentByte> got;
};

extern TestPeer peer;
extern const HostLinkPeer peerBinding;

// The terminal's bytes since the case began.
extern std::string terminalBytes;
void captureTerminal(void *, const uint8_t *data, size_t len, bool);

void setUpUart(UART_HandleTypeDef *h, USART_TypeDef *instance, uint32_t baud);
// The clock set-up of the board, after the library's start-up: HSI 16 MHz,
// PLL M1 N8 R2 -> 64 MHz.
HAL_StatusTypeDef configureClocks();
// Every bus clock the firmware switches on.
void clocksOn();
// The link as the firmware sets it up: 9600 8N1 from a 64 MHz bus clock,
// its interrupt enabled.
void setUpLink();

// Line times from 64 MHz: BRR 6667 for 9600 baud (1041.72 us a byte),
// 556 for 115200 (86.875 us).
constexpr double linkByteUs = 10.0 * 6667 / 64.0;
constexpr double terminalByteUs = 10.0 * 556 / 64.0;

// A temporary path for a file the board shares (pin header, terminal).
struct TempPath {
  std::string path;
  TempPath() {
    char dir[] = "/tmp/hosthalXXXXXX";
    path = std::string(mkdtemp(dir)) + "/pins";
  }
  ~TempPath() {
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
};

class BoardModels : public ::testing::Test {
 protected:
  void SetUp() override {
    hostBoardReset();
    hostModelsReset();
    clocksOn();
    rxLog = RxLog{};
    peer = TestPeer{};
    rxLog.wake = osMessageQueueNew(16, 1, nullptr);
    mspInitCalls = 0;
    uartMspInitCalls = 0;
    hostLinkAttachPeer(&peerBinding);
    terminalBytes.clear();
    hostTerminalCapture(captureTerminal, nullptr);
  }
  void TearDown() override {
    hostModelsReset();
    hostBoardTeardown();
  }
};
