// Catalogue family: pin table and device record(s). Data in the .cpp of the same name.
#pragma once

#include "device.h"

#define KALLISTRA_RT1176_PIN_COUNT 82
extern const TestPin_t kallistraRt1176Pins[KALLISTRA_RT1176_PIN_COUNT];
extern const Device_t deviceKallistraRt1176ram128;
extern const Device_t deviceKallistraRt1176ram64;
extern const Device_t deviceKallistraRt1176ram32;
extern const Device_t deviceKallistraRt1176noram;
