// The simulated board's GPIO port objects (A..H), starting in the chip's
// reset state: every pin in analog mode (reads 0) without pull, except the
// debug pins PA13 to PA15, PB3 and PB4 (alternate function, with the
// chip's pull-ups and pull-down); nothing driven on the header.
#include "stm32l4xx_hal.h"

namespace {

constexpr uint32_t allAnalog = 0xFFFFFFFFu;
// Index 0 is port A.
constexpr uint32_t resetModer[8] = {0xABFFFFFFu, 0xFFFFFEBFu, allAnalog, allAnalog,
                                    allAnalog,   allAnalog,   allAnalog, allAnalog};
constexpr uint32_t resetOspeedr[8] = {0x0C000000u, 0, 0, 0, 0, 0, 0, 0};
constexpr uint32_t resetPupdr[8] = {0x64000000u, 0x00000100u, 0, 0, 0, 0, 0, 0};

}  // namespace

#define HOST_GPIO_RESET(i) {resetModer[i], 0, resetOspeedr[i], resetPupdr[i], 0, 0, 0, 0, {0, 0}, 0, 0}

GPIO_TypeDef hostGpioPorts[8] = {
    HOST_GPIO_RESET(0), HOST_GPIO_RESET(1), HOST_GPIO_RESET(2), HOST_GPIO_RESET(3),
    HOST_GPIO_RESET(4), HOST_GPIO_RESET(5), HOST_GPIO_RESET(6), HOST_GPIO_RESET(7),
};

// Back to the reset state (a fresh board in a test).
void hostGpioPortsPowerOn(void) {
  for (int i = 0; i < 8; i++) {
    GPIO_TypeDef *p = &hostGpioPorts[i];
    p->MODER = resetModer[i];
    p->OTYPER = 0;
    p->OSPEEDR = resetOspeedr[i];
    p->PUPDR = resetPupdr[i];
    p->IDR = 0;
    p->ODR = 0;
    p->BSRR = 0;
    p->LCKR = 0;
    p->AFR[0] = 0;
    p->AFR[1] = 0;
    p->BRR = 0;
    p->ASCR = 0;
  }
}
