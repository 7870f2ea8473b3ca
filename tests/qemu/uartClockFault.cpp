// Fault-injection object of a test image for the emulated board (never in
// the shipped image): the link UART's kernel clock is switched to the
// 32.768 kHz crystal, from which no divider makes 9600 baud. HAL_UART_Init
// must then refuse the link UART, and the firmware must halt before the
// kernel starts: interrupts masked, nothing on the terminal.
//
// Linked with -Wl,--wrap=HAL_RCCEx_PeriphCLKConfig: the firmware's call
// lands here, the real selection runs with the changed source.
#include "stm32l4xx_hal.h"

extern "C" HAL_StatusTypeDef __real_HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *init);

extern "C" HAL_StatusTypeDef __wrap_HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *init) {
  if (init != nullptr && (init->PeriphClockSelection & RCC_PERIPHCLK_UART4) != 0) {
    init->Uart4ClockSelection = RCC_UART4CLKSOURCE_LSE;
  }
  return __real_HAL_RCCEx_PeriphCLKConfig(init);
}
