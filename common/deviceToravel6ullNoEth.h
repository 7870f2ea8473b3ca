// Catalogue family: pin table and device record(s). Data in the .cpp of the same name.
#pragma once

#include "device.h"

#define TORAVEL6ULL_NOETH_PIN_COUNT 96
extern const TestPin_t toravel6ullNoEthPins[TORAVEL6ULL_NOETH_PIN_COUNT];
extern const Device_t deviceToravel6ullNoEth;
