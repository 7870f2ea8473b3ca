// Interrupt controller, SysTick and the library's millisecond count on the
// Cortex-M4 core, and HAL_Init.
#include "stm32l4xx_hal.h"

namespace {

// Priority bits implemented: the top 4 of each priority byte.
constexpr uint32_t PRIORITY_SHIFT = 8 - __NVIC_PRIO_BITS;

// Pre-emption and sub-priority packed as the priority grouping asks.
uint32_t encodePriority(uint32_t group, uint32_t preempt, uint32_t sub) {
  const uint32_t bits = 8 - PRIORITY_SHIFT;
  const uint32_t preemptBits = (7 - group) > bits ? bits : 7 - group;
  const uint32_t subBits = (group + bits) < 7 ? 0 : group - 7 + bits;
  return ((preempt & ((1u << preemptBits) - 1)) << subBits) | (sub & ((1u << subBits) - 1));
}

}  // namespace

extern "C" {

volatile uint32_t uwTick;
uint32_t uwTickPrio = 16;  // none yet: priorities run 0..15

// AIRCR takes a write only with its key in the upper half.
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  const uint32_t aircr = SCB->AIRCR & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
  SCB->AIRCR = aircr | SCB_AIRCR_VECTKEY | ((PriorityGroup & 7u) << SCB_AIRCR_PRIGROUP_Pos);
}

uint32_t HAL_NVIC_GetPriorityGrouping(void) {
  return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}

// Core exceptions (negative numbers) have their priority bytes in the
// system control block, interrupt lines in the interrupt controller.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  const int n = static_cast<int>(IRQn);
  const uint8_t value = static_cast<uint8_t>(
      encodePriority(HAL_NVIC_GetPriorityGrouping(), PreemptPriority, SubPriority) << PRIORITY_SHIFT);
  if (n >= 0) {
    NVIC->IP[n] = value;
    return;
  }
  SCB->SHP[(static_cast<uint32_t>(n) & 0xFu) - 4u] = value;
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  const int n = static_cast<int>(IRQn);
  if (n < 0) {
    return;
  }
  NVIC->ISER[static_cast<uint32_t>(n) >> 5] = 1u << (static_cast<uint32_t>(n) & 31u);
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  const int n = static_cast<int>(IRQn);
  if (n < 0) {
    return;
  }
  NVIC->ICER[static_cast<uint32_t>(n) >> 5] = 1u << (static_cast<uint32_t>(n) & 31u);
  __DSB();
  __ISB();
}

// A 1 kHz SysTick from the current core clock. HAL_ERROR for a priority
// outside 0..15 or a clock the 24-bit counter cannot divide down.
__weak HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  if (TickPriority > 15u) {
    return HAL_ERROR;
  }
  const uint32_t reload = SystemCoreClock / 1000u;
  if (reload == 0 || reload - 1u > SysTick_LOAD_RELOAD_Msk) {
    return HAL_ERROR;
  }
  SysTick->LOAD = reload - 1u;
  SysTick->VAL = 0;
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0);
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  uwTickPrio = TickPriority;
  return HAL_OK;
}

__weak void HAL_MspInit(void) {}

// Flash caches on (as the library does by default), 4 bits of pre-emption
// priority, the tick, then the board's low-level hook.
HAL_StatusTypeDef HAL_Init(void) {
  FLASH->ACR |= FLASH_ACR_ICEN | FLASH_ACR_DCEN;
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
    return HAL_ERROR;
  }
  HAL_MspInit();
  return HAL_OK;
}

void HAL_IncTick(void) { uwTick = uwTick + 1u; }

// The count as of now: a tick that fell due runs first (halPortInterruptPoint).
uint32_t HAL_GetTick(void) {
  halPortInterruptPoint();
  return uwTick;
}

void HAL_Delay(uint32_t Delay) {
  const uint32_t start = HAL_GetTick();
  uint32_t wait = Delay;
  if (wait < HAL_MAX_DELAY) {
    wait += 1u;
  }
  while ((HAL_GetTick() - start) < wait) {
    halPortWait();
  }
}

}  // extern "C"
