// Interrupt controller, SysTick and the library's millisecond count on the
// Cortex-M4 core, and HAL_Init.
#include "stm32l4Regs.h"
#include "stm32l4xx_hal.h"

using namespace stm32l4;

// Core clock in Hz (system_stm32l4xx.cpp).
extern uint32_t SystemCoreClock;

// Linker-script symbol whose address is its value, 0 or 1. Weak, so that the
// compiler cannot assume a non-null address.
extern "C" __attribute__((weak)) char _Board_Emulated;

bool stm32l4BoardEmulated(void) { return reinterpret_cast<uintptr_t>(&_Board_Emulated) != 0; }

namespace {

volatile uint32_t tickCount;
uint32_t tickPriority = 16;  // none yet: priorities run 0..15

// Pre-emption and sub-priority packed as the priority grouping asks.
uint32_t encodePriority(uint32_t group, uint32_t preempt, uint32_t sub) {
  const uint32_t bits = 8 - PRIORITY_SHIFT;
  const uint32_t preemptBits = (7 - group) > bits ? bits : 7 - group;
  const uint32_t subBits = (group + bits) < 7 ? 0 : group - 7 + bits;
  return ((preempt & ((1u << preemptBits) - 1)) << subBits) | (sub & ((1u << subBits) - 1));
}

}  // namespace

extern "C" {

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  const uint32_t aircr = reg32(SCB_AIRCR) & ~(0xFFFF0000u | SCB_AIRCR_PRIGROUP_MASK);
  reg32(SCB_AIRCR) = aircr | SCB_AIRCR_VECTKEY | ((PriorityGroup & 7u) << SCB_AIRCR_PRIGROUP_POS);
}

uint32_t HAL_NVIC_GetPriorityGrouping(void) {
  return (reg32(SCB_AIRCR) & SCB_AIRCR_PRIGROUP_MASK) >> SCB_AIRCR_PRIGROUP_POS;
}

// Core exceptions (negative numbers) have their priority bytes in the
// system control block, interrupt lines in the interrupt controller.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  const int n = static_cast<int>(IRQn);
  const uint8_t value = static_cast<uint8_t>(
      encodePriority(HAL_NVIC_GetPriorityGrouping(), PreemptPriority, SubPriority) << PRIORITY_SHIFT);
  if (n >= 0) {
    reg8(NVIC_IPR + static_cast<uint32_t>(n)) = value;
    return;
  }
  reg8(SCB_SHPR_BASE + ((static_cast<uint32_t>(n) & 0xFu) - 4u)) = value;
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  const int n = static_cast<int>(IRQn);
  if (n < 0) {
    return;
  }
  reg32(NVIC_ISER + 4u * (static_cast<uint32_t>(n) >> 5)) = 1u << (static_cast<uint32_t>(n) & 31u);
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  const int n = static_cast<int>(IRQn);
  if (n < 0) {
    return;
  }
  reg32(NVIC_ICER + 4u * (static_cast<uint32_t>(n) >> 5)) = 1u << (static_cast<uint32_t>(n) & 31u);
  __asm volatile("dsb\n\tisb" ::: "memory");
}

// A 1 kHz SysTick from the current core clock. HAL_ERROR for a priority
// outside 0..15 or a clock the 24-bit counter cannot divide down.
__weak HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  if (TickPriority > 15u) {
    return HAL_ERROR;
  }
  const uint32_t reload = SystemCoreClock / 1000u;
  if (reload == 0 || reload - 1u > SYSTICK_LOAD_MAX) {
    return HAL_ERROR;
  }
  reg32(SYSTICK_LOAD) = reload - 1u;
  reg32(SYSTICK_VAL) = 0;
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0);
  reg32(SYSTICK_CTRL) = SYSTICK_CTRL_CLKSOURCE | SYSTICK_CTRL_TICKINT | SYSTICK_CTRL_ENABLE;
  tickPriority = TickPriority;
  return HAL_OK;
}

__weak void HAL_MspInit(void) {}

// Flash caches on (as the library does by default), 4 bits of pre-emption
// priority, the tick, then the board's low-level hook.
HAL_StatusTypeDef HAL_Init(void) {
  reg32(FLASH_ACR) |= FLASH_ACR_ICEN | FLASH_ACR_DCEN;
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
    return HAL_ERROR;
  }
  HAL_MspInit();
  return HAL_OK;
}

void HAL_IncTick(void) { tickCount = tickCount + 1u; }

uint32_t HAL_GetTick(void) { return tickCount; }

void HAL_Delay(uint32_t Delay) {
  const uint32_t start = HAL_GetTick();
  uint32_t wait = Delay;
  if (wait < HAL_MAX_DELAY) {
    wait += 1u;
  }
  while ((HAL_GetTick() - start) < wait) {
  }
}

}  // extern "C"

// The tick priority last set, for the clock switch's re-base.
uint32_t stm32l4TickPriority(void) { return tickPriority; }
