// The tester's end of the link on UART4: the receive hook queues bytes, the
// serial task assembles frames into messages, SerialSend writes one frame.
#pragma once

#include "cmsis_os2.h"
#include "message.h"
#include "stm32l4xx_hal.h"

#define PACKET_MAX_LEN (MESSAGE_MAX_LEN + 4)

extern UART_HandleTypeDef huart4;
extern osMessageQueueId_t serialQueueHandle;
extern osMessageQueueId_t messageQueueHandle;

// Target of every one-byte reception; written by the UART library in the
// UART4 interrupt, read only by the receive hook.
extern uint8_t serialData;

void StartSerialTask(void *arg);

// Writes one frame whose payload is msg->data[0 .. dataLen-1]. Busy-waits in
// the calling task while the bytes go out. Callers keep dataLen at or below
// MESSAGE_MAX_LEN.
void SerialSend(Message_t *msg);
