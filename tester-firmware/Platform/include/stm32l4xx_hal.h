// Our peripheral-library layer: the names, types and constants that Core
// calls. Each part has a header of its own; the backend (host or stm32l4)
// carries the calls out.
#pragma once

#include "stm32l4xx_hal_gpio.h"
