// A seam for the memory check's tests: when set, memTest calls the hook after
// its write pass and after its increment pass with the words and their count,
// so a test can corrupt a word between the passes. It is null in the program
// and nothing in the agent sets it.
#pragma once

#include <stdint.h>

enum MemTestPass_t {
  MEM_TEST_PASS_WRITE,
  MEM_TEST_PASS_INCREMENT,
};

typedef void (*MemTestHook_t)(volatile uint32_t *words, uint32_t count, MemTestPass_t pass);
extern MemTestHook_t memTestHook;
