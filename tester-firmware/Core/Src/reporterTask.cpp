// The reporter task: prints queued reports on the terminal. Each escape
// sequence, text and line ending goes out as one blocking transmit; results
// of the transmits are not examined (a time-out only cuts that piece short).
#include "reporterTask.h"

#include <string.h>

#include "FreeRTOS.h"

// The board's figure for a queued report (reporterTask.h), checked where it
// is the truth: in a build with the chip's 4-byte pointers.
static_assert(sizeof(void *) != 4 || sizeof(Report_t) == REPORT_BOARD_BYTES,
              "REPORT_BOARD_BYTES is not what a report takes on the board");

namespace {

const uint8_t resetTerminal[] = {0x1B, 0x63};           // ESC c: reset to initial state
const uint8_t normalPrefix[] = {0x1B, 0x5B, 0x30, 0x6D};  // ESC [ 0 m: attributes off
const uint8_t greenPrefix[] = {0x1B, 0x5B, 0x33, 0x32, 0x6D};  // ESC [ 3 2 m
const uint8_t redPrefix[] = {0x1B, 0x5B, 0x33, 0x31, 0x6D};    // ESC [ 3 1 m
const uint8_t lineEnd[] = {0x0D, 0x0A};

void transmit(const uint8_t *bytes, size_t len) {
  HAL_UART_Transmit(&huart1, bytes, (uint16_t)len, REPORTER_TX_TIMEOUT_MS);
}

void clearTerminal() {
  transmit(resetTerminal, sizeof resetTerminal);
  transmit(normalPrefix, sizeof normalPrefix);
}

void printLine(const char *str) {
  transmit(reinterpret_cast<const uint8_t *>(str), strlen(str));
  transmit(lineEnd, sizeof lineEnd);
}

void printGreenLine(const char *str) {
  transmit(greenPrefix, sizeof greenPrefix);
  printLine(str);
}

void printRedLine(const char *str) {
  transmit(redPrefix, sizeof redPrefix);
  printLine(str);
}

void printNormalLine(const char *str) {
  transmit(normalPrefix, sizeof normalPrefix);
  printLine(str);
}

void printMessage(const Report_t &report) {
  switch (report.color) {
    case REPORT_COLOR_GREEN:
      printGreenLine(report.message);
      break;
    case REPORT_COLOR_RED:
      printRedLine(report.message);
      break;
    default:  // normal, and any colour we do not know
      printNormalLine(report.message);
      break;
  }
  vPortFree(report.message);
}

void handle(const Report_t &report) {
  switch (report.type) {
    case REPORT_TYPE_CMD:
      if (report.cmd == REPORT_CMD_CLEAR) {
        clearTerminal();
      }
      break;
    case REPORT_TYPE_MSG:
      printMessage(report);
      break;
    default:
      // Not a report we know: nothing printed and, since we cannot tell
      // what `message` is, nothing freed. Our producers never send one.
      break;
  }
}

}  // namespace

void ReporterSendStr(char *str, ReportColor_t color) {
  Report_t report = {REPORT_TYPE_MSG, REPORT_CMD_CLEAR, color, str};
  if (osMessageQueuePut(reporterQueueHandle, &report, 0, 0) != osOK) {
    vPortFree(str);  // the queue is full: the report is lost, its text freed
  }
}

void ReporterClearTerminal(void) {
  Report_t report = {REPORT_TYPE_CMD, REPORT_CMD_CLEAR, REPORT_COLOR_NORMAL, nullptr};
  (void)osMessageQueuePut(reporterQueueHandle, &report, 0, 0);
}

void StartReporterTask(void *arg) {
  (void)arg;
  for (;;) {
    Report_t report;
    if (osMessageQueueGet(reporterQueueHandle, &report, nullptr, osWaitForever) != osOK) {
      continue;
    }
    handle(report);
  }
}
