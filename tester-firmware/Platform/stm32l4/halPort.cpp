// The tester board's part of halPort.h that is not inline.
#include "halPort.h"

#include <stdint.h>

// Linker-script symbol whose address is its value: 1 in the image linked for
// QEMU's board, 0 in the chip's. Weak, so that the compiler cannot assume a
// non-null address.
extern "C" __attribute__((weak)) char _Board_Emulated;

extern "C" int halPortFlashLatencyReadsBack(void) { return reinterpret_cast<uintptr_t>(&_Board_Emulated) == 0; }
