// Register models of reset and clock control, the power controller and the
// flash interface: oscillator and PLL ready flags that follow their
// enables, the system clock switch, the bus clock switches that gate the
// peripherals, the clock tree's frequencies (for the UARTs' line rate),
// the regulator range, VddIO2 and the flash wait states.
#include <stddef.h>

#include "boardInternal.h"

namespace {

RCC_TypeDef rcc;
PWR_TypeDef pwr;
FLASH_TypeDef flash;
uint32_t systemClockSource;  // what SWS reads: RCC_SYSCLKSOURCE_*

constexpr uint32_t HSI_HZ = 16000000u;
constexpr uint32_t LSE_HZ = 32768u;
constexpr uint32_t MSI_RANGE_HZ[12] = {100000,  200000,  400000,   800000,   1000000,  2000000,
                                       4000000, 8000000, 16000000, 24000000, 32000000, 48000000};
constexpr uint8_t AHB_SHIFT[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint8_t APB_SHIFT[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Reset values of the reference manual.
constexpr uint32_t CR_RESET = RCC_CR_MSION | (6u << RCC_CR_MSIRANGE_Pos);  // MSI at 4 MHz
constexpr uint32_t ICSCR_RESET = 0x40u << RCC_ICSCR_HSITRIM_Pos;
constexpr uint32_t PLLCFGR_RESET = 16u << RCC_PLLCFGR_PLLN_Pos;
constexpr uint32_t CSR_RESET = 0x0C000000u | (6u << RCC_CSR_MSISRANGE_Pos);
constexpr uint32_t CR_WRITABLE = RCC_CR_MSION | RCC_CR_MSIRGSEL | (0xFu << RCC_CR_MSIRANGE_Pos) | RCC_CR_HSION |
                                 RCC_CR_HSEON | RCC_CR_PLLON;
constexpr uint32_t CFGR_WRITABLE = RCC_CFGR_SW_Msk | RCC_CFGR_HPRE_Msk | RCC_CFGR_PPRE1_Msk | RCC_CFGR_PPRE2_Msk;
constexpr uint32_t ICSCR_WRITABLE = RCC_ICSCR_HSITRIM_Msk | (0xFFu << 8);  // HSITRIM, MSITRIM
constexpr uint32_t CSR_WRITABLE = 1u | (0xFu << RCC_CSR_MSISRANGE_Pos);    // LSION, MSISRANGE
constexpr uint32_t PWR_CR1_RESET = PWR_REGULATOR_VOLTAGE_SCALE1;
constexpr uint32_t FLASH_ACR_RESET = FLASH_ACR_ICEN | FLASH_ACR_DCEN;

uint32_t msiHz(void) {
  const uint32_t cr = rcc.CR.bits;
  const uint32_t range = (cr & RCC_CR_MSIRGSEL) ? (cr >> RCC_CR_MSIRANGE_Pos) & 0xFu
                                                : (rcc.CSR.bits >> RCC_CSR_MSISRANGE_Pos) & 0xFu;
  return range < 12 ? MSI_RANGE_HZ[range] : 0;
}

// Whether an oscillator runs; the board has no crystal (HSE).
bool msiReady(void) { return (rcc.CR.bits & RCC_CR_MSION) != 0; }
bool hsiReady(void) { return (rcc.CR.bits & RCC_CR_HSION) != 0; }

bool pllInputReady(void) {
  switch (rcc.PLLCFGR.bits & RCC_PLLCFGR_PLLSRC_Msk) {
    case RCC_PLLSOURCE_MSI:
      return msiReady();
    case RCC_PLLSOURCE_HSI:
      return hsiReady();
    default:
      return false;  // none, or the crystal that is not fitted
  }
}

bool pllReady(void) { return (rcc.CR.bits & RCC_CR_PLLON) != 0 && pllInputReady(); }

bool sourceReady(uint32_t source) {
  switch (source) {
    case RCC_SYSCLKSOURCE_MSI:
      return msiReady();
    case RCC_SYSCLKSOURCE_HSI:
      return hsiReady();
    case RCC_SYSCLKSOURCE_PLLCLK:
      return pllReady();
    default:
      return false;
  }
}

// The switch takes the selected source as soon as it runs.
void followSwitch(void) {
  const uint32_t wanted = rcc.CFGR.bits & RCC_CFGR_SW_Msk;
  if (wanted != systemClockSource && sourceReady(wanted)) {
    systemClockSource = wanted;
  }
}

uint32_t pllRHz(void) {
  const uint32_t cfg = rcc.PLLCFGR.bits;
  const uint32_t m = ((cfg >> RCC_PLLCFGR_PLLM_Pos) & 0xFu) + 1u;
  const uint32_t n = (cfg >> RCC_PLLCFGR_PLLN_Pos) & 0x7Fu;
  const uint32_t r = (((cfg >> RCC_PLLCFGR_PLLR_Pos) & 0x3u) + 1u) * 2u;
  const uint32_t in = (cfg & RCC_PLLCFGR_PLLSRC_Msk) == RCC_PLLSOURCE_MSI ? msiHz() : HSI_HZ;
  return static_cast<uint32_t>(static_cast<uint64_t>(in) / m * n / r);
}

uint32_t hclkHz(void) {
  return hostRccSysclkHz() >> AHB_SHIFT[(rcc.CFGR.bits & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
}
uint32_t pclk1Hz(void) {
  return hclkHz() >> APB_SHIFT[(rcc.CFGR.bits & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos];
}
uint32_t pclk2Hz(void) {
  return hclkHz() >> APB_SHIFT[(rcc.CFGR.bits & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos];
}

uint32_t rccRead32(size_t offset) {
  switch (offset) {
    case offsetof(RCC_TypeDef, CR): {
      uint32_t cr = rcc.CR.bits;
      cr |= msiReady() ? RCC_CR_MSIRDY : 0u;
      cr |= hsiReady() ? RCC_CR_HSIRDY : 0u;
      cr |= pllReady() ? RCC_CR_PLLRDY : 0u;
      return cr;
    }
    case offsetof(RCC_TypeDef, CFGR):
      followSwitch();
      return (rcc.CFGR.bits & ~RCC_CFGR_SWS_Msk) | (systemClockSource << RCC_CFGR_SWS_Pos);
    default:
      return reinterpret_cast<const uint32_t *>(&rcc)[offset / 4];
  }
}

void rccWrite32(size_t offset, uint32_t value) {
  switch (offset) {
    case offsetof(RCC_TypeDef, CR): {
      uint32_t cr = value & CR_WRITABLE;
      // The hardware keeps the clock the system runs on going.
      static const uint32_t keep[4] = {RCC_CR_MSION, RCC_CR_HSION, RCC_CR_HSEON, RCC_CR_PLLON};
      cr |= keep[systemClockSource];
      rcc.CR.bits = cr;
      break;
    }
    case offsetof(RCC_TypeDef, CFGR):
      rcc.CFGR.bits = value & CFGR_WRITABLE;
      break;
    case offsetof(RCC_TypeDef, PLLCFGR):
      if ((rcc.CR.bits & RCC_CR_PLLON) == 0) {
        rcc.PLLCFGR.bits = value;  // held while the PLL runs
      }
      break;
    case offsetof(RCC_TypeDef, ICSCR):
      rcc.ICSCR.bits = value & ICSCR_WRITABLE;
      break;
    case offsetof(RCC_TypeDef, CSR):
      rcc.CSR.bits = (rcc.CSR.bits & ~CSR_WRITABLE) | (value & CSR_WRITABLE);
      break;
    default:
      reinterpret_cast<uint32_t *>(&rcc)[offset / 4] = value;
      break;
  }
  followSwitch();
}

void rccReset(void) {
  rcc.CR.bits = CR_RESET;
  rcc.ICSCR.bits = ICSCR_RESET;
  rcc.PLLCFGR.bits = PLLCFGR_RESET;
  rcc.CSR.bits = CSR_RESET;
  systemClockSource = RCC_SYSCLKSOURCE_MSI;
}

// The regulator settles at once: VOSF never reads 1.
uint32_t pwrRead32(size_t offset) {
  if (offset == offsetof(PWR_TypeDef, SR2)) {
    return 0;
  }
  return reinterpret_cast<const uint32_t *>(&pwr)[offset / 4];
}

void pwrWrite32(size_t offset, uint32_t value) {
  if (offset == offsetof(PWR_TypeDef, SR1) || offset == offsetof(PWR_TypeDef, SR2)) {
    return;  // read-only
  }
  reinterpret_cast<uint32_t *>(&pwr)[offset / 4] = value;
}

void pwrReset(void) { pwr.CR1.bits = PWR_CR1_RESET; }
bool pwrClockOn(void) { return hostRccEnabled(offsetof(RCC_TypeDef, APB1ENR1), RCC_APB1ENR1_PWREN); }

void flashReset(void) { flash.ACR.bits = FLASH_ACR_RESET; }

}  // namespace

const HostModelBlock hostRccBlock = {RCC_BASE, &rcc,    sizeof rcc, rccRead32, rccWrite32,
                                     nullptr,  nullptr, nullptr,    rccReset};
const HostModelBlock hostPwrBlock = {PWR_BASE, &pwr,    sizeof pwr, pwrRead32, pwrWrite32,
                                     nullptr,  nullptr, pwrClockOn, pwrReset};
const HostModelBlock hostFlashBlock = {FLASH_R_BASE, &flash,  sizeof flash, nullptr,   nullptr,
                                       nullptr,      nullptr, nullptr,      flashReset};

uint32_t hostRccSysclkHz(void) {
  followSwitch();
  switch (systemClockSource) {
    case RCC_SYSCLKSOURCE_MSI:
      return msiHz();
    case RCC_SYSCLKSOURCE_HSI:
      return HSI_HZ;
    case RCC_SYSCLKSOURCE_PLLCLK:
      return pllRHz();
    default:
      return 0;
  }
}

// The UARTs' kernel clocks as CCIPR selects them; a stopped oscillator
// gives none (the firmware never starts the 32 kHz crystal).
uint32_t hostRccUartKernelHz(const USART_TypeDef *u) {
  const bool usart1 = u == USART1;
  const uint32_t pos = usart1 ? RCC_CCIPR_USART1SEL_Pos : RCC_CCIPR_UART4SEL_Pos;
  switch ((rcc.CCIPR.bits >> pos) & 0x3u) {
    case 0:
      return usart1 ? pclk2Hz() : pclk1Hz();
    case 1:
      return hostRccSysclkHz();
    case 2:
      return hsiReady() ? HSI_HZ : 0;
    default:
      return (rcc.BDCR.bits & 0x2u) ? LSE_HZ : 0;  // LSERDY
  }
}

bool hostRccEnabled(size_t enableOffset, uint32_t bit) {
  return (reinterpret_cast<const uint32_t *>(&rcc)[enableOffset / 4] & bit) != 0;
}

bool hostPwrVddIO2(void) { return (pwr.CR2.bits & PWR_CR2_IOSV) != 0; }
