// Exception and interrupt handlers. The kernel supplies SVC and PendSV.
#include "stm32l4xx_it.h"

#include "FreeRTOS.h"
#include "main.h"
#include "task.h"

// Faults stop the board where it stands; there is no watchdog, the
// operator resets it.
extern "C" void NMI_Handler(void) {
  for (;;) {
  }
}

extern "C" void HardFault_Handler(void) {
  for (;;) {
  }
}

extern "C" void MemManage_Handler(void) {
  for (;;) {
  }
}

extern "C" void BusFault_Handler(void) {
  for (;;) {
  }
}

extern "C" void UsageFault_Handler(void) {
  for (;;) {
  }
}

extern "C" void DebugMon_Handler(void) {}

// Every millisecond: the library's count (transmit time-outs use it) always,
// the kernel's tick once the scheduler runs.
extern "C" void SysTick_Handler(void) {
  HAL_IncTick();
  if (xTaskGetSchedulerState() != taskSCHEDULER_NOT_STARTED) {
    xPortSysTickHandler();
  }
}

extern "C" void UART4_IRQHandler(void) { HAL_UART_IRQHandler(&huart4); }
