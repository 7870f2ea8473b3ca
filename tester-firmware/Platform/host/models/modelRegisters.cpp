// The register models' common part: which block an access falls in, what
// it does there (each block's hooks), bus-clock gating, forced bits (a test's
// hardware faults), interrupt delivery around the access, and the reset of
// every block to its power-on state.
#include <string.h>

#include <vector>

#include "boardInternal.h"

namespace {

const HostModelBlock *const blocks[] = {
    &hostRccBlock,      &hostPwrBlock,      &hostFlashBlock,    &hostNvicBlock,
    &hostScbBlock,      &hostSysTickBlock,  &hostUsart1Block,   &hostUart4Block,
    &hostGpioBlocks[0], &hostGpioBlocks[1], &hostGpioBlocks[2], &hostGpioBlocks[3],
    &hostGpioBlocks[4], &hostGpioBlocks[5], &hostGpioBlocks[6], &hostGpioBlocks[7],
};

struct Forced {
  const void *reg;
  uint32_t mask;
  uint32_t value;
};
std::vector<Forced> forced;

const HostModelBlock *blockOf(const void *reg, size_t *offset) {
  const char *p = static_cast<const char *>(reg);
  for (const HostModelBlock *b : blocks) {
    const char *base = static_cast<const char *>(b->object);
    if (p >= base && p < base + b->size) {
      *offset = (size_t)(p - base);
      return b;
    }
  }
  hostHalt("simulated board: a register access outside every modelled peripheral");
}

uint32_t applyForced(const void *reg, uint32_t value) {
  for (const Forced &f : forced) {
    if (f.reg == reg) {
      value = (value & ~f.mask) | (f.value & f.mask);
    }
  }
  return value;
}


bool clockOff(const HostModelBlock *b) { return b->gated != nullptr && !b->gated(); }

}  // namespace

extern "C" {

// A point at which a pending interrupt may run, as it could between any
// two instructions of the chip. A test's own thread, between runs, is no
// context of the board: its accesses deliver nothing.
void hostInterruptPoint(void) {
  if (!hostInInterrupt() && !hostOnController()) {
    hostServiceInterrupts();
  }
}

uint32_t hostRegRead32(const HostReg32 *reg) {
  hostInterruptPoint();
  size_t offset = 0;
  const HostModelBlock *b = blockOf(reg, &offset);
  if (clockOff(b)) {
    return 0;
  }
  uint32_t value = b->read32 != nullptr ? b->read32(offset) : reg->bits;
  return applyForced(reg, value);
}

void hostRegWrite32(HostReg32 *reg, uint32_t value) {
  size_t offset = 0;
  const HostModelBlock *b = blockOf(reg, &offset);
  if (!clockOff(b)) {
    if (b->write32 != nullptr) {
      b->write32(offset, value);
    } else {
      reg->bits = value;
    }
  }
  hostInterruptPoint();
}

uint8_t hostRegRead8(const HostReg8 *reg) {
  hostInterruptPoint();
  size_t offset = 0;
  const HostModelBlock *b = blockOf(reg, &offset);
  if (clockOff(b)) {
    return 0;
  }
  uint8_t value = b->read8 != nullptr ? b->read8(offset) : reg->bits;
  return (uint8_t)applyForced(reg, value);
}

void hostRegWrite8(HostReg8 *reg, uint8_t value) {
  size_t offset = 0;
  const HostModelBlock *b = blockOf(reg, &offset);
  if (!clockOff(b)) {
    if (b->write8 != nullptr) {
      b->write8(offset, value);
    } else {
      reg->bits = value;
    }
  }
  hostInterruptPoint();
}

void *hostPeripheralBlock(uintptr_t address) {
  for (const HostModelBlock *b : blocks) {
    if (b->address == address) {
      return b->object;
    }
  }
  hostHalt("simulated board: no model for a peripheral address the firmware uses");
}

}  // extern "C"

void hostRegForce(volatile const void *reg, uint32_t mask, uint32_t value) {
  forced.push_back({const_cast<const void *>(reg), mask, value});
}

void hostRegRelease(volatile const void *reg) {
  for (size_t i = forced.size(); i-- > 0;) {
    if (forced[i].reg == const_cast<const void *>(reg)) {
      forced.erase(forced.begin() + (long)i);
    }
  }
}

void hostModelsReset(void) {
  forced.clear();
  for (const HostModelBlock *b : blocks) {
    memset(b->object, 0, b->size);
    if (b->reset != nullptr) {
      b->reset();
    }
  }
  SystemCoreClock = MSI_VALUE;
  uwTick = 0;
  uwTickPrio = 16;
  hostUsartReset();
  hostPinsReleaseAll();
  hostPinsDetachFile();
  hostLinkReset();
  hostTerminalReset();
}
