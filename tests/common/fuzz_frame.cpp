// libFuzzer target for the link's frame assembler. Every input is read as a
// byte stream by both windows (the tester's 12 bytes, the agent's 16), each
// held in a heap block of exactly its size so that AddressSanitizer catches
// a store outside it. After every byte the index must stay inside the
// window and a completed payload must fit in it less the start and end
// pairs; the outcomes must also equal the plain restatement of the rules.
// Any broken promise aborts, which libFuzzer reports as a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "frameModel.h"

static void readAs(uint8_t windowLen, const uint8_t *data, size_t size) {
  FrameReader reader(windowLen);
  std::vector<FrameOutcome> got;
  reader.feed(data, size, &got);
  if (reader.brokenPromise) {
    std::fprintf(stderr, "window %u: index or payload length out of range\n", windowLen);
    std::abort();
  }
  if (!(got == referenceFrames(std::vector<uint8_t>(data, data + size), windowLen))) {
    std::fprintf(stderr, "window %u: frames differ from the rules\n", windowLen);
    std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  readAs(12, data, size);
  readAs(16, data, size);
  return 0;
}
