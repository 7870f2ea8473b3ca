// Device part of our peripheral-library layer: the interrupt numbers, the
// USART register block and its bits, and the core intrinsics that Core
// calls. Register layouts and bit positions are the STM32L496's, so code
// written against them means the same on the board and on the simulated
// board.
#pragma once

#include <stdint.h>

// Exception and interrupt numbers of the STM32L496 (negative: core
// exceptions, counted from the end of the core's vector block).
typedef enum {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  USART1_IRQn = 37,
  UART4_IRQn = 52,
} IRQn_Type;

// Lowest and highest IRQn that the priority table of the interrupt
// controller covers.
#define HAL_IRQN_FIRST (-16)
#define HAL_IRQN_LAST 90

// Priority bits implemented by this chip's interrupt controller.
#define __NVIC_PRIO_BITS 4

// One USART/UART's registers, in the chip's order.
typedef struct USART_TypeDef {
  volatile uint32_t CR1;
  volatile uint32_t CR2;
  volatile uint32_t CR3;
  volatile uint32_t BRR;
  volatile uint32_t GTPR;
  volatile uint32_t RTOR;
  volatile uint32_t RQR;
  volatile uint32_t ISR;
  volatile uint32_t ICR;
  volatile uint32_t RDR;
  volatile uint32_t TDR;
} USART_TypeDef;

#define USART_CR1_UE (1u << 0)
#define USART_CR1_RE (1u << 2)
#define USART_CR1_TE (1u << 3)
#define USART_CR1_RXNEIE (1u << 5)
#define USART_CR1_TCIE (1u << 6)
#define USART_CR1_TXEIE (1u << 7)
#define USART_CR1_PEIE (1u << 8)
#define USART_CR1_PS (1u << 9)
#define USART_CR1_PCE (1u << 10)
#define USART_CR1_M0 (1u << 12)
#define USART_CR1_OVER8 (1u << 15)
#define USART_CR1_M1 (1u << 28)

#define USART_CR2_STOP_0 (1u << 12)
#define USART_CR2_STOP_1 (1u << 13)
#define USART_CR2_STOP (USART_CR2_STOP_0 | USART_CR2_STOP_1)

#define USART_CR3_EIE (1u << 0)
#define USART_CR3_RTSE (1u << 8)
#define USART_CR3_CTSE (1u << 9)
#define USART_CR3_ONEBIT (1u << 11)

#define USART_ISR_PE (1u << 0)
#define USART_ISR_FE (1u << 1)
#define USART_ISR_NE (1u << 2)
#define USART_ISR_ORE (1u << 3)
#define USART_ISR_IDLE (1u << 4)
#define USART_ISR_RXNE (1u << 5)
#define USART_ISR_TC (1u << 6)
#define USART_ISR_TXE (1u << 7)
#define USART_ISR_TEACK (1u << 21)
#define USART_ISR_REACK (1u << 22)

#define USART_ICR_PECF (1u << 0)
#define USART_ICR_FECF (1u << 1)
#define USART_ICR_NECF (1u << 2)
#define USART_ICR_ORECF (1u << 3)

#if defined(PLATFORM_HOST)
// The simulated board's UART blocks; the host HAL plays the hardware side.
extern USART_TypeDef hostUsart1;
extern USART_TypeDef hostUart4;
#define USART1 (&hostUsart1)
#define UART4 (&hostUart4)
#else
#define USART1 ((USART_TypeDef *)0x40013800UL)
#define UART4 ((USART_TypeDef *)0x40004C00UL)
#endif

#ifdef __cplusplus
extern "C" {
#endif
#if defined(PLATFORM_HOST)
// Masks every maskable interrupt. The firmware does this only on its way to
// a halt (Error_Handler, fault handlers) and spins afterwards, which a PC
// cannot tell from a hang; the simulated board therefore stops right here:
// a message on standard error, the heap figures, non-zero exit status.
// Kernel critical sections do not come through here.
void hostCpuDisableIrq(void);
static inline void __disable_irq(void) { hostCpuDisableIrq(); }
#else
static inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }
#endif
#ifdef __cplusplus
}
#endif
