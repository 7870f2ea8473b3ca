// Catalogue family: pin table and device record(s). Data in the .cpp of the same name.
#pragma once

#include "device.h"

#define KALLISTRA6ULL_PIN_COUNT 100
extern const TestPin_t kallistra6ullPins[KALLISTRA6ULL_PIN_COUNT];
extern const Device_t deviceKallistra6ull;
