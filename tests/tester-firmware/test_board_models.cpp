// The simulated board's register models, and the one peripheral library
// over them: a table of register accesses and their effects, then the
// library's calls as the firmware makes them (GPIO set-up and the pin
// header, the link UART's receive path, line times in simulated time, the
// terminal's unbuffered output, the clock and power set-up) and the failure
// modes the library must handle (time-out, busy, overrun, a refused clock),
// each provoked through the models, and the halt on masked interrupts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "pinHeaderFile.h"
#include "cmsis_os2.h"
#include "hostBoard.h"
#include "hostLink.h"
#include "hostModels.h"
#include "hostPins.h"
#include "stm32l4xx_hal.h"

// The handles the default UART4 interrupt entry looks for, as in the
// firmware.
UART_HandleTypeDef huart4;
UART_HandleTypeDef huart1;

// The link's vector, as the firmware has it.
extern "C" void UART4_IRQHandler(void) { HAL_UART_IRQHandler(&huart4); }

// The library's low-level hooks, counted.
int mspInitCalls;
int uartMspInitCalls;
extern "C" void HAL_MspInit(void) { mspInitCalls++; }
extern "C" void HAL_UART_MspInit(UART_HandleTypeDef *) { uartMspInitCalls++; }

namespace {

// ---------------------------------------------------------------- board runs

struct BoardJob {
  std::function<void()> body;
  bool finished = false;
};

void jobTask(void *arg) {
  BoardJob *job = static_cast<BoardJob *>(arg);
  job->body();
  job->finished = true;
  for (;;) {
    osDelay(1000000);
  }
}

bool jobFinished(void *ctx) { return static_cast<BoardJob *>(ctx)->finished; }

// Runs `body` in a task of a fresh board (virtual time) until it returns.
void runOnBoard(std::function<void()> body, uint64_t limitMs = 10000) {
  BoardJob job;
  job.body = std::move(body);
  osThreadAttr_t attr = {};
  attr.name = "job";
  attr.stack_size = 2048;
  attr.priority = osPriorityLow;
  ASSERT_NE(osThreadNew(jobTask, &job, &attr), nullptr);
  ASSERT_EQ(hostRunUntil(limitMs, jobFinished, &job), HOST_RUN_DONE);
}

// ---------------------------------------------------------------- receive log

enum EventKind { RX_DONE, RX_ERROR };

struct RxEvent {
  EventKind kind;
  uint8_t byte;
  uint64_t atUs;
  bool inInterrupt;
  HAL_StatusTypeDef rearm;
  uint32_t errorCode;
};

struct RxLog {
  std::vector<RxEvent> events;
  bool rearm = true;  // the receive hook re-arms, as the firmware's does
  osMessageQueueId_t wake = nullptr;
};

RxLog rxLog;
uint8_t rxByte;

void wakeTask() {
  uint8_t token = 0;
  if (rxLog.wake != nullptr) {
    osMessageQueuePut(rxLog.wake, &token, 0, 0);
  }
}

// Waits up to `ms` of simulated time for the next receive event.
bool waitEvent(uint32_t ms) {
  uint8_t token;
  return osMessageQueueGet(rxLog.wake, &token, nullptr, ms) == osOK;
}

}  // namespace

extern "C" void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) {
  RxEvent ev = {RX_DONE, rxByte, hostNowUs(), hostInInterrupt(), HAL_OK, huart->ErrorCode};
  if (rxLog.rearm) {
    ev.rearm = HAL_UART_Receive_IT(huart, &rxByte, 1);
  }
  rxLog.events.push_back(ev);
  wakeTask();
}

extern "C" void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart) {
  rxLog.events.push_back({RX_ERROR, 0, hostNowUs(), hostInInterrupt(), HAL_OK, huart->ErrorCode});
  wakeTask();
}

namespace {

// ---------------------------------------------------------------- peer

struct SentByte {
  uint8_t byte;
  uint64_t atUs;
};

struct TestPeer {
  std::vector<SentByte> got;
};

TestPeer peer;

void peerGot(void *ctx, uint8_t byte, uint64_t atUs) {
  static_cast<TestPeer *>(ctx)->got.push_back({byte, atUs});
}

const HostLinkPeer peerBinding = {&peer, peerGot};

std::string terminalBytes;

void captureTerminal(void *, const uint8_t *data, size_t len, bool) {
  terminalBytes.append(reinterpret_cast<const char *>(data), len);
}

void setUpUart(UART_HandleTypeDef *h, USART_TypeDef *instance, uint32_t baud) {
  *h = UART_HandleTypeDef{};
  h->Instance = instance;
  h->Init.BaudRate = baud;
  h->Init.WordLength = UART_WORDLENGTH_8B;
  h->Init.StopBits = UART_STOPBITS_1;
  h->Init.Parity = UART_PARITY_NONE;
  h->Init.Mode = UART_MODE_TX_RX;
  h->Init.HwFlowCtl = UART_HWCONTROL_NONE;
  h->Init.OverSampling = UART_OVERSAMPLING_16;
  h->Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
  h->AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
  ASSERT_EQ(HAL_UART_Init(h), HAL_OK);
}

// The clock set-up of the board, after the library's start-up: HSI 16 MHz,
// PLL M1 N8 R2 -> 64 MHz.
HAL_StatusTypeDef configureClocks() {
  if (HAL_Init() != HAL_OK || HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1) != HAL_OK) {
    return HAL_ERROR;
  }
  RCC_OscInitTypeDef osc = {};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  osc.HSIState = RCC_HSI_ON;
  osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSI, 1, 8, RCC_PLLP_DIV2, RCC_PLLQ_DIV2, RCC_PLLR_DIV2};
  if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
    return HAL_ERROR;
  }
  RCC_ClkInitTypeDef clk = {RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 |
                                RCC_CLOCKTYPE_PCLK2,
                            RCC_SYSCLKSOURCE_PLLCLK, RCC_SYSCLK_DIV1, RCC_HCLK_DIV1, RCC_HCLK_DIV1};
  if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_3) != HAL_OK) {
    return HAL_ERROR;
  }
  RCC_PeriphCLKInitTypeDef periph = {};
  periph.PeriphClockSelection = RCC_PERIPHCLK_UART4 | RCC_PERIPHCLK_USART1;
  periph.Uart4ClockSelection = RCC_UART4CLKSOURCE_PCLK1;
  periph.Usart1ClockSelection = RCC_USART1CLKSOURCE_PCLK2;
  return HAL_RCCEx_PeriphCLKConfig(&periph);
}

// Every bus clock the firmware switches on.
void clocksOn() {
  const HalRccClock all[] = {HAL_RCC_CLK_GPIOA, HAL_RCC_CLK_GPIOB, HAL_RCC_CLK_GPIOC, HAL_RCC_CLK_GPIOD,
                             HAL_RCC_CLK_GPIOE, HAL_RCC_CLK_GPIOF, HAL_RCC_CLK_GPIOG, HAL_RCC_CLK_GPIOH,
                             HAL_RCC_CLK_PWR,   HAL_RCC_CLK_USART1, HAL_RCC_CLK_UART4};
  for (HalRccClock c : all) {
    halRccEnableClock(c);
  }
}

// The link as the firmware sets it up: 9600 8N1 from a 64 MHz bus clock,
// its interrupt enabled.
void setUpLink() {
  ASSERT_EQ(configureClocks(), HAL_OK);
  setUpUart(&huart4, UART4, 9600);
  HAL_NVIC_SetPriority(UART4_IRQn, 5, 0);
  HAL_NVIC_EnableIRQ(UART4_IRQn);
}

// Line times from 64 MHz: BRR 6667 for 9600 baud (1041.72 us a byte),
// 556 for 115200 (86.875 us).
constexpr double linkByteUs = 10.0 * 6667 / 64.0;
constexpr double terminalByteUs = 10.0 * 556 / 64.0;

class BoardModels : public ::testing::Test {
 protected:
  void SetUp() override {
    hostBoardReset();
    hostModelsReset();
    clocksOn();
    rxLog = RxLog{};
    peer = TestPeer{};
    rxLog.wake = osMessageQueueNew(16, 1, nullptr);
    mspInitCalls = 0;
    uartMspInitCalls = 0;
    hostLinkAttachPeer(&peerBinding);
    terminalBytes.clear();
    hostTerminalCapture(captureTerminal, nullptr);
  }
  void TearDown() override {
    hostModelsReset();
    hostBoardTeardown();
  }
};

// ---------------------------------------------------------------- registers

// One row of the register table: the register, the access, and the effect
// the reference manual gives it, checked on a fresh board in a task.
struct RegisterEffect {
  const char *name;
  std::function<void()> check;
};

uint32_t sws() { return (RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos; }

const RegisterEffect registerEffects[] = {
    {"RCC CR: HSIRDY follows HSION",
     [] {
       EXPECT_FALSE(RCC->CR & RCC_CR_HSIRDY);
       RCC->CR |= RCC_CR_HSION;
       EXPECT_TRUE(RCC->CR & RCC_CR_HSIRDY);
       RCC->CR &= ~RCC_CR_HSION;
       EXPECT_FALSE(RCC->CR & RCC_CR_HSIRDY);
     }},
    {"RCC CR: MSI runs after reset, no crystal is fitted",
     [] {
       EXPECT_TRUE(RCC->CR & RCC_CR_MSIRDY);
       RCC->CR |= RCC_CR_HSEON;
       EXPECT_FALSE(RCC->CR & RCC_CR_HSERDY);
     }},
    {"RCC CR: PLLRDY follows PLLON only with its source running",
     [] {
       RCC->PLLCFGR = RCC_PLLSOURCE_HSI | (8u << RCC_PLLCFGR_PLLN_Pos) | RCC_PLLCFGR_PLLREN;
       RCC->CR |= RCC_CR_PLLON;
       EXPECT_FALSE(RCC->CR & RCC_CR_PLLRDY);  // HSI off
       RCC->CR |= RCC_CR_HSION;
       EXPECT_TRUE(RCC->CR & RCC_CR_PLLRDY);
     }},
    {"RCC PLLCFGR: held while the PLL runs",
     [] {
       RCC->CR |= RCC_CR_HSION;
       RCC->PLLCFGR = RCC_PLLSOURCE_HSI | (8u << RCC_PLLCFGR_PLLN_Pos);
       RCC->CR |= RCC_CR_PLLON;
       RCC->PLLCFGR = RCC_PLLSOURCE_HSI | (20u << RCC_PLLCFGR_PLLN_Pos);
       EXPECT_EQ((RCC->PLLCFGR >> RCC_PLLCFGR_PLLN_Pos) & 0x7Fu, 8u);
     }},
    {"RCC CFGR: SWS follows SW once the source runs",
     [] {
       EXPECT_EQ(sws(), (uint32_t)RCC_SYSCLKSOURCE_MSI);
       RCC->CFGR = RCC_SYSCLKSOURCE_HSI;
       EXPECT_EQ(sws(), (uint32_t)RCC_SYSCLKSOURCE_MSI);  // HSI off
       RCC->CR |= RCC_CR_HSION;
       EXPECT_EQ(sws(), (uint32_t)RCC_SYSCLKSOURCE_HSI);
       RCC->CR &= ~RCC_CR_HSION;  // the system runs on it: it stays on
       EXPECT_TRUE(RCC->CR & RCC_CR_HSIRDY);
     }},
    {"RCC AHB2ENR: a port without its clock reads 0 and ignores writes",
     [] {
       RCC->AHB2ENR &= ~RCC_AHB2ENR_GPIOAEN;
       GPIOA->MODER = 0;
       EXPECT_EQ(GPIOA->MODER, 0u);
       RCC->AHB2ENR |= RCC_AHB2ENR_GPIOAEN;
       EXPECT_EQ(GPIOA->MODER, 0xABFFFFFFu);  // unchanged reset value
     }},
    {"PWR SR2: VOSF reads 0, the regulator settles at once; CR1 keeps VOS",
     [] {
       PWR->CR1 = PWR_REGULATOR_VOLTAGE_SCALE2;
       EXPECT_EQ(PWR->SR2 & PWR_SR2_VOSF, 0u);
       EXPECT_EQ(PWR->CR1 & PWR_CR1_VOS_Msk, (uint32_t)PWR_REGULATOR_VOLTAGE_SCALE2);
     }},
    {"FLASH ACR: the wait states read back",
     [] {
       FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | FLASH_LATENCY_4;
       EXPECT_EQ(FLASH->ACR & FLASH_ACR_LATENCY_Msk, (uint32_t)FLASH_LATENCY_4);
     }},
    {"GPIO BSRR and BRR: set and clear ODR bits, read 0",
     [] {
       GPIOC->BSRR = GPIO_PIN_3 | GPIO_PIN_5;
       GPIOC->BSRR = (uint32_t)GPIO_PIN_5 << 16;
       EXPECT_EQ(GPIOC->ODR, (uint32_t)GPIO_PIN_3);
       GPIOC->BRR = GPIO_PIN_3;
       EXPECT_EQ(GPIOC->ODR, 0u);
       EXPECT_EQ(GPIOC->BSRR, 0u);
     }},
    {"GPIO IDR: an undriven input follows its pull, a driven one the header",
     [] {
       GPIOE->MODER &= ~(3u << 2 * 2);  // PE2 input
       GPIOE->PUPDR = 1u << 2 * 2;      // pull-up
       EXPECT_EQ(GPIOE->IDR & GPIO_PIN_2, (uint32_t)GPIO_PIN_2);
       hostPinsDrive(GPIOE, GPIO_PIN_2, false);
       EXPECT_EQ(GPIOE->IDR & GPIO_PIN_2, 0u);
       GPIOE->IDR = 0xFFFF;  // read-only
       hostPinsRelease(GPIOE, GPIO_PIN_2);
       GPIOE->PUPDR = 2u << 2 * 2;  // pull-down
       EXPECT_EQ(GPIOE->IDR & GPIO_PIN_2, 0u);
     }},
    {"USART CR1: TEACK and REACK follow TE and RE while UE",
     [] {
       UART4->CR1 = USART_CR1_TE | USART_CR1_RE;
       EXPECT_EQ(UART4->ISR & (USART_ISR_TEACK | USART_ISR_REACK), 0u);
       UART4->CR1 = USART_CR1_TE | USART_CR1_UE;
       EXPECT_EQ(UART4->ISR & (USART_ISR_TEACK | USART_ISR_REACK), USART_ISR_TEACK);
     }},
    {"USART TDR: a byte on the line at the BRR rate, TXE and TC follow it",
     [] {
       UART4->BRR = 417;  // 9600 baud from the 4 MHz reset clock
       UART4->CR1 = USART_CR1_TE | USART_CR1_UE;
       EXPECT_TRUE(UART4->ISR & USART_ISR_TC);
       const uint64_t t0 = hostNowUs();
       UART4->TDR = 0x11;  // straight into the shift register
       EXPECT_TRUE(UART4->ISR & USART_ISR_TXE);
       EXPECT_FALSE(UART4->ISR & USART_ISR_TC);
       UART4->TDR = 0x22;  // waits in TDR
       EXPECT_FALSE(UART4->ISR & USART_ISR_TXE);
       while ((UART4->ISR & USART_ISR_TC) == 0) {
         halPortWait();
       }
       EXPECT_NEAR((double)(hostNowUs() - t0), 2 * 10.0 * 417 / 4.0, 1.0);
       ASSERT_EQ(peer.got.size(), 2u);
       EXPECT_EQ(peer.got[1].byte, 0x22);
       UART4->ICR = USART_ICR_TCCF;
       EXPECT_FALSE(UART4->ISR & USART_ISR_TC);
     }},
    {"USART RDR: RXNE on a byte, ORE on a second, cleared by RDR, RQR and ICR",
     [] {
       UART4->CR1 = USART_CR1_RE | USART_CR1_UE;  // no interrupt enabled
       hostLinkPeerSend(0x31, hostNowUs());
       hostLinkPeerSend(0x32, hostNowUs());
       hostLinkPeerSend(0x33, hostNowUs());
       osDelay(2);
       EXPECT_EQ(UART4->ISR & (USART_ISR_RXNE | USART_ISR_ORE), USART_ISR_RXNE);
       osDelay(2);
       EXPECT_EQ(UART4->ISR & (USART_ISR_RXNE | USART_ISR_ORE), USART_ISR_RXNE | USART_ISR_ORE);
       EXPECT_EQ(UART4->RDR, 0x31u);  // the first byte stayed, the others were lost
       EXPECT_FALSE(UART4->ISR & USART_ISR_RXNE);
       UART4->ICR = USART_ICR_ORECF;
       EXPECT_FALSE(UART4->ISR & USART_ISR_ORE);
       hostLinkPeerSend(0x34, hostNowUs());
       osDelay(2);
       EXPECT_TRUE(UART4->ISR & USART_ISR_RXNE);
       UART4->RQR = USART_RQR_RXFRQ;
       EXPECT_FALSE(UART4->ISR & USART_ISR_RXNE);
     }},
    {"USART: a byte with the receiver off passes unseen",
     [] {
       UART4->CR1 = USART_CR1_UE;
       hostLinkPeerSend(0x35, hostNowUs());
       osDelay(2);
       EXPECT_FALSE(UART4->ISR & USART_ISR_RXNE);
     }},
    {"NVIC ISER and ICER: set and clear a line's enable, read the enables",
     [] {
       NVIC->ISER[1] = 1u << (UART4_IRQn - 32);
       EXPECT_TRUE(hostNvicEnabled(UART4_IRQn));
       EXPECT_EQ(NVIC->ICER[1], 1u << (UART4_IRQn - 32));
       NVIC->ICER[1] = 1u << (UART4_IRQn - 32);
       EXPECT_FALSE(hostNvicEnabled(UART4_IRQn));
     }},
    {"NVIC IP and SCB SHP: 4 priority bits, at the top",
     [] {
       NVIC->IP[UART4_IRQn] = 0x5F;
       EXPECT_EQ(NVIC->IP[UART4_IRQn], 0x50u);
       SCB->SHP[10] = 0xFF;
       EXPECT_EQ(SCB->SHP[10], 0xF0u);
     }},
    {"SCB AIRCR: a write without the key is ignored",
     [] {
       SCB->AIRCR = 3u << SCB_AIRCR_PRIGROUP_Pos;
       EXPECT_EQ(SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk, 0u);
       SCB->AIRCR = SCB_AIRCR_VECTKEY | (3u << SCB_AIRCR_PRIGROUP_Pos);
       EXPECT_EQ(SCB->AIRCR, 0xFA050000u | (3u << SCB_AIRCR_PRIGROUP_Pos));
     }},
    {"NVIC: an enabled line whose flag and enable are set runs its vector",
     [] {
       UART4->CR1 = USART_CR1_RE | USART_CR1_UE;
       huart4.Instance = UART4;
       huart4.RxState = HAL_UART_STATE_BUSY_RX;
       huart4.pRxBuffPtr = &rxByte;
       huart4.RxXferCount = 1;
       rxLog.rearm = false;
       hostLinkPeerSend(0x36, hostNowUs());
       osDelay(2);
       EXPECT_TRUE(rxLog.events.empty());  // RXNEIE off
       UART4->CR1 |= USART_CR1_RXNEIE;
       EXPECT_TRUE(rxLog.events.empty());  // line disabled
       NVIC->ISER[1] = 1u << (UART4_IRQn - 32);
       ASSERT_EQ(rxLog.events.size(), 1u);  // taken right after the write
       EXPECT_EQ(rxLog.events[0].byte, 0x36);
       EXPECT_TRUE(rxLog.events[0].inInterrupt);
     }},
};

TEST_F(BoardModels, RegisterAccessesHaveTheirEffects) {
  for (const RegisterEffect &row : registerEffects) {
    SCOPED_TRACE(row.name);
    hostBoardReset();
    hostModelsReset();
    clocksOn();
    rxLog = RxLog{};
    peer = TestPeer{};
    hostLinkAttachPeer(&peerBinding);
    runOnBoard(row.check);
  }
}

// ---------------------------------------------------------------- GPIO

struct GpioInitCase {
  const char *name;
  GPIO_TypeDef *port;
  int bit;
  uint32_t mode, pull, speed, alternate;
  uint32_t moder, otyper, ospeedr, pupdr, afr;
};

TEST_F(BoardModels, GpioInitWritesTheChipsRegisterFields) {
  const GpioInitCase cases[] = {
      {"PA9 terminal TX", GPIOA, 9, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF7_USART1,
       2, 0, 3, 0, 7},
      {"PA0 link TX", GPIOA, 0, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF8_UART4, 2, 0,
       3, 0, 8},
      {"PE15 input pull-up", GPIOE, 15, GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_LOW, 0, 0, 0, 0, 1, 0},
      {"PB3 open drain", GPIOB, 3, GPIO_MODE_OUTPUT_OD, GPIO_PULLDOWN, GPIO_SPEED_FREQ_MEDIUM, 0, 1, 1, 1, 2,
       0},
      {"PD7 analog", GPIOD, 7, GPIO_MODE_ANALOG, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0, 3, 0, 0, 0, 0},
  };
  for (const GpioInitCase &c : cases) {
    SCOPED_TRACE(c.name);
    hostModelsReset();
    clocksOn();
    struct {
      uint32_t MODER, PUPDR, OSPEEDR, AFR[2];
    } before = {c.port->MODER, c.port->PUPDR, c.port->OSPEEDR, {c.port->AFR[0], c.port->AFR[1]}};
    GPIO_InitTypeDef init = {1u << c.bit, c.mode, c.pull, c.speed, c.alternate};
    HAL_GPIO_Init(c.port, &init);
    int b = c.bit;
    EXPECT_EQ((c.port->MODER >> (2 * b)) & 3u, c.moder);
    EXPECT_EQ((c.port->OTYPER >> b) & 1u, c.otyper);
    EXPECT_EQ((c.port->OSPEEDR >> (2 * b)) & 3u, c.ospeedr);
    EXPECT_EQ((c.port->PUPDR >> (2 * b)) & 3u, c.pupdr);
    EXPECT_EQ((c.port->AFR[b >> 3] >> (4 * (b & 7))) & 0xFu, c.afr);
    // The other pins' fields are left as they were.
    uint32_t two = ~(3u << (2 * b));
    EXPECT_EQ(c.port->MODER & two, before.MODER & two);
    EXPECT_EQ(c.port->PUPDR & two, before.PUPDR & two);
    EXPECT_EQ(c.port->OSPEEDR & two, before.OSPEEDR & two);
    uint32_t four = ~(0xFu << (4 * (b & 7)));
    EXPECT_EQ(c.port->AFR[b >> 3] & four, before.AFR[b >> 3] & four);
  }
}

TEST_F(BoardModels, GpioInitSetsEveryPinOfTheMaskAndResetLeavesPinsAnalog) {
  // After reset the DUT-facing pins are analog (they read 0 whatever is
  // driven) until HAL_GPIO_Init makes them inputs.
  EXPECT_EQ(GPIOE->MODER, 0xFFFFFFFFu);
  EXPECT_EQ(GPIOA->MODER, 0xABFFFFFFu);
  GPIO_InitTypeDef init = {0x99FC, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
  HAL_GPIO_Init(GPIOA, &init);
  for (int bit = 0; bit < 16; bit++) {
    uint32_t mode = (GPIOA->MODER >> (2 * bit)) & 3u;
    if (0x99FC & (1u << bit)) {
      EXPECT_EQ(mode, GPIO_MODE_INPUT) << "PA" << bit;
      EXPECT_EQ((GPIOA->PUPDR >> (2 * bit)) & 3u, GPIO_NOPULL) << "PA" << bit;
    } else {
      EXPECT_NE(mode, GPIO_MODE_INPUT) << "PA" << bit;
    }
  }
}

struct ReadCase {
  const char *name;
  uint32_t mode, pull;
  int drive;  // -1 undriven, 0 low, 1 high
  uint32_t odr;
  GPIO_PinState expected;
};

TEST_F(BoardModels, ReadPinFollowsModePullAndHeader) {
  const ReadCase cases[] = {
      {"undriven input", GPIO_MODE_INPUT, GPIO_NOPULL, -1, 0, GPIO_PIN_RESET},
      {"undriven input, pull-up", GPIO_MODE_INPUT, GPIO_PULLUP, -1, 0, GPIO_PIN_SET},
      {"undriven input, pull-down", GPIO_MODE_INPUT, GPIO_PULLDOWN, -1, 0, GPIO_PIN_RESET},
      {"driven high", GPIO_MODE_INPUT, GPIO_NOPULL, 1, 0, GPIO_PIN_SET},
      {"driven low beats pull-up", GPIO_MODE_INPUT, GPIO_PULLUP, 0, 0, GPIO_PIN_RESET},
      {"driven high beats pull-down", GPIO_MODE_INPUT, GPIO_PULLDOWN, 1, 0, GPIO_PIN_SET},
      {"output reads its own level", GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, 0, 1, GPIO_PIN_SET},
      {"analog reads 0", GPIO_MODE_ANALOG, GPIO_PULLUP, 1, 0, GPIO_PIN_RESET},
      {"alternate function reads 0", GPIO_MODE_AF_PP, GPIO_NOPULL, 1, 0, GPIO_PIN_RESET},
  };
  runOnBoard([&] {
    for (const ReadCase &c : cases) {
      SCOPED_TRACE(c.name);
      hostPinsReleaseAll();
      GPIO_InitTypeDef init = {GPIO_PIN_4, c.mode, c.pull, GPIO_SPEED_FREQ_LOW, 0};
      HAL_GPIO_Init(GPIOC, &init);
      GPIOC->ODR = c.odr << 4;
      if (c.drive >= 0) {
        hostPinsDrive(GPIOC, GPIO_PIN_4, c.drive == 1);
      }
      EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_4), c.expected);
      EXPECT_EQ((GPIOC->IDR >> 4) & 1u, (uint32_t)c.expected);
    }
  });
}

TEST_F(BoardModels, PortGReadsOnlyWithVddIO2On) {
  runOnBoard([] {
    GPIO_InitTypeDef init = {GPIO_PIN_All, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
    HAL_GPIO_Init(GPIOG, &init);
    HAL_GPIO_Init(GPIOF, &init);
    hostPinsDrive(GPIOG, GPIO_PIN_3, true);
    hostPinsDrive(GPIOF, GPIO_PIN_3, true);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOG, GPIO_PIN_3), GPIO_PIN_RESET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_3), GPIO_PIN_SET);  // other ports are powered
    HAL_PWREx_EnableVddIO2();
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOG, GPIO_PIN_3), GPIO_PIN_SET);
    hostPinsRelease(GPIOG, GPIO_PIN_3);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOG, GPIO_PIN_3), GPIO_PIN_RESET);
  });
}

// A temporary path for the shared pin-header file.
struct TempPath {
  std::string path;
  TempPath() {
    char dir[] = "/tmp/hosthalXXXXXX";
    path = std::string(mkdtemp(dir)) + "/pins";
  }
  ~TempPath() {
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
};

TEST_F(BoardModels, SharedPinFileIsCreatedAndReadAtEveryRead) {
  TempPath tmp;
  ASSERT_TRUE(hostPinsAttachFile(tmp.path.c_str()));
  // The harness's side: its own mapping of the same file.
  int fd = open(tmp.path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  ASSERT_EQ(st.st_size, (off_t)sizeof(PinHeaderFile));
  auto *file = static_cast<PinHeaderFile *>(
      mmap(nullptr, sizeof(PinHeaderFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(file, MAP_FAILED);
  EXPECT_EQ(file->magic, PIN_HEADER_MAGIC);
  runOnBoard([&] {
    GPIO_InitTypeDef init = {GPIO_PIN_All, GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_LOW, 0};
    HAL_GPIO_Init(GPIOD, &init);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_5), GPIO_PIN_SET);  // undriven, pulled up
    __atomic_store_n(&file->ports[3], pinHeaderWord(GPIO_PIN_5 | GPIO_PIN_6, GPIO_PIN_6),
                     __ATOMIC_RELEASE);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_5), GPIO_PIN_RESET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_6), GPIO_PIN_SET);
    // An in-process drive wins over the file.
    hostPinsDrive(GPIOD, GPIO_PIN_6, false);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_6), GPIO_PIN_RESET);
    __atomic_store_n(&file->ports[3], 0u, __ATOMIC_RELEASE);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_5), GPIO_PIN_SET);
  });
  munmap(file, sizeof(PinHeaderFile));
}

TEST_F(BoardModels, SharedPinFileOfTheWrongShapeIsRefused) {
  TempPath tmp;
  int fd = open(tmp.path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  EXPECT_FALSE(hostPinsAttachFile(tmp.path.c_str()));  // wrong size
  PinHeaderFile wrong = {};
  wrong.magic = 0x12345678u;
  ASSERT_EQ(pwrite(fd, &wrong, sizeof wrong, 0), (ssize_t)sizeof wrong);
  close(fd);
  EXPECT_FALSE(hostPinsAttachFile(tmp.path.c_str()));  // wrong magic
}

// ---------------------------------------------------------------- link receive

TEST_F(BoardModels, LinkBytesReachTheReceiveHookInInterruptContextAtLineRate) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    uint64_t t0 = hostNowUs();
    const uint8_t frame[] = {0xA5, 0x5A, 0x01, 0x0D, 0xB6, 0x6B};
    for (uint8_t b : frame) {
      ASSERT_TRUE(hostLinkPeerSend(b, t0));
    }
    for (size_t i = 0; i < sizeof frame; i++) {
      ASSERT_TRUE(waitEvent(100)) << "byte " << i;
    }
    ASSERT_EQ(rxLog.events.size(), sizeof frame);
    for (size_t i = 0; i < sizeof frame; i++) {
      const RxEvent &ev = rxLog.events[i];
      EXPECT_EQ(ev.kind, RX_DONE);
      EXPECT_EQ(ev.byte, frame[i]);
      EXPECT_TRUE(ev.inInterrupt);
      EXPECT_EQ(ev.rearm, HAL_OK);
      // Each byte arrives one byte time after the previous one.
      EXPECT_NEAR((double)(ev.atUs - t0), (i + 1) * linkByteUs, 2.0) << "byte " << i;
    }
  });
}

TEST_F(BoardModels, NothingIsDeliveredUnlessArmedAndEnabled) {
  runOnBoard([] {
    setUpLink();
    HAL_NVIC_DisableIRQ(UART4_IRQn);
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    hostLinkPeerSend(0x11, hostNowUs());
    EXPECT_FALSE(waitEvent(20));  // interrupt disabled: the byte waits in the receiver
    HAL_NVIC_EnableIRQ(UART4_IRQn);
    ASSERT_TRUE(waitEvent(1));
    EXPECT_EQ(rxLog.events.back().byte, 0x11);

    // Not armed: the byte waits until the next arm, which takes it at once.
    rxLog.rearm = false;
    hostLinkPeerSend(0x22, hostNowUs());
    ASSERT_TRUE(waitEvent(20));
    EXPECT_EQ(rxLog.events.back().byte, 0x22);
    hostLinkPeerSend(0x33, hostNowUs());
    EXPECT_FALSE(waitEvent(20));
    EXPECT_EQ(rxLog.events.size(), 2u);
    uint64_t armedAt = hostNowUs();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    ASSERT_TRUE(waitEvent(1));
    EXPECT_EQ(rxLog.events.back().byte, 0x33);
    EXPECT_EQ(rxLog.events.back().atUs, armedAt);
    EXPECT_EQ(rxLog.events.size(), 3u);
  });
}

void uart4Interrupt(bool enabled) {
  if (enabled) {
    NVIC->ISER[UART4_IRQn / 32] = 1u << (UART4_IRQn % 32);
  } else {
    NVIC->ICER[UART4_IRQn / 32] = 1u << (UART4_IRQn % 32);
  }
}

// Two bytes while the receive interrupt is held off in the interrupt
// controller: the second overruns. The hook's re-arm for the waiting byte
// clears the error code, so the library keeps the new reception armed and
// reports the overrun no more (as the chip's library does).
TEST_F(BoardModels, OverrunWithARearmingHookKeepsReceptionArmed) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    uart4Interrupt(false);
    hostLinkPeerSend(0x41, hostNowUs());
    hostLinkPeerSend(0x42, hostNowUs());
    EXPECT_FALSE(waitEvent(10));
    EXPECT_TRUE(UART4->ISR & USART_ISR_ORE);
    uart4Interrupt(true);
    ASSERT_TRUE(waitEvent(1));
    ASSERT_TRUE(waitEvent(1));
    ASSERT_EQ(rxLog.events.size(), 2u);
    EXPECT_EQ(rxLog.events[0].kind, RX_DONE);
    EXPECT_EQ(rxLog.events[0].byte, 0x41);
    EXPECT_EQ(rxLog.events[0].rearm, HAL_OK);
    EXPECT_EQ(rxLog.events[1].kind, RX_ERROR);
    EXPECT_EQ(rxLog.events[1].errorCode, HAL_UART_ERROR_NONE);
    EXPECT_TRUE(rxLog.events[1].inInterrupt);
    EXPECT_FALSE(UART4->ISR & USART_ISR_ORE);
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_BUSY_RX);
    // The second byte is lost; the next one is received.
    hostLinkPeerSend(0x43, hostNowUs());
    ASSERT_TRUE(waitEvent(20));
    EXPECT_EQ(rxLog.events.back().kind, RX_DONE);
    EXPECT_EQ(rxLog.events.back().byte, 0x43);
  });
}

// Without a re-arm in the hook the overrun stays on record: the library
// ends the reception and reports HAL_UART_ERROR_ORE.
TEST_F(BoardModels, OverrunWithoutARearmEndsTheReception) {
  runOnBoard([] {
    setUpLink();
    rxLog.rearm = false;
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    uart4Interrupt(false);
    hostLinkPeerSend(0x41, hostNowUs());
    hostLinkPeerSend(0x42, hostNowUs());
    EXPECT_FALSE(waitEvent(10));
    uart4Interrupt(true);
    ASSERT_TRUE(waitEvent(1));
    ASSERT_TRUE(waitEvent(1));
    ASSERT_EQ(rxLog.events.size(), 2u);
    EXPECT_EQ(rxLog.events[0].byte, 0x41);
    EXPECT_EQ(rxLog.events[1].kind, RX_ERROR);
    EXPECT_EQ(rxLog.events[1].errorCode & HAL_UART_ERROR_ORE, HAL_UART_ERROR_ORE);
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_READY);
    // A new arm works again; the byte that waited meanwhile comes first.
    hostLinkPeerSend(0x43, hostNowUs());
    EXPECT_FALSE(waitEvent(20));
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    ASSERT_TRUE(waitEvent(1));
    EXPECT_EQ(rxLog.events.back().kind, RX_DONE);
    EXPECT_EQ(rxLog.events.back().byte, 0x43);
  });
}

// The PC may look at the receiver late (a stalled process in real time):
// bytes that are all due by then still reach an armed reception one by one.
TEST_F(BoardModels, BytesFoundLateStillReachAnArmedReceptionInOrder) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    osDelay(20);
    // Sent long ago: all three arrived before this moment.
    ASSERT_TRUE(hostLinkPeerSend(0x81, 0));
    ASSERT_TRUE(hostLinkPeerSend(0x82, 0));
    ASSERT_TRUE(hostLinkPeerSend(0x83, 0));
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(waitEvent(1));
    }
    ASSERT_EQ(rxLog.events.size(), 3u);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(rxLog.events[i].kind, RX_DONE);
      EXPECT_EQ(rxLog.events[i].byte, 0x81 + i);
    }
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_BUSY_RX);
  });
}

// A serial device as the link, written by the test: what its far end has
// paced on the line reaches the PC in one read.
struct DeviceLink {
  int fds[2] = {-1, -1};
  DeviceLink() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    hostLinkUseFd(fds[0]);
  }
  ~DeviceLink() {
    close(fds[0]);
    close(fds[1]);
  }
  void farEndSends(const uint8_t *bytes, size_t len) { EXPECT_EQ(write(fds[1], bytes, len), (ssize_t)len); }
};

// Bytes read from the device in one burst have all arrived: an armed
// reception takes them at once, in order, with no byte time between them;
// held off, the second waits behind RDR for as long as a real line would
// have taken to bring it, and overruns only after that.
struct DeviceBurst {
  const char *name;
  uint64_t heldOffUs;  // the receive interrupt is held off that long (0: not at all)
  bool secondLost;
};

const DeviceBurst deviceBursts[] = {
    {"armed: every byte at once", 0, false},
    {"held off for half a byte time: the second byte waits behind RDR", 520, false},
    {"held off for one and a half byte times: the second byte overruns", 1560, true},
};

TEST_F(BoardModels, BytesReadFromTheDeviceHaveArrivedAndWaitBehindAFullReceiverAsOnTheLine) {
  for (const DeviceBurst &row : deviceBursts) {
    SCOPED_TRACE(row.name);
    hostBoardReset();
    hostModelsReset();
    clocksOn();
    rxLog = RxLog{};
    rxLog.wake = osMessageQueueNew(16, 1, nullptr);
    DeviceLink device;
    runOnBoard([&] {
      setUpLink();
      ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
      const uint8_t frame[] = {0xA5, 0x5A, 0x01, 0x0D, 0xB6, 0x6B};
      uart4Interrupt(row.heldOffUs == 0);
      const uint64_t t0 = hostNowUs();
      device.farEndSends(frame, sizeof frame);
      if (row.heldOffUs > 0) {
        hostBusyWaitUs(row.heldOffUs);
        EXPECT_EQ((UART4->ISR & USART_ISR_ORE) != 0, row.secondLost);
        uart4Interrupt(true);
      }
      // One event a byte: the byte, or the error hook for the lost one.
      while (rxLog.events.size() < sizeof frame && waitEvent(20)) {
      }
      std::vector<uint8_t> got;
      size_t errors = 0;
      for (const RxEvent &ev : rxLog.events) {
        if (ev.kind == RX_DONE) {
          got.push_back(ev.byte);
        } else {
          errors++;
        }
      }
      std::vector<uint8_t> sent(frame, frame + sizeof frame);
      if (row.secondLost) {
        sent.erase(sent.begin() + 1);
      }
      EXPECT_EQ(got, sent);
      EXPECT_EQ(errors, row.secondLost ? 1u : 0u);
      ASSERT_FALSE(rxLog.events.empty());
      // No byte time is added between bytes the PC already has.
      EXPECT_LT((double)(rxLog.events.back().atUs - t0), row.heldOffUs + linkByteUs / 2);
    });
  }
}

// With nothing armed the first byte waits in RDR and the rest overrun. The
// next arm enables the error interrupt before the receive interrupt, so the
// overrun is taken in between: the error hook learns of it, the reception
// ends, and the byte that waited is flushed as one with nothing armed.
TEST_F(BoardModels, ArmingWithAnOverrunPendingReportsItAndFlushesTheWaitingByte) {
  runOnBoard([] {
    setUpLink();
    hostLinkPeerSend(0x51, hostNowUs());
    hostLinkPeerSend(0x52, hostNowUs());
    hostLinkPeerSend(0x53, hostNowUs());
    EXPECT_FALSE(waitEvent(10));
    EXPECT_EQ(UART4->ISR & (USART_ISR_RXNE | USART_ISR_ORE), USART_ISR_RXNE | USART_ISR_ORE);
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    ASSERT_TRUE(waitEvent(1));
    ASSERT_EQ(rxLog.events.size(), 1u);
    EXPECT_EQ(rxLog.events[0].kind, RX_ERROR);
    EXPECT_EQ(rxLog.events[0].errorCode & HAL_UART_ERROR_ORE, HAL_UART_ERROR_ORE);
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_READY);
    EXPECT_EQ(UART4->ISR & (USART_ISR_RXNE | USART_ISR_ORE), 0u);
    // Armed again, the next byte is received.
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    hostLinkPeerSend(0x54, hostNowUs());
    ASSERT_TRUE(waitEvent(20));
    EXPECT_EQ(rxLog.events.back().kind, RX_DONE);
    EXPECT_EQ(rxLog.events.back().byte, 0x54);
  });
}

TEST_F(BoardModels, TransmitTimeOutStopsReception) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    hostRegForce(&UART4->ISR, USART_ISR_TXE, 0);  // a stalled transmitter
    const uint8_t bytes[] = {0xA5, 0x5A};
    uint32_t tick0 = HAL_GetTick();
    EXPECT_EQ(HAL_UART_Transmit(&huart4, bytes, sizeof bytes, 100), HAL_TIMEOUT);
    EXPECT_EQ(HAL_GetTick() - tick0, 101u);  // more than 100 ticks
    EXPECT_TRUE(peer.got.empty());
    EXPECT_EQ(huart4.gState, HAL_UART_STATE_READY);
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_READY);
    EXPECT_EQ(huart4.Lock, HAL_UNLOCKED);
    hostLinkPeerSend(0x61, hostNowUs());
    EXPECT_FALSE(waitEvent(20));
    // The transmitter runs again: the next transmit goes out.
    hostRegRelease(&UART4->ISR);
    EXPECT_EQ(HAL_UART_Transmit(&huart4, bytes, sizeof bytes, 100), HAL_OK);
    EXPECT_EQ(peer.got.size(), 2u);
  });
}

TEST_F(BoardModels, RearmDuringATransmitIsRefusedByTheLock) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    // A byte that arrives in the middle of a 4-byte transmit.
    hostLinkPeerSend(0x71, hostNowUs() + 500);
    const uint8_t bytes[] = {1, 2, 3, 4};
    EXPECT_EQ(HAL_UART_Transmit(&huart4, bytes, sizeof bytes, 100), HAL_OK);
    ASSERT_EQ(rxLog.events.size(), 1u);
    EXPECT_EQ(rxLog.events[0].byte, 0x71);
    EXPECT_EQ(rxLog.events[0].rearm, HAL_BUSY);
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_READY);  // reception stays off
    while (waitEvent(0)) {
    }
    hostLinkPeerSend(0x72, hostNowUs());
    EXPECT_FALSE(waitEvent(20));
    // Outside a transmit the same re-arm is taken.
    EXPECT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    ASSERT_TRUE(waitEvent(1));
    EXPECT_EQ(rxLog.events.back().byte, 0x72);
    EXPECT_EQ(rxLog.events.back().rearm, HAL_OK);
  });
}

TEST_F(BoardModels, ArmAndTransmitRefuseBadArguments) {
  runOnBoard([] {
    setUpLink();
    const uint8_t byte = 0;
    EXPECT_EQ(HAL_UART_Transmit(&huart4, &byte, 0, 100), HAL_ERROR);
    EXPECT_EQ(HAL_UART_Transmit(&huart4, nullptr, 1, 100), HAL_ERROR);
    EXPECT_EQ(HAL_UART_Receive_IT(&huart4, nullptr, 1), HAL_ERROR);
    EXPECT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    EXPECT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_BUSY);  // already armed
    EXPECT_TRUE(peer.got.empty());
  });
}

// ---------------------------------------------------------------- line times

TEST_F(BoardModels, TransmitTakesItsLineTimeInSimulatedTime) {
  runOnBoard([] {
    setUpLink();
    setUpUart(&huart1, USART1, 115200);
    uint8_t frame[12];
    for (size_t i = 0; i < sizeof frame; i++) {
      frame[i] = (uint8_t)(0x30 + i);
    }
    uint64_t t0 = hostNowUs();
    ASSERT_EQ(HAL_UART_Transmit(&huart4, frame, sizeof frame, 100), HAL_OK);
    uint64_t t1 = hostNowUs();
    EXPECT_NEAR((double)(t1 - t0), 12 * linkByteUs, 1.0);  // 12.5 ms
    ASSERT_EQ(peer.got.size(), sizeof frame);
    for (size_t i = 0; i < sizeof frame; i++) {
      EXPECT_EQ(peer.got[i].byte, frame[i]);
      EXPECT_NEAR((double)(peer.got[i].atUs - t0), (i + 1) * linkByteUs, 1.0);
    }
    // Oversampling by 8 encodes the same rate in BRR differently.
    huart4.Init.OverSampling = UART_OVERSAMPLING_8;
    ASSERT_EQ(HAL_UART_Init(&huart4), HAL_OK);
    const uint64_t t3 = hostNowUs();
    ASSERT_EQ(HAL_UART_Transmit(&huart4, frame, sizeof frame, 100), HAL_OK);
    EXPECT_NEAR((double)(hostNowUs() - t3), 12 * 10.0 * 13333 / 128.0, 1.0);
    char line[23];
    memset(line, 'x', sizeof line);
    uint64_t t2 = hostNowUs();
    ASSERT_EQ(HAL_UART_Transmit(&huart1, (const uint8_t *)line, sizeof line, 100), HAL_OK);
    EXPECT_NEAR((double)(hostNowUs() - t2), 23 * terminalByteUs, 1.0);  // about 2 ms
  });
}

// A wait that the PC ends late (hostStallNextWakeUs) delays no byte behind
// it: the firmware's bytes keep the line's schedule, back to back after the
// TXE or TC it waited for; its own time after the wait is still kept.
struct LateWake {
  const char *name;
  double stallBytes;  // the first wait of the first transmit ends that late
  size_t firstLen;
  double delayBytes;  // the firmware's own busy wait between the transmits
  size_t secondLen;   // 0: no second transmit
  bool secondFollows; // the second starts where the first ended (else when called)
};

const LateWake lateWakes[] = {
    {"a TXE wait woken late: the bytes behind it keep the schedule", 2.5, 3, 0, 0, false},
    {"a TC wait woken late: the next transmit follows at once", 1.5, 1, 0, 2, true},
    {"the firmware's own delay after a late wake is kept", 1.5, 1, 2, 1, false},
};

TEST_F(BoardModels, ALateWakeDelaysNoByteBehindIt) {
  for (const LateWake &row : lateWakes) {
    SCOPED_TRACE(row.name);
    hostBoardReset();
    hostModelsReset();
    clocksOn();
    peer = TestPeer{};
    hostLinkAttachPeer(&peerBinding);
    runOnBoard([&] {
      setUpLink();
      const uint8_t bytes[] = {0x11, 0x22, 0x33};
      const uint64_t t0 = hostNowUs();
      hostStallNextWakeUs((uint64_t)(row.stallBytes * linkByteUs));
      ASSERT_EQ(HAL_UART_Transmit(&huart4, bytes, (uint16_t)row.firstLen, 100), HAL_OK);
      EXPECT_GE((double)(hostNowUs() - t0), row.stallBytes * linkByteUs);  // the stall did happen
      if (row.delayBytes > 0) {
        hostBusyWaitUs((uint64_t)(row.delayBytes * linkByteUs));
      }
      const uint64_t called = hostNowUs();
      if (row.secondLen > 0) {
        ASSERT_EQ(HAL_UART_Transmit(&huart4, bytes, (uint16_t)row.secondLen, 100), HAL_OK);
      }
      ASSERT_EQ(peer.got.size(), row.firstLen + row.secondLen);
      for (size_t i = 0; i < row.firstLen; i++) {
        EXPECT_NEAR((double)(peer.got[i].atUs - t0), (i + 1) * linkByteUs, 1.0) << "byte " << i;
      }
      const double secondStart = row.secondFollows ? t0 + row.firstLen * linkByteUs : (double)called;
      for (size_t i = 0; i < row.secondLen; i++) {
        EXPECT_NEAR((double)peer.got[row.firstLen + i].atUs, secondStart + (i + 1) * linkByteUs, 1.0)
            << "byte " << row.firstLen + i;
      }
    });
  }
}

TEST_F(BoardModels, TickCountsSimulatedMillisecondsAndDelayWaitsOneMore) {
  runOnBoard([] {
    uint32_t tick0 = HAL_GetTick();
    uint64_t t0 = hostNowUs();
    HAL_Delay(5);
    uint32_t ticks = HAL_GetTick() - tick0;
    EXPECT_EQ(ticks, 6u);
    EXPECT_GE(hostNowUs() - t0, 5000u);
    EXPECT_LE(hostNowUs() - t0, 6000u);
  });
}

// ---------------------------------------------------------------- terminal

TEST_F(BoardModels, TerminalBytesAreWrittenAtOnceUnchanged) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  hostTerminalUseFd(fds[1]);
  const uint8_t text[] = {0x1B, 0x5B, 0x33, 0x32, 0x6D, 'O', 'K', 0x00, 0xFF, 0x0D, 0x0A};
  runOnBoard([&] {
    setUpUart(&huart1, USART1, 115200);
    ASSERT_EQ(HAL_UART_Transmit(&huart1, text, sizeof text, 100), HAL_OK);
    // Right after the call, before anything else runs, the reader has them.
    uint8_t got[64];
    ssize_t n = read(fds[0], got, sizeof got);
    ASSERT_EQ(n, (ssize_t)sizeof text);
    EXPECT_EQ(memcmp(got, text, sizeof text), 0);
  });
  close(fds[0]);
  close(fds[1]);
}

TEST_F(BoardModels, TerminalFileGetsEachTransmitAtOnce) {
  TempPath tmp;
  ASSERT_TRUE(hostTerminalOpen(tmp.path.c_str()));
  int reader = open(tmp.path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  runOnBoard([&] {
    setUpUart(&huart1, USART1, 115200);
    const uint8_t first[] = {'a', 'b', 'c'};
    ASSERT_EQ(HAL_UART_Transmit(&huart1, first, sizeof first, 100), HAL_OK);
    char got[8] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 3);
    EXPECT_STREQ(got, "abc");
  });
  close(reader);
}

TEST_F(BoardModels, TerminalTransmitLongerThanItsTimeOutIsCut) {
  runOnBoard([] {
    ASSERT_EQ(configureClocks(), HAL_OK);
    setUpUart(&huart1, USART1, 115200);
    static uint8_t big[2000];
    memset(big, 'y', sizeof big);
    uint32_t tick0 = HAL_GetTick();
    EXPECT_EQ(HAL_UART_Transmit(&huart1, big, sizeof big, 100), HAL_TIMEOUT);
    EXPECT_EQ(HAL_GetTick() - tick0, 101u);
  });
  // The bytes that start within the time-out: the library gives up once
  // more than 100 ticks have passed, that is within 100 to 101 ms.
  EXPECT_GE(terminalBytes.size(), (size_t)(100000 / terminalByteUs));
  EXPECT_LE(terminalBytes.size(), (size_t)(101000 / terminalByteUs) + 1);
}

// ---------------------------------------------------------------- set-up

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
    RCC_ClkInitTypeDef clk = {RCC_CLOCKTYPE_SYSCLK, RCC_SYSCLKSOURCE_PLLCLK, RCC_SYSCLK_DIV1,
                              RCC_HCLK_DIV1, RCC_HCLK_DIV1};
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
    runOnBoard([&f] {
      EXPECT_EQ(f.call(), HAL_OK) << "the call fails without the fault";
    });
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
