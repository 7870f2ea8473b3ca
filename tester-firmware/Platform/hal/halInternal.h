// Shared between the library's own sources (hal_*.cpp) and nothing else.
#pragma once

#include <stdint.h>

#include "stm32l4xx.h"

// Kernel clock of USART1 or UART4 in Hz from its CCIPR selection; 0 for any
// other peripheral (hal_rcc.cpp, for the baud rate of hal_uart.cpp).
uint32_t halUartKernelClock(const USART_TypeDef *instance);
