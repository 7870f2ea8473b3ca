// The simulated board's side of our peripheral-library layer (found through
// this folder's include path, as an RTOS port's portmacro.h is).
//
// Register fields are HostReg32/HostReg8: an assignment is a write and a
// conversion to an integer is a read, and each one reaches the register
// model of its peripheral (Platform/host/models/model*.cpp), which gives it the
// effect the chip's reference manual gives it (a write to TDR starts a byte
// on the line, reading RDR clears RXNE, ...). The library's source is
// therefore the chip's, unchanged. A block's address names the model's
// object for that peripheral.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
struct HostReg32;
struct HostReg8;
extern "C" {
#endif
uint32_t hostRegRead32(const struct HostReg32 *reg);
void hostRegWrite32(struct HostReg32 *reg, uint32_t value);
uint8_t hostRegRead8(const struct HostReg8 *reg);
void hostRegWrite8(struct HostReg8 *reg, uint8_t value);
// The model's object of the peripheral block at this chip address (the
// simulated board halts on an address it has no model for).
void *hostPeripheralBlock(uintptr_t address);
#ifdef __cplusplus
}

// One 32-bit register. `bits` is the model's storage; only the model
// touches it directly. Copying a register is a read and a write, as on the
// chip.
struct HostReg32 {
  uint32_t bits;
  operator uint32_t() const { return hostRegRead32(this); }
  HostReg32 &operator=(uint32_t value) {
    hostRegWrite32(this, value);
    return *this;
  }
  HostReg32 &operator=(const HostReg32 &other) { return *this = static_cast<uint32_t>(other); }
  HostReg32 &operator|=(uint32_t value) { return *this = static_cast<uint32_t>(*this) | value; }
  HostReg32 &operator&=(uint32_t value) { return *this = static_cast<uint32_t>(*this) & value; }
};

// One 8-bit register (interrupt priority bytes).
struct HostReg8 {
  uint8_t bits;
  operator uint8_t() const { return hostRegRead8(this); }
  HostReg8 &operator=(uint8_t value) {
    hostRegWrite8(this, value);
    return *this;
  }
  HostReg8 &operator=(const HostReg8 &other) { return *this = static_cast<uint8_t>(other); }
};

typedef HostReg32 HalReg32;
typedef HostReg8 HalReg8;
#endif

#define HAL_PERIPHERAL(type, address) ((type *)hostPeripheralBlock(address))

#ifdef __cplusplus
extern "C" {
#endif
// Masks every maskable interrupt. The firmware does this only on its way to
// a halt (Error_Handler, fault handlers) and spins afterwards, which a PC
// cannot tell from a hang; the simulated board therefore stops right here:
// a message on standard error, the heap figures, non-zero exit status.
// Kernel critical sections do not come through here.
void hostCpuDisableIrq(void);
static inline void __disable_irq(void) { hostCpuDisableIrq(); }
// Every register access takes effect at once on the models.
static inline void __DSB(void) {}
static inline void __ISB(void) {}

// The pause inside the library's polling loops: simulated time moves on to
// the next moment at which a register can change by itself (a byte leaves
// the line, a byte arrives, the next 1 ms tick), delivering the interrupts
// due meanwhile. In real-clock mode that takes the same wall time.
void halPortWait(void);

// A point at which an interrupt that is due runs first, as it would have on
// the chip by now: the tick count read after it is the tick of this moment,
// however long the PC left the board's thread without one.
void hostInterruptPoint(void);
static inline void halPortInterruptPoint(void) { hostInterruptPoint(); }

// The flash interface model holds the wait states written to it.
static inline int halPortFlashLatencyReadsBack(void) { return 1; }
#ifdef __cplusplus
}
#endif
