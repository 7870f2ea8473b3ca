// UART part of our peripheral-library layer: the handle, its settings, the
// blocking transmit and the interrupt-driven receive.
//
// How the library behaves when things go wrong (the firmware must live with
// each of these; the same source runs on every board):
//
// - Receive overrun. The receiver holds one byte in its data register until
//   the interrupt handler takes it. A byte that completes while the
//   previous one is still unread is lost and latches the overrun flag
//   (ORE). This happens whether or not a reception is armed: a byte that
//   arrives with nothing armed waits in the data register, and the next
//   one overruns. The next time the interrupt runs with a reception armed,
//   the handler clears ORE, adds HAL_UART_ERROR_ORE to ErrorCode and first
//   hands over the waiting byte. Then:
//   - if that byte completed the reception and the receive-complete hook
//     re-armed it (HAL_UART_Receive_IT clears ErrorCode), the overrun is no
//     longer on record: HAL_UART_ErrorCallback runs with ErrorCode
//     HAL_UART_ERROR_NONE and the new reception stays armed;
//   - otherwise the reception ends (RxState back to HAL_UART_STATE_READY,
//     the receive interrupts off), ErrorCode keeps HAL_UART_ERROR_ORE and
//     HAL_UART_ErrorCallback runs. Nothing re-arms by itself.
// - Transmit time-out. HAL_UART_Transmit gives up once more than Timeout
//   ms of the 1 ms tick have passed since it started; it returns
//   HAL_TIMEOUT and also stops any reception on the same handle (RxState
//   ready, receive interrupts off).
// - Handle lock. HAL_UART_Transmit holds the handle's lock for the whole
//   blocking transmit. Interrupts are still served meanwhile, so a byte
//   received during a transmit reaches the receive-complete hook, and a
//   HAL_UART_Receive_IT made there (a re-arm) is refused with HAL_BUSY:
//   reception then stays off.
#pragma once

#include "stm32l4xx_hal_def.h"

typedef struct {
  uint32_t BaudRate;
  uint32_t WordLength;  // UART_WORDLENGTH_*; includes the parity bit
  uint32_t StopBits;    // UART_STOPBITS_*
  uint32_t Parity;      // UART_PARITY_*
  uint32_t Mode;        // UART_MODE_*
  uint32_t HwFlowCtl;   // UART_HWCONTROL_*
  uint32_t OverSampling;
  uint32_t OneBitSampling;
  uint32_t ClockPrescaler;
} UART_InitTypeDef;

typedef struct {
  uint32_t AdvFeatureInit;  // UART_ADVFEATURE_*, or-ed; NO_INIT for none
  uint32_t TxPinLevelInvert;
  uint32_t RxPinLevelInvert;
  uint32_t DataInvert;
  uint32_t Swap;
  uint32_t OverrunDisable;
  uint32_t DMADisableonRxError;
  uint32_t MSBFirst;
} UART_AdvFeatureInitTypeDef;

// Handle states (gState for transmit and set-up, RxState for reception).
typedef uint32_t HAL_UART_StateTypeDef;
#define HAL_UART_STATE_RESET 0x00u
#define HAL_UART_STATE_READY 0x20u
#define HAL_UART_STATE_BUSY 0x24u
#define HAL_UART_STATE_BUSY_TX 0x21u
#define HAL_UART_STATE_BUSY_RX 0x22u
#define HAL_UART_STATE_TIMEOUT 0xA0u
#define HAL_UART_STATE_ERROR 0xE0u

// ErrorCode bits.
#define HAL_UART_ERROR_NONE 0x00u
#define HAL_UART_ERROR_PE 0x01u
#define HAL_UART_ERROR_NE 0x02u
#define HAL_UART_ERROR_FE 0x04u
#define HAL_UART_ERROR_ORE 0x08u

typedef struct __UART_HandleTypeDef {
  USART_TypeDef *Instance;
  UART_InitTypeDef Init;
  UART_AdvFeatureInitTypeDef AdvancedInit;
  const uint8_t *pTxBuffPtr;
  uint16_t TxXferSize;
  volatile uint16_t TxXferCount;
  uint8_t *pRxBuffPtr;  // where the next received byte goes
  uint16_t RxXferSize;
  volatile uint16_t RxXferCount;  // bytes still to receive
  HAL_LockTypeDef Lock;
  volatile HAL_UART_StateTypeDef gState;
  volatile HAL_UART_StateTypeDef RxState;
  volatile uint32_t ErrorCode;
} UART_HandleTypeDef;

// Settings (the chip's register field values, in place).
#define UART_WORDLENGTH_7B USART_CR1_M1
#define UART_WORDLENGTH_8B 0x0u
#define UART_WORDLENGTH_9B USART_CR1_M0
#define UART_STOPBITS_0_5 USART_CR2_STOP_0
#define UART_STOPBITS_1 0x0u
#define UART_STOPBITS_1_5 (USART_CR2_STOP_0 | USART_CR2_STOP_1)
#define UART_STOPBITS_2 USART_CR2_STOP_1
#define UART_PARITY_NONE 0x0u
#define UART_PARITY_EVEN USART_CR1_PCE
#define UART_PARITY_ODD (USART_CR1_PCE | USART_CR1_PS)
#define UART_MODE_RX USART_CR1_RE
#define UART_MODE_TX USART_CR1_TE
#define UART_MODE_TX_RX (USART_CR1_TE | USART_CR1_RE)
#define UART_HWCONTROL_NONE 0x0u
#define UART_HWCONTROL_RTS USART_CR3_RTSE
#define UART_HWCONTROL_CTS USART_CR3_CTSE
#define UART_HWCONTROL_RTS_CTS (USART_CR3_RTSE | USART_CR3_CTSE)
#define UART_OVERSAMPLING_16 0x0u
#define UART_OVERSAMPLING_8 USART_CR1_OVER8
#define UART_ONE_BIT_SAMPLE_DISABLE 0x0u
#define UART_ONE_BIT_SAMPLE_ENABLE USART_CR3_ONEBIT
#define UART_PRESCALER_DIV1 0x0u
#define UART_ADVFEATURE_NO_INIT 0x0u

#ifdef __cplusplus
extern "C" {
#endif
// Sets the UART up from huart->Init. On the first call for a handle (gState
// HAL_UART_STATE_RESET) it calls HAL_UART_MspInit first. HAL_ERROR when the
// settings cannot be met (e.g. a baud rate the kernel clock cannot make).
HAL_StatusTypeDef HAL_UART_Init(UART_HandleTypeDef *huart);
// Sends Size bytes and returns when the last one has left the line
// (busy-waits). HAL_ERROR and nothing sent for no data or Size 0; HAL_BUSY
// when a transmit holds the handle; HAL_TIMEOUT as described above.
HAL_StatusTypeDef HAL_UART_Transmit(UART_HandleTypeDef *huart, const uint8_t *pData, uint16_t Size,
                                    uint32_t Timeout);
// Arms the reception of Size bytes into pData; the interrupt handler stores
// them and calls HAL_UART_RxCpltCallback after the last. HAL_BUSY when a
// reception is already armed or the handle is locked; HAL_ERROR for no
// buffer or Size 0.
HAL_StatusTypeDef HAL_UART_Receive_IT(UART_HandleTypeDef *huart, uint8_t *pData, uint16_t Size);
// The UART interrupt's work; the firmware's UARTx_IRQHandler calls it.
void HAL_UART_IRQHandler(UART_HandleTypeDef *huart);

// Hooks with empty weak defaults; the firmware replaces them.
void HAL_UART_MspInit(UART_HandleTypeDef *huart);
void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart);
void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart);

// Vector-table entries of the UARTs' interrupts; the firmware defines the
// ones it enables (an interrupt without a handler halts the board).
void USART1_IRQHandler(void);
void UART4_IRQHandler(void);
#ifdef __cplusplus
}
#endif
