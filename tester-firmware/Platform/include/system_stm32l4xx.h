// The system file's part of our peripheral-library layer: the core clock
// figure that the clock set-up keeps up to date and the tick and the baud
// rates are derived from, and the set-up that runs before the C run-time.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
// Core clock in Hz. The core leaves reset on its 4 MHz internal clock;
// HAL_RCC_ClockConfig updates this figure when the clock changes.
extern uint32_t SystemCoreClock;
// Called before .data and .bss exist (board start-up only).
void SystemInit(void);
#ifdef __cplusplus
}
#endif
