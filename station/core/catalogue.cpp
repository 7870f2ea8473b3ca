/*
 * Finds device models by name, by typed text or by number in the compiled-in device table.
 */
#include "catalogue.h"

#include <stdlib.h>
#include <string.h>

namespace station {

int catalogueModelByName(const std::string &name) {
  for (int number = 0; number < DEVICE_COUNT; number++) {
    const char *candidate = devices[number]->name;
    if (name.size() == strlen(candidate) && memcmp(candidate, name.data(), name.size()) == 0) {
      return number;
    }
  }
  return -1;
}

int catalogueModelByText(const std::string &text) {
  char *end = nullptr;
  long n = strtol(text.c_str(), &end, 10);
  if (!text.empty() && *end == '\0') {
    // The test on n itself catches what the cast to int can wrap: with a 64-bit long, 4294967296
    // casts to 0, a valid number, but exceeds 255.
    return catalogueModel((int)n) != nullptr && n >= 0 && n <= 255 ? (int)n : -1;
  }
  return catalogueModelByName(text);
}

const Device_t *catalogueModel(int number) {
  if (number < 0 || number >= DEVICE_COUNT) {
    return nullptr;
  }
  return getDevice((uint8_t)number);
}

}  // namespace station
