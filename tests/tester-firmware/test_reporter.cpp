// The reporter task on the simulated board: the bytes of every kind of
// report, one terminal transmit per escape sequence, text and line end, the
// texts freed after printing, a full queue, and the order of reports from
// several producers.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "FreeRTOS.h"
#include "cmsis_os2.h"
#include "hostModels.h"
#include "hostBoard.h"
#include "hostLink.h"
#include "boardQueueItems.h"
#include "reporterTask.h"

osMessageQueueId_t reporterQueueHandle;
UART_HandleTypeDef huart1;

namespace {

// One entry per terminal transmit: the bytes of one burst on the line.
std::vector<std::string> transmits;

void capture(void *, const uint8_t *data, size_t len, bool burst) {
  if (burst || transmits.empty()) {
    transmits.emplace_back();
  }
  transmits.back().append(reinterpret_cast<const char *>(data), len);
}

void setUpTerminal() {
  huart1 = UART_HandleTypeDef{};
  __HAL_RCC_USART1_CLK_ENABLE();  // as the firmware's low-level set-up does
  huart1.Instance = USART1;
  huart1.Init.BaudRate = 115200;
  huart1.Init.WordLength = UART_WORDLENGTH_8B;
  huart1.Init.StopBits = UART_STOPBITS_1;
  huart1.Init.Parity = UART_PARITY_NONE;
  huart1.Init.Mode = UART_MODE_TX_RX;
  ASSERT_EQ(HAL_UART_Init(&huart1), HAL_OK);
}

// A text in a kernel heap block, as producers hand them over.
char *heapText(const char *text) {
  size_t len = strlen(text) + 1;
  char *block = static_cast<char *>(pvPortMalloc(len));
  if (block != nullptr) {
    memcpy(block, text, len);
  }
  return block;
}

struct Job {
  std::function<void()> body;
  bool finished = false;
};

void jobTask(void *arg) {
  Job *job = static_cast<Job *>(arg);
  job->body();
  job->finished = true;
  for (;;) {
    osDelay(1000000);
  }
}

bool jobFinished(void *ctx) { return static_cast<Job *>(ctx)->finished; }

void startTask(Job *job, osPriority_t priority, const char *name) {
  osThreadAttr_t attr = {};
  attr.name = name;
  attr.stack_size = 1024;
  attr.priority = priority;
  ASSERT_NE(osThreadNew(jobTask, job, &attr), nullptr);
}

class Reporter : public ::testing::Test {
 protected:
  void SetUp() override {
    hostBoardReset();
    hostModelsReset();
    transmits.clear();
    hostTerminalCapture(capture, nullptr);
    for (const BoardQueueItem &item : boardQueueItems) {
      hostKernelDeclareQueueItemSize(item.queue, item.boardBytes);
    }
    osMessageQueueAttr_t qattr = {};
    qattr.name = REPORTER_QUEUE_NAME;
    reporterQueueHandle = osMessageQueueNew(REPORTER_QUEUE_DEPTH, sizeof(Report_t), &qattr);
    ASSERT_NE(reporterQueueHandle, nullptr);
    osThreadAttr_t attr = {};
    attr.name = "reporterTask";
    attr.stack_size = 1024;
    attr.priority = osPriorityNormal;
    ASSERT_NE(osThreadNew(StartReporterTask, nullptr, &attr), nullptr);
  }
  void TearDown() override {
    hostModelsReset();
    hostBoardTeardown();
  }

  // Runs `body` as a producer below the reporter until it returns.
  void produce(std::function<void()> body) {
    Job job;
    job.body = std::move(body);
    startTask(&job, osPriorityLow, "producer");
    ASSERT_EQ(hostRunUntil(10000, jobFinished, &job), HOST_RUN_DONE);
  }
};

const std::string clearBytes =
    "\x1b"
    "c";
const std::string normal = "\x1b[0m";
const std::string green = "\x1b[32m";
const std::string red = "\x1b[31m";
const std::string crlf = "\r\n";

struct ReportCase {
  const char *name;
  uint8_t type, cmd, color;
  const char *text;  // null: no text block
  bool viaSendStr;   // through ReporterSendStr (else the raw record is queued)
  std::vector<std::string> expected;
  bool textFreed;
};

TEST_F(Reporter, EachReportPrintsItsBytesOneTransmitPerPiece) {
  const ReportCase cases[] = {
      {"clear", REPORT_TYPE_CMD, REPORT_CMD_CLEAR, 0, nullptr, false, {clearBytes, normal}, true},
      {"green", REPORT_TYPE_MSG, 0, REPORT_COLOR_GREEN, "Boot OK", true, {green, "Boot OK", crlf}, true},
      {"red",
       REPORT_TYPE_MSG,
       0,
       REPORT_COLOR_RED,
       "USB test <========== FAILED",
       true,
       {red, "USB test <========== FAILED", crlf},
       true},
      {"normal",
       REPORT_TYPE_MSG,
       0,
       REPORT_COLOR_NORMAL,
       "Quenmark-8MP",
       true,
       {normal, "Quenmark-8MP", crlf},
       true},
      {"unknown colour", REPORT_TYPE_MSG, 0, 7, "x", true, {normal, "x", crlf}, true},
      {"empty text", REPORT_TYPE_MSG, 0, REPORT_COLOR_GREEN, "", true, {green, crlf}, true},
      {"unknown command", REPORT_TYPE_CMD, 1, 0, nullptr, false, {}, true},
      {"unknown type", 5, 0, REPORT_COLOR_GREEN, "kept", false, {}, false},
  };
  produce([&] {
    setUpTerminal();
    for (const ReportCase &c : cases) {
      SCOPED_TRACE(c.name);
      transmits.clear();
      size_t freeBefore = xPortGetFreeHeapSize();
      char *text = c.text != nullptr ? heapText(c.text) : nullptr;
      if (c.type == REPORT_TYPE_CMD && c.cmd == REPORT_CMD_CLEAR) {
        ReporterClearTerminal();
      } else if (c.viaSendStr) {
        ReporterSendStr(text, (ReportColor_t)c.color);
      } else {
        Report_t raw = {(ReportType_t)c.type, (ReportCmd_t)c.cmd, (ReportColor_t)c.color, text};
        ASSERT_EQ(osMessageQueuePut(reporterQueueHandle, &raw, 0, 0), osOK);
      }
      EXPECT_TRUE(transmits.empty());  // printed only once the producer gives way
      osDelay(5);
      EXPECT_EQ(transmits, c.expected);
      EXPECT_EQ(xPortGetFreeHeapSize() == freeBefore, c.textFreed);
      if (!c.textFreed) {
        vPortFree(text);
      }
    }
  });
}

TEST_F(Reporter, SevenCharacterGreenLineIsFourteenBytes) {
  produce([] {
    setUpTerminal();
    ReporterSendStr(heapText("Boot OK"), REPORT_COLOR_GREEN);
    osDelay(5);
  });
  std::string all;
  for (const std::string &t : transmits) {
    all += t;
  }
  const char expected[] = {0x1B, 0x5B, 0x33, 0x32, 0x6D, 'B', 'o', 'o', 't', ' ', 'O', 'K', 0x0D, 0x0A};
  EXPECT_EQ(all, std::string(expected, sizeof expected));
}

TEST_F(Reporter, SeventeenthReportIsDroppedAndItsTextFreed) {
  size_t freeBefore = 0;
  size_t freeAfter = 0;
  produce([&] {
    setUpTerminal();
    freeBefore = xPortGetFreeHeapSize();
    char name[16];
    for (int i = 1; i <= 16; i++) {
      snprintf(name, sizeof name, "line %02d", i);
      ReporterSendStr(heapText(name), REPORT_COLOR_NORMAL);
    }
    size_t freeWith16 = xPortGetFreeHeapSize();
    EXPECT_LT(freeWith16, freeBefore);
    ReporterSendStr(heapText("line 17"), REPORT_COLOR_NORMAL);
    EXPECT_EQ(xPortGetFreeHeapSize(), freeWith16);  // freed at once
    osDelay(50);
    freeAfter = xPortGetFreeHeapSize();
  });
  EXPECT_EQ(freeAfter, freeBefore);
  ASSERT_EQ(transmits.size(), 16u * 3);
  for (int i = 0; i < 16; i++) {
    char name[16];
    snprintf(name, sizeof name, "line %02d", i + 1);
    EXPECT_EQ(transmits[3 * i], normal);
    EXPECT_EQ(transmits[3 * i + 1], name);
    EXPECT_EQ(transmits[3 * i + 2], crlf);
  }
}

// Two producers that take turns while the reporter cannot run: it must
// print in queue order, whichever task queued a report.
TEST_F(Reporter, ReportsOfSeveralProducersPrintInQueueOrder) {
  std::vector<std::string> sent;
  auto send = [&](const char *text) {
    sent.push_back(text);
    ReporterSendStr(heapText(text), REPORT_COLOR_GREEN);
  };
  Job a, b;
  a.body = [&] {
    setUpTerminal();
    send("A1");
    osThreadYield();
    send("A2");
    send("A3");
    osThreadYield();
    send("A4");
  };
  b.body = [&] {
    send("B1");
    send("B2");
    osThreadYield();
    send("B3");
  };
  // Above the reporter, so that their reports pile up until both block.
  startTask(&a, osPriorityHigh, "producerA");
  startTask(&b, osPriorityHigh, "producerB");
  auto allPrinted = [](void *) { return transmits.size() == 7 * 3; };
  ASSERT_EQ(hostRunUntil(10000, allPrinted, nullptr), HOST_RUN_DONE);
  ASSERT_EQ(sent.size(), 7u);
  // The producers did interleave in the queue.
  EXPECT_NE(sent, (std::vector<std::string>{"A1", "A2", "A3", "A4", "B1", "B2", "B3"}));
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(transmits[3 * i], green);
    EXPECT_EQ(transmits[3 * i + 1], sent[i]);
    EXPECT_EQ(transmits[3 * i + 2], crlf);
  }
}

}  // namespace
