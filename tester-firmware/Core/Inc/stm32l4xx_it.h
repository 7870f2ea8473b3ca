// Exception and interrupt handlers, reached through the vector table.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void DebugMon_Handler(void);
void SysTick_Handler(void);
void UART4_IRQHandler(void);
#ifdef __cplusplus
}
#endif
