// The serial link task on the simulated board, through the real UART4
// interrupt path: bytes from the scripted DUT's side of the line reach the
// receive hook in interrupt context, serialTask assembles them, and a
// collector task stands in for the sequencer on messageQueue.
#include <gtest/gtest.h>

#include <vector>

#include "FreeRTOS.h"
#include "frame.h"
#include "main.h"
#include "reporterTask.h"
#include "serialTask.h"
#include "test_integration_support.h"

namespace {

typedef std::vector<uint8_t> Bytes;

std::vector<Bytes> collected;
// A task of the test's own, at the sequencer's priority, or null.
void (*extraTask)(void *) = nullptr;

void collectorTask(void *arg) {
  (void)arg;
  Message_t msg;
  for (;;) {
    if (osMessageQueueGet(messageQueueHandle, &msg, NULL, osWaitForever) == osOK) {
      collected.push_back(Bytes(msg.data, msg.data + msg.dataLen));
    }
  }
}

osThreadAttr_t taskAttributes(const char *name, osPriority_t priority) {
  osThreadAttr_t attr = {};
  attr.name = name;
  attr.stack_size = 1024;
  attr.priority = priority;
  return attr;
}

// The firmware's set-up of the terminal and the link, its queues, the
// reporter and serialTask; the collector in the sequencer's place.
void linkMain(void) {
  HAL_Init();
  MX_USART1_UART_Init();
  MX_UART4_Init();
  osKernelInitialize();
  reporterQueueHandle = osMessageQueueNew(16, sizeof(Report_t), NULL);
  serialQueueHandle = osMessageQueueNew(16, sizeof(uint8_t), NULL);
  messageQueueHandle = osMessageQueueNew(16, sizeof(Message_t), NULL);
  const osThreadAttr_t reporter = taskAttributes("reporterTask", osPriorityNormal);
  const osThreadAttr_t serial = taskAttributes("serialTask", osPriorityLow);
  const osThreadAttr_t collector = taskAttributes("collector", osPriorityLow);
  const osThreadAttr_t extra = taskAttributes("extra", osPriorityLow);
  osThreadNew(StartReporterTask, NULL, &reporter);
  osThreadNew(StartSerialTask, NULL, &serial);
  osThreadNew(collectorTask, NULL, &collector);
  if (extraTask != nullptr) {
    osThreadNew(extraTask, NULL, &extra);
  }
  osKernelStart();
}

const TestConfig_t noWiring = {0, nullptr, 0, {}};

struct LinkBoard {
  BoardRun run;
  ScriptedDut dut;
};

void bootLink(LinkBoard *board, void (*task)(void *) = nullptr) {
  collected.clear();
  extraTask = task;
  boardBoot(&board->run, &board->dut, &noWiring, linkMain);
}

struct FramingCase {
  const char *name;
  std::vector<Bytes> chunks;  // sent 200 ms apart
  std::vector<Bytes> messages;
  bool corrupted;  // "CORRUPTED PACKET FROM DUT" printed
};

// Test names and failure messages show the case's name.
void PrintTo(const FramingCase &c, std::ostream *os) { *os << c.name; }


const FramingCase framingCases[] = {
    {"EmptyPayload", {{0xA5, 0x5A, 0xB6, 0x6B}}, {{}}, false},
    {"TwoBytes", {{0xA5, 0x5A, 0x01, 0x0D, 0xB6, 0x6B}}, {{0x01, 0x0D}}, false},
    {"EightBytesFit", {{0xA5, 0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 0xB6, 0x6B}}, {{1, 2, 3, 4, 5, 6, 7, 8}}, false},
    // The 12th byte fills the window; the 13th (A5) starts the next frame.
    {"NineBytesOverflow",
     {{0xA5, 0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xB6, 0xA5, 0x5A, 0x07, 0xB6, 0x6B}},
     {{0x07}},
     true},
    {"LoneEndByteIsPayload", {{0xA5, 0x5A, 0x04, 0xB6, 0xB6, 0x6B}}, {{0x04, 0xB6}}, false},
    {"SecondStartByteBreaksThePair", {{0xA5, 0xA5, 0x5A, 0x02, 0xB6, 0x6B}}, {}, false},
    {"BytesBetweenFramesIgnored", {{0x00, 0xFF, 0x6B, 0xA5, 0x5A, 0x03, 0xB6, 0x6B, 0x5A}}, {{0x03}}, false},
    // No time limit between bytes: an open frame takes the next frame in.
    {"OpenFrameTakesTheNextIn",
     {{0xA5, 0x5A, 0x02}, {0xA5, 0x5A, 0x02, 0xB6, 0x6B}},
     {{0x02, 0xA5, 0x5A, 0x02}},
     false},
    {"BackToBackFrames",
     {{0xA5, 0x5A, 0x02, 0xB6, 0x6B, 0xA5, 0x5A, 0x01, 0x0C, 0xB6, 0x6B}},
     {{0x02}, {0x01, 0x0C}},
     false},
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

TEST_P(Framing, PostsWhatTheLineCarried) {
  const FramingCase &c = GetParam();
  LinkBoard board;
  bootLink(&board);
  uint64_t atMs = 10;
  for (const Bytes &chunk : c.chunks) {
    dutSendRaw(chunk, atMs * 1000);
    atMs += 200;
  }
  ASSERT_EQ(hostRunUntilMs(atMs + 100), HOST_RUN_TIME_REACHED);

  EXPECT_EQ(collected, c.messages);
  EXPECT_EQ(printable(board.run.terminal), printable(c.corrupted ? redLine("CORRUPTED PACKET FROM DUT") : ""));
  // The corruption report's text went back to the heap.
  EXPECT_EQ(xPortGetFreeHeapSize(), xPortGetMinimumEverFreeHeapSize() + (c.corrupted ? 32 + 8 : 0));
}

INSTANTIATE_TEST_SUITE_P(Link, Framing, ::testing::ValuesIn(framingCases),
                         [](const ::testing::TestParamInfo<FramingCase> &info) { return info.param.name; });

// Keeps the processor from serialTask for 30 ms once reception runs.
void hogTask(void *arg) {
  (void)arg;
  osDelay(5);
  hostBusyWaitUs(30000);
  osDelay(osWaitForever);
}

// serialQueue holds 16 bytes: the 17th byte that arrives while serialTask
// cannot run is lost (here the end byte of the second frame, which then
// stays open and takes in what comes next).
TEST(SerialQueue, SeventeenthByteLostWhileTheTaskCannotRun) {
  LinkBoard board;
  bootLink(&board, hogTask);
  dutSendRaw({0xA5, 0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 0xB6, 0x6B, 0xA5, 0x5A, 0x09, 0xB6, 0x6B}, 6000);
  ASSERT_EQ(hostRunUntilMs(100), HOST_RUN_TIME_REACHED);
  EXPECT_EQ(collected, (std::vector<Bytes>{{1, 2, 3, 4, 5, 6, 7, 8}}));

  dutSendRaw({0xB6, 0x6B}, hostNowUs());
  ASSERT_EQ(hostRunUntilMs(200), HOST_RUN_TIME_REACHED);
  EXPECT_EQ(collected, (std::vector<Bytes>{{1, 2, 3, 4, 5, 6, 7, 8}, {0x09, 0xB6}}));
}

// ---- SerialSend

Message_t toSend;

void senderTask(void *arg) {
  (void)arg;
  osDelay(10);
  SerialSend(&toSend);
  osDelay(osWaitForever);
}

class Send : public ::testing::TestWithParam<Bytes> {};

// The frame and nothing else, one byte time apart on the line.
TEST_P(Send, WritesOneFrameAtTheLineRate) {
  const Bytes &payload = GetParam();
  toSend.dataLen = (uint8_t)payload.size();
  for (size_t i = 0; i < payload.size(); i++) {
    toSend.data[i] = payload[i];
  }
  LinkBoard board;
  bootLink(&board, senderTask);
  ASSERT_EQ(hostRunUntilMs(100), HOST_RUN_TIME_REACHED);

  EXPECT_EQ(board.dut.bytesSeen, dutFrame(payload));
  for (size_t i = 1; i < board.dut.bytesSeenUs.size(); i++) {
    const uint64_t gap = board.dut.bytesSeenUs[i] - board.dut.bytesSeenUs[i - 1];
    EXPECT_GE(gap, 1041u) << "byte " << i;
    EXPECT_LE(gap, 1043u) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Link, Send,
                         ::testing::Values(Bytes{}, Bytes{0x02}, Bytes{0x03, 0x05, 0x20, 0x01},
                                           Bytes{1, 2, 3, 4, 5, 6, 7, 8}),
                         [](const ::testing::TestParamInfo<Bytes> &info) {
                           return "Payload" + std::to_string(info.param.size());
                         });

}  // namespace
