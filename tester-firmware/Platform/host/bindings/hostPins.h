// The simulated tester board's pin header: what the DUT side drives onto
// the tester's GPIO inputs. Two sources feed it:
//   - an in-process table (tests, an in-process scripted DUT), and
//   - the shared pin-header file of simulation/pinHeaderFile.h, written
//     by a wiring harness in another process; it is read afresh at every
//     HAL_GPIO_ReadPin, so a level the harness stored before the DUT's
//     echo left is seen by the next read.
// A pin that the in-process table drives reads that level; else one that
// the file drives reads the file's level; else the pin is unconnected.
//
// The ports start in the chip's reset state: every pin in analog mode
// (reads 0), except the debug pins PA13..PA15, PB3 and PB4 (alternate
// function). Only HAL_GPIO_Init makes a pin an input.
//
// How HAL_GPIO_ReadPin reads a pin:
//   - port G while VddIO2 is off: 0 (the port is unpowered);
//   - input mode: the driven level; unconnected: 1 with the pull-up on,
//     else 0 (no pull or pull-down);
//   - output mode: the level the port drives (its ODR bit);
//   - alternate-function and analog modes: 0.
#pragma once

#include <stdint.h>

#include "stm32l4xx_hal.h"

// In-process drives: the pins of `mask` on `port` are driven high or low
// until released.
void hostPinsDrive(GPIO_TypeDef *port, uint16_t mask, bool high);
void hostPinsRelease(GPIO_TypeDef *port, uint16_t mask);
void hostPinsReleaseAll(void);

// Maps the shared pin-header file at `path`, creating and initialising it
// (magic set, nothing driven) when it is absent or empty. False, with the
// reason on standard error, when it cannot be used (wrong size or magic).
bool hostPinsAttachFile(const char *path);
void hostPinsDetachFile(void);

// Index 0..7 of a port object (A..H), or -1 for anything else.
int hostPinsPortIndex(const GPIO_TypeDef *port);
