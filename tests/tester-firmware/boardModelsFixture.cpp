// The board suites' fixture: the board's jobs, the receive log, the peer,
// the terminal capture and the firmware's set-up (boardModelsFixture.h).
#include "boardModelsFixture.h"

UART_HandleTypeDef huart4;
UART_HandleTypeDef huart1;

// The link's vector, as the firmware has it.
extern "C" void UART4_IRQHandler(void) { HAL_UART_IRQHandler(&huart4); }

// The library's low-level hooks, counted.
int mspInitCalls;
// HAL_UART_Init calls its hook only for a handle still in the reset state, so this counts
// first-time set-ups.
int uartMspInitCalls;
extern "C" void HAL_MspInit(void) { mspInitCalls++; }
extern "C" void HAL_UART_MspInit(UART_HandleTypeDef *) { uartMspInitCalls++; }

namespace {

// ---------------------------------------------------------------- board runs

struct BoardJob {
  std::function<void()> body;
  bool finished = false;
};

// Sets the flag only after the body returns, then sleeps for good without touching the job again,
// as the job lives on runOnBoard's stack.
void jobTask(void *arg) {
  BoardJob *job = static_cast<BoardJob *>(arg);
  job->body();
  job->finished = true;
  for (;;) {
    osDelay(1000000);
  }
}

bool jobFinished(void *ctx) { return static_cast<BoardJob *>(ctx)->finished; }

}  // namespace

// Runs the body in a low-priority thread and drives the host until jobFinished sees the flag.
// Reaching limitMs first fails the test.
void runOnBoard(std::function<void()> body, uint64_t limitMs) {
  BoardJob job;
  job.body = std::move(body);
  osThreadAttr_t attr = {};
  attr.name = "job";
  attr.stack_size = 2048;
  attr.priority = osPriorityLow;
  ASSERT_NE(osThreadNew(jobTask, &job, &attr), nullptr);
  ASSERT_EQ(hostRunUntil(limitMs, jobFinished, &job), HOST_RUN_DONE);
}

RxLog rxLog;
uint8_t rxByte;

namespace {

// Uses a zero timeout because the receive callbacks can run in interrupt context, where a queue
// put may not block. If the queue is full the token is dropped, but the event is already in the
// log.
void wakeTask() {
  uint8_t token = 0;
  if (rxLog.wake != nullptr) {
    osMessageQueuePut(rxLog.wake, &token, 0, 0);
  }
}

}  // namespace

// Takes one token per call, so an event logged earlier lets the next call return at once. False
// means no token came within ms; the details are in rxLog.events.
bool waitEvent(uint32_t ms) {
  uint8_t token;
  return osMessageQueueGet(rxLog.wake, &token, nullptr, ms) == osOK;
}

extern "C" void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) {
  // The byte and error code are copied before re-arming, since HAL_UART_Receive_IT clears
  // ErrorCode and reuses rxByte. Without rearm, the result field stays HAL_OK.
  RxEvent ev = {RX_DONE, rxByte, hostNowUs(), hostInInterrupt(), HAL_OK, huart->ErrorCode};
  if (rxLog.rearm) {
    ev.rearm = HAL_UART_Receive_IT(huart, &rxByte, 1);
  }
  rxLog.events.push_back(ev);
  wakeTask();
}

// The 0 and HAL_OK are fillers: no byte is recorded here and reception is not re-armed.
extern "C" void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart) {
  rxLog.events.push_back({RX_ERROR, 0, hostNowUs(), hostInInterrupt(), HAL_OK, huart->ErrorCode});
  wakeTask();
}

TestPeer peer;

namespace {

void peerGot(void *ctx, uint8_t byte, uint64_t atUs) { static_cast<TestPeer *>(ctx)->got.push_back({byte, atUs}); }

}  // namespace

const HostLinkPeer peerBinding = {&peer, peerGot};

std::string terminalBytes;

void captureTerminal(void *, const uint8_t *data, size_t len, bool) {
  // Appending by length keeps zero bytes, and output accumulates across calls.
  terminalBytes.append(reinterpret_cast<const char *>(data), len);
}

// Clearing the whole handle puts it back in the reset state, so HAL_UART_Init runs its low-level
// hook again.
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

HAL_StatusTypeDef configureClocks() {
  if (HAL_Init() != HAL_OK || HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1) != HAL_OK) {
    return HAL_ERROR;
  }
  RCC_OscInitTypeDef osc = {};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  osc.HSIState = RCC_HSI_ON;
  osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  // M = 1, N = 8, R = 2: the 16 MHz HSI gives 16 * 8 / 2 = 64 MHz for SYSCLK.
  osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSI, 1, 8, RCC_PLLP_DIV2, RCC_PLLQ_DIV2, RCC_PLLR_DIV2};
  if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
    return HAL_ERROR;
  }
  // All dividers are 1, so both peripheral buses, and the UARTs clocked from them, also run at 64
  // MHz.
  RCC_ClkInitTypeDef clk = {RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2,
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

void clocksOn() {
  const HalRccClock all[] = {HAL_RCC_CLK_GPIOA, HAL_RCC_CLK_GPIOB,  HAL_RCC_CLK_GPIOC, HAL_RCC_CLK_GPIOD,
                             HAL_RCC_CLK_GPIOE, HAL_RCC_CLK_GPIOF,  HAL_RCC_CLK_GPIOG, HAL_RCC_CLK_GPIOH,
                             HAL_RCC_CLK_PWR,   HAL_RCC_CLK_USART1, HAL_RCC_CLK_UART4};
  for (HalRccClock c : all) {
    halRccEnableClock(c);
  }
}

void setUpLink() {
  ASSERT_EQ(configureClocks(), HAL_OK);
  setUpUart(&huart4, UART4, 9600);
  // The interrupt is enabled last, because its handler works on huart4.
  HAL_NVIC_SetPriority(UART4_IRQn, 5, 0);
  HAL_NVIC_EnableIRQ(UART4_IRQn);
}
