// Start-up of the firmware on the simulated board: kernel objects and the
// heap they leave, the order in which the tasks first run, the clock tree,
// interrupt priorities, the DUT-facing inputs, and a failed set-up.
#include <gtest/gtest.h>

#include <set>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FreeRTOS.h"
#include "device.h"
#include "deviceQuenmark8mp.h"
#include "deviceToravel6ull.h"
#include "halHost.h"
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
      {&schedulerTask_attributes, "schedulerTask", 6144, osPriorityLow},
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

  const HostRccRecord *rcc = hostRccRecord();
  EXPECT_EQ(rcc->voltageScaling, (uint32_t)PWR_REGULATOR_VOLTAGE_SCALE1);
  EXPECT_EQ(rcc->osc.PLL.PLLM, 1u);
  EXPECT_EQ(rcc->osc.PLL.PLLN, 8u);
  EXPECT_EQ(rcc->flashLatency, (uint32_t)FLASH_LATENCY_3);
  EXPECT_EQ(rcc->sysclkHz, 64000000u);
  EXPECT_EQ(rcc->hclkHz, 64000000u);
  EXPECT_EQ(rcc->pclk1Hz, 64000000u);
  EXPECT_EQ(rcc->pclk2Hz, 64000000u);
  EXPECT_EQ(rcc->usart1ClockSource, (uint32_t)RCC_USART1CLKSOURCE_PCLK2);
  EXPECT_EQ(rcc->uart4ClockSource, (uint32_t)RCC_UART4CLKSOURCE_PCLK1);
  // Port clocks E, C, F, A, B, G, D after the library's own two, then the
  // UARTs as their set-up runs.
  const std::vector<uint8_t> order(rcc->clockOrder, rcc->clockOrder + rcc->clockOrderCount);
  EXPECT_EQ(order, (std::vector<uint8_t>{HAL_RCC_CLK_SYSCFG, HAL_RCC_CLK_PWR, HAL_RCC_CLK_GPIOE,
                                         HAL_RCC_CLK_GPIOC, HAL_RCC_CLK_GPIOF, HAL_RCC_CLK_GPIOA,
                                         HAL_RCC_CLK_GPIOB, HAL_RCC_CLK_GPIOG, HAL_RCC_CLK_GPIOD,
                                         HAL_RCC_CLK_USART1, HAL_RCC_CLK_UART4}));
  EXPECT_TRUE(rcc->vddIO2);

  EXPECT_EQ(hostNvicGrouping(), (uint32_t)NVIC_PRIORITYGROUP_4);
  EXPECT_EQ(hostNvicPriority(UART4_IRQn), 5u);
  EXPECT_TRUE(hostNvicEnabled(UART4_IRQn));
  EXPECT_EQ(hostNvicPriority(PendSV_IRQn), 15u);
  EXPECT_EQ(hostNvicPriority(SysTick_IRQn), 15u);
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

// Starting from the chip's reset state (every pin analog), start-up makes
// exactly the 104 DUT-facing pins inputs without pull, the four UART pins
// alternate functions, and leaves the rest alone. The 104 are exactly the
// pins the catalogue's tables use.
TEST(StartUp, DutFacingPinsBecomeInputsWithoutPull) {
  BoardRun run;
  boardBoot(&run, nullptr, nullptr);
  for (int p = 0; p < 8; p++) {
    hostGpioPorts[p].MODER = 0xFFFFFFFF;
    hostGpioPorts[p].PUPDR = 0;
  }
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
  EXPECT_EQ(field(GPIOA->MODER, 13, 2), 3u);
  EXPECT_EQ(field(GPIOA->MODER, 14, 2), 3u);
  EXPECT_EQ(field(GPIOC->MODER, 14, 2), 3u);
  EXPECT_EQ(field(GPIOC->MODER, 15, 2), 3u);
  EXPECT_EQ(GPIOH->MODER, 0xFFFFFFFFu);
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

const char *const setUpStepNames[] = {"VoltageScaling", "OscConfig",    "ClockConfig",
                                      "PeriphClock",    "TerminalUart", "LinkUart"};

class SetUpFailure : public ::testing::TestWithParam<HostHalStep> {};

// A failed set-up step halts the board before the kernel starts: nothing on
// the terminal, nothing on the link.
TEST_P(SetUpFailure, HaltsTheBoardWithTheTerminalSilent) {
  BoardRun run;
  ScriptedDut dut;
  boardBoot(&run, &dut, &deviceQuenmark8mp.testConfig);
  hostHalFailStep(GetParam());
  dutAnnounce({1, 12}, 100);

  EXPECT_EQ(hostRunUntilMs(5000), HOST_RUN_HALTED);
  EXPECT_NE(hostHaltMessage(), nullptr);
  EXPECT_EQ(run.terminal, "");
  EXPECT_TRUE(dut.bytesSeen.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Board, SetUpFailure,
    ::testing::Values(HOST_HAL_STEP_VOLTAGE_SCALING, HOST_HAL_STEP_OSC_CONFIG, HOST_HAL_STEP_CLOCK_CONFIG,
                      HOST_HAL_STEP_PERIPH_CLOCK, HOST_HAL_STEP_UART_INIT_TERMINAL,
                      HOST_HAL_STEP_UART_INIT_LINK),
    [](const ::testing::TestParamInfo<HostHalStep> &info) {
      return std::string(setUpStepNames[info.param]);
    });

// The same as a program, outside the test mode of the board: the process
// ends with a non-zero status and the terminal file stays empty.
TEST(SetUpFailureExit, LinkUartFailureEndsTheProgramNonZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char path[] = "/tmp/tester-terminal-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EXIT(
      {
        hostClockSetMode(HOST_CLOCK_VIRTUAL);
        if (!hostTerminalOpen(path)) {
          _exit(100);
        }
        hostHalFailStep(HOST_HAL_STEP_UART_INIT_LINK);
        firmwareMain();
        _exit(101);
      },
      ::testing::ExitedWithCode(2), "halted");
  struct stat st = {};
  ASSERT_EQ(stat(path, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  unlink(path);
}

}  // namespace
