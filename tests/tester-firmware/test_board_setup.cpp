// The board's set-up through the library: the start-up's grouping, tick
// priority and MSP hook, the 64 MHz clock set-up and a refused clock
// switch, set-up calls on faulty hardware, and the halt on masked
// interrupts.
#include "boardModelsFixture.h"

namespace {

TEST_F(BoardModels, InitSetsGroupingTickPriorityAndCallsMspInit) {
  runOnBoard([] {
    EXPECT_EQ(HAL_Init(), HAL_OK);
    EXPECT_EQ(HAL_NVIC_GetPriorityGrouping(), NVIC_PRIORITYGROUP_4);
    EXPECT_EQ(SCB->SHP[(SysTick_IRQn & 0xF) - 4] >> 4, 15u);
    EXPECT_EQ(SysTick->LOAD, MSI_VALUE / 1000u - 1u);  // the reset clock's 1 ms
    EXPECT_EQ(SysTick->CTRL & 7u, 7u);
    EXPECT_EQ(mspInitCalls, 1);
    // A UART's low-level hook runs at its first set-up only.
    setUpUart(&huart1, USART1, 115200);
    EXPECT_EQ(HAL_UART_Init(&huart1), HAL_OK);
    EXPECT_EQ(uartMspInitCalls, 1);
  });
}

TEST_F(BoardModels, ClockSetUpGivesSixtyFourMegahertz) {
  runOnBoard([] {
    ASSERT_EQ(configureClocks(), HAL_OK);
    EXPECT_EQ((RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos, (uint32_t)RCC_SYSCLKSOURCE_PLLCLK);
    EXPECT_EQ(RCC->ICSCR >> RCC_ICSCR_HSITRIM_Pos, (uint32_t)RCC_HSICALIBRATION_DEFAULT);
    EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY_Msk, (uint32_t)FLASH_LATENCY_3);
    EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 64000000u);
    EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 64000000u);
    EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 64000000u);
    EXPECT_EQ(SystemCoreClock, 64000000u);
    EXPECT_EQ(SysTick->LOAD, 63999u);  // the tick re-based on the new clock
  });
}

TEST_F(BoardModels, ClockSwitchToAPllThatIsNotRunningFails) {
  runOnBoard([] {
    RCC_ClkInitTypeDef clk = {RCC_CLOCKTYPE_SYSCLK, RCC_SYSCLKSOURCE_PLLCLK, RCC_SYSCLK_DIV1, RCC_HCLK_DIV1,
                              RCC_HCLK_DIV1};
    EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_3), HAL_ERROR);
    EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 4000000u);  // still the reset clock
  });
}

// Hardware that does not do what the set-up asks, and what the library
// makes of it: the register, the bits that stay stuck, the call and its
// result.
struct SetUpFault {
  const char *name;
  volatile const void *(*reg)(void);
  uint32_t mask;
  uint32_t value;
  HAL_StatusTypeDef (*call)(void);
  HAL_StatusTypeDef expected;
};

HAL_StatusTypeDef toRange2() { return HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE2); }

HAL_StatusTypeDef linkInit() {
  UART_HandleTypeDef h = {};
  h.Instance = UART4;
  h.Init.BaudRate = 9600;
  h.Init.Mode = UART_MODE_TX_RX;
  return HAL_UART_Init(&h);
}

HAL_StatusTypeDef terminalInit() {
  UART_HandleTypeDef h = {};
  h.Instance = USART1;
  h.Init.BaudRate = 115200;
  h.Init.Mode = UART_MODE_TX_RX;
  return HAL_UART_Init(&h);
}

constexpr uint32_t LSE_SELECTED = 3u;

const SetUpFault setUpFaults[] = {
    {"regulator never settles", [] { return (volatile const void *)&PWR->SR2; }, PWR_SR2_VOSF, PWR_SR2_VOSF,
     toRange2, HAL_TIMEOUT},
    {"HSI never ready", [] { return (volatile const void *)&RCC->CR; }, RCC_CR_HSIRDY, 0, configureClocks,
     HAL_ERROR},
    {"PLL never locks", [] { return (volatile const void *)&RCC->CR; }, RCC_CR_PLLRDY, 0, configureClocks,
     HAL_ERROR},
    {"clock switch refused", [] { return (volatile const void *)&RCC->CFGR; }, RCC_CFGR_SWS_Msk, 0,
     configureClocks, HAL_ERROR},
    {"flash keeps no wait states", [] { return (volatile const void *)&FLASH->ACR; }, FLASH_ACR_LATENCY_Msk, 0,
     configureClocks, HAL_ERROR},
    {"link UART on a 32 kHz clock", [] { return (volatile const void *)&RCC->CCIPR; },
     3u << RCC_CCIPR_UART4SEL_Pos, LSE_SELECTED << RCC_CCIPR_UART4SEL_Pos, linkInit, HAL_ERROR},
    {"terminal UART on a 32 kHz clock", [] { return (volatile const void *)&RCC->CCIPR; },
     3u << RCC_CCIPR_USART1SEL_Pos, LSE_SELECTED << RCC_CCIPR_USART1SEL_Pos, terminalInit, HAL_ERROR},
};

TEST_F(BoardModels, SetUpCallsReportFaultyHardware) {
  for (const SetUpFault &f : setUpFaults) {
    SCOPED_TRACE(f.name);
    hostBoardReset();
    hostModelsReset();
    clocksOn();
    runOnBoard([&f] { EXPECT_EQ(f.call(), HAL_OK) << "the call fails without the fault"; });
    hostBoardReset();
    hostModelsReset();
    clocksOn();
    hostRegForce(f.reg(), f.mask, f.value);
    runOnBoard([&f] { EXPECT_EQ(f.call(), f.expected); });
  }
}

TEST_F(BoardModels, MaskingInterruptsHaltsTheBoard) {
  hostBoardSetMain([] {
    __disable_irq();
    ADD_FAILURE() << "the board ran on after __disable_irq";
  });
  EXPECT_EQ(hostRunUntilMs(1000), HOST_RUN_HALTED);
  ASSERT_NE(hostHaltMessage(), nullptr);
  EXPECT_NE(strstr(hostHaltMessage(), "interrupts masked"), nullptr);
}

}  // namespace
