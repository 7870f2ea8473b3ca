// Interrupt-controller part of our peripheral-library layer.
#pragma once

#include "stm32l4xx_hal_def.h"

// How the 4 priority bits split into pre-emption and sub-priority.
#define NVIC_PRIORITYGROUP_0 0x7u  // 0 bits pre-emption, 4 bits sub
#define NVIC_PRIORITYGROUP_1 0x6u
#define NVIC_PRIORITYGROUP_2 0x5u
#define NVIC_PRIORITYGROUP_3 0x4u
#define NVIC_PRIORITYGROUP_4 0x3u  // 4 bits pre-emption, no sub-priority

#ifdef __cplusplus
extern "C" {
#endif
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
uint32_t HAL_NVIC_GetPriorityGrouping(void);
// 0 is the most urgent, 15 the least.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
#ifdef __cplusplus
}
#endif
