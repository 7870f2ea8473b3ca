// Host HAL: the UART library over the simulated UARTs. The handle logic
// (states, lock, time-outs, the interrupt handler's order of work) is the
// library's; the line itself is hostLink.cpp. Failure modes are described
// in stm32l4xx_hal_uart.h.
#include "halHost.h"
#include "hostBoard.h"
#include "hostLink.h"

// The firmware's link handle, if it has one: the default UART4 interrupt
// entry passes the interrupt to it.
extern UART_HandleTypeDef huart4 __attribute__((weak));

namespace {

constexpr uint32_t lseHz = 32768;

uint32_t frameBits(const UART_InitTypeDef &init) {
  uint32_t word = 8;
  if (init.WordLength == UART_WORDLENGTH_7B) {
    word = 7;
  } else if (init.WordLength == UART_WORDLENGTH_9B) {
    word = 9;
  }
  uint32_t stop = (init.StopBits == UART_STOPBITS_2 || init.StopBits == UART_STOPBITS_1_5) ? 2 : 1;
  return 1 + word + stop;  // start bit, data (parity included), stop bits
}

uint64_t byteTimeNs(const UART_HandleTypeDef *huart) {
  return (uint64_t)frameBits(huart->Init) * 1000000000ull / huart->Init.BaudRate;
}

// Kernel clock of the UART, as selected by HAL_RCCEx_PeriphCLKConfig.
uint32_t kernelClockHz(const USART_TypeDef *u) {
  const HostRccRecord *rcc = hostRccRecord();
  bool link = u == UART4;
  uint32_t source = link ? rcc->uart4ClockSource : rcc->usart1ClockSource;
  switch (source) {
    case RCC_UART4CLKSOURCE_SYSCLK:
      return rcc->sysclkHz;
    case RCC_UART4CLKSOURCE_HSI:
      return HSI_VALUE;
    case RCC_UART4CLKSOURCE_LSE:
      return lseHz;
    default:
      return link ? rcc->pclk1Hz : rcc->pclk2Hz;
  }
}

bool timedOut(uint32_t tickstart, uint32_t timeout) {
  if (timeout == HAL_MAX_DELAY) {
    return false;
  }
  return HAL_GetTick() - tickstart > timeout || timeout == 0;
}

void stopReception(UART_HandleTypeDef *huart) {
  huart->Instance->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
  huart->Instance->CR3 &= ~USART_CR3_EIE;
  huart->RxState = HAL_UART_STATE_READY;
}

// A transmit that ran out of time leaves the handle ready, with reception
// stopped too.
HAL_StatusTypeDef abortOnTimeout(UART_HandleTypeDef *huart) {
  huart->Instance->CR1 &= ~USART_CR1_TXEIE;
  stopReception(huart);
  huart->gState = HAL_UART_STATE_READY;
  huart->Lock = HAL_UNLOCKED;
  return HAL_TIMEOUT;
}

uint64_t ceilUs(uint64_t ns) { return (ns + 999) / 1000; }

void busyWaitUntilUs(uint64_t us) {
  uint64_t now = hostNowUs();
  if (us > now) {
    hostBusyWaitUs(us - now);
  }
}

// The terminal: all bytes that start within the time-out are written at
// once, then their line time passes.
bool sendTerminal(UART_HandleTypeDef *huart, const uint8_t *data, uint16_t size, uint32_t timeout,
                  uint32_t tickstart) {
  uint64_t byteNs = byteTimeNs(huart);
  uint64_t count = size;
  if (timeout != HAL_MAX_DELAY) {
    uint64_t fit = (uint64_t)timeout * 1000000ull / byteNs + 1;
    count = fit < count ? fit : count;
  }
  uint64_t startNs = hostNowUs() * 1000;
  hostTerminalWrite(data, (size_t)count);
  busyWaitUntilUs(ceilUs(startNs + count * byteNs));
  huart->TxXferCount = (uint16_t)(size - count);
  if (count == size) {
    return true;
  }
  while (!timedOut(tickstart, timeout)) {
    hostBusyWaitUs(1000);
  }
  return false;
}

// The link: byte by byte, each taken by the transmitter once the previous
// one has left and the transmitter runs.
bool sendLink(UART_HandleTypeDef *huart, const uint8_t *data, uint16_t size, uint32_t timeout,
              uint32_t tickstart) {
  uint64_t byteNs = byteTimeNs(huart);
  uint64_t lineFreeNs = hostNowUs() * 1000;
  for (uint16_t i = 0; i < size; i++) {
    for (;;) {
      uint64_t nowNs = hostNowUs() * 1000;
      bool lineFree = nowNs + 1000 > lineFreeNs;  // within the current microsecond
      if (lineFree && hostLinkTxReady()) {
        break;
      }
      if (timedOut(tickstart, timeout)) {
        return false;
      }
      if (lineFree) {
        hostBusyWaitUs(1000);  // stalled transmitter: look again next tick
      } else {
        busyWaitUntilUs(ceilUs(lineFreeNs));
      }
    }
    uint64_t nowNs = hostNowUs() * 1000;
    uint64_t startNs = nowNs >= lineFreeNs + 1000 ? nowNs : lineFreeNs;
    lineFreeNs = startNs + byteNs;
    // The far end has the byte only once its stop bit has left the line: a
    // peer that saw it earlier could answer while this transmit still runs,
    // which no real DUT can.
    busyWaitUntilUs(ceilUs(lineFreeNs));
    hostLinkTxByte(data[i], ceilUs(lineFreeNs));
    huart->TxXferCount = (uint16_t)(size - i - 1);
  }
  return true;
}

// One received byte into the armed buffer; the last one completes the
// reception.
void receiveByte(UART_HandleTypeDef *huart) {
  USART_TypeDef *u = huart->Instance;
  uint8_t byte = (uint8_t)u->RDR;
  u->ISR &= ~USART_ISR_RXNE;  // reading RDR empties it
  *huart->pRxBuffPtr++ = byte;
  huart->RxXferCount--;
  if (huart->RxXferCount != 0) {
    return;
  }
  stopReception(huart);
  HAL_UART_RxCpltCallback(huart);
}

}  // namespace

extern "C" {

__weak void HAL_UART_MspInit(UART_HandleTypeDef *huart) { (void)huart; }
__weak void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) { (void)huart; }
__weak void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart) { (void)huart; }

__weak void UART4_IRQHandler(void) {
  if (&huart4 != nullptr) {
    HAL_UART_IRQHandler(&huart4);
    return;
  }
  // Nobody owns the link: silence its interrupt rather than storm.
  UART4->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
  UART4->CR3 &= ~USART_CR3_EIE;
}

HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart) {
  if (huart == nullptr || huart->Instance == nullptr) {
    return HAL_ERROR;
  }
  if (huart->gState == HAL_UART_STATE_RESET) {
    huart->Lock = HAL_UNLOCKED;
    HAL_UART_MspInit(huart);
  }
  huart->gState = HAL_UART_STATE_BUSY;
  USART_TypeDef *u = huart->Instance;
  u->CR1 &= ~USART_CR1_UE;
  bool link = u == UART4;
  if (hostHalStepFails(link ? HOST_HAL_STEP_UART_INIT_LINK : HOST_HAL_STEP_UART_INIT_TERMINAL)) {
    return HAL_ERROR;
  }
  const UART_InitTypeDef &init = huart->Init;
  uint32_t clock = kernelClockHz(u);
  uint32_t brr = init.BaudRate == 0 ? 0 : (clock + init.BaudRate / 2) / init.BaudRate;
  if (brr < 16 || brr > 0xFFFF) {
    return HAL_ERROR;  // this baud rate cannot be made from the kernel clock
  }
  u->BRR = brr;
  u->CR1 = init.WordLength | init.Parity | init.Mode | init.OverSampling;
  u->CR2 = init.StopBits;
  u->CR3 = init.HwFlowCtl | init.OneBitSampling;
  u->ISR = USART_ISR_TXE | USART_ISR_TC | USART_ISR_TEACK | USART_ISR_REACK;
  u->CR1 |= USART_CR1_UE;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  if (link) {
    hostLinkConfigure(init.BaudRate, frameBits(init));
    hostLinkRegisterIrq();
  }
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout) {
  if (huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0) {
    return HAL_ERROR;
  }
  if (huart->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  huart->Lock = HAL_LOCKED;  // held for the whole transmit
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  uint32_t tickstart = HAL_GetTick();
  huart->pTxBuffPtr = pData;
  huart->TxXferSize = Size;
  huart->TxXferCount = Size;
  bool sent = huart->Instance == USART1 ? sendTerminal(huart, pData, Size, Timeout, tickstart)
                                        : sendLink(huart, pData, Size, Timeout, tickstart);
  if (!sent) {
    return abortOnTimeout(huart);
  }
  huart->gState = HAL_UART_STATE_READY;
  huart->Lock = HAL_UNLOCKED;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size) {
  if (huart->RxState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0) {
    return HAL_ERROR;
  }
  if (huart->Lock == HAL_LOCKED) {
    return HAL_BUSY;
  }
  huart->Lock = HAL_LOCKED;
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxXferCount = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  huart->Lock = HAL_UNLOCKED;
  USART_TypeDef *u = huart->Instance;
  u->CR3 |= USART_CR3_EIE;
  u->CR1 |= USART_CR1_RXNEIE | (huart->Init.Parity != UART_PARITY_NONE ? USART_CR1_PEIE : 0);
  // A byte already waiting in the receiver interrupts at once.
  if (!hostInInterrupt()) {
    hostServiceInterrupts();
  }
  return HAL_OK;
}

void HAL_UART_IRQHandler(UART_HandleTypeDef *huart) {
  USART_TypeDef *u = huart->Instance;
  uint32_t isr = u->ISR;
  uint32_t cr1 = u->CR1;
  uint32_t cr3 = u->CR3;
  bool rxReady = (isr & USART_ISR_RXNE) && (cr1 & USART_CR1_RXNEIE);
  bool overrun = (isr & USART_ISR_ORE) && ((cr1 & USART_CR1_RXNEIE) || (cr3 & USART_CR3_EIE));
  if (!overrun) {
    if (rxReady) {
      receiveByte(huart);
    }
    return;
  }
  u->ISR &= ~USART_ISR_ORE;  // cleared through ICR on the chip
  huart->ErrorCode |= HAL_UART_ERROR_ORE;
  // The byte that did arrive is still handed over first.
  if (rxReady) {
    receiveByte(huart);
  }
  // An overrun is a blocking error: the reception ends, whatever the hook
  // has armed meanwhile (a re-arm also cleared the error code: the error
  // hook still learns of the overrun).
  huart->ErrorCode |= HAL_UART_ERROR_ORE;
  stopReception(huart);
  HAL_UART_ErrorCallback(huart);
}

}  // extern "C"
