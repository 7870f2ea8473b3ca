// The kernel heap: first fit, merging, rounding, block header, exhaustion,
// the free and lowest figures, and what the firmware's start-up objects
// leave free.
#include <stdint.h>
#include <string.h>

#include "test_kernelFixture.h"

namespace {

using Heap = KernelBoard;

constexpr size_t arenaFree = 10000 - 8;  // all but the end marker

uint8_t *alloc(size_t bytes) { return static_cast<uint8_t *>(pvPortMalloc(bytes)); }

TEST_F(Heap, FreshHeapOffersAllButTheEndMarker) {
  EXPECT_EQ(xPortGetFreeHeapSize(), arenaFree);
  EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), arenaFree);
}

struct RoundCase {
  size_t request;
  size_t blockBytes;  // header included, rounded up to 8
};

void PrintTo(const RoundCase &c, std::ostream *os) {
  *os << c.request << " bytes in a " << c.blockBytes << "-byte block";
}

class Rounding : public KernelBoard, public ::testing::WithParamInterface<RoundCase> {};

TEST_P(Rounding, BlockIsRequestPlusHeaderRoundedUpTo8) {
  uint8_t *first = alloc(GetParam().request);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 8, 0u);
  EXPECT_EQ(arenaFree - xPortGetFreeHeapSize(), GetParam().blockBytes);
  // The next block starts right after it, behind its own 8-byte header.
  uint8_t *second = alloc(1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ((size_t)(second - first), GetParam().blockBytes);
  memset(first, 0xEE, GetParam().request);  // the whole request is usable
  vPortFree(second);
  vPortFree(first);
  EXPECT_EQ(xPortGetFreeHeapSize(), arenaFree);
}

INSTANTIATE_TEST_SUITE_P(Kernel, Rounding,
                         ::testing::Values(RoundCase{1, 16}, RoundCase{8, 16}, RoundCase{9, 24}, RoundCase{16, 24},
                                           RoundCase{100, 112}, RoundCase{256, 264}, RoundCase{6144, 6152}));

TEST_F(Heap, ZeroAndOversizedRequestsGetNull) {
  EXPECT_EQ(pvPortMalloc(0), nullptr);
  EXPECT_EQ(pvPortMalloc(arenaFree), nullptr);  // the header does not fit
  EXPECT_EQ(pvPortMalloc(SIZE_MAX), nullptr);
  EXPECT_EQ(xPortGetFreeHeapSize(), arenaFree);
  vPortFree(nullptr);  // ignored
}

TEST_F(Heap, FirstFitTakesTheLowestLargeEnoughBlock) {
  uint8_t *large = alloc(152);  // 160-byte block
  uint8_t *keep1 = alloc(8);
  uint8_t *exact = alloc(96);  // 104-byte block
  uint8_t *keep2 = alloc(8);
  ASSERT_TRUE(large && keep1 && exact && keep2);
  vPortFree(large);
  vPortFree(exact);
  // Both holes fit 96 bytes; the exact one would be best fit, the lower one is first fit.
  EXPECT_EQ(alloc(96), large);
  // What is left of the lower hole (56 bytes) is too small now: the same
  // request passes on to the next hole.
  EXPECT_EQ(alloc(96), exact);
}

// Freeing a block merges it with free neighbours on both sides, whatever
// the order the three were freed in.
class Merging : public KernelBoard, public ::testing::WithParamInterface<std::vector<int>> {};

TEST_P(Merging, NeighboursBecomeOneBlock) {
  uint8_t *blocks[3];
  for (uint8_t *&block : blocks) {
    block = alloc(56);  // 64-byte blocks
    ASSERT_NE(block, nullptr);
  }
  uint8_t *fence = alloc(8);
  ASSERT_NE(fence, nullptr);
  for (int index : GetParam()) {
    vPortFree(blocks[index]);
  }
  // One 192-byte block: 184 bytes fit at the first block's place.
  EXPECT_EQ(alloc(184), blocks[0]);
}

INSTANTIATE_TEST_SUITE_P(Kernel, Merging,
                         ::testing::Values(std::vector<int>{0, 2, 1},  // both neighbours at once
                                           std::vector<int>{0, 1, 2},  // left neighbour each time
                                           std::vector<int>{2, 1, 0},  // right neighbour each time
                                           std::vector<int>{1, 0, 2}));

TEST_F(Heap, WholeHeapReturnsAfterFreeingEverything) {
  std::vector<uint8_t *> blocks;
  for (size_t bytes : {1, 100, 7, 64, 256, 33}) {
    blocks.push_back(alloc(bytes));
  }
  for (size_t i = 0; i < blocks.size(); i += 2) {
    vPortFree(blocks[i]);
  }
  for (size_t i = 1; i < blocks.size(); i += 2) {
    vPortFree(blocks[i]);
  }
  EXPECT_EQ(xPortGetFreeHeapSize(), arenaFree);
  EXPECT_NE(alloc(arenaFree - 8), nullptr) << "one block spans the arena again";
}

TEST_F(Heap, ExhaustionAndTheLowestFigure) {
  std::vector<uint8_t *> blocks;
  for (;;) {
    uint8_t *block = alloc(992);  // 1000-byte blocks
    if (block == nullptr) {
      break;
    }
    blocks.push_back(block);
  }
  ASSERT_EQ(blocks.size(), 9u);
  EXPECT_EQ(xPortGetFreeHeapSize(), arenaFree - 9000);
  EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), arenaFree - 9000);
  // Free bytes in two separate holes do not make one larger block.
  vPortFree(blocks[2]);
  vPortFree(blocks[6]);
  EXPECT_EQ(xPortGetFreeHeapSize(), arenaFree - 7000);
  EXPECT_EQ(alloc(1500), nullptr);
  EXPECT_NE(alloc(992), nullptr);
  // The lowest figure remembers the low point.
  EXPECT_EQ(xPortGetMinimumEverFreeHeapSize(), arenaFree - 9000);
}

TEST_F(Heap, SmallRemainderStaysWithTheBlock) {
  // 16 bytes left over are no useful block: the allocation keeps them.
  uint8_t *block = alloc(arenaFree - 8 - 16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(xPortGetFreeHeapSize(), 0u);
  vPortFree(block);
  EXPECT_EQ(xPortGetFreeHeapSize(), arenaFree);
}

// The firmware's start-up objects, with its item types as the host lays
// them out. A report holds a pointer: 16 bytes here, 8 on the board.
enum class Kind : uint8_t { A };
struct ReportLike {
  Kind type;
  Kind color;
  Kind cmd;
  char *text;
};
struct MessageLike {
  uint8_t data[8];
  uint8_t dataLen;
};
static_assert(sizeof(MessageLike) == 9, "a message is 9 bytes on both machines");

void parked(void *) { blockForever(); }

struct Charge {
  const char *what;
  size_t blockBytes;
};

// The board's item size is the declared queue's alone: the same items in
// a queue of another name, or of none, are charged at their size here.
TEST_F(Heap, OnlyTheDeclaredQueueIsChargedAtTheBoardSize) {
  hostKernelDeclareQueueItemSize("reports", 8);
  const size_t item = sizeof(ReportLike);
  const struct {
    const char *name;
    size_t charged;
  } queues[] = {{"reports", 8 + 80 + 16 * 8}, {"other", 8 + 80 + 16 * item}, {nullptr, 8 + 80 + 16 * item}};
  for (const auto &q : queues) {
    const size_t before = xPortGetFreeHeapSize();
    ASSERT_NE(makeQueue(16, item, q.name), nullptr);
    EXPECT_EQ(before - xPortGetFreeHeapSize(), q.charged) << (q.name ? q.name : "(no name)");
  }
}

TEST_F(Heap, StartUpObjectsLeave696Bytes) {
  ASSERT_EQ(sizeof(ReportLike), sizeof(void *) == 8 ? 16u : 8u);
  hostKernelDeclareQueueItemSize("reports", 8);
  std::vector<Charge> charges;
  size_t before = xPortGetFreeHeapSize();
  auto charged = [&](const char *what) {
    size_t now = xPortGetFreeHeapSize();
    charges.push_back({what, before - now});
    before = now;
  };
  osMessageQueueId_t reports = makeQueue(16, sizeof(ReportLike), "reports");
  charged("reporterQueue");
  ASSERT_NE(makeQueue(16, 1), nullptr);
  charged("serialQueue");
  ASSERT_NE(makeQueue(16, sizeof(MessageLike)), nullptr);
  charged("messageQueue");
  ASSERT_NE(spawn("sequencerTask", osPriorityLow, parked, nullptr, 6144), nullptr);
  charged("sequencerTask");
  ASSERT_NE(spawn("reporterTask", osPriorityNormal, parked, nullptr, 1024), nullptr);
  charged("reporterTask");
  ASSERT_NE(spawn("serialTask", osPriorityLow, parked, nullptr, 1024), nullptr);
  charged("serialTask");
  std::vector<std::pair<std::string, size_t>> got,
      expected = {{"reporterQueue", 216},        {"serialQueue", 104},         {"messageQueue", 232},
                  {"sequencerTask", 6152 + 176}, {"reporterTask", 1032 + 176}, {"serialTask", 1032 + 176}};
  for (const Charge &c : charges) {
    got.push_back({c.what, c.blockBytes});
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(xPortGetFreeHeapSize(), 696u);

  // A task that asks for more than is left is not created and takes nothing.
  EXPECT_EQ(spawn("tooBig", osPriorityLow, parked, nullptr, 1024), nullptr);
  EXPECT_EQ(xPortGetFreeHeapSize(), 696u);

  // The report queue still holds whole host items (pointers intact).
  static char texts[16][4];
  for (int i = 0; i < 16; i++) {
    ReportLike r = {Kind::A, Kind::A, Kind::A, texts[i]};
    ASSERT_EQ(osMessageQueuePut(reports, &r, 0, 0), osOK);
  }
  for (int i = 0; i < 16; i++) {
    ReportLike r = {};
    ASSERT_EQ(osMessageQueueGet(reports, &r, nullptr, 0), osOK);
    EXPECT_EQ(r.text, texts[i]);
  }

  // The kernel's idle and timer tasks are static: starting takes nothing.
  EXPECT_EQ(hostRunUntilMs(5), HOST_RUN_TIME_REACHED);
  EXPECT_EQ(hostHeapFreeAfterStartUp(), 696u);
  EXPECT_EQ(xPortGetFreeHeapSize(), 696u);
}

TEST_F(Heap, UndeclaredItemsAreChargedAtTheirOwnSize) {
  makeQueue(16, sizeof(ReportLike));
  EXPECT_EQ(arenaFree - xPortGetFreeHeapSize(), 8 + 80 + 16 * sizeof(ReportLike));
}

// The heap is for tasks: an allocation from an interrupt halts the board
// (see the scheduling suite); freeing a block twice does too.
TEST_F(Heap, DoubleFreeHaltsTheBoard) {
  static uint8_t *block;
  block = alloc(24);
  hostBoardSetMain([] {
    vPortFree(block);
    vPortFree(block);
  });
  EXPECT_EQ(hostRunUntilMs(5), HOST_RUN_HALTED);
  EXPECT_NE(std::string(hostHaltMessage()).find("kernel assertion failed"), std::string::npos);
}

}  // namespace
