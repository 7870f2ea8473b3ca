// The kernel's Cortex-M4F port: task contexts on their own stacks (process
// stack), the first task started from SVCall, task switches in PendSV,
// critical sections through BASEPRI, the 1 kHz SysTick, the idle wait and
// the assertion halt.
//
// Priorities: SVCall 0; PendSV and SysTick 15 (least urgent), so a switch
// happens only once no other handler is active. Critical sections mask
// priorities 5..15: interrupts at 5 or less urgent may call the kernel's
// interrupt forms; more urgent ones must not call the kernel at all.
//
// A task's saved context, from its stack pointer upwards:
//   r4-r11, EXC_RETURN            pushed by PendSV
//   s16-s31                       only if the task had used the FPU
//                                 (EXC_RETURN bit 4 clear)
//   r0-r3, r12, lr, pc, xPSR      the exception frame pushed by hardware,
//   [s0-s15, FPSCR, reserved]     extended when the task had used the FPU
#include "kernelPort.h"
#include "stm32l4xx.h"

namespace {

// Floating-point context control: lazy stacking of s0-s15 on exception
// entry (ASPEN, LSPEN).
inline HalReg32 &fpccr(void) { return *HAL_PERIPHERAL(HalReg32, 0xE000EF34UL); }
constexpr uint32_t FPU_FPCCR_ASPEN_LSPEN = 3u << 30;
// Priority bits implemented: the top 4 of each priority byte.
constexpr uint32_t PRIORITY_SHIFT = 8 - __NVIC_PRIO_BITS;

// Thread mode, process stack, no floating-point state: how every task
// context starts.
constexpr uint32_t EXC_RETURN_THREAD_PSP = 0xFFFFFFFDu;
constexpr uint32_t XPSR_THUMB = 0x01000000u;
constexpr uint32_t HW_FRAME_WORDS = 8;
constexpr uint32_t SW_FRAME_WORDS = 9;  // r4-r11, EXC_RETURN

constexpr uint32_t SVCALL_PRIORITY = 0;
constexpr uint32_t KERNEL_PRIORITY = 15;

uint32_t criticalNesting;
uint32_t basepriOutside;

inline uint32_t readBasepri(void) {
  uint32_t value;
  __asm volatile("mrs %0, basepri" : "=r"(value));
  return value;
}

inline void writeBasepri(uint32_t value) {
  __asm volatile("msr basepri, %0\n\tdsb\n\tisb" ::"r"(value) : "memory");
}

inline void pendSwitch(void) {
  SCB->ICSR = SCB_ICSR_PENDSVSET;
  __DSB();
  __ISB();
}

// Where a task whose entry returned would go; kernelRunTask never returns,
// so reaching this is a fault of the port itself.
void taskExitError(void) {
  configASSERT(0);
  for (;;) {
  }
}

void setExceptionPriority(IRQn_Type irq, uint32_t priority) {
  SCB->SHP[(static_cast<uint32_t>(irq) & 0xFu) - 4u] = static_cast<uint8_t>(priority << PRIORITY_SHIFT);
}

// The kernel's tick: 1 kHz from the core clock, least urgent.
void startTick(void) {
  SysTick->CTRL = 0;
  SysTick->VAL = 0;
  SysTick->LOAD = SystemCoreClock / configTICK_RATE_HZ - 1u;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
}

}  // namespace

extern "C" {

// PendSV's C part: keeps the outgoing task's stack pointer, lets the core
// choose, returns the incoming task's stack pointer.
uint32_t *portSwitchContext(uint32_t *outgoingSp) {
  vPortEnterCritical();
  KernelTask *outgoing = kernelCurrentTask();
  outgoing->portContext = outgoingSp;
  KernelTask *incoming = kernelSelectNext();
  vPortExitCritical();
  return static_cast<uint32_t *>(incoming->portContext);
}

// SVCall's C part: the stack pointer of the first task the core chose.
uint32_t *portFirstContext(void) { return static_cast<uint32_t *>(kernelCurrentTask()->portContext); }

__attribute__((naked)) void SVC_Handler(void) {
  __asm volatile(
      "  bl      portFirstContext      \n"
      "  ldmia   r0!, {r4-r11, r14}    \n"
      "  msr     psp, r0               \n"
      "  isb                           \n"
      "  movs    r0, #0                \n"
      "  msr     basepri, r0           \n"
      "  bx      r14                   \n");
}

__attribute__((naked)) void PendSV_Handler(void) {
  __asm volatile(
      "  mrs     r0, psp               \n"
      "  isb                           \n"
      "  tst     r14, #0x10            \n"
      "  it      eq                    \n"
      "  vstmdbeq r0!, {s16-s31}       \n"
      "  stmdb   r0!, {r4-r11, r14}    \n"
      "  bl      portSwitchContext     \n"
      "  ldmia   r0!, {r4-r11, r14}    \n"
      "  tst     r14, #0x10            \n"
      "  it      eq                    \n"
      "  vldmiaeq r0!, {s16-s31}       \n"
      "  msr     psp, r0               \n"
      "  isb                           \n"
      "  bx      r14                   \n");
}

// Raise the mask first: from then on no interrupt that calls the kernel can
// run, so the nesting count and the saved mask are ours alone.
void vPortEnterCritical(void) {
  const uint32_t previous = readBasepri();
  writeBasepri(configMAX_SYSCALL_INTERRUPT_PRIORITY);
  if (criticalNesting == 0) {
    basepriOutside = previous;
  }
  criticalNesting++;
}

void vPortExitCritical(void) {
  configASSERT(criticalNesting > 0);
  criticalNesting--;
  if (criticalNesting == 0) {
    writeBasepri(basepriOutside);
  }
}

void xPortSysTickHandler(void) {
  vPortEnterCritical();
  kernelTick();
  vPortExitCritical();
}

// The switch waits for the end of the interrupt: PendSV is the least urgent
// exception, so it tail-chains after every active handler.
void vPortYieldFromISR(BaseType_t switchRequired) {
  if (switchRequired != pdFALSE) {
    pendSwitch();
  }
}

}  // extern "C"

// The first switch-in "returns" from PendSV or SVCall into kernelRunTask
// with the task in r0, on an 8-byte aligned stack.
bool portTaskCreated(KernelTask *task) {
  if (task->stack == nullptr || task->stackDepth < HW_FRAME_WORDS + SW_FRAME_WORDS + 8u) {
    return false;
  }
  uintptr_t top = reinterpret_cast<uintptr_t>(task->stack + task->stackDepth);
  top &= ~static_cast<uintptr_t>(7);
  uint32_t *sp = reinterpret_cast<uint32_t *>(top);

  *--sp = XPSR_THUMB;
  *--sp = reinterpret_cast<uint32_t>(&kernelRunTask) & ~1u;  // pc
  *--sp = reinterpret_cast<uint32_t>(&taskExitError);        // lr
  for (int i = 0; i < 4; i++) {                              // r12, r3, r2, r1
    *--sp = 0;
  }
  *--sp = reinterpret_cast<uint32_t>(task);  // r0
  *--sp = EXC_RETURN_THREAD_PSP;
  for (int i = 0; i < 8; i++) {  // r11..r4
    *--sp = 0;
  }
  task->portContext = sp;
  return true;
}

// Kernel exception priorities and tick, the main stack handed back to the
// interrupts (main never resumes), then SVCall starts the chosen task.
void portStartScheduler(void) {
  setExceptionPriority(SVCall_IRQn, SVCALL_PRIORITY);
  setExceptionPriority(PendSV_IRQn, KERNEL_PRIORITY);
  setExceptionPriority(SysTick_IRQn, KERNEL_PRIORITY);
  fpccr() |= FPU_FPCCR_ASPEN_LSPEN;
  startTick();
  criticalNesting = 0;
  __asm volatile(
      "  movw    r0, #0xED08           \n"  // VTOR: the vector table
      "  movt    r0, #0xE000           \n"
      "  ldr     r0, [r0]              \n"
      "  ldr     r0, [r0]              \n"  // its first word: top of the main stack
      "  msr     msp, r0               \n"
      "  movs    r0, #0                \n"
      "  msr     control, r0           \n"  // no floating-point context yet
      "  isb                           \n"
      "  cpsie   i                     \n"
      "  cpsie   f                     \n"
      "  dsb                           \n"
      "  isb                           \n"
      "  svc     0                     \n" ::
          : "r0", "memory");
  for (;;) {
  }
}

void portYield(void) { pendSwitch(); }

// Sleeps until an interrupt unless a task became ready meanwhile. With
// interrupts masked around the check, an interrupt that readies a task
// between the check and the WFI still ends the wait (WFI wakes on a pending
// interrupt even while masked), and is served right after.
void portIdleWait(void) {
  __asm volatile("cpsid i" ::: "memory");
  if (!kernelOtherTaskReady()) {
    __asm volatile("dsb\n\twfi" ::: "memory");
  }
  __asm volatile("cpsie i\n\tisb" ::: "memory");
}

// Interrupts are real on the chip: nothing to deliver by hand.
void portKernelCall(void) {}

bool portInInterrupt(void) {
  uint32_t ipsr;
  __asm volatile("mrs %0, ipsr" : "=r"(ipsr));
  return ipsr != 0;
}

void portAssertHalt(const char *file, int line) {
  (void)file;
  (void)line;
  __asm volatile("cpsid i" ::: "memory");
  for (;;) {
  }
}

uint32_t portBoardItemSize(const char *queueName, uint32_t itemSize) {
  (void)queueName;
  return itemSize;
}

// Never needed here: the charged block always holds the items.
void *portItemStorage(size_t bytes) {
  (void)bytes;
  return nullptr;
}
