// Register models of the GPIO ports A..H: the chip's reset state (every
// pin analog, except the debug pins PA13..PA15, PB3 and PB4), IDR computed
// at each read from the pin header, the mode and the pulls (see hostPins.h
// for the rules), BSRR and BRR acting on ODR, and the bus clock switch
// (AHB2ENR) that gates each port.
#include <stddef.h>

#include "boardInternal.h"

GPIO_TypeDef hostGpioPorts[8];

namespace {

constexpr int PORT_G = 6;
constexpr uint32_t ALL_ANALOG = 0xFFFFFFFFu;
constexpr uint32_t RESET_MODER[8] = {0xABFFFFFFu, 0xFFFFFEBFu, ALL_ANALOG, ALL_ANALOG,
                                     ALL_ANALOG,  ALL_ANALOG,  ALL_ANALOG, ALL_ANALOG};
constexpr uint32_t RESET_OSPEEDR[8] = {0x0C000000u, 0, 0, 0, 0, 0, 0, 0};
constexpr uint32_t RESET_PUPDR[8] = {0x64000000u, 0x00000100u, 0, 0, 0, 0, 0, 0};

uint32_t field2(uint32_t reg, int bit) { return (reg >> (2 * bit)) & 3u; }

bool pinLevel(int port, int bit) {
  const GPIO_TypeDef &p = hostGpioPorts[port];
  if (port == PORT_G && !hostPwrVddIO2()) {
    return false;  // the port is unpowered
  }
  switch (field2(p.MODER.bits, bit)) {
    case GPIO_MODE_INPUT: {
      bool high = false;
      if (hostPinsHeaderLevel(port, bit, &high)) {
        return high;
      }
      return field2(p.PUPDR.bits, bit) == GPIO_PULLUP;
    }
    case GPIO_MODE_OUTPUT_PP:
      return (p.ODR.bits >> bit) & 1u;
    default:
      return false;  // alternate function and analog pins read 0
  }
}

template <int Port>
uint32_t read32(size_t offset) {
  GPIO_TypeDef &p = hostGpioPorts[Port];
  switch (offset) {
    case offsetof(GPIO_TypeDef, IDR): {
      uint32_t idr = 0;
      for (int bit = 0; bit < 16; bit++) {
        idr |= pinLevel(Port, bit) ? (1u << bit) : 0u;
      }
      return idr;
    }
    case offsetof(GPIO_TypeDef, BSRR):
    case offsetof(GPIO_TypeDef, BRR):
      return 0;  // write-only
    default:
      return reinterpret_cast<const uint32_t *>(&p)[offset / 4];
  }
}

template <int Port>
void write32(size_t offset, uint32_t value) {
  GPIO_TypeDef &p = hostGpioPorts[Port];
  switch (offset) {
    case offsetof(GPIO_TypeDef, IDR):
      return;  // read-only
    case offsetof(GPIO_TypeDef, BSRR):
      p.ODR.bits = (p.ODR.bits | (value & 0xFFFFu)) & ~(value >> 16);
      return;
    case offsetof(GPIO_TypeDef, BRR):
      p.ODR.bits &= ~(value & 0xFFFFu);
      return;
    default:
      reinterpret_cast<uint32_t *>(&p)[offset / 4] = value;
      return;
  }
}

template <int Port>
bool clockOn(void) {
  return hostRccEnabled(offsetof(RCC_TypeDef, AHB2ENR), RCC_AHB2ENR_GPIOAEN << Port);
}

template <int Port>
void reset(void) {
  GPIO_TypeDef &p = hostGpioPorts[Port];
  p.MODER.bits = RESET_MODER[Port];
  p.OSPEEDR.bits = RESET_OSPEEDR[Port];
  p.PUPDR.bits = RESET_PUPDR[Port];
}

template <int Port>
constexpr HostModelBlock block() {
  return {GPIOA_BASE + 0x400u * Port,
          &hostGpioPorts[Port],
          sizeof(GPIO_TypeDef),
          read32<Port>,
          write32<Port>,
          nullptr,
          nullptr,
          clockOn<Port>,
          reset<Port>};
}

}  // namespace

const HostModelBlock hostGpioBlocks[8] = {block<0>(), block<1>(), block<2>(), block<3>(),
                                          block<4>(), block<5>(), block<6>(), block<7>()};

int hostGpioPortIndex(const GPIO_TypeDef *port) {
  if (port < &hostGpioPorts[0] || port >= &hostGpioPorts[8]) {
    return -1;
  }
  return (int)(port - &hostGpioPorts[0]);
}
