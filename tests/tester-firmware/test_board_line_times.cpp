// Line times in simulated time: a transmit takes its bytes' time on the
// line, a late wake of the PC delays no byte behind it, and the tick counts
// simulated milliseconds.
#include "boardModelsFixture.h"

namespace {

TEST_F(BoardModels, TransmitTakesItsLineTimeInSimulatedTime) {
  runOnBoard([] {
    setUpLink();
    setUpUart(&huart1, USART1, 115200);
    uint8_t frame[12];
    for (size_t i = 0; i < sizeof frame; i++) {
      frame[i] = (uint8_t)(0x30 + i);
    }
    uint64_t t0 = hostNowUs();
    ASSERT_EQ(HAL_UART_Transmit(&huart4, frame, sizeof frame, 100), HAL_OK);
    uint64_t t1 = hostNowUs();
    EXPECT_NEAR((double)(t1 - t0), 12 * linkByteUs, 1.0);  // 12.5 ms
    ASSERT_EQ(peer.got.size(), sizeof frame);
    for (size_t i = 0; i < sizeof frame; i++) {
      EXPECT_EQ(peer.got[i].byte, frame[i]);
      EXPECT_NEAR((double)(peer.got[i].atUs - t0), (i + 1) * linkByteUs, 1.0);
    }
    // Oversampling by 8 encodes the same rate in BRR differently.
    huart4.Init.OverSampling = UART_OVERSAMPLING_8;
    ASSERT_EQ(HAL_UART_Init(&huart4), HAL_OK);
    const uint64_t t3 = hostNowUs();
    ASSERT_EQ(HAL_UART_Transmit(&huart4, frame, sizeof frame, 100), HAL_OK);
    EXPECT_NEAR((double)(hostNowUs() - t3), 12 * 10.0 * 13333 / 128.0, 1.0);
    char line[23];
    memset(line, 'x', sizeof line);
    uint64_t t2 = hostNowUs();
    ASSERT_EQ(HAL_UART_Transmit(&huart1, (const uint8_t *)line, sizeof line, 100), HAL_OK);
    EXPECT_NEAR((double)(hostNowUs() - t2), 23 * terminalByteUs, 1.0);  // about 2 ms
  });
}

// A wait that the PC ends late (hostStallNextWakeUs) delays no byte behind
// it: the firmware's bytes keep the line's schedule, back to back after the
// TXE or TC it waited for; its own time after the wait is still kept.
struct LateWake {
  const char *name;
  double stallBytes;  // the first wait of the first transmit ends that late
  size_t firstLen;
  double delayBytes;   // the firmware's own busy wait between the transmits
  size_t secondLen;    // 0: no second transmit
  bool secondFollows;  // the second starts where the first ended (else when called)
};

const LateWake lateWakes[] = {
    {"a TXE wait woken late: the bytes behind it keep the schedule", 2.5, 3, 0, 0, false},
    {"a TC wait woken late: the next transmit follows at once", 1.5, 1, 0, 2, true},
    {"the firmware's own delay after a late wake is kept", 1.5, 1, 2, 1, false},
};

TEST_F(BoardModels, ALateWakeDelaysNoByteBehindIt) {
  for (const LateWake &row : lateWakes) {
    SCOPED_TRACE(row.name);
    hostBoardReset();
    hostModelsReset();
    clocksOn();
    peer = TestPeer{};
    hostLinkAttachPeer(&peerBinding);
    runOnBoard([&] {
      setUpLink();
      const uint8_t bytes[] = {0x11, 0x22, 0x33};
      const uint64_t t0 = hostNowUs();
      hostStallNextWakeUs((uint64_t)(row.stallBytes * linkByteUs));
      ASSERT_EQ(HAL_UART_Transmit(&huart4, bytes, (uint16_t)row.firstLen, 100), HAL_OK);
      EXPECT_GE((double)(hostNowUs() - t0), row.stallBytes * linkByteUs);  // the stall did happen
      if (row.delayBytes > 0) {
        hostBusyWaitUs((uint64_t)(row.delayBytes * linkByteUs));
      }
      const uint64_t called = hostNowUs();
      if (row.secondLen > 0) {
        ASSERT_EQ(HAL_UART_Transmit(&huart4, bytes, (uint16_t)row.secondLen, 100), HAL_OK);
      }
      ASSERT_EQ(peer.got.size(), row.firstLen + row.secondLen);
      for (size_t i = 0; i < row.firstLen; i++) {
        EXPECT_NEAR((double)(peer.got[i].atUs - t0), (i + 1) * linkByteUs, 1.0) << "byte " << i;
      }
      const double secondStart = row.secondFollows ? t0 + row.firstLen * linkByteUs : (double)called;
      for (size_t i = 0; i < row.secondLen; i++) {
        EXPECT_NEAR((double)peer.got[row.firstLen + i].atUs, secondStart + (i + 1) * linkByteUs, 1.0)
            << "byte " << row.firstLen + i;
      }
    });
  }
}

TEST_F(BoardModels, TickCountsSimulatedMillisecondsAndDelayWaitsOneMore) {
  runOnBoard([] {
    uint32_t tick0 = HAL_GetTick();
    uint64_t t0 = hostNowUs();
    HAL_Delay(5);
    uint32_t ticks = HAL_GetTick() - tick0;
    EXPECT_EQ(ticks, 6u);
    EXPECT_GE(hostNowUs() - t0, 5000u);
    EXPECT_LE(hostNowUs() - t0, 6000u);
  });
}

}  // namespace
