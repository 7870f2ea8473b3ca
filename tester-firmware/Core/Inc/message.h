// One link payload as the tester holds it.
#pragma once

#include <stdint.h>

#define MESSAGE_MAX_LEN 8

typedef struct {
  uint8_t data[MESSAGE_MAX_LEN];
  uint8_t dataLen;  // valid bytes in data, 0..MESSAGE_MAX_LEN
} Message_t;
