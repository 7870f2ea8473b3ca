// The reporter: the one owner of the operator's terminal (USART1). Other
// tasks queue reports; reporterTask prints them in arrival order with
// ECMA-48 colours and CR LF line ends.
#pragma once

#include <stdint.h>

#include "cmsis_os2.h"
#include "stm32l4xx_hal.h"

enum ReportType_t : uint8_t {
  REPORT_TYPE_MSG = 0,  // a line of text
  REPORT_TYPE_CMD = 1,  // a terminal command
};

enum ReportColor_t : uint8_t {
  REPORT_COLOR_GREEN = 0,
  REPORT_COLOR_RED = 1,
  REPORT_COLOR_NORMAL = 2,
};

enum ReportCmd_t : uint8_t {
  REPORT_CMD_CLEAR = 0,  // reset and clear the terminal
};

// One queued report. `cmd` counts only for REPORT_TYPE_CMD; `color` and
// `message` only for REPORT_TYPE_MSG. While queued, the report owns
// `message`: a NUL-terminated text in a kernel heap block.
typedef struct {
  ReportType_t type;
  ReportCmd_t cmd;
  ReportColor_t color;
  char *message;
} Report_t;

// What one queued report takes on the tester board: three one-byte fields
// and a 4-byte pointer. reporterTask.cpp holds the figure true in every
// build with 4-byte pointers (the chip's); boardQueueItems.h hands it to a
// board whose pointers are wider.
#define REPORT_BOARD_BYTES 8u

// The reporter queue's name, as main creates it.
#define REPORTER_QUEUE_NAME "reporterQueue"

#define REPORTER_QUEUE_DEPTH 16
// Time-out of each terminal transmit, in ms.
#define REPORTER_TX_TIMEOUT_MS 100

// Created by main; 16 reports deep.
extern osMessageQueueId_t reporterQueueHandle;
// The terminal UART, set up by main.
extern UART_HandleTypeDef huart1;

// Queues `str` as a line in `color`, without waiting. `str` must be a block
// from pvPortMalloc holding a NUL-terminated text (never a literal or a
// stack buffer); the call owns it from now on: the reporter frees it after
// printing, or right here when the queue is full. Tasks only.
void ReporterSendStr(char *str, ReportColor_t color);
// Queues the clear of the terminal, without waiting; dropped when the queue
// is full. Tasks only.
void ReporterClearTerminal(void);
// Entry of reporterTask; `arg` is unused. Never returns.
void StartReporterTask(void *arg);
