// Catalogue family: pin table and device record(s). Data in the .cpp of the same name.
#pragma once

#include "device.h"

#define TORAVEL6ULL_WLAN_NOETH_PIN_COUNT 81
extern const TestPin_t toravel6ullWlanNoEthPins[TORAVEL6ULL_WLAN_NOETH_PIN_COUNT];
extern const Device_t deviceToravel6ullWlanNoEth;
