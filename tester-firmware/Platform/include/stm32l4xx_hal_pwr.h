// Power part of our peripheral-library layer: the core regulator's range
// and the VddIO2 supply that powers port G.
#pragma once

#include "stm32l4xx_hal_def.h"

#define PWR_REGULATOR_VOLTAGE_SCALE1 0x0200u  // range 1, up to 80 MHz
#define PWR_REGULATOR_VOLTAGE_SCALE2 0x0400u  // range 2, up to 26 MHz

#ifdef __cplusplus
extern "C" {
#endif
// Sets the regulator range. HAL_OK, or HAL_ERROR if it does not settle.
HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling);
// Switches the VddIO2 supply on; port G's pins read true levels only then.
void HAL_PWREx_EnableVddIO2(void);
void HAL_PWREx_DisableVddIO2(void);
#ifdef __cplusplus
}
#endif
