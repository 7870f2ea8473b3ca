// Clock part of our peripheral-library layer: oscillators, the PLL, the bus
// clocks, the UARTs' kernel clocks and the peripheral clock switches.
#pragma once

#include "stm32l4xx_hal_def.h"

// Oscillators to configure (OscillatorType, may be or-ed).
#define RCC_OSCILLATORTYPE_NONE 0x00u
#define RCC_OSCILLATORTYPE_HSE 0x01u
#define RCC_OSCILLATORTYPE_HSI 0x02u
#define RCC_OSCILLATORTYPE_LSE 0x04u
#define RCC_OSCILLATORTYPE_LSI 0x08u
#define RCC_OSCILLATORTYPE_MSI 0x10u

#define RCC_HSI_OFF 0x000u
#define RCC_HSI_ON 0x100u
// HSI trim value after reset.
#define RCC_HSICALIBRATION_DEFAULT 64u

#define RCC_PLL_NONE 0x0u
#define RCC_PLL_OFF 0x1u
#define RCC_PLL_ON 0x2u

#define RCC_PLLSOURCE_NONE 0x0u
#define RCC_PLLSOURCE_MSI 0x1u
#define RCC_PLLSOURCE_HSI 0x2u
#define RCC_PLLSOURCE_HSE 0x3u

// PLL output dividers; the value is the divisor.
#define RCC_PLLP_DIV2 2u
#define RCC_PLLP_DIV7 7u
#define RCC_PLLP_DIV17 17u
#define RCC_PLLQ_DIV2 2u
#define RCC_PLLQ_DIV4 4u
#define RCC_PLLQ_DIV6 6u
#define RCC_PLLQ_DIV8 8u
#define RCC_PLLR_DIV2 2u
#define RCC_PLLR_DIV4 4u
#define RCC_PLLR_DIV6 6u
#define RCC_PLLR_DIV8 8u

typedef struct {
  uint32_t PLLState;   // RCC_PLL_*
  uint32_t PLLSource;  // RCC_PLLSOURCE_*
  uint32_t PLLM;       // input divider, 1..8
  uint32_t PLLN;       // VCO multiplier, 8..86
  uint32_t PLLP;       // RCC_PLLP_DIVn
  uint32_t PLLQ;       // RCC_PLLQ_DIVn
  uint32_t PLLR;       // RCC_PLLR_DIVn; PLLR output may clock the system
} RCC_PLLInitTypeDef;

typedef struct {
  uint32_t OscillatorType;
  uint32_t HSEState;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;
  uint32_t LSIState;
  uint32_t MSIState;
  uint32_t MSICalibrationValue;
  uint32_t MSIClockRange;
  uint32_t HSI48State;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

// Clocks to configure (ClockType, may be or-ed).
#define RCC_CLOCKTYPE_SYSCLK 0x1u
#define RCC_CLOCKTYPE_HCLK 0x2u
#define RCC_CLOCKTYPE_PCLK1 0x4u
#define RCC_CLOCKTYPE_PCLK2 0x8u

#define RCC_SYSCLKSOURCE_MSI 0x0u
#define RCC_SYSCLKSOURCE_HSI 0x1u
#define RCC_SYSCLKSOURCE_HSE 0x2u
#define RCC_SYSCLKSOURCE_PLLCLK 0x3u

// AHB prescaler (the chip's HPRE field, in place).
#define RCC_SYSCLK_DIV1 0x00u
#define RCC_SYSCLK_DIV2 0x80u
#define RCC_SYSCLK_DIV4 0x90u
#define RCC_SYSCLK_DIV8 0xA0u
#define RCC_SYSCLK_DIV16 0xB0u

// APB prescalers (the chip's PPRE1 field, in place).
#define RCC_HCLK_DIV1 0x000u
#define RCC_HCLK_DIV2 0x400u
#define RCC_HCLK_DIV4 0x500u
#define RCC_HCLK_DIV8 0x600u
#define RCC_HCLK_DIV16 0x700u

typedef struct {
  uint32_t ClockType;
  uint32_t SYSCLKSource;
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
  uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

// Peripherals whose kernel clock is chosen (PeriphClockSelection, or-ed).
#define RCC_PERIPHCLK_USART1 0x01u
#define RCC_PERIPHCLK_USART2 0x02u
#define RCC_PERIPHCLK_USART3 0x04u
#define RCC_PERIPHCLK_UART4 0x08u

#define RCC_USART1CLKSOURCE_PCLK2 0x0u
#define RCC_USART1CLKSOURCE_SYSCLK 0x1u
#define RCC_USART1CLKSOURCE_HSI 0x2u
#define RCC_USART1CLKSOURCE_LSE 0x3u
#define RCC_UART4CLKSOURCE_PCLK1 0x0u
#define RCC_UART4CLKSOURCE_SYSCLK 0x1u
#define RCC_UART4CLKSOURCE_HSI 0x2u
#define RCC_UART4CLKSOURCE_LSE 0x3u

typedef struct {
  uint32_t PeriphClockSelection;
  uint32_t Usart1ClockSelection;
  uint32_t Usart2ClockSelection;
  uint32_t Usart3ClockSelection;
  uint32_t Uart4ClockSelection;
} RCC_PeriphCLKInitTypeDef;

// Peripheral clock switches behind the __HAL_RCC_*_CLK_ENABLE macros.
typedef enum {
  HAL_RCC_CLK_GPIOA,
  HAL_RCC_CLK_GPIOB,
  HAL_RCC_CLK_GPIOC,
  HAL_RCC_CLK_GPIOD,
  HAL_RCC_CLK_GPIOE,
  HAL_RCC_CLK_GPIOF,
  HAL_RCC_CLK_GPIOG,
  HAL_RCC_CLK_GPIOH,
  HAL_RCC_CLK_PWR,
  HAL_RCC_CLK_SYSCFG,
  HAL_RCC_CLK_USART1,
  HAL_RCC_CLK_UART4,
  HAL_RCC_CLK_COUNT,
} HalRccClock;

#ifdef __cplusplus
extern "C" {
#endif
// Starts/stops the oscillators and the PLL as the record says. HAL_OK, or
// HAL_ERROR when an oscillator or the PLL does not come up.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
// Switches the system clock and the bus dividers and sets the flash wait
// states; then re-bases the 1 ms tick on the new core clock. HAL_ERROR
// when the chosen system clock source is not running.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
// Selects the kernel clocks of the peripherals named in the record.
HAL_StatusTypeDef HAL_RCCEx_PeriphCLKConfig(RCC_PeriphCLKInitTypeDef *PeriphClkInit);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);
// Switches a peripheral's bus clock on (what the macros below expand to).
void halRccEnableClock(HalRccClock clock);
#ifdef __cplusplus
}
#endif

#define __HAL_RCC_GPIOA_CLK_ENABLE() halRccEnableClock(HAL_RCC_CLK_GPIOA)
#define __HAL_RCC_GPIOB_CLK_ENABLE() halRccEnableClock(HAL_RCC_CLK_GPIOB)
#define __HAL_RCC_GPIOC_CLK_ENABLE() halRccEnableClock(HAL_RCC_CLK_GPIOC)
#define __HAL_RCC_GPIOD_CLK_ENABLE() halRccEnableClock(HAL_RCC_CLK_GPIOD)
#define __HAL_RCC_GPIOE_CLK_ENABLE() halRccEnableClock(HAL_RCC_CLK_GPIOE)
#define __HAL_RCC_GPIOF_CLK_ENABLE() halRccEnableClock(HAL_RCC_CLK_GPIOF)
#define __HAL_RCC_GPIOG_CLK_ENABLE() halRccEnableClock(HAL_RCC_CLK_GPIOG)
#define __HAL_RCC_GPIOH_CLK_ENABLE() halRccEnableClock(HAL_RCC_CLK_GPIOH)
#define __HAL_RCC_PWR_CLK_ENABLE() halRccEnableClock(HAL_RCC_CLK_PWR)
#define __HAL_RCC_SYSCFG_CLK_ENABLE() halRccEnableClock(HAL_RCC_CLK_SYSCFG)
#define __HAL_RCC_USART1_CLK_ENABLE() halRccEnableClock(HAL_RCC_CLK_USART1)
#define __HAL_RCC_UART4_CLK_ENABLE() halRccEnableClock(HAL_RCC_CLK_UART4)
