// Catalogue family: pin table and device record(s). Data in the .cpp of the same name.
#pragma once

#include "device.h"

#define QUENMARK8MP_WLAN_PIN_COUNT 86
extern const TestPin_t quenmark8mpWlanPins[QUENMARK8MP_WLAN_PIN_COUNT];
extern const Device_t deviceQuenmark8mpWlan;
