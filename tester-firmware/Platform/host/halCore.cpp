// Host HAL: library start-up, the millisecond tick, the interrupt
// controller, the interrupt mask, set-up failure steps and the board-wide
// peripheral reset.
#include <string.h>

#include "halHost.h"
#include "hostBoard.h"
#include "hostLink.h"
#include "hostPins.h"

namespace {

constexpr int irqSlots = HAL_IRQN_LAST - HAL_IRQN_FIRST + 1;

struct NvicState {
  uint32_t grouping;
  uint8_t priority[irqSlots];
  bool enabled[irqSlots];
};

NvicState nvic;
volatile uint32_t tickCount;
bool failing[HOST_HAL_STEP_COUNT];

int slotOf(IRQn_Type irq) {
  int n = (int)irq;
  if (n < HAL_IRQN_FIRST || n > HAL_IRQN_LAST) {
    return -1;
  }
  return n - HAL_IRQN_FIRST;
}

}  // namespace

// Defined in halRcc.cpp and halGpio.cpp.
void hostRccReset(void);
void hostGpioReset(void);

extern "C" {

__weak void HAL_MspInit(void) {}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  // The simulated SysTick already runs at 1 kHz of simulated time,
  // whatever the core clock; only its priority is the firmware's to set.
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_Init(void) {
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return HAL_OK;
}

void HAL_IncTick(void) { tickCount = tickCount + 1; }

uint32_t HAL_GetTick(void) { return tickCount; }

void HAL_Delay(uint32_t Delay) {
  uint32_t start = HAL_GetTick();
  uint32_t wait = Delay;
  if (wait < HAL_MAX_DELAY) {
    wait++;
  }
  while (HAL_GetTick() - start < wait) {
    hostBusyWaitUs(1000);
  }
}

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) { nvic.grouping = PriorityGroup & 7u; }

uint32_t HAL_NVIC_GetPriorityGrouping(void) { return nvic.grouping; }

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  (void)SubPriority;  // with 4 pre-emption bits there is no sub-priority
  int slot = slotOf(IRQn);
  if (slot < 0) {
    return;
  }
  nvic.priority[slot] = (uint8_t)(PreemptPriority & 0xFu);
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  int slot = slotOf(IRQn);
  if (slot < 0) {
    return;
  }
  nvic.enabled[slot] = true;
  // An interrupt already pending is taken as soon as it is enabled.
  if (!hostInInterrupt()) {
    hostServiceInterrupts();
  }
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  int slot = slotOf(IRQn);
  if (slot < 0) {
    return;
  }
  nvic.enabled[slot] = false;
}

void hostCpuDisableIrq(void) {
  hostDisableInterrupts();
  hostHalt("interrupts masked for good (Error_Handler or a fault handler): board halted");
}

}  // extern "C"

uint32_t hostNvicPriority(IRQn_Type irq) {
  int slot = slotOf(irq);
  return slot < 0 ? 0 : nvic.priority[slot];
}

bool hostNvicEnabled(IRQn_Type irq) {
  int slot = slotOf(irq);
  return slot >= 0 && nvic.enabled[slot];
}

uint32_t hostNvicGrouping(void) { return nvic.grouping; }

void hostHalFailStep(HostHalStep step) {
  if (step < HOST_HAL_STEP_COUNT) {
    failing[step] = true;
  }
}

bool hostHalStepFails(HostHalStep step) { return step < HOST_HAL_STEP_COUNT && failing[step]; }

void hostHalReset(void) {
  memset(&nvic, 0, sizeof nvic);
  nvic.grouping = 0;  // reset value of the priority-group field
  tickCount = 0;
  memset(failing, 0, sizeof failing);
  hostRccReset();
  hostGpioReset();
  hostPinsReleaseAll();
  hostPinsDetachFile();
  hostLinkReset();
  hostTerminalReset();
}
