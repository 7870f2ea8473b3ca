// Compatibility name of the RTOS interface: the firmware's sources include
// either name and get the CMSIS-RTOS2 calls.
#pragma once

#include "cmsis_os2.h"
