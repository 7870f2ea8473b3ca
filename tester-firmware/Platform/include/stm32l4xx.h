// Device part of our peripheral-library layer: the interrupt numbers, the
// register blocks of the peripherals that the library programs (and their
// bits), where each block sits, and the core intrinsics that Core calls.
// Layouts, offsets and bit positions are the STM32L496's and its
// Cortex-M4's, so code written against them means the same on every board.
//
// What differs per board comes from halPort.h, found on the include path of
// the board's own folder (Platform/stm32l4/include, Platform/host/include):
// the type of a register field (HalReg32, HalReg8), how a block's address
// becomes a pointer (HAL_PERIPHERAL), the intrinsics, and halPortWait, the
// pause inside every polling loop of the library.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "halPort.h"
#include "system_stm32l4xx.h"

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

// ---- USART / UART --------------------------------------------------------

typedef struct USART_TypeDef {
  HalReg32 CR1;   // 0x00
  HalReg32 CR2;   // 0x04
  HalReg32 CR3;   // 0x08
  HalReg32 BRR;   // 0x0C
  HalReg32 GTPR;  // 0x10
  HalReg32 RTOR;  // 0x14
  HalReg32 RQR;   // 0x18
  HalReg32 ISR;   // 0x1C
  HalReg32 ICR;   // 0x20
  HalReg32 RDR;   // 0x24
  HalReg32 TDR;   // 0x28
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

#define USART_CR2_CLKEN (1u << 11)
#define USART_CR2_STOP_0 (1u << 12)
#define USART_CR2_STOP_1 (1u << 13)
#define USART_CR2_STOP (USART_CR2_STOP_0 | USART_CR2_STOP_1)
#define USART_CR2_LINEN (1u << 14)

#define USART_CR3_EIE (1u << 0)
#define USART_CR3_IREN (1u << 1)
#define USART_CR3_HDSEL (1u << 3)
#define USART_CR3_SCEN (1u << 5)
#define USART_CR3_RTSE (1u << 8)
#define USART_CR3_CTSE (1u << 9)
#define USART_CR3_ONEBIT (1u << 11)

#define USART_RQR_RXFRQ (1u << 3)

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
#define USART_ICR_IDLECF (1u << 4)
#define USART_ICR_TCCF (1u << 6)

// ---- GPIO ----------------------------------------------------------------

typedef struct GPIO_TypeDef {
  HalReg32 MODER;    // 0x00
  HalReg32 OTYPER;   // 0x04
  HalReg32 OSPEEDR;  // 0x08
  HalReg32 PUPDR;    // 0x0C
  HalReg32 IDR;      // 0x10
  HalReg32 ODR;      // 0x14
  HalReg32 BSRR;     // 0x18
  HalReg32 LCKR;     // 0x1C
  HalReg32 AFR[2];   // 0x20
  HalReg32 BRR;      // 0x28
  HalReg32 ASCR;     // 0x2C
} GPIO_TypeDef;

// ---- Reset and clock control ----------------------------------------------

typedef struct RCC_TypeDef {
  HalReg32 CR;           // 0x00
  HalReg32 ICSCR;        // 0x04
  HalReg32 CFGR;         // 0x08
  HalReg32 PLLCFGR;      // 0x0C
  HalReg32 PLLSAI1CFGR;  // 0x10
  HalReg32 PLLSAI2CFGR;  // 0x14
  HalReg32 CIER;         // 0x18
  HalReg32 CIFR;         // 0x1C
  HalReg32 CICR;         // 0x20
  HalReg32 RESERVED0;
  HalReg32 AHB1RSTR;  // 0x28
  HalReg32 AHB2RSTR;  // 0x2C
  HalReg32 AHB3RSTR;  // 0x30
  HalReg32 RESERVED1;
  HalReg32 APB1RSTR1;  // 0x38
  HalReg32 APB1RSTR2;  // 0x3C
  HalReg32 APB2RSTR;   // 0x40
  HalReg32 RESERVED2;
  HalReg32 AHB1ENR;  // 0x48
  HalReg32 AHB2ENR;  // 0x4C
  HalReg32 AHB3ENR;  // 0x50
  HalReg32 RESERVED3;
  HalReg32 APB1ENR1;  // 0x58
  HalReg32 APB1ENR2;  // 0x5C
  HalReg32 APB2ENR;   // 0x60
  HalReg32 RESERVED4;
  HalReg32 AHB1SMENR;  // 0x68
  HalReg32 AHB2SMENR;  // 0x6C
  HalReg32 AHB3SMENR;  // 0x70
  HalReg32 RESERVED5;
  HalReg32 APB1SMENR1;  // 0x78
  HalReg32 APB1SMENR2;  // 0x7C
  HalReg32 APB2SMENR;   // 0x80
  HalReg32 RESERVED6;
  HalReg32 CCIPR;  // 0x88
  HalReg32 RESERVED7;
  HalReg32 BDCR;  // 0x90
  HalReg32 CSR;   // 0x94
} RCC_TypeDef;

#define RCC_CR_MSION (1u << 0)
#define RCC_CR_MSIRDY (1u << 1)
#define RCC_CR_MSIRGSEL (1u << 3)
#define RCC_CR_MSIRANGE_Pos 4u  // 4 bits
#define RCC_CR_HSION (1u << 8)
#define RCC_CR_HSIRDY (1u << 10)
#define RCC_CR_HSEON (1u << 16)
#define RCC_CR_HSERDY (1u << 17)
#define RCC_CR_PLLON (1u << 24)
#define RCC_CR_PLLRDY (1u << 25)

#define RCC_ICSCR_HSITRIM_Pos 24u  // 7 bits on the L496
#define RCC_ICSCR_HSITRIM_Msk (0x7Fu << RCC_ICSCR_HSITRIM_Pos)

#define RCC_CFGR_SW_Msk 0x3u
#define RCC_CFGR_SWS_Pos 2u
#define RCC_CFGR_SWS_Msk (0x3u << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_HPRE_Pos 4u
#define RCC_CFGR_HPRE_Msk (0xFu << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_PPRE1_Pos 8u
#define RCC_CFGR_PPRE1_Msk (0x7u << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE2_Pos 11u
#define RCC_CFGR_PPRE2_Msk (0x7u << RCC_CFGR_PPRE2_Pos)

#define RCC_PLLCFGR_PLLSRC_Msk 0x3u
#define RCC_PLLCFGR_PLLM_Pos 4u  // M - 1, 4 bits on the L496
#define RCC_PLLCFGR_PLLN_Pos 8u  // 7 bits
#define RCC_PLLCFGR_PLLPEN (1u << 16)
#define RCC_PLLCFGR_PLLQEN (1u << 20)
#define RCC_PLLCFGR_PLLQ_Pos 21u  // Q / 2 - 1
#define RCC_PLLCFGR_PLLREN (1u << 24)
#define RCC_PLLCFGR_PLLR_Pos 25u  // R / 2 - 1
#define RCC_PLLCFGR_PLLPDIV_Pos 27u

#define RCC_CSR_MSISRANGE_Pos 8u  // 4 bits

// Kernel-clock selection fields of CCIPR, two bits each.
#define RCC_CCIPR_USART1SEL_Pos 0u
#define RCC_CCIPR_USART2SEL_Pos 2u
#define RCC_CCIPR_USART3SEL_Pos 4u
#define RCC_CCIPR_UART4SEL_Pos 6u

// Bus clock switches.
#define RCC_AHB2ENR_GPIOAEN (1u << 0)  // GPIOB..GPIOH follow at bits 1..7
#define RCC_APB1ENR1_UART4EN (1u << 19)
#define RCC_APB1ENR1_PWREN (1u << 28)
#define RCC_APB2ENR_SYSCFGEN (1u << 0)
#define RCC_APB2ENR_USART1EN (1u << 14)

// ---- Power control ----------------------------------------------------------

typedef struct PWR_TypeDef {
  HalReg32 CR1;  // 0x00
  HalReg32 CR2;  // 0x04
  HalReg32 CR3;  // 0x08
  HalReg32 CR4;  // 0x0C
  HalReg32 SR1;  // 0x10
  HalReg32 SR2;  // 0x14
  HalReg32 SCR;  // 0x18
} PWR_TypeDef;

#define PWR_CR1_VOS_Msk (0x3u << 9)
#define PWR_CR2_IOSV (1u << 9)
#define PWR_SR2_VOSF (1u << 10)

// ---- Flash interface -----------------------------------------------------

typedef struct FLASH_TypeDef {
  HalReg32 ACR;      // 0x00
  HalReg32 PDKEYR;   // 0x04
  HalReg32 KEYR;     // 0x08
  HalReg32 OPTKEYR;  // 0x0C
  HalReg32 SR;       // 0x10
  HalReg32 CR;       // 0x14
} FLASH_TypeDef;

#define FLASH_ACR_LATENCY_Msk 0x7u
#define FLASH_ACR_ICEN (1u << 9)
#define FLASH_ACR_DCEN (1u << 10)

// ---- Cortex-M4 core peripherals ------------------------------------------

// System control block from CPUID (0xE000ED00) to SHCSR.
typedef struct SCB_Type {
  HalReg32 CPUID;   // 0x00
  HalReg32 ICSR;    // 0x04
  HalReg32 VTOR;    // 0x08
  HalReg32 AIRCR;   // 0x0C
  HalReg32 SCR;     // 0x10
  HalReg32 CCR;     // 0x14
  HalReg8 SHP[12];  // 0x18: priority bytes of exceptions 4..15
  HalReg32 SHCSR;   // 0x24
} SCB_Type;

#define SCB_ICSR_PENDSTSET (1u << 26)
#define SCB_ICSR_PENDSVSET (1u << 28)
#define SCB_AIRCR_VECTKEY (0x5FAu << 16)
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFu << 16)
#define SCB_AIRCR_PRIGROUP_Pos 8u
#define SCB_AIRCR_PRIGROUP_Msk (0x7u << SCB_AIRCR_PRIGROUP_Pos)

// Nested vectored interrupt controller (0xE000E100).
typedef struct NVIC_Type {
  HalReg32 ISER[8];  // 0x000
  uint32_t RESERVED0[24];
  HalReg32 ICER[8];  // 0x080
  uint32_t RESERVED1[24];
  HalReg32 ISPR[8];  // 0x100
  uint32_t RESERVED2[24];
  HalReg32 ICPR[8];  // 0x180
  uint32_t RESERVED3[24];
  HalReg32 IABR[8];  // 0x200
  uint32_t RESERVED4[56];
  HalReg8 IP[240];  // 0x300: one priority byte per interrupt line
} NVIC_Type;

// SysTick (0xE000E010): 24-bit down-counter on the core clock.
typedef struct SysTick_Type {
  HalReg32 CTRL;   // 0x00
  HalReg32 LOAD;   // 0x04
  HalReg32 VAL;    // 0x08
  HalReg32 CALIB;  // 0x0C
} SysTick_Type;

#define SysTick_CTRL_ENABLE_Msk (1u << 0)
#define SysTick_CTRL_TICKINT_Msk (1u << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1u << 2)  // core clock
#define SysTick_LOAD_RELOAD_Msk 0x00FFFFFFu

// ---- Where the blocks are ----------------------------------------------------

#define USART1_BASE 0x40013800UL
#define UART4_BASE 0x40004C00UL
#define GPIOA_BASE 0x48000000UL  // ports B..H follow every 0x400
#define RCC_BASE 0x40021000UL
#define PWR_BASE 0x40007000UL
#define FLASH_R_BASE 0x40022000UL
#define SysTick_BASE 0xE000E010UL
#define NVIC_BASE 0xE000E100UL
#define SCB_BASE 0xE000ED00UL

#define USART1 HAL_PERIPHERAL(USART_TypeDef, USART1_BASE)
#define UART4 HAL_PERIPHERAL(USART_TypeDef, UART4_BASE)
#define GPIOA HAL_PERIPHERAL(GPIO_TypeDef, GPIOA_BASE + 0x0000UL)
#define GPIOB HAL_PERIPHERAL(GPIO_TypeDef, GPIOA_BASE + 0x0400UL)
#define GPIOC HAL_PERIPHERAL(GPIO_TypeDef, GPIOA_BASE + 0x0800UL)
#define GPIOD HAL_PERIPHERAL(GPIO_TypeDef, GPIOA_BASE + 0x0C00UL)
#define GPIOE HAL_PERIPHERAL(GPIO_TypeDef, GPIOA_BASE + 0x1000UL)
#define GPIOF HAL_PERIPHERAL(GPIO_TypeDef, GPIOA_BASE + 0x1400UL)
#define GPIOG HAL_PERIPHERAL(GPIO_TypeDef, GPIOA_BASE + 0x1800UL)
#define GPIOH HAL_PERIPHERAL(GPIO_TypeDef, GPIOA_BASE + 0x1C00UL)
#define RCC HAL_PERIPHERAL(RCC_TypeDef, RCC_BASE)
#define PWR HAL_PERIPHERAL(PWR_TypeDef, PWR_BASE)
#define FLASH HAL_PERIPHERAL(FLASH_TypeDef, FLASH_R_BASE)
#define SysTick HAL_PERIPHERAL(SysTick_Type, SysTick_BASE)
#define NVIC HAL_PERIPHERAL(NVIC_Type, NVIC_BASE)
#define SCB HAL_PERIPHERAL(SCB_Type, SCB_BASE)

// The layouts above, held to the reference manual's offsets.
static_assert(offsetof(USART_TypeDef, TDR) == 0x28, "USART layout");
static_assert(offsetof(GPIO_TypeDef, ASCR) == 0x2C, "GPIO layout");
static_assert(offsetof(RCC_TypeDef, AHB2ENR) == 0x4C, "RCC layout");
static_assert(offsetof(RCC_TypeDef, APB1ENR1) == 0x58, "RCC layout");
static_assert(offsetof(RCC_TypeDef, CCIPR) == 0x88, "RCC layout");
static_assert(offsetof(RCC_TypeDef, CSR) == 0x94, "RCC layout");
static_assert(offsetof(PWR_TypeDef, SR2) == 0x14, "PWR layout");
static_assert(offsetof(SCB_Type, SHP) == 0x18, "SCB layout");
static_assert(offsetof(SCB_Type, SHCSR) == 0x24, "SCB layout");
static_assert(offsetof(NVIC_Type, ICER) == 0x080, "NVIC layout");
static_assert(offsetof(NVIC_Type, IP) == 0x300, "NVIC layout");
