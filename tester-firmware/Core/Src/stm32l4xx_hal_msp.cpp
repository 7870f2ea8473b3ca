// The peripheral library's low-level set-up hooks.
#include "main.h"

extern "C" void HAL_MspInit(void) {
  __HAL_RCC_SYSCFG_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
  HAL_NVIC_SetPriority(PendSV_IRQn, 15, 0);
}

namespace {

void uartPins(uint32_t pins, uint32_t alternate) {
  GPIO_InitTypeDef init = {};
  init.Pin = pins;
  init.Mode = GPIO_MODE_AF_PP;
  init.Pull = GPIO_NOPULL;
  init.Speed = GPIO_SPEED_FREQ_VERY_HIGH;
  init.Alternate = alternate;
  HAL_GPIO_Init(GPIOA, &init);
}

void selectKernelClock(uint32_t peripheral, uint32_t source) {
  RCC_PeriphCLKInitTypeDef clk = {};
  clk.PeriphClockSelection = peripheral;
  if (peripheral == RCC_PERIPHCLK_USART1) {
    clk.Usart1ClockSelection = source;
  } else {
    clk.Uart4ClockSelection = source;
  }
  if (HAL_RCCEx_PeriphCLKConfig(&clk) != HAL_OK) {
    Error_Handler();
  }
}

}  // namespace

// Told apart by the handle's peripheral; any other peripheral is left alone.
extern "C" void HAL_UART_MspInit(UART_HandleTypeDef *huart) {
  if (huart->Instance == USART1) {
    selectKernelClock(RCC_PERIPHCLK_USART1, RCC_USART1CLKSOURCE_PCLK2);
    __HAL_RCC_USART1_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    uartPins(GPIO_PIN_9 | GPIO_PIN_10, GPIO_AF7_USART1);
    return;
  }
  if (huart->Instance == UART4) {
    selectKernelClock(RCC_PERIPHCLK_UART4, RCC_UART4CLKSOURCE_PCLK1);
    __HAL_RCC_UART4_CLK_ENABLE();
    __HAL_RCC_GPIOA_CLK_ENABLE();
    uartPins(GPIO_PIN_0 | GPIO_PIN_1, GPIO_AF8_UART4);
    // The most urgent interrupt that may still call the kernel.
    HAL_NVIC_SetPriority(UART4_IRQn, 5, 0);
    HAL_NVIC_EnableIRQ(UART4_IRQn);
  }
}
