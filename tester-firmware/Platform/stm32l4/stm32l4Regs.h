// Register map of the parts of the STM32L496 (and of its Cortex-M4 core)
// that the peripheral layer and the kernel port program: reset and clock
// control, power control, the flash interface, the core's system control
// block, interrupt controller and SysTick. Addresses, offsets and bit
// positions are those of the chip's reference manual; the USART and GPIO
// blocks are declared in the shared headers (stm32l4xx.h, _hal_gpio.h).
#pragma once

#include <stdint.h>

namespace stm32l4 {

inline volatile uint32_t &reg32(uintptr_t address) {
  return *reinterpret_cast<volatile uint32_t *>(address);
}
inline volatile uint8_t &reg8(uintptr_t address) {
  return *reinterpret_cast<volatile uint8_t *>(address);
}

// Reset and clock control.
constexpr uintptr_t RCC_BASE = 0x40021000u;
constexpr uintptr_t RCC_CR = RCC_BASE + 0x00;
constexpr uintptr_t RCC_ICSCR = RCC_BASE + 0x04;
constexpr uintptr_t RCC_CFGR = RCC_BASE + 0x08;
constexpr uintptr_t RCC_PLLCFGR = RCC_BASE + 0x0C;
constexpr uintptr_t RCC_AHB2ENR = RCC_BASE + 0x4C;
constexpr uintptr_t RCC_APB1ENR1 = RCC_BASE + 0x58;
constexpr uintptr_t RCC_APB2ENR = RCC_BASE + 0x60;
constexpr uintptr_t RCC_CCIPR = RCC_BASE + 0x88;
constexpr uintptr_t RCC_CSR = RCC_BASE + 0x94;

constexpr uint32_t RCC_CR_MSIRDY = 1u << 1;
constexpr uint32_t RCC_CR_MSIRGSEL = 1u << 3;
constexpr uint32_t RCC_CR_MSIRANGE_POS = 4;  // 4 bits
constexpr uint32_t RCC_CR_HSION = 1u << 8;
constexpr uint32_t RCC_CR_HSIRDY = 1u << 10;
constexpr uint32_t RCC_CR_HSERDY = 1u << 17;
constexpr uint32_t RCC_CR_PLLON = 1u << 24;
constexpr uint32_t RCC_CR_PLLRDY = 1u << 25;

constexpr uint32_t RCC_ICSCR_HSITRIM_POS = 24;  // 7 bits on the L496
constexpr uint32_t RCC_ICSCR_HSITRIM_MASK = 0x7Fu << RCC_ICSCR_HSITRIM_POS;

constexpr uint32_t RCC_CFGR_SW_MASK = 0x3u;
constexpr uint32_t RCC_CFGR_SWS_POS = 2;
constexpr uint32_t RCC_CFGR_SWS_MASK = 0x3u << RCC_CFGR_SWS_POS;
constexpr uint32_t RCC_CFGR_HPRE_POS = 4;
constexpr uint32_t RCC_CFGR_HPRE_MASK = 0xFu << RCC_CFGR_HPRE_POS;
constexpr uint32_t RCC_CFGR_PPRE1_POS = 8;
constexpr uint32_t RCC_CFGR_PPRE1_MASK = 0x7u << RCC_CFGR_PPRE1_POS;
constexpr uint32_t RCC_CFGR_PPRE2_POS = 11;
constexpr uint32_t RCC_CFGR_PPRE2_MASK = 0x7u << RCC_CFGR_PPRE2_POS;

constexpr uint32_t RCC_PLLCFGR_PLLSRC_MASK = 0x3u;
constexpr uint32_t RCC_PLLCFGR_PLLM_POS = 4;  // M - 1, 4 bits on the L496
constexpr uint32_t RCC_PLLCFGR_PLLN_POS = 8;  // 7 bits
constexpr uint32_t RCC_PLLCFGR_PLLPEN = 1u << 16;
constexpr uint32_t RCC_PLLCFGR_PLLP = 1u << 17;
constexpr uint32_t RCC_PLLCFGR_PLLQEN = 1u << 20;
constexpr uint32_t RCC_PLLCFGR_PLLQ_POS = 21;  // Q / 2 - 1
constexpr uint32_t RCC_PLLCFGR_PLLREN = 1u << 24;
constexpr uint32_t RCC_PLLCFGR_PLLR_POS = 25;  // R / 2 - 1
constexpr uint32_t RCC_PLLCFGR_PLLPDIV_POS = 27;

constexpr uint32_t RCC_CSR_MSISRANGE_POS = 8;  // 4 bits

// Fields of the peripheral kernel-clock selection register.
constexpr uint32_t RCC_CCIPR_USART1SEL_POS = 0;
constexpr uint32_t RCC_CCIPR_USART2SEL_POS = 2;
constexpr uint32_t RCC_CCIPR_USART3SEL_POS = 4;
constexpr uint32_t RCC_CCIPR_UART4SEL_POS = 6;

// Power control.
constexpr uintptr_t PWR_BASE = 0x40007000u;
constexpr uintptr_t PWR_CR1 = PWR_BASE + 0x00;
constexpr uintptr_t PWR_CR2 = PWR_BASE + 0x04;
constexpr uintptr_t PWR_SR2 = PWR_BASE + 0x14;
constexpr uint32_t PWR_CR1_VOS_MASK = 0x3u << 9;
constexpr uint32_t PWR_CR2_IOSV = 1u << 9;
constexpr uint32_t PWR_SR2_VOSF = 1u << 10;

// Flash interface.
constexpr uintptr_t FLASH_ACR = 0x40022000u;
constexpr uint32_t FLASH_ACR_LATENCY_MASK = 0x7u;
constexpr uint32_t FLASH_ACR_ICEN = 1u << 9;
constexpr uint32_t FLASH_ACR_DCEN = 1u << 10;

// Cortex-M4 system control block.
constexpr uintptr_t SCB_ICSR = 0xE000ED04u;
constexpr uintptr_t SCB_AIRCR = 0xE000ED0Cu;
constexpr uintptr_t SCB_SHPR_BASE = 0xE000ED18u;  // byte per exception 4..15
constexpr uint32_t SCB_ICSR_PENDSVSET = 1u << 28;
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x5FAu << 16;
constexpr uint32_t SCB_AIRCR_PRIGROUP_POS = 8;
constexpr uint32_t SCB_AIRCR_PRIGROUP_MASK = 0x7u << SCB_AIRCR_PRIGROUP_POS;

// Floating-point context control: lazy stacking of s0-s15 on exception
// entry is on after reset (ASPEN, LSPEN).
constexpr uintptr_t FPU_FPCCR = 0xE000EF34u;
constexpr uint32_t FPU_FPCCR_ASPEN_LSPEN = 3u << 30;

// Nested vectored interrupt controller.
constexpr uintptr_t NVIC_ISER = 0xE000E100u;
constexpr uintptr_t NVIC_ICER = 0xE000E180u;
constexpr uintptr_t NVIC_IPR = 0xE000E400u;  // byte per interrupt line

// SysTick: 24-bit down-counter on the core clock.
constexpr uintptr_t SYSTICK_CTRL = 0xE000E010u;
constexpr uintptr_t SYSTICK_LOAD = 0xE000E014u;
constexpr uintptr_t SYSTICK_VAL = 0xE000E018u;
constexpr uint32_t SYSTICK_CTRL_ENABLE = 1u << 0;
constexpr uint32_t SYSTICK_CTRL_TICKINT = 1u << 1;
constexpr uint32_t SYSTICK_CTRL_CLKSOURCE = 1u << 2;  // core clock
constexpr uint32_t SYSTICK_LOAD_MAX = 0x00FFFFFFu;

// Priority bits implemented (the top 4 of each priority byte).
constexpr uint32_t PRIORITY_SHIFT = 8 - 4;

}  // namespace stm32l4

// True in the image linked for QEMU's board, whose flash interface and
// power controller are not modelled (see the linker scripts).
bool stm32l4BoardEmulated(void);

// The SysTick priority given to the last HAL_InitTick.
uint32_t stm32l4TickPriority(void);

struct USART_TypeDef;
// Kernel clock of USART1 or UART4 in Hz from its CCIPR selection; 0 for any
// other peripheral.
uint32_t stm32l4UartKernelClock(const USART_TypeDef *instance);
