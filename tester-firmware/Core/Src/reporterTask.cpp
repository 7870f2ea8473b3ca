// The reporter task: prints queued reports on the terminal. Each escape
// sequence, text and line ending goes out as one blocking transmit; results
// of the transmits are not examined (a time-out only cuts that piece short).
#include "reporterTask.h"

#include <string.h>

#include "FreeRTOS.h"
#include "terminalText.h"

// The board's figure for a queued report (reporterTask.h), checked where it
// is the truth: in a build with the chip's 4-byte pointers.
static_assert(sizeof(void *) != 4 || sizeof(Report_t) == REPORT_BOARD_BYTES,
              "REPORT_BOARD_BYTES is not what a report takes on the board");

namespace {

void transmit(const uint8_t *bytes, size_t len) {
  HAL_UART_Transmit(&huart1, bytes, (uint16_t)len, REPORTER_TX_TIMEOUT_MS);
}

// One of terminalText.h's sequences, without its NUL.
template <size_t N>
void transmit(const char (&sequence)[N]) {
  transmit(reinterpret_cast<const uint8_t *>(sequence), N - 1);
}

void clearTerminal() {
  transmit(TERMINAL_RESET);
  transmit(TERMINAL_NORMAL);
}

void printLine(const char *str) {
  transmit(reinterpret_cast<const uint8_t *>(str), strlen(str));
  transmit(TERMINAL_LINE_END);
}

void printGreenLine(const char *str) {
  transmit(TERMINAL_GREEN);
  printLine(str);
}

void printRedLine(const char *str) {
  transmit(TERMINAL_RED);
  printLine(str);
}

void printNormalLine(const char *str) {
  transmit(TERMINAL_NORMAL);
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
