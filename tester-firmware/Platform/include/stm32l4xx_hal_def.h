// Common definitions of our peripheral-library layer: call results, the
// handle lock and the weak-symbol marker for the library's hooks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "stm32l4xx.h"

typedef enum {
  HAL_OK = 0x00,
  HAL_ERROR = 0x01,
  HAL_BUSY = 0x02,
  HAL_TIMEOUT = 0x03,
} HAL_StatusTypeDef;

// A handle's lock: taken by a call for as long as it works on the handle;
// a second call on the same handle meanwhile is refused with HAL_BUSY.
typedef enum {
  HAL_UNLOCKED = 0x00,
  HAL_LOCKED = 0x01,
} HAL_LockTypeDef;

// Library hooks are weak definitions that the firmware replaces by defining
// the same name.
#ifndef __weak
#define __weak __attribute__((weak))
#endif

#define HAL_MAX_DELAY 0xFFFFFFFFu
