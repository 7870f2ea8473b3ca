// Our peripheral-library layer: the names, types and constants that Core
// calls. Each part has a header of its own; the backend (host or stm32l4)
// carries the calls out. The firmware's settings for the library come from
// its stm32l4xx_hal_conf.h.
#pragma once

#include "stm32l4xx_hal_conf.h"
#include "stm32l4xx_hal_def.h"
#include "stm32l4xx_hal_cortex.h"
#include "stm32l4xx_hal_flash.h"
#include "stm32l4xx_hal_gpio.h"
#include "stm32l4xx_hal_pwr.h"
#include "stm32l4xx_hal_rcc.h"
#include "stm32l4xx_hal_uart.h"

#ifdef __cplusplus
extern "C" {
#endif
// Milliseconds counted by HAL_IncTick, and the tick's priority (16 until
// HAL_InitTick set one).
extern volatile uint32_t uwTick;
extern uint32_t uwTickPrio;
// Library start-up: priority grouping with 4 pre-emption bits, the 1 kHz
// tick at priority TICK_INT_PRIORITY from the current core clock, then
// HAL_MspInit. Returns HAL_OK.
HAL_StatusTypeDef HAL_Init(void);
// Starts (or re-bases) the 1 ms tick at the given priority.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
// Low-level set-up hook with an empty weak default; the firmware replaces it.
void HAL_MspInit(void);
// Advances the millisecond count; SysTick_Handler calls it every ms.
void HAL_IncTick(void);
// Milliseconds counted since the tick started.
uint32_t HAL_GetTick(void);
// Busy-waits at least Delay ms (one more tick than asked, so that a partly
// elapsed tick never counts as a whole one).
void HAL_Delay(uint32_t Delay);
#ifdef __cplusplus
}
#endif
