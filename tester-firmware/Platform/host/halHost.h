// Test and simulator access to the simulated board's peripherals behind the
// host HAL: what the firmware configured (clocks, regulator, interrupt
// controller), a way to make a chosen set-up call fail, and the reset to
// power-on state. The firmware's Core never includes this header.
#pragma once

#include "stm32l4xx_hal.h"

// What the clock and power calls were given, as the chip would hold it.
struct HostRccRecord {
  uint32_t voltageScaling;  // PWR_REGULATOR_VOLTAGE_SCALEn; 0 until set
  bool oscConfigured;
  RCC_OscInitTypeDef osc;  // last record accepted by HAL_RCC_OscConfig
  bool pllOn;
  bool clockConfigured;
  RCC_ClkInitTypeDef clk;  // last record accepted by HAL_RCC_ClockConfig
  uint32_t flashLatency;
  uint32_t sysclkHz, hclkHz, pclk1Hz, pclk2Hz;
  uint32_t usart1ClockSource;  // RCC_USART1CLKSOURCE_*
  uint32_t uart4ClockSource;   // RCC_UART4CLKSOURCE_*
  uint32_t clocksOn;           // bit n: HalRccClock n switched on
  // Peripheral clocks in the order they were first switched on.
  uint8_t clockOrder[HAL_RCC_CLK_COUNT];
  uint8_t clockOrderCount;
  bool vddIO2;  // VddIO2 supply on: port G reads its pins
};
const HostRccRecord *hostRccRecord(void);

// Interrupt controller as configured.
uint32_t hostNvicPriority(IRQn_Type irq);  // pre-emption priority, 0..15
bool hostNvicEnabled(IRQn_Type irq);
uint32_t hostNvicGrouping(void);  // NVIC_PRIORITYGROUP_*

// Set-up calls that a test can make fail, to show how the firmware copes
// (Error_Handler halts the board).
enum HostHalStep : uint8_t {
  HOST_HAL_STEP_VOLTAGE_SCALING,  // HAL_PWREx_ControlVoltageScaling
  HOST_HAL_STEP_OSC_CONFIG,       // HAL_RCC_OscConfig
  HOST_HAL_STEP_CLOCK_CONFIG,     // HAL_RCC_ClockConfig
  HOST_HAL_STEP_PERIPH_CLOCK,     // HAL_RCCEx_PeriphCLKConfig
  HOST_HAL_STEP_UART_INIT_TERMINAL,  // HAL_UART_Init on USART1
  HOST_HAL_STEP_UART_INIT_LINK,      // HAL_UART_Init on UART4
  HOST_HAL_STEP_COUNT,
};
// From now on (until hostHalReset) every call of that step returns
// HAL_ERROR and changes nothing.
void hostHalFailStep(HostHalStep step);
bool hostHalStepFails(HostHalStep step);

// Puts every peripheral of the simulated board back to its power-on state:
// GPIO ports, clocks, regulator, VddIO2, interrupt controller, the tick
// count, both UARTs (their bindings too: the terminal goes back to standard
// output, the link to unbound), the in-process pin drives and failure
// steps. For tests that boot many boards in one process: call it right
// after the board services' own reset, before the firmware's start-up.
void hostHalReset(void);

// The millisecond count runs from the board's power-on: the simulated
// SysTick is never stopped, so HAL_IncTick counts even before HAL_Init.
