// The firmware's settings for the peripheral library.
#pragma once

// Internal oscillator frequencies, in Hz.
#define HSI_VALUE 16000000u
#define MSI_VALUE 4000000u  // the core's clock after reset

// Priority of the library's 1 ms tick (the least urgent).
#define TICK_INT_PRIORITY 15u
