// Host HAL: clocks and power. The calls record what the firmware asked for
// and derive the bus frequencies from it, the way the chip would run; they
// fail where the chip would (a system clock switched to a PLL that is not
// running) or where a test has asked them to (hostHalFailStep).
#include <string.h>

#include "halHost.h"

namespace {

HostRccRecord rcc;

// After reset the core runs from MSI at 4 MHz, all dividers 1.
void setResetClocks() {
  rcc.sysclkHz = MSI_VALUE;
  rcc.hclkHz = MSI_VALUE;
  rcc.pclk1Hz = MSI_VALUE;
  rcc.pclk2Hz = MSI_VALUE;
}

uint32_t pllSourceHz(uint32_t source) {
  switch (source) {
    case RCC_PLLSOURCE_HSI:
      return HSI_VALUE;
    case RCC_PLLSOURCE_MSI:
      return MSI_VALUE;
    default:
      return 0;  // no HSE is fitted on this board
  }
}

// Frequency of the PLL's R output, 0 when the settings are unusable.
uint32_t pllRHz(const RCC_PLLInitTypeDef &pll) {
  if (pll.PLLM < 1 || pll.PLLM > 8 || pll.PLLN < 8 || pll.PLLN > 86 || pll.PLLR == 0) {
    return 0;
  }
  uint64_t vco = (uint64_t)pllSourceHz(pll.PLLSource) / pll.PLLM * pll.PLLN;
  return (uint32_t)(vco / pll.PLLR);
}

uint32_t ahbDivisor(uint32_t field) {
  if ((field & 0x80u) == 0) {
    return 1;
  }
  static const uint32_t divisors[] = {2, 4, 8, 16, 64, 128, 256, 512};
  return divisors[(field >> 4) & 7u];
}

uint32_t apbDivisor(uint32_t field) {
  if ((field & 0x400u) == 0) {
    return 1;
  }
  return 2u << ((field >> 8) & 3u);
}

}  // namespace

void hostRccReset(void) {
  memset(&rcc, 0, sizeof rcc);
  setResetClocks();
}

const HostRccRecord *hostRccRecord(void) { return &rcc; }

extern "C" {

HAL_StatusTypeDef HAL_PWREx_ControlVoltageScaling(uint32_t VoltageScaling) {
  if (hostHalStepFails(HOST_HAL_STEP_VOLTAGE_SCALING)) {
    return HAL_ERROR;
  }
  if (VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE1 && VoltageScaling != PWR_REGULATOR_VOLTAGE_SCALE2) {
    return HAL_ERROR;
  }
  rcc.voltageScaling = VoltageScaling;
  return HAL_OK;
}

void HAL_PWREx_EnableVddIO2(void) { rcc.vddIO2 = true; }

void HAL_PWREx_DisableVddIO2(void) { rcc.vddIO2 = false; }

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr || hostHalStepFails(HOST_HAL_STEP_OSC_CONFIG)) {
    return HAL_ERROR;
  }
  const RCC_PLLInitTypeDef &pll = RCC_OscInitStruct->PLL;
  if (pll.PLLState == RCC_PLL_ON) {
    bool sourceOn = pll.PLLSource == RCC_PLLSOURCE_MSI ||
                    (pll.PLLSource == RCC_PLLSOURCE_HSI &&
                     ((RCC_OscInitStruct->OscillatorType & RCC_OSCILLATORTYPE_HSI) == 0 ||
                      RCC_OscInitStruct->HSIState == RCC_HSI_ON));
    if (!sourceOn || pllRHz(pll) == 0) {
      return HAL_ERROR;  // the PLL would not lock
    }
    rcc.pllOn = true;
  } else if (pll.PLLState == RCC_PLL_OFF) {
    rcc.pllOn = false;
  }
  rcc.osc = *RCC_OscInitStruct;
  rcc.oscConfigured = true;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr || hostHalStepFails(HOST_HAL_STEP_CLOCK_CONFIG)) {
    return HAL_ERROR;
  }
  uint32_t sysclk = rcc.sysclkHz;
  if (RCC_ClkInitStruct->ClockType & RCC_CLOCKTYPE_SYSCLK) {
    switch (RCC_ClkInitStruct->SYSCLKSource) {
      case RCC_SYSCLKSOURCE_PLLCLK:
        if (!rcc.pllOn) {
          return HAL_ERROR;
        }
        sysclk = pllRHz(rcc.osc.PLL);
        break;
      case RCC_SYSCLKSOURCE_HSI:
        sysclk = HSI_VALUE;
        break;
      case RCC_SYSCLKSOURCE_MSI:
        sysclk = MSI_VALUE;
        break;
      default:
        return HAL_ERROR;
    }
  }
  rcc.clk = *RCC_ClkInitStruct;
  rcc.clockConfigured = true;
  rcc.flashLatency = FLatency;
  rcc.sysclkHz = sysclk;
  rcc.hclkHz = sysclk / ahbDivisor(RCC_ClkInitStruct->AHBCLKDivider);
  rcc.pclk1Hz = rcc.hclkHz / apbDivisor(RCC_ClkInitStruct->APB1CLKDivider);
  rcc.pclk2Hz = rcc.hclkHz / apbDivisor(RCC_ClkInitStruct->APB2CLKDivider);
  // The tick is re-based on the new core clock at its current priority.
  return HAL_InitTick(hostNvicPriority(SysTick_IRQn));
}

HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit) {
  if (PeriphClkInit == nullptr || hostHalStepFails(HOST_HAL_STEP_PERIPH_CLOCK)) {
    return HAL_ERROR;
  }
  if (PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_USART1) {
    rcc.usart1ClockSource = PeriphClkInit->Usart1ClockSelection;
  }
  if (PeriphClkInit->PeriphClockSelection & RCC_PERIPHCLK_UART4) {
    rcc.uart4ClockSource = PeriphClkInit->Uart4ClockSelection;
  }
  return HAL_OK;
}

uint32_t HAL_RCC_GetSysClockFreq(void) { return rcc.sysclkHz; }
uint32_t HAL_RCC_GetHCLKFreq(void) { return rcc.hclkHz; }
uint32_t HAL_RCC_GetPCLK1Freq(void) { return rcc.pclk1Hz; }
uint32_t HAL_RCC_GetPCLK2Freq(void) { return rcc.pclk2Hz; }

void halRccEnableClock(HalRccClock clock) {
  if (clock >= HAL_RCC_CLK_COUNT) {
    return;
  }
  uint32_t bit = 1u << clock;
  if ((rcc.clocksOn & bit) == 0) {
    rcc.clockOrder[rcc.clockOrderCount++] = (uint8_t)clock;
  }
  rcc.clocksOn |= bit;
}

}  // extern "C"
