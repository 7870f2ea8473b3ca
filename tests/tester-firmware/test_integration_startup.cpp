// Start-up of the firmware on the simulated board: kernel objects and the
// heap they leave, the order in which the tasks first run, the clock tree,
// interrupt priorities, the DUT-facing inputs, and a failed set-up.
#include <gtest/gtest.h>

#include <set>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FreeRTOS.h"
#include "device.h"
#include "deviceQuenmark8mp.h"
#include "deviceToravel6ull.h"
#include "hostModels.h"
#include "hostLink.h"
#include "hostPins.h"
#include "main.h"
#include "test_integration_support.h"

namespace {

struct ThreadCase {
  const osThreadAttr_t *attr;
  const char *name;
  uint32_t stackBytes;
  osPriority_t priority;
};

TEST(StartUp, TaskAndQueueRecordsLeaveTheBoardsHeapFree) {
  const ThreadCase threads[] = {
      {&sequencerTask_attributes, "sequencerTask", 6144, osPriorityLow},
      {&reporterTask_attributes, "reporterTask", 1024, osPriorityNormal},
      {&serialTask_attributes, "serialTask", 1024, osPriorityLow},
  };
  for (const ThreadCase &t : threads) {
    EXPECT_STREQ(t.attr->name, t.name);
    EXPECT_EQ(t.attr->stack_size, t.stackBytes) << t.name;
    EXPECT_EQ(t.attr->priority, t.priority) << t.name;
    EXPECT_EQ(t.attr->stack_mem, nullptr) << t.name;
    EXPECT_EQ(t.attr->cb_mem, nullptr) << t.name;
  }
  EXPECT_STREQ(reporterQueue_attributes.name, "reporterQueue");
  EXPECT_STREQ(serialQueue_attributes.name, "serialQueue");
  EXPECT_STREQ(messageQueue_attributes.name, "messageQueue");
  for (const osMessageQueueAttr_t *q :
       {&reporterQueue_attributes, &serialQueue_attributes, &messageQueue_attributes}) {
    EXPECT_EQ(q->mq_mem, nullptr) << q->name;
    EXPECT_EQ(q->cb_mem, nullptr) << q->name;
  }

  // The objects take 9296 of the 10000 bytes at the board's sizes.
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &deviceQuenmark8mp.testConfig);
  ASSERT_EQ(hostRunUntilMs(1), HOST_RUN_TIME_REACHED);
  EXPECT_EQ(hostHeapFreeAfterStartUp(), 696u);
  EXPECT_NE(messageQueueHandle, nullptr);
  EXPECT_NE(serialQueueHandle, nullptr);
  EXPECT_NE(reporterQueueHandle, nullptr);
}

bool receptionArmed(void *ctx) {
  (void)ctx;
  return huart4.RxState == HAL_UART_STATE_BUSY_RX;
}

// The reporter runs first and blocks, then the sequencer queues its first
// lines and blocks, the reporter prints them, and only then does serialTask
// run and arm the link's reception.
TEST(StartUp, FirstLinesReachTheTerminalBeforeReceptionIsArmed) {
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &deviceQuenmark8mp.testConfig);
  ASSERT_EQ(hostRunUntil(100, receptionArmed, nullptr), HOST_RUN_DONE);
  EXPECT_EQ(printable(run.terminal), printable(bootScreens(30, 30)));
}

TEST(StartUp, ClockTreeAndInterruptPriorities) {
  BoardRun run;
  boardBoot(&run, nullptr, nullptr);
  ASSERT_EQ(hostRunUntilMs(1), HOST_RUN_TIME_REACHED);

  // What the chip's registers hold after start-up: the regulator in range
  // 1, HSI16 / 1 x 8 / 2 = 64 MHz from the PLL's R output as the system
  // clock, 3 wait states, both UARTs on their bus clocks.
  EXPECT_EQ(PWR->CR1 & PWR_CR1_VOS_Msk, (uint32_t)PWR_REGULATOR_VOLTAGE_SCALE1);
  const uint32_t pll = RCC->PLLCFGR;
  EXPECT_EQ(pll & RCC_PLLCFGR_PLLSRC_Msk, (uint32_t)RCC_PLLSOURCE_HSI);
  EXPECT_EQ(((pll >> RCC_PLLCFGR_PLLM_Pos) & 0xFu) + 1u, 1u);
  EXPECT_EQ((pll >> RCC_PLLCFGR_PLLN_Pos) & 0x7Fu, 8u);
  EXPECT_EQ((((pll >> RCC_PLLCFGR_PLLR_Pos) & 0x3u) + 1u) * 2u, 2u);
  EXPECT_TRUE(RCC->CR & RCC_CR_PLLRDY);
  EXPECT_EQ((RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos, (uint32_t)RCC_SYSCLKSOURCE_PLLCLK);
  EXPECT_EQ(RCC->CFGR & (RCC_CFGR_HPRE_Msk | RCC_CFGR_PPRE1_Msk | RCC_CFGR_PPRE2_Msk), 0u);
  EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY_Msk, (uint32_t)FLASH_LATENCY_3);
  EXPECT_EQ(SystemCoreClock, 64000000u);
  EXPECT_EQ(SysTick->LOAD, 64000000u / 1000u - 1u);
  EXPECT_EQ((RCC->CCIPR >> RCC_CCIPR_USART1SEL_Pos) & 3u, (uint32_t)RCC_USART1CLKSOURCE_PCLK2);
  EXPECT_EQ((RCC->CCIPR >> RCC_CCIPR_UART4SEL_Pos) & 3u, (uint32_t)RCC_UART4CLKSOURCE_PCLK1);
  // Ports A to G, the power controller, SYSCFG and both UARTs clocked.
  EXPECT_EQ(RCC->AHB2ENR, 0x7Fu);
  EXPECT_EQ(RCC->APB1ENR1, RCC_APB1ENR1_PWREN | RCC_APB1ENR1_UART4EN);
  EXPECT_EQ(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN | RCC_APB2ENR_USART1EN);
  EXPECT_TRUE(PWR->CR2 & PWR_CR2_IOSV);

  EXPECT_EQ(HAL_NVIC_GetPriorityGrouping(), (uint32_t)NVIC_PRIORITYGROUP_4);
  EXPECT_EQ(NVIC->IP[UART4_IRQn] >> 4, 5u);
  EXPECT_TRUE(hostNvicEnabled(UART4_IRQn));
  EXPECT_EQ(SCB->SHP[(PendSV_IRQn & 0xF) - 4] >> 4, 15u);
  EXPECT_EQ(SCB->SHP[(SysTick_IRQn & 0xF) - 4] >> 4, 15u);
  EXPECT_FALSE(hostNvicEnabled(USART1_IRQn));
}

uint32_t field(uint32_t reg, int bit, int width) { return (reg >> (bit * width)) & ((1u << width) - 1); }
uint32_t alternate(const GPIO_TypeDef *port, int bit) { return (port->AFR[bit / 8] >> (4 * (bit % 8))) & 0xF; }

struct Bank {
  GPIO_TypeDef *port;
  uint16_t mask;
};

const Bank inputBanks[] = {{GPIOE, 0xFFFF}, {GPIOC, 0x3FFF}, {GPIOF, 0xFFFF}, {GPIOA, 0x99FC},
                           {GPIOB, 0xFFFF}, {GPIOG, 0xFFFF}, {GPIOD, 0xFFFF}};

// Starting from the chip's reset state (every pin analog but the debug
// pins), start-up makes exactly the 104 DUT-facing pins inputs without
// pull, the four UART pins alternate functions, and leaves the rest alone.
// The 104 are exactly the pins the catalogue's tables use.
TEST(StartUp, DutFacingPinsBecomeInputsWithoutPull) {
  BoardRun run;
  boardBoot(&run, nullptr, nullptr);
  // A high level on port G reads as such only with VddIO2 on.
  hostPinsDrive(GPIOG, GPIO_PIN_3, true);
  ASSERT_EQ(hostRunUntilMs(1), HOST_RUN_TIME_REACHED);

  std::set<std::pair<int, int>> inputs;
  int count = 0;
  for (const Bank &bank : inputBanks) {
    for (int bit = 0; bit < 16; bit++) {
      if ((bank.mask & (1u << bit)) == 0) {
        continue;
      }
      count++;
      inputs.insert({hostPinsPortIndex(bank.port), bit});
      EXPECT_EQ(field(bank.port->MODER, bit, 2), 0u) << "port " << hostPinsPortIndex(bank.port) << " bit " << bit;
      EXPECT_EQ(field(bank.port->PUPDR, bit, 2), 0u) << "port " << hostPinsPortIndex(bank.port) << " bit " << bit;
    }
  }
  EXPECT_EQ(count, 104);
  for (int bit : {0, 1, 9, 10}) {
    EXPECT_EQ(field(GPIOA->MODER, bit, 2), 2u) << "PA" << bit;
    EXPECT_EQ(field(GPIOA->OSPEEDR, bit, 2), 3u) << "PA" << bit;
    EXPECT_EQ(alternate(GPIOA, bit), bit < 2 ? 8u : 7u) << "PA" << bit;
  }
  EXPECT_EQ(field(GPIOA->MODER, 13, 2), 2u);  // the debug port's SWDIO and SWCLK
  EXPECT_EQ(field(GPIOA->MODER, 14, 2), 2u);
  EXPECT_EQ(field(GPIOC->MODER, 14, 2), 3u);
  EXPECT_EQ(field(GPIOC->MODER, 15, 2), 3u);
  EXPECT_EQ(RCC->AHB2ENR & (RCC_AHB2ENR_GPIOAEN << 7), 0u);  // port H never clocked
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOG, GPIO_PIN_3), GPIO_PIN_SET);

  std::set<std::pair<int, int>> used;
  for (const Device_t *device : devices) {
    for (uint32_t r = 0; r < device->testConfig.pinCount; r++) {
      const TestPin_t &pin = device->testConfig.pins[r];
      used.insert({hostPinsPortIndex(pin.testerPort), __builtin_ctz(pin.testerPin)});
    }
  }
  EXPECT_EQ(used, inputs);
}

// Identification turns on the pull-ups that the model's rows ask for, and
// only those.
TEST(StartUp, PullUpsOnlyOnTheRowsThatAskForThem) {
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &deviceToravel6ull.testConfig);
  dutAnnounce({1, 4}, 300);
  ASSERT_EQ(hostRunUntilMs(400), HOST_RUN_TIME_REACHED);
  ASSERT_NE(run.terminal.find("Toravel-6ULL"), std::string::npos) << printable(run.terminal);

  int pulled = 0;
  for (const Bank &bank : inputBanks) {
    for (int bit = 0; bit < 16; bit++) {
      if ((bank.mask & (1u << bit)) == 0) {
        continue;
      }
      bool wanted = false;
      for (uint32_t r = 0; r < deviceToravel6ull.testConfig.pinCount; r++) {
        const TestPin_t &pin = deviceToravel6ull.testConfig.pins[r];
        wanted = wanted || (pin.pullup && pin.testerPort == bank.port && pin.testerPin == (1u << bit));
      }
      pulled += wanted ? 1 : 0;
      EXPECT_EQ(field(bank.port->PUPDR, bit, 2), wanted ? 1u : 0u)
          << "port " << hostPinsPortIndex(bank.port) << " bit " << bit;
      EXPECT_EQ(field(bank.port->MODER, bit, 2), 0u);
    }
  }
  EXPECT_EQ(pulled, 7);
}

// A hardware fault that a set-up step meets: the register and the bits
// that stay stuck. (The regulator is already in range 1 after reset, so the
// firmware's voltage scaling never waits for it; its time-out is a case of
// test_board_setup.cpp.)
struct BoardFault {
  const char *name;
  volatile const void *(*reg)(void);
  uint32_t mask;
  uint32_t value;
};

// The kernel clock that CCIPR selects for a UART, stuck at the 32 kHz
// crystal: no divider makes the UART's baud rate from it.
constexpr uint32_t LSE_SELECTED = 3u;

const BoardFault setUpFaults[] = {
    {"HsiNeverReady", [] { return (volatile const void *)&RCC->CR; }, RCC_CR_HSIRDY, 0},
    {"PllNeverLocks", [] { return (volatile const void *)&RCC->CR; }, RCC_CR_PLLRDY, 0},
    // The clock switch never takes the PLL.
    {"ClockSwitchRefused", [] { return (volatile const void *)&RCC->CFGR; }, RCC_CFGR_SWS_Msk, 0},
    {"TerminalUartClockRefused", [] { return (volatile const void *)&RCC->CCIPR; }, 3u << RCC_CCIPR_USART1SEL_Pos,
     LSE_SELECTED << RCC_CCIPR_USART1SEL_Pos},
    {"LinkUartClockRefused", [] { return (volatile const void *)&RCC->CCIPR; }, 3u << RCC_CCIPR_UART4SEL_Pos,
     LSE_SELECTED << RCC_CCIPR_UART4SEL_Pos},
};

class SetUpFailure : public ::testing::TestWithParam<BoardFault> {};

// A set-up step that the hardware fails halts the board before the kernel
// starts: nothing on the terminal, nothing on the link.
TEST_P(SetUpFailure, HaltsTheBoardWithTheTerminalSilent) {
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &deviceQuenmark8mp.testConfig);
  const BoardFault &fault = GetParam();
  hostRegForce(fault.reg(), fault.mask, fault.value);
  dutAnnounce({1, 12}, 100);

  // The clock switch waits 5 s.
  EXPECT_EQ(hostRunUntilMs(10000), HOST_RUN_HALTED);
  EXPECT_NE(hostHaltMessage(), nullptr);
  EXPECT_EQ(run.terminal, "");
  EXPECT_TRUE(dut.bytesSeen.empty());
}

INSTANTIATE_TEST_SUITE_P(Board, SetUpFailure, ::testing::ValuesIn(setUpFaults),
                         [](const ::testing::TestParamInfo<BoardFault> &info) {
                           return std::string(info.param.name);
                         });

// The same as a program, outside the test mode of the board: the process
// ends with a non-zero status and the terminal file stays empty.
// The threadsafe death test runs this body again from the top in a new
// process: the terminal file is the parent's, handed over in the
// environment, so that the child writes the very file the parent checks
// (and makes none of its own to leave behind).
TEST(SetUpFailureExit, LinkUartFailureEndsTheProgramNonZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const char kPathVariable[] = "TESTER_TERMINAL_UNDER_TEST";
  char path[] = "/tmp/tester-terminal-XXXXXX";
  const char *inherited = getenv(kPathVariable);
  if (inherited != nullptr && strlen(inherited) < sizeof path) {
    strcpy(path, inherited);
  } else {
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(setenv(kPathVariable, path, 1), 0);
  }
  EXPECT_EXIT(
      {
        hostModelsReset();
        hostClockSetMode(HOST_CLOCK_VIRTUAL);
        if (!hostTerminalOpen(path)) {
          _exit(100);
        }
        hostRegForce(&RCC->CCIPR, 3u << RCC_CCIPR_UART4SEL_Pos, LSE_SELECTED << RCC_CCIPR_UART4SEL_Pos);
        firmwareMain();
        _exit(101);
      },
      ::testing::ExitedWithCode(2), "halted");
  unsetenv(kPathVariable);
  struct stat st = {};
  const int found = stat(path, &st);
  unlink(path);
  ASSERT_EQ(found, 0);
  EXPECT_EQ(st.st_size, 0);
}

}  // namespace
