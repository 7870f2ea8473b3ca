#include "checks.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "memTestHook.h"
#include "test.h"

MemTestHook_t memTestHook = nullptr;

#define MOUNT_POINT "/root/mnt"
#define USB1_PARTITION "/dev/disk/by-path/platform-xhci-hcd.1.auto-usb-0:1:1.0-scsi-0:0:0:0-part1"
#define USB2_PARTITION "/dev/disk/by-path/platform-xhci-hcd.2.auto-usb-0:1:1.0-scsi-0:0:0:0-part1"
#define NVME_PARTITION "/dev/disk/by-path/platform-33800000.pcie-pci-0000:01:00.0-nvme-1-part1"

static bool run(const char *commandLine) { return system(commandLine) == 0; }

static uint8_t resultOf(bool ok) { return ok ? TEST_RESULT_OK : TEST_RESULT_FAILED; }

bool mountTest(const char *device) {
  char command[128];
  if (!run("mkdir -p " MOUNT_POINT)) {
    return false;
  }
  // A path too long for the line would mount something else: treat it as a
  // mount that failed.
  int needed = snprintf(command, sizeof command, "mount %s " MOUNT_POINT, device);
  if (needed < 0 || (size_t)needed >= sizeof command || !run(command)) {
    return false;
  }
  bool markerFound = run("cat " MOUNT_POINT "/testfile.txt | grep testfile");
  if (!run("umount " MOUNT_POINT)) {
    return false;
  }
  if (!run("rmdir " MOUNT_POINT)) {
    return false;
  }
  return markerFound;
}

static bool testPartition(const char *existsCommand, const char *partition) {
  return run(existsCommand) && mountTest(partition);
}

void testUsbPorts(uint8_t *result, uint8_t *length) {
  bool port1 = testPartition("ls " USB1_PARTITION " > /dev/null", USB1_PARTITION);
  bool port2 = testPartition("ls " USB2_PARTITION " > /dev/null", USB2_PARTITION);
  result[0] = resultOf(port1);
  result[1] = resultOf(port2);
  *length = 2;
}

void testPcieDisk(uint8_t *result) {
  *result = resultOf(testPartition("ls " NVME_PARTITION " > /dev/null", NVME_PARTITION));
}

void testBluetoothAdapter(uint8_t *result) {
  *result = TEST_RESULT_FAILED;
  if (!run("hciconfig hci0 up > /dev/null")) {
    return;
  }
  if (!run("hcitool dev | grep hci0 > /dev/null")) {
    return;
  }
  printf("Bluetooth device found\n");
  if (!run("bluetoothctl -- discoverable on")) {
    return;
  }
  if (!run("bluetoothctl -- pairable on")) {
    return;
  }
  *result = TEST_RESULT_OK;
}

// Transparent huge pages are given per 2 MiB-aligned range.
static const size_t HUGE_PAGE_SIZE = 2u * 1024 * 1024;

struct MemArea {
  void *mapping;
  size_t mappingSize;
  volatile uint32_t *words;
};

// Maps size bytes starting on a huge-page boundary and asks for huge pages,
// which cuts the first-touch cost of a multi-GiB area about tenfold. The
// unaligned head and tail of the mapping are given back at once.
static bool mapArea(size_t size, MemArea *area) {
  size_t rounded = (size + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
  size_t padded = rounded + HUGE_PAGE_SIZE;
  void *raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    return false;
  }
  uintptr_t start = (uintptr_t)raw;
  uintptr_t aligned = (start + HUGE_PAGE_SIZE - 1) / HUGE_PAGE_SIZE * HUGE_PAGE_SIZE;
  size_t head = aligned - start;
  size_t tail = padded - head - rounded;
  if (head != 0) {
    munmap(raw, head);
  }
  if (tail != 0) {
    munmap((void *)(aligned + rounded), tail);
  }
  // Only a hint: without huge pages the test is slower, not wrong.
  madvise((void *)aligned, rounded, MADV_HUGEPAGE);
  area->mapping = (void *)aligned;
  area->mappingSize = rounded;
  area->words = (volatile uint32_t *)aligned;
  return true;
}

static void unmapArea(MemArea *area) { munmap(area->mapping, area->mappingSize); }

static void callHook(MemArea *area, uint32_t count, MemTestPass_t pass) {
  if (memTestHook != nullptr) {
    memTestHook(area->words, count, pass);
  }
}

// The three passes over every third word. Accesses are volatile so that each
// one really goes to memory and the verdict comes from what was read. With
// count at most UINT32_MAX the index cannot wrap: the largest multiple of 3
// below it is followed by UINT32_MAX itself, which ends the loop.
static bool checkWords(MemArea *area, uint32_t count) {
  volatile uint32_t *words = area->words;
  printf("Memtest write\n");
  for (uint32_t i = 0; i < count; i += 3) {
    words[i] = i;
  }
  callHook(area, count, MEM_TEST_PASS_WRITE);
  printf("Memtest increment\n");
  for (uint32_t i = 0; i < count; i += 3) {
    words[i] = words[i] + 1;
  }
  callHook(area, count, MEM_TEST_PASS_INCREMENT);
  printf("Memtest read\n");
  for (uint32_t i = 0; i < count; i += 3) {
    uint32_t value = words[i];
    if (value != i + 1) {
      printf("Memtest failed - read error %d %d\n", (int)value, (int)(i + 1));
      return false;
    }
  }
  return true;
}

void memTest(int64_t reserve, uint8_t *result) {
  *result = TEST_RESULT_FAILED;
  int64_t total = (int64_t)sysconf(_SC_AVPHYS_PAGES) * (int64_t)sysconf(_SC_PAGESIZE);
  if (total <= reserve) {
    printf("Memtest failed - not enough memory\n");
    return;
  }
  int64_t size = total - reserve;
  printf("Memtest %lu bytes\n", (unsigned long)size);
  uint64_t count = (uint64_t)size / 4;
  if (count > UINT32_MAX) {
    printf("Memtest failed - area too large\n");
    return;
  }
  MemArea area;
  if (!mapArea((size_t)size, &area)) {
    printf("Memtest failed - cannot allocate memory\n");
    return;
  }
  bool ok = checkWords(&area, (uint32_t)count);
  unmapArea(&area);
  if (!ok) {
    return;
  }
  *result = TEST_RESULT_OK;
  printf("Memtest done\n");
}
