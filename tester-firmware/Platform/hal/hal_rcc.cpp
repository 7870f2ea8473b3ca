// Clock tree of the STM32L496: oscillators, PLL, system clock switch, bus
// dividers, flash wait states, peripheral kernel clocks and bus clock
// switches. Every wait for hardware is bounded by the 1 ms tick.
#include "halInternal.h"
#include "stm32l4xx_hal.h"

namespace {

constexpr uint32_t HSI_TIMEOUT_MS = 2;
constexpr uint32_t PLL_TIMEOUT_MS = 2;
constexpr uint32_t CLOCKSWITCH_TIMEOUT_MS = 5000;
constexpr uint32_t LSE_HZ = 32768;

// MSI ranges 0..11 in Hz.
constexpr uint32_t msiRangeHz[12] = {100000,  200000,  400000,   800000,   1000000,  2000000,
                                     4000000, 8000000, 16000000, 24000000, 32000000, 48000000};
// Shift of the AHB divider (HPRE) and of the APB dividers (PPRE).
constexpr uint8_t ahbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
constexpr uint8_t apbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

// Waits until (register & mask) == want, or the time-out passes.
bool waitFor(const HalReg32 &reg, uint32_t mask, uint32_t want, uint32_t timeoutMs) {
  const uint32_t start = HAL_GetTick();
  while ((reg & mask) != want) {
    if ((HAL_GetTick() - start) > timeoutMs) {
      return (reg & mask) == want;
    }
    halPortWait();
  }
  return true;
}

uint32_t msiHz(void) {
  const uint32_t cr = RCC->CR;
  uint32_t range = (cr & RCC_CR_MSIRGSEL) ? (cr >> RCC_CR_MSIRANGE_Pos) & 0xFu
                                          : (RCC->CSR >> RCC_CSR_MSISRANGE_Pos) & 0xFu;
  return range < 12 ? msiRangeHz[range] : 0;
}

uint32_t pllInputHz(uint32_t pllcfgr) {
  switch (pllcfgr & RCC_PLLCFGR_PLLSRC_Msk) {
    case RCC_PLLSOURCE_MSI:
      return msiHz();
    case RCC_PLLSOURCE_HSI:
      return HSI_VALUE;
    default:
      return 0;  // no source, or a crystal this board does not have
  }
}

uint32_t currentLatency(void) { return FLASH->ACR & FLASH_ACR_LATENCY_Msk; }

// Sets the wait states and checks that the flash interface took them,
// except on a board whose flash interface does not hold them (halPort.h).
bool setLatency(uint32_t latency) {
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | latency;
  return !halPortFlashLatencyReadsBack() || currentLatency() == latency;
}

HAL_StatusTypeDef startHsi(const RCC_OscInitTypeDef *osc) {
  if (osc->HSIState == RCC_HSI_OFF) {
    if ((RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos == RCC_SYSCLKSOURCE_HSI) {
      return HAL_ERROR;  // the system runs on it
    }
    RCC->CR &= ~RCC_CR_HSION;
    return waitFor(RCC->CR, RCC_CR_HSIRDY, 0, HSI_TIMEOUT_MS) ? HAL_OK : HAL_TIMEOUT;
  }
  RCC->CR |= RCC_CR_HSION;
  if (!waitFor(RCC->CR, RCC_CR_HSIRDY, RCC_CR_HSIRDY, HSI_TIMEOUT_MS)) {
    return HAL_TIMEOUT;
  }
  RCC->ICSCR = (RCC->ICSCR & ~RCC_ICSCR_HSITRIM_Msk) |
               ((osc->HSICalibrationValue << RCC_ICSCR_HSITRIM_Pos) & RCC_ICSCR_HSITRIM_Msk);
  return HAL_OK;
}

bool pllSettingsValid(const RCC_PLLInitTypeDef *pll) {
  const bool qr = (pll->PLLQ == 2 || pll->PLLQ == 4 || pll->PLLQ == 6 || pll->PLLQ == 8) &&
                  (pll->PLLR == 2 || pll->PLLR == 4 || pll->PLLR == 6 || pll->PLLR == 8);
  return pll->PLLSource != RCC_PLLSOURCE_NONE && pll->PLLM >= 1 && pll->PLLM <= 8 && pll->PLLN >= 8 &&
         pll->PLLN <= 86 && pll->PLLP >= 2 && pll->PLLP <= 31 && qr;
}

// The PLL is stopped, programmed and started again; only its R output (the
// one that can clock the system) is switched on.
HAL_StatusTypeDef startPll(const RCC_PLLInitTypeDef *pll) {
  if (pll->PLLState == RCC_PLL_NONE) {
    return HAL_OK;
  }
  if ((RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos == RCC_SYSCLKSOURCE_PLLCLK) {
    return HAL_ERROR;  // cannot reprogram the clock the system runs on
  }
  RCC->CR &= ~RCC_CR_PLLON;
  if (!waitFor(RCC->CR, RCC_CR_PLLRDY, 0, PLL_TIMEOUT_MS)) {
    return HAL_TIMEOUT;
  }
  if (pll->PLLState == RCC_PLL_OFF) {
    RCC->PLLCFGR &= ~(RCC_PLLCFGR_PLLPEN | RCC_PLLCFGR_PLLQEN | RCC_PLLCFGR_PLLREN);
    return HAL_OK;
  }
  if (!pllSettingsValid(pll)) {
    return HAL_ERROR;
  }
  RCC->PLLCFGR = (pll->PLLSource & RCC_PLLCFGR_PLLSRC_Msk) | ((pll->PLLM - 1u) << RCC_PLLCFGR_PLLM_Pos) |
                 (pll->PLLN << RCC_PLLCFGR_PLLN_Pos) | (pll->PLLP << RCC_PLLCFGR_PLLPDIV_Pos) |
                 ((pll->PLLQ / 2u - 1u) << RCC_PLLCFGR_PLLQ_Pos) |
                 ((pll->PLLR / 2u - 1u) << RCC_PLLCFGR_PLLR_Pos) | RCC_PLLCFGR_PLLREN;
  RCC->CR |= RCC_CR_PLLON;
  return waitFor(RCC->CR, RCC_CR_PLLRDY, RCC_CR_PLLRDY, PLL_TIMEOUT_MS) ? HAL_OK : HAL_TIMEOUT;
}

bool sourceReady(uint32_t source) {
  switch (source) {
    case RCC_SYSCLKSOURCE_MSI:
      return (RCC->CR & RCC_CR_MSIRDY) != 0;
    case RCC_SYSCLKSOURCE_HSI:
      return (RCC->CR & RCC_CR_HSIRDY) != 0;
    case RCC_SYSCLKSOURCE_HSE:
      return (RCC->CR & RCC_CR_HSERDY) != 0;
    case RCC_SYSCLKSOURCE_PLLCLK:
      return (RCC->CR & RCC_CR_PLLRDY) != 0;
    default:
      return false;
  }
}

HAL_StatusTypeDef switchSystemClock(uint32_t source) {
  if (!sourceReady(source)) {
    return HAL_ERROR;
  }
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW_Msk) | source;
  return waitFor(RCC->CFGR, RCC_CFGR_SWS_Msk, source << RCC_CFGR_SWS_Pos, CLOCKSWITCH_TIMEOUT_MS) ? HAL_OK
                                                                                                  : HAL_TIMEOUT;
}

void setField(HalReg32 &reg, uint32_t mask, uint32_t value) { reg = (reg & ~mask) | (value & mask); }

}  // namespace

extern "C" {

// Only the internal oscillator and the PLL exist on this board's clock
// path; a request for another oscillator is refused.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) {
    return HAL_ERROR;
  }
  const uint32_t supported = RCC_OSCILLATORTYPE_HSI;
  if ((RCC_OscInitStruct->OscillatorType & ~supported) != 0) {
    return HAL_ERROR;
  }
  if (RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSI) {
    const HAL_StatusTypeDef status = startHsi(RCC_OscInitStruct);
    if (status != HAL_OK) {
      return status;
    }
  }
  return startPll(&RCC_OscInitStruct->PLL);
}

// More wait states before the clock goes up, fewer only after it came
// down; then the core clock figure and the 1 ms tick follow the new clock.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr || FLatency > FLASH_LATENCY_4) {
    return HAL_ERROR;
  }
  if (FLatency > currentLatency() && !setLatency(FLatency)) {
    return HAL_ERROR;
  }
  const uint32_t type = RCC_ClkInitStruct->ClockType;
  if (type & RCC_CLOCKTYPE_HCLK) {
    setField(RCC->CFGR, RCC_CFGR_HPRE_Msk, RCC_ClkInitStruct->AHBCLKDivider);
  }
  if (type & RCC_CLOCKTYPE_SYSCLK) {
    const HAL_StatusTypeDef status = switchSystemClock(RCC_ClkInitStruct->SYSCLKSource);
    if (status != HAL_OK) {
      return status;
    }
  }
  if (FLatency < currentLatency() && !setLatency(FLatency)) {
    return HAL_ERROR;
  }
  if (type & RCC_CLOCKTYPE_PCLK1) {
    setField(RCC->CFGR, RCC_CFGR_PPRE1_Msk, RCC_ClkInitStruct->APB1CLKDivider);
  }
  if (type & RCC_CLOCKTYPE_PCLK2) {
    setField(RCC->CFGR, RCC_CFGR_PPRE2_Msk, RCC_ClkInitStruct->APB2CLKDivider << 3);
  }
  SystemCoreClock = HAL_RCC_GetHCLKFreq();
  return HAL_InitTick(uwTickPrio);
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit) {
  if (PeriphClkInit == nullptr) {
    return HAL_ERROR;
  }
  struct Selection {
    uint32_t peripheral;
    uint32_t pos;
    uint32_t source;
  };
  const Selection selections[] = {
      {RCC_PERIPHCLK_USART1, RCC_CCIPR_USART1SEL_Pos, PeriphClkInit->Usart1ClockSelection},
      {RCC_PERIPHCLK_USART2, RCC_CCIPR_USART2SEL_Pos, PeriphClkInit->Usart2ClockSelection},
      {RCC_PERIPHCLK_USART3, RCC_CCIPR_USART3SEL_Pos, PeriphClkInit->Usart3ClockSelection},
      {RCC_PERIPHCLK_UART4, RCC_CCIPR_UART4SEL_Pos, PeriphClkInit->Uart4ClockSelection},
  };
  const uint32_t known = RCC_PERIPHCLK_USART1 | RCC_PERIPHCLK_USART2 | RCC_PERIPHCLK_USART3 | RCC_PERIPHCLK_UART4;
  if ((PeriphClkInit->PeriphClockSelection & ~known) != 0) {
    return HAL_ERROR;
  }
  for (const Selection &s : selections) {
    if ((PeriphClkInit->PeriphClockSelection & s.peripheral) == 0) {
      continue;
    }
    if (s.source > 3u) {
      return HAL_ERROR;
    }
    setField(RCC->CCIPR, 0x3u << s.pos, s.source << s.pos);
  }
  return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
  switch ((RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos) {
    case RCC_SYSCLKSOURCE_MSI:
      return msiHz();
    case RCC_SYSCLKSOURCE_HSI:
      return HSI_VALUE;
    case RCC_SYSCLKSOURCE_PLLCLK: {
      const uint32_t cfg = RCC->PLLCFGR;
      const uint32_t m = ((cfg >> RCC_PLLCFGR_PLLM_Pos) & 0xFu) + 1u;
      const uint32_t n = (cfg >> RCC_PLLCFGR_PLLN_Pos) & 0x7Fu;
      const uint32_t r = (((cfg >> RCC_PLLCFGR_PLLR_Pos) & 0x3u) + 1u) * 2u;
      return static_cast<uint32_t>((static_cast<uint64_t>(pllInputHz(cfg)) / m) * n / r);
    }
    default:
      return 0;  // HSE: not fitted on this board
  }
}

uint32_t HAL_RCC_GetHCLKFreq(void) {
  return HAL_RCC_GetSysClockFreq() >> ahbShift[(RCC->CFGR & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
}

uint32_t HAL_RCC_GetPCLK1Freq(void) {
  return HAL_RCC_GetHCLKFreq() >> apbShift[(RCC->CFGR & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos];
}

uint32_t HAL_RCC_GetPCLK2Freq(void) {
  return HAL_RCC_GetHCLKFreq() >> apbShift[(RCC->CFGR & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos];
}

// Bus clock switches: register and bit of each. The read-back makes sure
// the clock runs before the caller's first access to the peripheral.
void halRccEnableClock(HalRccClock clock) {
  enum Bus : uint8_t { AHB2, APB1, APB2 };
  struct Switch {
    Bus bus;
    uint32_t bit;
  };
  static const Switch switches[HAL_RCC_CLK_COUNT] = {
      {AHB2, RCC_AHB2ENR_GPIOAEN << 0},  // GPIOA
      {AHB2, RCC_AHB2ENR_GPIOAEN << 1},  // GPIOB
      {AHB2, RCC_AHB2ENR_GPIOAEN << 2},  // GPIOC
      {AHB2, RCC_AHB2ENR_GPIOAEN << 3},  // GPIOD
      {AHB2, RCC_AHB2ENR_GPIOAEN << 4},  // GPIOE
      {AHB2, RCC_AHB2ENR_GPIOAEN << 5},  // GPIOF
      {AHB2, RCC_AHB2ENR_GPIOAEN << 6},  // GPIOG
      {AHB2, RCC_AHB2ENR_GPIOAEN << 7},  // GPIOH
      {APB1, RCC_APB1ENR1_PWREN},        // PWR
      {APB2, RCC_APB2ENR_SYSCFGEN},      // SYSCFG
      {APB2, RCC_APB2ENR_USART1EN},      // USART1
      {APB1, RCC_APB1ENR1_UART4EN},      // UART4
  };
  if (clock >= HAL_RCC_CLK_COUNT) {
    return;
  }
  HalReg32 *const enables[] = {&RCC->AHB2ENR, &RCC->APB1ENR1, &RCC->APB2ENR};
  HalReg32 &reg = *enables[switches[clock].bus];
  reg |= switches[clock].bit;
  const uint32_t readBack = reg;
  (void)readBack;
}

}  // extern "C"

// Kernel clock of a UART in Hz, as its selection in CCIPR says (0: the
// peripheral is not one of ours).
uint32_t halUartKernelClock(const USART_TypeDef *instance) {
  const bool usart1 = instance == USART1;
  if (!usart1 && instance != UART4) {
    return 0;
  }
  const uint32_t pos = usart1 ? RCC_CCIPR_USART1SEL_Pos : RCC_CCIPR_UART4SEL_Pos;
  switch ((RCC->CCIPR >> pos) & 0x3u) {
    case 0:
      return usart1 ? HAL_RCC_GetPCLK2Freq() : HAL_RCC_GetPCLK1Freq();
    case 1:
      return HAL_RCC_GetSysClockFreq();
    case 2:
      return HSI_VALUE;
    default:
      return LSE_HZ;
  }
}
