// The simulated board's register models: a table of register accesses and
// the effects the chip's reference manual gives them (RCC, PWR, flash, GPIO,
// the UARTs, NVIC and SCB), each checked on a fresh board.
#include "boardModelsFixture.h"

namespace {

// One row of the register table: the register, the access, and the effect
// the reference manual gives it, checked on a fresh board in a task.
struct RegisterEffect {
  const char *name;
  // Runs on the simulated board through runOnBoard, so it may call osDelay. A failed ASSERT in it
  // returns from this lambda only, so the later rows still run.
  std::function<void()> check;
};

// Shifts the status field down to bit 0 so that it compares directly with the RCC_SYSCLKSOURCE
// values, which sit in SW at bit 0: with HSI in use the field reads 0x4, which becomes 1.
uint32_t sws() { return (RCC->CFGR & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos; }

// No row may count on what another leaves behind, as the test resets the board before each one. A
// row sets up all it needs beyond the reset state and clocksOn().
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
       // The source and factor go in before PLLON, because PLLCFGR no longer takes writes once the
       // PLL runs.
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
       // The request stays pending while HSI is off: SWS keeps showing MSI, and turning HSI on
       // below completes the switch with no second write to CFGR.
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
       // Must differ from the reset value, or the last check could not tell a dropped write from
       // one that got through.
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
       // The upper half of BSRR clears: pins 3 and 5 gave 0x28, and clearing pin 5 leaves 0x08.
       GPIOC->BSRR = (uint32_t)GPIO_PIN_5 << 16;
       EXPECT_EQ(GPIOC->ODR, (uint32_t)GPIO_PIN_3);
       GPIOC->BRR = GPIO_PIN_3;
       EXPECT_EQ(GPIOC->ODR, 0u);
       EXPECT_EQ(GPIOC->BSRR, 0u);
     }},
    {"GPIO IDR: an undriven input follows its pull, a driven one the header",
     [] {
       // MODER and PUPDR hold two bits per pin, so pin 2 sits at bits 5:4 and the mask is 0x30.
       // Clearing both bits selects input.
       GPIOE->MODER &= ~(3u << 2 * 2);  // PE2 input
       GPIOE->PUPDR = 1u << 2 * 2;      // pull-up
       EXPECT_EQ(GPIOE->IDR & GPIO_PIN_2, (uint32_t)GPIO_PIN_2);
       hostPinsDrive(GPIOE, GPIO_PIN_2, false);
       EXPECT_EQ(GPIOE->IDR & GPIO_PIN_2, 0u);
       GPIOE->IDR = 0xFFFF;  // read-only
       // The release has to come before the pull-down check, since a pin still driven low would
       // read 0 whatever its pull.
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
       // 4,000,000 / 9600 = 416.7, rounded to 417 clocks per bit.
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
       // A frame is 10 bits with start and stop, so one byte takes 10 * 417 / 4 = 1042.5 us and
       // two take 2085 us. The 1 us tolerance leaves no room for a gap between the bytes.
       EXPECT_NEAR((double)(hostNowUs() - t0), 2 * 10.0 * 417 / 4.0, 1.0);
       ASSERT_EQ(peer.got.size(), 2u);
       EXPECT_EQ(peer.got[1].byte, 0x22);
       UART4->ICR = USART_ICR_TCCF;
       EXPECT_FALSE(UART4->ISR & USART_ISR_TC);
     }},
    {"USART RDR: RXNE on a byte, ORE on a second, cleared by RDR, RQR and ICR",
     [] {
       UART4->CR1 = USART_CR1_RE | USART_CR1_UE;  // no interrupt enabled
       // All three are sent at the same moment but arrive one after another, so the first wait
       // sees a single byte and the second sees the overrun.
       hostLinkPeerSend(0x31, hostNowUs());
       hostLinkPeerSend(0x32, hostNowUs());
       hostLinkPeerSend(0x33, hostNowUs());
       osDelay(2);
       EXPECT_EQ(UART4->ISR & (USART_ISR_RXNE | USART_ISR_ORE), USART_ISR_RXNE);
       osDelay(2);
       EXPECT_EQ(UART4->ISR & (USART_ISR_RXNE | USART_ISR_ORE), USART_ISR_RXNE | USART_ISR_ORE);
       EXPECT_EQ(UART4->RDR, 0x31u);  // the first byte stayed, the others were lost
       EXPECT_FALSE(UART4->ISR & USART_ISR_RXNE);
       // Reading RDR takes care of RXNE; the overrun flag has its own clear bit in ICR.
       UART4->ICR = USART_ICR_ORECF;
       EXPECT_FALSE(UART4->ISR & USART_ISR_ORE);
       hostLinkPeerSend(0x34, hostNowUs());
       osDelay(2);
       EXPECT_TRUE(UART4->ISR & USART_ISR_RXNE);
       // Drops the waiting byte without a read of RDR.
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
       // The low four bits are not kept: 0x5F reads back as 0x50, priority 5.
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
       // The key half reads back as 0xFA05, not as the 0x05FA that was written, so the whole
       // register is 0xFA050300.
       EXPECT_EQ(SCB->AIRCR, 0xFA050000u | (3u << SCB_AIRCR_PRIGROUP_Pos));
     }},
    {"NVIC: an enabled line whose flag and enable are set runs its vector",
     [] {
       UART4->CR1 = USART_CR1_RE | USART_CR1_UE;
       // Fills in the handle by hand as a one-byte receive in progress, so that the library's
       // handler has a buffer and a count when the vector runs.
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
       // The last of three conditions: the byte is already waiting and RXNEIE is set, so enabling
       // the line is what lets the vector run.
       NVIC->ISER[1] = 1u << (UART4_IRQn - 32);
       ASSERT_EQ(rxLog.events.size(), 1u);  // taken right after the write
       EXPECT_EQ(rxLog.events[0].byte, 0x36);
       EXPECT_TRUE(rxLog.events[0].inInterrupt);
     }},
};

TEST_F(BoardModels, RegisterAccessesHaveTheirEffects) {
  for (const RegisterEffect &row : registerEffects) {
    SCOPED_TRACE(row.name);
    // The resets come first, because clocksOn() has to act on the fresh registers; a port without
    // its clock would ignore the writes the rows make. The receive log and the peer are emptied as
    // well, since rows check exact counts in them.
    hostBoardReset();
    hostModelsReset();
    clocksOn();
    rxLog = RxLog{};
    peer = TestPeer{};
    hostLinkAttachPeer(&peerBinding);
    runOnBoard(row.check);
  }
}

}  // namespace
