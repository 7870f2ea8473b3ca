// Power controller: core regulator range and the VddIO2 supply of port G.
#include "stm32l4xx_hal.h"

extern "C" {

// A change of range takes effect once the regulator reports it settled
// (VOSF clear); the library allows 50 us per MHz of core clock for that,
// counted in reads of the flag.
HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
  if (VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE1 && VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE2) {
    return HAL_ERROR;
  }
  if ((PWR->CR1 & PWR_CR1_VOS_Msk) == VoltageScaling) {
    return HAL_OK;
  }
  PWR->CR1 = (PWR->CR1 & ~PWR_CR1_VOS_Msk) | VoltageScaling;
  uint32_t spins = 50u * (SystemCoreClock / 1000000u) + 1u;
  while ((PWR->SR2 & PWR_SR2_VOSF) != 0) {
    if (spins-- == 0) {
      return HAL_TIMEOUT;
    }
    halPortWait();
  }
  return HAL_OK;
}

void HAL_PWREx_EnableVddIO2(void) { PWR->CR2 |= PWR_CR2_IOSV; }

void HAL_PWREx_DisableVddIO2(void) { PWR->CR2 &= ~PWR_CR2_IOSV; }

}  // extern "C"
