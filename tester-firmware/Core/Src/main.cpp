// Reset to running tasks: library and clock set-up, the terminal and link
// UARTs, the DUT-facing inputs, then the three queues and three tasks.
#include "main.h"

#include "message.h"
#include "reporterTask.h"
#include "sequencerTask.h"
#include "serialTask.h"

// Brings the tester from reset to a running scheduler; after that the tasks and interrupt handlers
// do the work. They meet through the handles defined here: bytes from huart4 pass through
// serialQueue to the serial task, its messages through messageQueue to the sequencer, and report
// lines through reporterQueue to the reporter, which prints them on huart1. Hardware comes first,
// clock before UARTs, then the kernel objects. A clock or UART set-up call that fails ends in
// Error_Handler.
UART_HandleTypeDef huart1;
UART_HandleTypeDef huart4;

osThreadId_t sequencerTaskHandle;
osThreadId_t reporterTaskHandle;
osThreadId_t serialTaskHandle;
osMessageQueueId_t reporterQueueHandle;
osMessageQueueId_t serialQueueHandle;
osMessageQueueId_t messageQueueHandle;

// No record supplies memory: every object comes from the kernel heap, which
// is sized so that every creation succeeds.
const osThreadAttr_t sequencerTask_attributes = {.name = "sequencerTask",
                                                 .attr_bits = 0,
                                                 .cb_mem = NULL,
                                                 .cb_size = 0,
                                                 .stack_mem = NULL,
                                                 .stack_size = SEQUENCER_STACK_BYTES,
                                                 .priority = osPriorityLow,
                                                 .tz_module = 0,
                                                 .reserved = 0};
// Ranks above the other two tasks, so when the sequencer yields after queuing a report, the
// waiting reporter is picked first and the line is out before testing goes on.
const osThreadAttr_t reporterTask_attributes = {.name = "reporterTask",
                                                .attr_bits = 0,
                                                .cb_mem = NULL,
                                                .cb_size = 0,
                                                .stack_mem = NULL,
                                                .stack_size = REPORTER_STACK_BYTES,
                                                .priority = osPriorityNormal,
                                                .tz_module = 0,
                                                .reserved = 0};
// Equal to the sequencer, whose final loop yields forever: a yield never hands over to a lower
// priority, so a lower serial task would starve there.
const osThreadAttr_t serialTask_attributes = {.name = "serialTask",
                                              .attr_bits = 0,
                                              .cb_mem = NULL,
                                              .cb_size = 0,
                                              .stack_mem = NULL,
                                              .stack_size = SERIAL_STACK_BYTES,
                                              .priority = osPriorityLow,
                                              .tz_module = 0,
                                              .reserved = 0};
const osMessageQueueAttr_t reporterQueue_attributes = {
    .name = REPORTER_QUEUE_NAME, .attr_bits = 0, .cb_mem = NULL, .cb_size = 0, .mq_mem = NULL, .mq_size = 0};
const osMessageQueueAttr_t serialQueue_attributes = {
    .name = "serialQueue", .attr_bits = 0, .cb_mem = NULL, .cb_size = 0, .mq_mem = NULL, .mq_size = 0};
const osMessageQueueAttr_t messageQueue_attributes = {
    .name = "messageQueue", .attr_bits = 0, .cb_mem = NULL, .cb_size = 0, .mq_mem = NULL, .mq_size = 0};

int main(void) {
  // Runs HAL_MspInit, which turns on the PWR clock that the voltage scaling in SystemClock_Config
  // needs.
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_USART1_UART_Init();
  MX_UART4_Init();

  osKernelInitialize();
  // Items are copied, but a Report_t carries only a pointer to its text; the reporter frees that
  // block after printing.
  reporterQueueHandle = osMessageQueueNew(QUEUE_DEPTH, sizeof(Report_t), &reporterQueue_attributes);
  // One item is one received byte. The receive hook puts without waiting, so bytes arriving while
  // the queue is full are dropped.
  serialQueueHandle = osMessageQueueNew(QUEUE_DEPTH, sizeof(uint8_t), &serialQueue_attributes);
  messageQueueHandle = osMessageQueueNew(QUEUE_DEPTH, sizeof(Message_t), &messageQueue_attributes);
  sequencerTaskHandle = osThreadNew(StartSequencerTask, NULL, &sequencerTask_attributes);
  reporterTaskHandle = osThreadNew(StartReporterTask, NULL, &reporterTask_attributes);
  serialTaskHandle = osThreadNew(StartSerialTask, NULL, &serialTask_attributes);
  osKernelStart();

  for (;;) {
  }
}

// HSI 16 MHz -> PLL (M 1, N 8, R 2) -> 64 MHz system clock, all buses at
// 64 MHz, 3 flash wait states.
void SystemClock_Config(void) {
  RCC_OscInitTypeDef osc = {};
  RCC_ClkInitTypeDef clk = {};

  // Range 1 must hold before the clock rises: range 2 allows 26 MHz at most.
  if (HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1) != HAL_OK) {
    Error_Handler();
  }
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  osc.HSIState = RCC_HSI_ON;
  osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  osc.PLL.PLLState = RCC_PLL_ON;
  osc.PLL.PLLSource = RCC_PLLSOURCE_HSI;
  // 16 MHz / 1 * 8 gives a 128 MHz VCO; output R halves it to the 64 MHz used as system clock.
  osc.PLL.PLLM = 1;
  osc.PLL.PLLN = 8;
  osc.PLL.PLLP = RCC_PLLP_DIV2;
  osc.PLL.PLLQ = RCC_PLLQ_DIV2;
  osc.PLL.PLLR = RCC_PLLR_DIV2;
  if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
    Error_Handler();
  }
  clk.ClockType = RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  clk.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  clk.AHBCLKDivider = RCC_SYSCLK_DIV1;
  clk.APB1CLKDivider = RCC_HCLK_DIV1;
  clk.APB2CLKDivider = RCC_HCLK_DIV1;
  // Also updates SystemCoreClock and the tick, so later baud rate sums start from 64 MHz.
  if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_3) != HAL_OK) {
    Error_Handler();
  }
}

namespace {

// Instance must be set before HAL_UART_Init, which calls HAL_UART_MspInit, and that picks pins and
// clocks by it.
void uartInit(UART_HandleTypeDef *huart, USART_TypeDef *instance, uint32_t baudRate) {
  huart->Instance = instance;
  huart->Init.BaudRate = baudRate;
  huart->Init.WordLength = UART_WORDLENGTH_8B;
  huart->Init.StopBits = UART_STOPBITS_1;
  huart->Init.Parity = UART_PARITY_NONE;
  huart->Init.Mode = UART_MODE_TX_RX;
  huart->Init.HwFlowCtl = UART_HWCONTROL_NONE;
  huart->Init.OverSampling = UART_OVERSAMPLING_16;
  huart->Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
  huart->AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
  if (HAL_UART_Init(huart) != HAL_OK) {
    Error_Handler();
  }
}

// The DUT-facing inputs, port by port, in the order the board brings them up.
struct InputBank {
  GPIO_TypeDef *port;
  uint32_t mask;
};

}  // namespace

// At 64 MHz the divider rounds to 556, giving about 115108 baud.
void MX_USART1_UART_Init(void) { uartInit(&huart1, USART1, 115200); }

// Reception is not armed here; the serial task does that once its queue exists.
void MX_UART4_Init(void) { uartInit(&huart4, UART4, 9600); }

void MX_GPIO_Init(void) {
  // A port ignores register writes until its clock is on, so these precede the loop below.
  __HAL_RCC_GPIOE_CLK_ENABLE();
  __HAL_RCC_GPIOC_CLK_ENABLE();
  __HAL_RCC_GPIOF_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();
  __HAL_RCC_GPIOB_CLK_ENABLE();
  __HAL_RCC_GPIOG_CLK_ENABLE();
  __HAL_RCC_GPIOD_CLK_ENABLE();
  // Port G is powered from VddIO2: without it its inputs read nothing true.
  HAL_PWREx_EnableVddIO2();

  // Bit n stands for pin n. 0x99FC leaves out PA0, PA1, PA9 and PA10, the UART pins, and PA13 and
  // PA14, the debug port.
  const InputBank banks[] = {
      {GPIOE, 0xFFFF}, {GPIOC, 0x3FFF}, {GPIOF, 0xFFFF}, {GPIOA, 0x99FC},
      {GPIOB, 0xFFFF}, {GPIOG, 0xFFFF}, {GPIOD, 0xFFFF},
  };
  for (const InputBank &bank : banks) {
    GPIO_InitTypeDef init = {};
    init.Pin = bank.mask;
    init.Mode = GPIO_MODE_INPUT;
    // The sequencer later calls enablePullUp for the rows that need a pull-up.
    init.Pull = GPIO_NOPULL;
    HAL_GPIO_Init(bank.port, &init);
  }
}

extern "C" void Error_Handler(void) {
  __disable_irq();
  // With interrupts masked nothing runs any more: the board stays halted
  // until it is reset. (The simulated board stops in __disable_irq.)
  for (;;) {
  }
}
