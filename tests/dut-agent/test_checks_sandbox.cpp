// Driver for the storage and Bluetooth checks inside the simulated DUT: runs
// one check as the agent would and prints what it returned and what it left
// behind, one "key value" line each, for test_checks_sandbox.py.
//   mount DEVICE | usb | pcie | bt
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "checks.h"

namespace {

// Whether anything is mounted on /root/mnt now.
bool mountPointMounted() {
  FILE *mounts = fopen("/proc/self/mounts", "r");
  if (mounts == nullptr) return false;
  char line[1024];
  bool mounted = false;
  while (!mounted && fgets(line, sizeof line, mounts) != nullptr) mounted = strstr(line, " /root/mnt ") != nullptr;
  fclose(mounts);
  return mounted;
}

void printLeftovers() {
  struct stat st;
  printf("mountpoint %s\n", stat("/root/mnt", &st) == 0 ? "present" : "absent");
  printf("mounted %s\n", mountPointMounted() ? "yes" : "no");
}

}  // namespace

int main(int argc, char **argv) {
  // Unbuffered, so that the checks' own lines and those of the commands they
  // run come out in the order they happen.
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc == 3 && strcmp(argv[1], "mount") == 0) {
    printf("result %d\n", mountTest(argv[2]) ? 1 : 0);
  } else if (argc == 2 && strcmp(argv[1], "usb") == 0) {
    uint8_t result[2] = {0, 0};
    uint8_t length = 0;
    testUsbPorts(result, &length);
    printf("result %u %u\nlength %u\n", result[0], result[1], length);
  } else if (argc == 2 && strcmp(argv[1], "pcie") == 0) {
    uint8_t result = 0;
    testPcieDisk(&result);
    printf("result %u\n", result);
  } else if (argc == 2 && strcmp(argv[1], "bt") == 0) {
    uint8_t result = 0;
    testBluetoothAdapter(&result);
    printf("result %u\n", result);
  } else {
    fprintf(stderr, "usage: %s mount DEVICE | usb | pcie | bt\n", argv[0]);
    return 2;
  }
  printLeftovers();
  return 0;
}
