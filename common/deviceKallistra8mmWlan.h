// Catalogue family: pin table and device record(s). Data in the .cpp of the same name.
#pragma once

#include "device.h"

#define KALLISTRA8MM_WLAN_PIN_COUNT 69
extern const TestPin_t kallistra8mmWlanPins[KALLISTRA8MM_WLAN_PIN_COUNT];
extern const Device_t deviceKallistra8mmWlan;
