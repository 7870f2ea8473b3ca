// GPIO ports of the STM32L496: pin set-up through the MODER, OTYPER,
// OSPEEDR, PUPDR and AFR fields, and input reads from IDR.
#include "stm32l4xx_hal.h"

namespace {

void setField2(HalReg32 &reg, uint32_t pin, uint32_t value) {
  reg = (reg & ~(0x3u << (2 * pin))) | ((value & 0x3u) << (2 * pin));
}

void setupPin(GPIO_TypeDef *port, uint32_t pin, const GPIO_InitTypeDef *init) {
  const uint32_t mode = init->Mode & 0x3u;
  const uint32_t openDrain = (init->Mode >> 4) & 0x1u;
  if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
    setField2(port->OSPEEDR, pin, init->Speed);
    port->OTYPER = (port->OTYPER & ~(1u << pin)) | (openDrain << pin);
  }
  if (mode != GPIO_MODE_ANALOG) {
    setField2(port->PUPDR, pin, init->Pull);
  }
  if (mode == GPIO_MODE_AF_PP) {
    HalReg32 &afr = port->AFR[pin >> 3];
    const uint32_t shift = 4u * (pin & 0x7u);
    afr = (afr & ~(0xFu << shift)) | ((init->Alternate & 0xFu) << shift);
  }
  // The mode last, so that an output or alternate pin starts with its
  // speed, type, pull and function already in place.
  setField2(port->MODER, pin, mode);
}

}  // namespace

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *Init) {
  if (GPIOx == nullptr || Init == nullptr) {
    return;
  }
  for (uint32_t pin = 0; pin < 16; ++pin) {
    if (Init->Pin & (1u << pin)) {
      setupPin(GPIOx, pin, Init);
    }
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0 ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

}  // extern "C"
