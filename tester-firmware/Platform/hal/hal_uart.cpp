// USART1 and UART4 of the STM32L496: set-up, polling transmit and the
// interrupt-driven receive, with the library's behaviour on overrun,
// transmit time-out and a locked handle (see stm32l4xx_hal_uart.h).
#include "halInternal.h"
#include "stm32l4xx_hal.h"

namespace {

// The library waits this long (ms) for the transmitter and receiver to
// acknowledge their enable.
constexpr uint32_t UART_ENABLE_ACK_TIMEOUT_MS = 0x1FFFFFFu;

bool tryLock(UART_HandleTypeDef *huart) {
  if (huart->Lock == HAL_LOCKED) {
    return false;
  }
  huart->Lock = HAL_LOCKED;
  return true;
}

void unlock(UART_HandleTypeDef *huart) { huart->Lock = HAL_UNLOCKED; }

// Reception off: its interrupts disabled, the receive side ready again.
void endReception(UART_HandleTypeDef *huart) {
  huart->Instance->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE);
  huart->Instance->CR3 &= ~USART_CR3_EIE;
  huart->RxState = HAL_UART_STATE_READY;
}

// Frame, directions, flow control and baud rate from huart->Init.
// HAL_ERROR when the kernel clock cannot make the baud rate.
HAL_StatusTypeDef configure(UART_HandleTypeDef *huart) {
  USART_TypeDef *u = huart->Instance;
  const UART_InitTypeDef &init = huart->Init;
  const uint32_t cr1Fields = USART_CR1_M0 | USART_CR1_M1 | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE |
                             USART_CR1_RE | USART_CR1_OVER8;
  u->CR1 = (u->CR1 & ~cr1Fields) | ((init.WordLength | init.Parity | init.Mode | init.OverSampling) & cr1Fields);
  u->CR2 = (u->CR2 & ~USART_CR2_STOP) | (init.StopBits & USART_CR2_STOP);
  const uint32_t cr3Fields = USART_CR3_RTSE | USART_CR3_CTSE | USART_CR3_ONEBIT;
  u->CR3 = (u->CR3 & ~cr3Fields) | ((init.HwFlowCtl | init.OneBitSampling) & cr3Fields);

  const uint32_t clock = halUartKernelClock(u);
  if (clock == 0 || init.BaudRate == 0) {
    return HAL_ERROR;
  }
  const bool over8 = init.OverSampling == UART_OVERSAMPLING_8;
  const uint32_t div = over8 ? (2u * clock + init.BaudRate / 2u) / init.BaudRate
                             : (clock + init.BaudRate / 2u) / init.BaudRate;
  if (div < 0x10u || div > 0xFFFFu) {
    return HAL_ERROR;
  }
  u->BRR = over8 ? ((div & 0xFFF0u) | ((div & 0x000Fu) >> 1)) : div;
  return HAL_OK;
}

bool waitAck(USART_TypeDef *u, uint32_t flag) {
  const uint32_t start = HAL_GetTick();
  while ((u->ISR & flag) == 0) {
    if ((HAL_GetTick() - start) > UART_ENABLE_ACK_TIMEOUT_MS) {
      return false;
    }
    halPortWait();
  }
  return true;
}

// Waits for an ISR flag to be set. On time-out the transmit gives up as the
// library does: transmit and receive interrupts off, both sides ready. The
// flag is looked at once more when the time is seen to be up, so that an
// interrupt that ran between the flag's look and the tick's (or a PC that
// stalled the simulated board there) is not taken for a stuck transmitter.
bool waitTxFlag(UART_HandleTypeDef *huart, uint32_t flag, uint32_t start, uint32_t timeout) {
  while ((huart->Instance->ISR & flag) == 0) {
    const bool late = timeout != HAL_MAX_DELAY && (timeout == 0 || (HAL_GetTick() - start) > timeout);
    if (late && (huart->Instance->ISR & flag) == 0) {
      huart->Instance->CR1 &= ~(USART_CR1_RXNEIE | USART_CR1_PEIE | USART_CR1_TXEIE);
      huart->Instance->CR3 &= ~USART_CR3_EIE;
      huart->gState = HAL_UART_STATE_READY;
      huart->RxState = HAL_UART_STATE_READY;
      return false;
    }
    halPortWait();
  }
  return true;
}

// One received byte into the armed buffer; after the last one reception
// ends and the receive-complete hook runs. A byte with nothing armed is
// discarded.
void receiveByte(UART_HandleTypeDef *huart) {
  USART_TypeDef *u = huart->Instance;
  if (huart->RxState != HAL_UART_STATE_BUSY_RX) {
    u->RQR = USART_RQR_RXFRQ;
    return;
  }
  const uint32_t mask = (huart->Init.WordLength == UART_WORDLENGTH_9B) ? 0x1FFu : 0xFFu;
  *huart->pRxBuffPtr = static_cast<uint8_t>(u->RDR & mask);
  huart->pRxBuffPtr++;
  huart->RxXferCount = static_cast<uint16_t>(huart->RxXferCount - 1u);
  if (huart->RxXferCount != 0) {
    return;
  }
  endReception(huart);
  HAL_UART_RxCpltCallback(huart);
}

}  // namespace

extern "C" {

__weak void HAL_UART_MspInit(UART_HandleTypeDef *huart) { (void)huart; }
__weak void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) { (void)huart; }
__weak void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart) { (void)huart; }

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
  if (configure(huart) != HAL_OK) {
    return HAL_ERROR;
  }
  // Plain asynchronous mode: no LIN, no clock output, no smartcard,
  // half-duplex or IrDA.
  u->CR2 &= ~(USART_CR2_LINEN | USART_CR2_CLKEN);
  u->CR3 &= ~(USART_CR3_SCEN | USART_CR3_HDSEL | USART_CR3_IREN);
  u->CR1 |= USART_CR1_UE;

  huart->ErrorCode = HAL_UART_ERROR_NONE;
  if ((u->CR1 & USART_CR1_TE) && !waitAck(u, USART_ISR_TEACK)) {
    return HAL_TIMEOUT;
  }
  if ((u->CR1 & USART_CR1_RE) && !waitAck(u, USART_ISR_REACK)) {
    return HAL_TIMEOUT;
  }
  huart->gState = HAL_UART_STATE_READY;
  huart->RxState = HAL_UART_STATE_READY;
  return HAL_OK;
}

// Holds the handle's lock for the whole transmit; interrupts are served
// meanwhile.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout) {
  if (huart->gState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0) {
    return HAL_ERROR;
  }
  if (!tryLock(huart)) {
    return HAL_BUSY;
  }
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->gState = HAL_UART_STATE_BUSY_TX;
  const uint32_t start = HAL_GetTick();
  huart->pTxBuffPtr = pData;
  huart->TxXferSize = Size;
  huart->TxXferCount = Size;
  while (huart->TxXferCount > 0) {
    if (!waitTxFlag(huart, USART_ISR_TXE, start, Timeout)) {
      unlock(huart);
      return HAL_TIMEOUT;
    }
    huart->Instance->TDR = *huart->pTxBuffPtr++;
    huart->TxXferCount = static_cast<uint16_t>(huart->TxXferCount - 1u);
  }
  if (!waitTxFlag(huart, USART_ISR_TC, start, Timeout)) {
    unlock(huart);
    return HAL_TIMEOUT;
  }
  huart->gState = HAL_UART_STATE_READY;
  unlock(huart);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size) {
  if (huart->RxState != HAL_UART_STATE_READY) {
    return HAL_BUSY;
  }
  if (pData == nullptr || Size == 0) {
    return HAL_ERROR;
  }
  if (!tryLock(huart)) {
    return HAL_BUSY;
  }
  huart->pRxBuffPtr = pData;
  huart->RxXferSize = Size;
  huart->RxXferCount = Size;
  huart->ErrorCode = HAL_UART_ERROR_NONE;
  huart->RxState = HAL_UART_STATE_BUSY_RX;
  unlock(huart);
  // Errors (overrun, framing, noise) interrupt too; then data.
  huart->Instance->CR3 |= USART_CR3_EIE;
  huart->Instance->CR1 |= (huart->Init.Parity != UART_PARITY_NONE) ? (USART_CR1_RXNEIE | USART_CR1_PEIE)
                                                                   : USART_CR1_RXNEIE;
  return HAL_OK;
}

// A received byte goes to the armed buffer. On an error the waiting byte is
// still handed over first; an overrun then ends the reception (undoing a
// re-arm made by the hook) and the error hook runs; other errors are
// reported through the error hook with the reception left armed.
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart) {
  USART_TypeDef *u = huart->Instance;
  const uint32_t isr = u->ISR;
  const uint32_t cr1 = u->CR1;
  const uint32_t cr3 = u->CR3;
  const uint32_t errors = isr & (USART_ISR_PE | USART_ISR_FE | USART_ISR_ORE | USART_ISR_NE);

  if (errors == 0) {
    if ((isr & USART_ISR_RXNE) && (cr1 & USART_CR1_RXNEIE)) {
      receiveByte(huart);
    }
    return;
  }
  if ((cr3 & USART_CR3_EIE) == 0 && (cr1 & (USART_CR1_RXNEIE | USART_CR1_PEIE)) == 0) {
    return;
  }
  if ((isr & USART_ISR_PE) && (cr1 & USART_CR1_PEIE)) {
    u->ICR = USART_ICR_PECF;
    huart->ErrorCode |= HAL_UART_ERROR_PE;
  }
  if ((isr & USART_ISR_FE) && (cr3 & USART_CR3_EIE)) {
    u->ICR = USART_ICR_FECF;
    huart->ErrorCode |= HAL_UART_ERROR_FE;
  }
  if ((isr & USART_ISR_NE) && (cr3 & USART_CR3_EIE)) {
    u->ICR = USART_ICR_NECF;
    huart->ErrorCode |= HAL_UART_ERROR_NE;
  }
  if ((isr & USART_ISR_ORE) && ((cr1 & USART_CR1_RXNEIE) || (cr3 & USART_CR3_EIE))) {
    u->ICR = USART_ICR_ORECF;
    huart->ErrorCode |= HAL_UART_ERROR_ORE;
  }
  if (huart->ErrorCode == HAL_UART_ERROR_NONE) {
    return;
  }
  if ((isr & USART_ISR_RXNE) && (cr1 & USART_CR1_RXNEIE)) {
    receiveByte(huart);
  }
  if (huart->ErrorCode & HAL_UART_ERROR_ORE) {
    endReception(huart);
    HAL_UART_ErrorCallback(huart);
    return;
  }
  HAL_UART_ErrorCallback(huart);
  huart->ErrorCode = HAL_UART_ERROR_NONE;
}

}  // extern "C"
