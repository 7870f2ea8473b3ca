// Host HAL: GPIO set-up and reading. HAL_GPIO_Init writes the port's
// MODER, OTYPER, OSPEEDR, PUPDR and AFR fields exactly as the chip lays them
// out; HAL_GPIO_ReadPin reads the simulated pin header (see hostPins.h for
// the rules) and leaves the level in the port's IDR bit too.
#include "halHost.h"
#include "hostBoard.h"
#include "hostPins.h"

// Defined in hostPins.cpp: the header's level of one pin, if driven.
bool hostPinsHeaderLevel(int portIndex, int bit, bool *high);

namespace {

constexpr int gpioPortG = 6;

uint32_t field2(uint32_t reg, int bit) { return (reg >> (2 * bit)) & 3u; }

uint32_t withField(uint32_t reg, int shift, uint32_t width_mask, uint32_t value) {
  return (reg & ~(width_mask << shift)) | ((value & width_mask) << shift);
}

void initPin(GPIO_TypeDef *port, int bit, const GPIO_InitTypeDef *init) {
  uint32_t mode = init->Mode & 3u;
  if (mode == GPIO_MODE_OUTPUT_PP || mode == GPIO_MODE_AF_PP) {
    port->OSPEEDR = withField(port->OSPEEDR, 2 * bit, 3u, init->Speed);
    port->OTYPER = withField(port->OTYPER, bit, 1u, (init->Mode >> 4) & 1u);
  }
  port->PUPDR = withField(port->PUPDR, 2 * bit, 3u, init->Pull);
  if (mode == GPIO_MODE_AF_PP) {
    int shift = 4 * (bit & 7);
    port->AFR[bit >> 3] = withField(port->AFR[bit >> 3], shift, 0xFu, init->Alternate);
  }
  port->MODER = withField(port->MODER, 2 * bit, 3u, mode);
}

bool readLevel(GPIO_TypeDef *port, int index, int bit) {
  if (index == gpioPortG && !hostRccRecord()->vddIO2) {
    return false;
  }
  switch (field2(port->MODER, bit)) {
    case GPIO_MODE_INPUT: {
      bool high = false;
      if (hostPinsHeaderLevel(index, bit, &high)) {
        return high;
      }
      return field2(port->PUPDR, bit) == GPIO_PULLUP;
    }
    case GPIO_MODE_OUTPUT_PP:
      return (port->ODR >> bit) & 1u;
    default:
      return false;
  }
}

}  // namespace

void hostGpioPortsPowerOn(void);  // hostGpioPorts.cpp

void hostGpioReset(void) { hostGpioPortsPowerOn(); }

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *Init) {
  if (GPIOx == nullptr || Init == nullptr) {
    return;
  }
  for (int bit = 0; bit < 16; bit++) {
    if (Init->Pin & (1u << bit)) {
      initPin(GPIOx, bit, Init);
    }
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  // Reads are a point where pending interrupts get their turn.
  if (!hostInInterrupt()) {
    hostServiceInterrupts();
  }
  int index = hostPinsPortIndex(GPIOx);
  if (index < 0 || GPIO_Pin == 0) {
    return GPIO_PIN_RESET;
  }
  // Like the chip's input register read through a mask: set when any of
  // the masked pins is high.
  bool any = false;
  for (int bit = 0; bit < 16; bit++) {
    uint32_t mask = 1u << bit;
    if ((GPIO_Pin & mask) == 0) {
      continue;
    }
    bool high = readLevel(GPIOx, index, bit);
    GPIOx->IDR = high ? (GPIOx->IDR | mask) : (GPIOx->IDR & ~mask);
    any = any || high;
  }
  return any ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

}  // extern "C"
