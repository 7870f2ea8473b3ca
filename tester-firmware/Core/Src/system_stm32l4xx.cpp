// Core set-up that must happen before the C run-time exists.
#include "system_stm32l4xx.h"

extern "C" {

// Read by the peripheral layer (tick, baud rates) and the kernel's tick
// set-up; the clock set-up updates it when it switches to the PLL.
uint32_t SystemCoreClock = 4000000u;

// Called by Reset_Handler before .data and .bss exist: so it touches no
// variable. Grants full access to the floating-point unit (coprocessors 10
// and 11 in CPACR); the firmware is built for hard float, so the first
// floating-point instruction would fault without it. Nothing else changes.
void SystemInit(void) {
  volatile uint32_t *const cpacr = reinterpret_cast<volatile uint32_t *>(0xE000ED88u);
  *cpacr |= (3u << 20) | (3u << 22);
  // The new access rights hold for the instructions after these barriers.
  __asm volatile("dsb\n\tisb" ::: "memory");
}

}  // extern "C"
