// The simulated board's GPIO port objects (A..H). Reset state: every pin an
// input without pull, nothing driven on the header.
#include "stm32l4xx_hal.h"

GPIO_TypeDef hostGpioPorts[8];
