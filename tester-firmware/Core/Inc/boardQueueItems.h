// The firmware's queues whose items take another size on the tester board
// than on a machine with wider pointers, and what the board's kernel heap is
// charged for each of their items. A simulated board declares these to its
// kernel before the firmware creates its queues, so that its free heap is
// the tester board's.
#pragma once

#include <stdint.h>

#include "reporterTask.h"

struct BoardQueueItem {
  const char *queue;    // the queue's name in its attributes
  uint32_t boardBytes;  // one item on the tester board
};

inline constexpr BoardQueueItem boardQueueItems[] = {
    {REPORTER_QUEUE_NAME, REPORT_BOARD_BYTES},
};
