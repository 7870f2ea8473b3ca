// The storage, Bluetooth and memory checks that the agent runs for the
// tester's USB, PCIe, Bluetooth and SDRAM commands. Each writes
// TEST_RESULT_OK or TEST_RESULT_FAILED into the reply byte(s) it is given.
// Shell command lines count as succeeded only when system() returns 0.
#pragma once

#include <stdint.h>

// Mounts the partition at /root/mnt, looks for a "testfile" line in its
// testfile.txt, unmounts it and removes the mount point. True only when all
// of that succeeded and the marker was found.
bool mountTest(const char *device);

// Both USB ports, port 1 first: result[0] and result[1], *length = 2.
void testUsbPorts(uint8_t *result, uint8_t *length);

// The first partition of the NVMe disk on PCIe.
void testPcieDisk(uint8_t *result);

// Brings hci0 up, checks that it is listed, makes it discoverable and
// pairable.
void testBluetoothAdapter(uint8_t *result);

// Writes, increments and reads back every third 32-bit word of one block as
// large as the free physical memory less reserve bytes. The block gets
// transparent huge pages so the first touch of several GiB stays fast. An
// area of 2^32 words (16 GiB) or more is beyond the 32-bit word indices and
// fails with "Memtest failed - area too large" rather than testing part of it.
void memTest(int64_t reserve, uint8_t *result);
