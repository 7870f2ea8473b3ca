// Register models of the Cortex-M4 core's peripherals: the interrupt
// controller (enables and priority bytes), the system control block
// (priority grouping behind its key, exception priorities) and SysTick
// (kept registers; the board's tick runs on the simulated clock).
#include <stddef.h>

#include <initializer_list>

#include "boardInternal.h"

namespace {

NVIC_Type nvic;
SCB_Type scb;
SysTick_Type sysTick;

constexpr uint32_t CPUID_CORTEX_M4 = 0x410FC241u;
constexpr uint8_t PRIORITY_BITS_MASK = 0xF0u;  // 4 bits implemented, at the top
constexpr size_t NVIC_WORDS = 8;

// ISER and ICER read the same enable bits; writing ones sets or clears them.
// The enable word that an ISER or ICER offset names, or -1.
int enableWord(size_t offset) {
  for (size_t base : {offsetof(NVIC_Type, ISER), offsetof(NVIC_Type, ICER)}) {
    if (offset >= base && offset < base + 4 * NVIC_WORDS) {
      return (int)((offset - base) / 4);
    }
  }
  return -1;
}

uint32_t nvicRead32(size_t offset) {
  const int word = enableWord(offset);
  return word >= 0 ? nvic.ISER[word].bits : reinterpret_cast<const uint32_t *>(&nvic)[offset / 4];
}

void nvicWrite32(size_t offset, uint32_t value) {
  const int word = enableWord(offset);
  if (word >= 0 && offset < offsetof(NVIC_Type, ICER)) {
    nvic.ISER[word].bits |= value;
    return;
  }
  if (word >= 0) {
    nvic.ISER[word].bits &= ~value;
    return;
  }
  // Pending and active bits are not modelled: interrupts are taken from
  // their peripherals' flags.
}

void nvicWrite8(size_t offset, uint8_t value) {
  if (offset >= offsetof(NVIC_Type, IP)) {
    nvic.IP[offset - offsetof(NVIC_Type, IP)].bits = value & PRIORITY_BITS_MASK;
  }
}

uint8_t nvicRead8(size_t offset) { return reinterpret_cast<const uint8_t *>(&nvic)[offset]; }

uint32_t scbRead32(size_t offset) {
  if (offset == offsetof(SCB_Type, AIRCR)) {
    // The key reads back inverted (0xFA05).
    return 0xFA050000u | (scb.AIRCR.bits & SCB_AIRCR_PRIGROUP_Msk);
  }
  if (offset == offsetof(SCB_Type, CPUID)) {
    return CPUID_CORTEX_M4;
  }
  return reinterpret_cast<const uint32_t *>(&scb)[offset / 4];
}

void scbWrite32(size_t offset, uint32_t value) {
  if (offset == offsetof(SCB_Type, AIRCR)) {
    if ((value & SCB_AIRCR_VECTKEY_Msk) == SCB_AIRCR_VECTKEY) {
      scb.AIRCR.bits = value & SCB_AIRCR_PRIGROUP_Msk;
    }
    return;
  }
  if (offset == offsetof(SCB_Type, CPUID)) {
    return;  // read-only
  }
  reinterpret_cast<uint32_t *>(&scb)[offset / 4] = value;
}

uint8_t scbRead8(size_t offset) { return reinterpret_cast<const uint8_t *>(&scb)[offset]; }

void scbWrite8(size_t offset, uint8_t value) {
  if (offset >= offsetof(SCB_Type, SHP) && offset < offsetof(SCB_Type, SHP) + sizeof scb.SHP) {
    reinterpret_cast<uint8_t *>(&scb)[offset] = value & PRIORITY_BITS_MASK;
  }
}

void sysTickWrite32(size_t offset, uint32_t value) {
  switch (offset) {
    case offsetof(SysTick_Type, CTRL):
      sysTick.CTRL.bits = value &
                          (SysTick_CTRL_ENABLE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_CLKSOURCE_Msk);
      return;
    case offsetof(SysTick_Type, LOAD):
      sysTick.LOAD.bits = value & SysTick_LOAD_RELOAD_Msk;
      return;
    case offsetof(SysTick_Type, VAL):
      sysTick.VAL.bits = 0;  // any write clears the counter
      return;
    default:
      return;  // CALIB is read-only
  }
}

}  // namespace

const HostModelBlock hostNvicBlock = {NVIC_BASE, &nvic,      sizeof nvic, nvicRead32, nvicWrite32,
                                      nvicRead8, nvicWrite8, nullptr,     nullptr};
const HostModelBlock hostScbBlock = {SCB_BASE, &scb,      sizeof scb, scbRead32, scbWrite32,
                                     scbRead8, scbWrite8, nullptr,    nullptr};
const HostModelBlock hostSysTickBlock = {SysTick_BASE, &sysTick, sizeof sysTick, nullptr, sysTickWrite32,
                                         nullptr,      nullptr,  nullptr,        nullptr};

bool hostNvicEnabled(IRQn_Type irq) {
  const int n = static_cast<int>(irq);
  if (n < 0 || n >= static_cast<int>(32 * NVIC_WORDS)) {
    return false;
  }
  return (nvic.ISER[n / 32].bits >> (n % 32)) & 1u;
}
