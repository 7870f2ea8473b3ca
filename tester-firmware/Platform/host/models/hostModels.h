// The simulated board's peripherals as register models, for tests and the
// simulator program: the reset to power-on state and the faults a test can
// put into the hardware to see how the firmware copes. The firmware's Core
// never includes this header; it reaches the models only through the
// peripheral library's register accesses.
//
// Each register access has the effect the chip's reference manual gives it
// (the table of the board suite test_board_registers.cpp):
//   RCC      an oscillator's or the PLL's ready flag follows its enable (the
//            PLL needs its source running; no crystal is fitted, so HSERDY
//            stays 0); SWS follows SW once the chosen source is ready; a
//            clock the system runs on cannot be switched off; PLLCFGR holds
//            its value while the PLL runs. A peripheral whose bus clock is
//            off (AHB2ENR, APB1ENR1, APB2ENR) reads 0 and ignores writes.
//   PWR      VOSF reads 0 (the regulator settles at once); IOSV powers port G.
//   FLASH    ACR holds the wait states written to it.
//   GPIO     IDR follows the mode, the pin header and the pulls; BSRR and
//            BRR set and clear ODR bits.
//   USART    a write to TDR starts a byte on the line at the baud rate that
//            BRR and the kernel clock give (OVER8 included); TXE and TC
//            follow the line; a received byte sets RXNE, one more before RDR
//            is read sets ORE; reading RDR or RQR.RXFRQ clears RXNE; ICR
//            clears its flags; TEACK and REACK follow TE and RE.
//   NVIC     ISER and ICER set and clear a line's enable; IP and SCB's SHP
//            keep the top 4 bits; AIRCR takes a write only with its key.
//            An enabled line whose peripheral has its flag and enable set
//            runs its vector (UART4_IRQHandler, USART1_IRQHandler).
//   SysTick  CTRL, LOAD and VAL are kept; the board's 1 ms tick itself runs
//            from power-on whatever they hold.
// Interrupts are delivered after every register write and before every
// read, at kernel calls and while the board waits; never inside a critical
// section or another handler.
//
// Not modelled: DMA, the clock tree's timing (a ready flag follows its
// enable at once), low-power modes, the other peripherals, lock registers,
// parity, framing and noise errors from the line (their flags can be forced).
#pragma once

#include <stdint.h>

#include "stm32l4xx_hal.h"

// Every peripheral back to its power-on state: registers, the UARTs'
// transmitters and line queues, the in-process pin drives, forced bits,
// the library's tick count and SystemCoreClock. The UARTs' outside
// bindings go too (terminal back to standard output, link unbound). For
// tests that boot many boards in one process: call it right after
// hostBoardReset, before the firmware's start-up.
void hostModelsReset(void);

// A hardware fault: from now on (until hostModelsReset) the bits of `mask`
// of this register read as `value`, whatever is written or happens, e.g.
// RCC->CR's HSIRDY stuck at 0 (the oscillator never starts), UART4->ISR's
// TXE stuck at 0 (a stalled transmitter), RCC->CCIPR's UART4SEL stuck at
// LSE (a kernel clock too slow for the baud rate). The model's own
// behaviour goes on beneath.
void hostRegForce(volatile const void *reg, uint32_t mask, uint32_t value);
// The register works again (its forced bits are dropped).
void hostRegRelease(volatile const void *reg);

// Whether an interrupt line is enabled in the interrupt controller.
bool hostNvicEnabled(IRQn_Type irq);
