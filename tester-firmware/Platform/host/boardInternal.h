// Internals shared by the simulated board's three parts: the kernel's host
// port (port/), the register models (models/) and their outside bindings
// (bindings/). Nothing outside Platform/host includes it.
#pragma once

#include <pthread.h>
#include <stddef.h>

#include "hostBoard.h"
#include "hostModels.h"
#include "kernelPort.h"

// One context of the simulated board: a task, the start-up code, or the
// test's controller. Only the holder of the baton runs.
struct HostContext {
  pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
  pthread_t thread{};
  bool hasThread = false;
  bool stop = false;           // the board is being torn down: leave
  KernelTask *task = nullptr;  // null: start-up code or controller
  void (*mainFn)(void) = nullptr;
};

// The context running on this thread.
HostContext *hostSelf(void);
// Hands the baton to `to` and waits until it comes back. A context whose
// board is torn down meanwhile ends its thread here instead.
void hostPassBaton(HostContext *to);
// A parked thread that runs the task (or mainFn) once it gets the baton.
HostContext *hostNewContext(KernelTask *task, void (*mainFn)(void));

bool hostTestMode(void);
// True on a test's own thread (the controller), which is no board context.
bool hostOnController(void);
// Pause points of a test run: stop it when its limit or condition is met.
void hostCheckRun(void);
bool hostRunActive(void);
uint64_t hostRunLimitUs(void);
// Powers off when simulated time has reached the power-off time.
void hostCheckPowerOff(void);
uint64_t hostPowerOffUs(void);  // 0: never

// Clock and interrupt state.
void hostClockReset(void);
bool hostClockVirtual(void);
void hostChargeUs(uint64_t us);  // virtual mode: time passes, nothing is delivered yet
void hostAdvanceTo(uint64_t targetUs);
// How long after its due time the board's last wait ended: how late the PC
// woke this process (0 in virtual time unless a test stalls it, and after a
// wait that outside input ended). The firmware's own time since then runs
// that much behind the line it waited for.
uint64_t hostWakeLateUs(void);
void hostIdleUntilReady(void);
void hostCriticalEnter(void);
void hostCriticalExit(void);
void hostRequestSwitch(void);
// After interrupts: switch to a more urgent task that one of them woke.
void hostSwitchAfterInterrupt(void);
void hostItemStorageFree(void);

// The vector that the board's 1 ms tick runs (the firmware's replaces the
// board's weak default, see hostBoard.h).
extern "C" void SysTick_Handler(void);

// Simulated time moves on to the next tick or source event after now,
// delivering what is due (halPortWait).
void hostWaitNextEvent(void);

// ---- Register models ------------------------------------------------------

// One peripheral block: where it sits on the chip, its model object, and
// what a read or write of each register does. A null hook means a plain
// stored register. `gated` (may be null) tells whether the block's bus
// clock runs: while it does not, the block reads 0 and ignores writes.
struct HostModelBlock {
  uintptr_t address;
  void *object;
  size_t size;
  uint32_t (*read32)(size_t offset);
  void (*write32)(size_t offset, uint32_t value);
  uint8_t (*read8)(size_t offset);
  void (*write8)(size_t offset, uint8_t value);
  bool (*gated)(void);
  void (*reset)(void);
};

// The blocks of each model file.
extern const HostModelBlock hostRccBlock, hostPwrBlock, hostFlashBlock;
extern const HostModelBlock hostNvicBlock, hostScbBlock, hostSysTickBlock;
extern const HostModelBlock hostUsart1Block, hostUart4Block;
extern const HostModelBlock hostGpioBlocks[8];

// The stored bits of a register, as a model keeps them (no effects).
inline uint32_t &hostBits(HalReg32 &reg) { return reg.bits; }

// Clock tree, from the RCC model's registers: the bus clocks and the
// kernel clock of USART1 or UART4 in Hz.
uint32_t hostRccSysclkHz(void);
uint32_t hostRccUartKernelHz(const USART_TypeDef *u);
// The bus clock switch of a peripheral: register offset and bit.
bool hostRccEnabled(size_t enableOffset, uint32_t bit);
// PWR's VddIO2 switch (port G's supply).
bool hostPwrVddIO2(void);

// The GPIO ports A..H (index 0 is port A).
extern GPIO_TypeDef hostGpioPorts[8];
int hostGpioPortIndex(const GPIO_TypeDef *port);
// The header's level of one pin, when something drives it (hostPins.cpp).
bool hostPinsHeaderLevel(int portIndex, int bit, bool *high);

// The UART model's line ends (modelUsart.cpp): the link's receiver takes
// bytes queued by the outside, the transmitters hand finished bytes out.
void hostUsartRegisterIrq(void);
// Writes terminal bytes as they start on the line; burst: the first one
// starts on an idle line (hostLink.cpp).
void hostTerminalWrite(const uint8_t *data, size_t len, bool burst);
// Hands one link byte to the outside once its stop bit has ended.
void hostLinkTxByte(uint8_t byte, uint64_t doneUs);
// Reads what the link's serial device has into the line queue; called by
// the UART model when it looks at the line (hostLink.cpp).
void hostLinkDrainDevice(uint64_t nowUs);
// The link's serial device, when it can be waited on now, else -1.
int hostLinkWaitFd(void);
// Earliest time the device may be read again after a hang-up (0: now).
uint64_t hostLinkRetryUs(void);
// Bytes the line queue can still take.
size_t hostLinkQueueRoom(void);
// Queues a byte that starts on the line at startNs (or once the line is
// free); false when the queue is full.
bool hostLinkQueueRx(uint8_t byte, uint64_t startNs);
// Queues a byte that has arrived by atNs (its stop bit ended then, or once
// the byte before it has arrived); false when the queue is full.
bool hostLinkQueueRxArrived(uint8_t byte, uint64_t atNs);
// Back to power-on (modelUsart.cpp, hostLink.cpp, hostPins.cpp).
void hostUsartReset(void);
void hostLinkReset(void);
void hostTerminalReset(void);
void hostPinsReleaseAll(void);
void hostPinsDetachFile(void);
// The serial device's line settings (hostLinkTty.cpp).
bool hostLinkSetRaw9600(int fd, const char *path);
