// The tester's end of the link: byte reception in the UART4 interrupt, frame
// assembly in serialTask, frame transmission from the calling task.
#include "serialTask.h"

#include <stdio.h>
#include <string.h>

#include "FreeRTOS.h"
#include "frame.h"
#include "reporterTask.h"

uint8_t serialData;

namespace {

const uint8_t frameStart[2] = {FRAME_START_1, FRAME_START_2};
const uint8_t frameEnd[2] = {FRAME_END_1, FRAME_END_2};

#define SERIAL_TX_TIMEOUT_MS 100
#define CORRUPTED_REPORT_LEN 32

void armReception(void) { HAL_UART_Receive_IT(&huart4, &serialData, 1); }

// The UART library stops reception on its own in three cases: a receive
// overrun, a transmit time-out on the same UART, and a re-arm refused while
// a transmit holds the handle lock. The first is mended in the error hook;
// the other two can only happen while SerialSend transmits, so SerialSend
// re-arms afterwards. A tester that goes deaf would wait out every time-out
// and fail a good DUT.
//
// Safe from task context without a critical section: while reception is
// not armed no receive interrupt can run, so nothing races this check.
void keepReceptionArmed(void) {
  if (huart4.RxState == HAL_UART_STATE_READY) {
    armReception();
  }
}

void reportCorruptedPacket(void) {
  char *str = (char *)pvPortMalloc(CORRUPTED_REPORT_LEN);
  if (str == NULL) {
    return;  // no heap: the report is lost, the frame was dropped anyway
  }
  snprintf(str, CORRUPTED_REPORT_LEN, "CORRUPTED PACKET FROM DUT");
  ReporterSendStr(str, REPORT_COLOR_RED);
}

}  // namespace

// UART4 receive-complete hook, in interrupt context.
extern "C" void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) {
  (void)huart;
  osMessageQueuePut(serialQueueHandle, &serialData, 0, 0);
  armReception();
}

// UART4 error hook, in interrupt context. After an overrun the library has
// ended the reception unless the receive hook's re-arm kept it going (see
// stm32l4xx_hal_uart.h); take it up again at once if it is off.
extern "C" void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart) {
  if (huart->Instance == UART4) {
    keepReceptionArmed();
  }
}

void StartSerialTask(void *arg) {
  (void)arg;
  uint8_t buffer[PACKET_MAX_LEN];
  uint8_t index = 0;
  Message_t msg;
  memset(buffer, 0, sizeof(buffer));
  memset(&msg, 0, sizeof(msg));

  armReception();
  for (;;) {
    if (osMessageQueueGet(serialQueueHandle, &buffer[index], NULL, osWaitForever) != osOK) {
      continue;
    }
    uint8_t payloadLen = 0;
    switch (frameAssemble(buffer, PACKET_MAX_LEN, &index, &payloadLen)) {
      case FRAME_EVENT_COMPLETE:
        msg.dataLen = payloadLen;
        memcpy(msg.data, &buffer[2], payloadLen);
        osMessageQueuePut(messageQueueHandle, &msg, 0, 0);
        break;
      case FRAME_EVENT_OVERFLOW:
        reportCorruptedPacket();
        break;
      case FRAME_EVENT_NONE:
        break;
    }
  }
}

void SerialSend(Message_t *msg) {
  HAL_UART_Transmit(&huart4, (uint8_t *)frameStart, sizeof(frameStart), SERIAL_TX_TIMEOUT_MS);
  if (msg->dataLen > 0) {
    HAL_UART_Transmit(&huart4, msg->data, msg->dataLen, SERIAL_TX_TIMEOUT_MS);
  }
  HAL_UART_Transmit(&huart4, (uint8_t *)frameEnd, sizeof(frameEnd), SERIAL_TX_TIMEOUT_MS);
  keepReceptionArmed();
}
