// Start-up and board configuration of the tester.
#pragma once

#include "cmsis_os2.h"
#include "stm32l4xx_hal.h"

extern UART_HandleTypeDef huart1;  // terminal, USART1
extern UART_HandleTypeDef huart4;  // link, UART4

extern osThreadId_t sequencerTaskHandle;
extern osThreadId_t reporterTaskHandle;
extern osThreadId_t serialTaskHandle;
extern osMessageQueueId_t reporterQueueHandle;
extern osMessageQueueId_t serialQueueHandle;
extern osMessageQueueId_t messageQueueHandle;

// Attribute records of the three tasks and three queues: names, stack
// sizes, priorities; none supplies memory, so all come from the kernel heap.
extern const osThreadAttr_t sequencerTask_attributes;
extern const osThreadAttr_t reporterTask_attributes;
extern const osThreadAttr_t serialTask_attributes;
extern const osMessageQueueAttr_t reporterQueue_attributes;
extern const osMessageQueueAttr_t serialQueue_attributes;
extern const osMessageQueueAttr_t messageQueue_attributes;

void SystemClock_Config(void);
void MX_GPIO_Init(void);
void MX_USART1_UART_Init(void);
void MX_UART4_Init(void);

// Stops the board for good: interrupts masked, nothing more runs.
extern "C" [[noreturn]] void Error_Handler(void);

#define QUEUE_DEPTH 16
#define SEQUENCER_STACK_BYTES 6144
#define REPORTER_STACK_BYTES 1024
#define SERIAL_STACK_BYTES 1024
