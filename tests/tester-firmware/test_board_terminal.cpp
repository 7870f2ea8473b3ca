// The terminal UART: its bytes go out at once and unchanged, to a capture or
// a file, and a transmit longer than its time-out is cut.
#include <fcntl.h>

#include "boardModelsFixture.h"

namespace {

TEST_F(BoardModels, TerminalBytesAreWrittenAtOnceUnchanged) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  hostTerminalUseFd(fds[1]);
  const uint8_t text[] = {0x1B, 0x5B, 0x33, 0x32, 0x6D, 'O', 'K', 0x00, 0xFF, 0x0D, 0x0A};
  runOnBoard([&] {
    setUpUart(&huart1, USART1, 115200);
    ASSERT_EQ(HAL_UART_Transmit(&huart1, text, sizeof text, 100), HAL_OK);
    // Right after the call, before anything else runs, the reader has them.
    uint8_t got[64];
    ssize_t n = read(fds[0], got, sizeof got);
    ASSERT_EQ(n, (ssize_t)sizeof text);
    EXPECT_EQ(memcmp(got, text, sizeof text), 0);
  });
  close(fds[0]);
  close(fds[1]);
}

TEST_F(BoardModels, TerminalFileGetsEachTransmitAtOnce) {
  TempPath tmp;
  ASSERT_TRUE(hostTerminalOpen(tmp.path.c_str()));
  int reader = open(tmp.path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  runOnBoard([&] {
    setUpUart(&huart1, USART1, 115200);
    const uint8_t first[] = {'a', 'b', 'c'};
    ASSERT_EQ(HAL_UART_Transmit(&huart1, first, sizeof first, 100), HAL_OK);
    char got[8] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 3);
    EXPECT_STREQ(got, "abc");
  });
  close(reader);
}

TEST_F(BoardModels, TerminalTransmitLongerThanItsTimeOutIsCut) {
  runOnBoard([] {
    ASSERT_EQ(configureClocks(), HAL_OK);
    setUpUart(&huart1, USART1, 115200);
    static uint8_t big[2000];
    memset(big, 'y', sizeof big);
    uint32_t tick0 = HAL_GetTick();
    EXPECT_EQ(HAL_UART_Transmit(&huart1, big, sizeof big, 100), HAL_TIMEOUT);
    EXPECT_EQ(HAL_GetTick() - tick0, 101u);
  });
  // The bytes that start within the time-out: the library gives up once
  // more than 100 ticks have passed, that is within 100 to 101 ms.
  EXPECT_GE(terminalBytes.size(), (size_t)(100000 / terminalByteUs));
  EXPECT_LE(terminalBytes.size(), (size_t)(101000 / terminalByteUs) + 1);
}

// The PC may leave the board's thread for longer than a transmit's time-out
// just before the transmit (a loaded machine in real-clock mode). The ticks
// it owes are taken before the transmit reads its start, as the chip would
// have counted them: the line goes out whole, not cut after two bytes.
TEST_F(BoardModels, TerminalTransmitRightAfterAStallOfThePcIsWhole) {
  const char line[] = "Toravel-6ULL-NOETH";
  runOnBoard([&] {
    ASSERT_EQ(configureClocks(), HAL_OK);
    setUpUart(&huart1, USART1, 115200);
    hostStallHereUs(150000);
    EXPECT_EQ(HAL_UART_Transmit(&huart1, (const uint8_t *)line, sizeof line - 1, 100), HAL_OK);
  });
  EXPECT_EQ(std::string(terminalBytes.begin(), terminalBytes.end()), line);
}

}  // namespace
