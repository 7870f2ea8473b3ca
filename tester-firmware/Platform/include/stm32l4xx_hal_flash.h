// Flash part of our peripheral-library layer: the read wait states that
// HAL_RCC_ClockConfig sets.
#pragma once

#define FLASH_LATENCY_0 0u
#define FLASH_LATENCY_1 1u
#define FLASH_LATENCY_2 2u
#define FLASH_LATENCY_3 3u
#define FLASH_LATENCY_4 4u
