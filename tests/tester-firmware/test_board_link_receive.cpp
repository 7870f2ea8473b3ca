// The link UART's receive path, as the firmware drives it through the
// library: bytes at line rate into the interrupt's hook, arming, overruns,
// bytes read from a serial device, and the time-outs, lock and argument
// checks of the library's calls.
#include <sys/socket.h>

#include "boardModelsFixture.h"

namespace {

TEST_F(BoardModels, LinkBytesReachTheReceiveHookInInterruptContextAtLineRate) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    uint64_t t0 = hostNowUs();
    const uint8_t frame[] = {0xA5, 0x5A, 0x01, 0x0D, 0xB6, 0x6B};
    for (uint8_t b : frame) {
      ASSERT_TRUE(hostLinkPeerSend(b, t0));
    }
    for (size_t i = 0; i < sizeof frame; i++) {
      ASSERT_TRUE(waitEvent(100)) << "byte " << i;
    }
    ASSERT_EQ(rxLog.events.size(), sizeof frame);
    for (size_t i = 0; i < sizeof frame; i++) {
      const RxEvent &ev = rxLog.events[i];
      EXPECT_EQ(ev.kind, RX_DONE);
      EXPECT_EQ(ev.byte, frame[i]);
      EXPECT_TRUE(ev.inInterrupt);
      EXPECT_EQ(ev.rearm, HAL_OK);
      // Each byte arrives one byte time after the previous one.
      EXPECT_NEAR((double)(ev.atUs - t0), (i + 1) * linkByteUs, 2.0) << "byte " << i;
    }
  });
}

TEST_F(BoardModels, NothingIsDeliveredUnlessArmedAndEnabled) {
  runOnBoard([] {
    setUpLink();
    HAL_NVIC_DisableIRQ(UART4_IRQn);
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    hostLinkPeerSend(0x11, hostNowUs());
    EXPECT_FALSE(waitEvent(20));  // interrupt disabled: the byte waits in the receiver
    HAL_NVIC_EnableIRQ(UART4_IRQn);
    ASSERT_TRUE(waitEvent(1));
    EXPECT_EQ(rxLog.events.back().byte, 0x11);

    // Not armed: the byte waits until the next arm, which takes it at once.
    rxLog.rearm = false;
    hostLinkPeerSend(0x22, hostNowUs());
    ASSERT_TRUE(waitEvent(20));
    EXPECT_EQ(rxLog.events.back().byte, 0x22);
    hostLinkPeerSend(0x33, hostNowUs());
    EXPECT_FALSE(waitEvent(20));
    EXPECT_EQ(rxLog.events.size(), 2u);
    uint64_t armedAt = hostNowUs();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    ASSERT_TRUE(waitEvent(1));
    EXPECT_EQ(rxLog.events.back().byte, 0x33);
    EXPECT_EQ(rxLog.events.back().atUs, armedAt);
    EXPECT_EQ(rxLog.events.size(), 3u);
  });
}

void uart4Interrupt(bool enabled) {
  if (enabled) {
    NVIC->ISER[UART4_IRQn / 32] = 1u << (UART4_IRQn % 32);
  } else {
    NVIC->ICER[UART4_IRQn / 32] = 1u << (UART4_IRQn % 32);
  }
}

// Two bytes while the receive interrupt is held off in the interrupt
// controller: the second overruns. The hook's re-arm for the waiting byte
// clears the error code, so the library keeps the new reception armed and
// reports the overrun no more (as the chip's library does).
TEST_F(BoardModels, OverrunWithARearmingHookKeepsReceptionArmed) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    uart4Interrupt(false);
    hostLinkPeerSend(0x41, hostNowUs());
    hostLinkPeerSend(0x42, hostNowUs());
    EXPECT_FALSE(waitEvent(10));
    EXPECT_TRUE(UART4->ISR & USART_ISR_ORE);
    uart4Interrupt(true);
    ASSERT_TRUE(waitEvent(1));
    ASSERT_TRUE(waitEvent(1));
    ASSERT_EQ(rxLog.events.size(), 2u);
    EXPECT_EQ(rxLog.events[0].kind, RX_DONE);
    EXPECT_EQ(rxLog.events[0].byte, 0x41);
    EXPECT_EQ(rxLog.events[0].rearm, HAL_OK);
    EXPECT_EQ(rxLog.events[1].kind, RX_ERROR);
    EXPECT_EQ(rxLog.events[1].errorCode, HAL_UART_ERROR_NONE);
    EXPECT_TRUE(rxLog.events[1].inInterrupt);
    EXPECT_FALSE(UART4->ISR & USART_ISR_ORE);
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_BUSY_RX);
    // The second byte is lost; the next one is received.
    hostLinkPeerSend(0x43, hostNowUs());
    ASSERT_TRUE(waitEvent(20));
    EXPECT_EQ(rxLog.events.back().kind, RX_DONE);
    EXPECT_EQ(rxLog.events.back().byte, 0x43);
  });
}

// Without a re-arm in the hook the overrun stays on record: the library
// ends the reception and reports HAL_UART_ERROR_ORE.
TEST_F(BoardModels, OverrunWithoutARearmEndsTheReception) {
  runOnBoard([] {
    setUpLink();
    rxLog.rearm = false;
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    uart4Interrupt(false);
    hostLinkPeerSend(0x41, hostNowUs());
    hostLinkPeerSend(0x42, hostNowUs());
    EXPECT_FALSE(waitEvent(10));
    uart4Interrupt(true);
    ASSERT_TRUE(waitEvent(1));
    ASSERT_TRUE(waitEvent(1));
    ASSERT_EQ(rxLog.events.size(), 2u);
    EXPECT_EQ(rxLog.events[0].byte, 0x41);
    EXPECT_EQ(rxLog.events[1].kind, RX_ERROR);
    EXPECT_EQ(rxLog.events[1].errorCode & HAL_UART_ERROR_ORE, HAL_UART_ERROR_ORE);
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_READY);
    // A new arm works again; the byte that waited meanwhile comes first.
    hostLinkPeerSend(0x43, hostNowUs());
    EXPECT_FALSE(waitEvent(20));
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    ASSERT_TRUE(waitEvent(1));
    EXPECT_EQ(rxLog.events.back().kind, RX_DONE);
    EXPECT_EQ(rxLog.events.back().byte, 0x43);
  });
}

// The PC may look at the receiver late (a stalled process in real time):
// bytes that are all due by then still reach an armed reception one by one.
TEST_F(BoardModels, BytesFoundLateStillReachAnArmedReceptionInOrder) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    osDelay(20);
    // Sent long ago: all three arrived before this moment.
    ASSERT_TRUE(hostLinkPeerSend(0x81, 0));
    ASSERT_TRUE(hostLinkPeerSend(0x82, 0));
    ASSERT_TRUE(hostLinkPeerSend(0x83, 0));
    for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(waitEvent(1));
    }
    ASSERT_EQ(rxLog.events.size(), 3u);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(rxLog.events[i].kind, RX_DONE);
      EXPECT_EQ(rxLog.events[i].byte, 0x81 + i);
    }
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_BUSY_RX);
  });
}

// A serial device as the link, written by the test: what its far end has
// paced on the line reaches the PC in one read.
struct DeviceLink {
  int fds[2] = {-1, -1};
  DeviceLink() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    hostLinkUseFd(fds[0]);
  }
  ~DeviceLink() {
    close(fds[0]);
    close(fds[1]);
  }
  void farEndSends(const uint8_t *bytes, size_t len) { EXPECT_EQ(write(fds[1], bytes, len), (ssize_t)len); }
};

// Bytes read from the device in one burst have all arrived: an armed
// reception takes them at once, in order, with no byte time between them;
// held off, the second waits behind RDR for as long as a real line would
// have taken to bring it, and overruns only after that.
struct DeviceBurst {
  const char *name;
  uint64_t heldOffUs;  // the receive interrupt is held off that long (0: not at all)
  bool secondLost;
};

const DeviceBurst deviceBursts[] = {
    {"armed: every byte at once", 0, false},
    {"held off for half a byte time: the second byte waits behind RDR", 520, false},
    {"held off for one and a half byte times: the second byte overruns", 1560, true},
};

TEST_F(BoardModels, BytesReadFromTheDeviceHaveArrivedAndWaitBehindAFullReceiverAsOnTheLine) {
  for (const DeviceBurst &row : deviceBursts) {
    SCOPED_TRACE(row.name);
    hostBoardReset();
    hostModelsReset();
    clocksOn();
    rxLog = RxLog{};
    rxLog.wake = osMessageQueueNew(16, 1, nullptr);
    DeviceLink device;
    runOnBoard([&] {
      setUpLink();
      ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
      const uint8_t frame[] = {0xA5, 0x5A, 0x01, 0x0D, 0xB6, 0x6B};
      uart4Interrupt(row.heldOffUs == 0);
      const uint64_t t0 = hostNowUs();
      device.farEndSends(frame, sizeof frame);
      if (row.heldOffUs > 0) {
        hostBusyWaitUs(row.heldOffUs);
        EXPECT_EQ((UART4->ISR & USART_ISR_ORE) != 0, row.secondLost);
        uart4Interrupt(true);
      }
      // One event a byte: the byte, or the error hook for the lost one.
      while (rxLog.events.size() < sizeof frame && waitEvent(20)) {
      }
      std::vector<uint8_t> got;
      size_t errors = 0;
      for (const RxEvent &ev : rxLog.events) {
        if (ev.kind == RX_DONE) {
          got.push_back(ev.byte);
        } else {
          errors++;
        }
      }
      std::vector<uint8_t> sent(frame, frame + sizeof frame);
      if (row.secondLost) {
        sent.erase(sent.begin() + 1);
      }
      EXPECT_EQ(got, sent);
      EXPECT_EQ(errors, row.secondLost ? 1u : 0u);
      ASSERT_FALSE(rxLog.events.empty());
      // No byte time is added between bytes the PC already has.
      EXPECT_LT((double)(rxLog.events.back().atUs - t0), row.heldOffUs + linkByteUs / 2);
    });
  }
}

// With nothing armed the first byte waits in RDR and the rest overrun. The
// next arm enables the error interrupt before the receive interrupt, so the
// overrun is taken in between: the error hook learns of it, the reception
// ends, and the byte that waited is flushed as one with nothing armed.
TEST_F(BoardModels, ArmingWithAnOverrunPendingReportsItAndFlushesTheWaitingByte) {
  runOnBoard([] {
    setUpLink();
    hostLinkPeerSend(0x51, hostNowUs());
    hostLinkPeerSend(0x52, hostNowUs());
    hostLinkPeerSend(0x53, hostNowUs());
    EXPECT_FALSE(waitEvent(10));
    EXPECT_EQ(UART4->ISR & (USART_ISR_RXNE | USART_ISR_ORE), USART_ISR_RXNE | USART_ISR_ORE);
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    ASSERT_TRUE(waitEvent(1));
    ASSERT_EQ(rxLog.events.size(), 1u);
    EXPECT_EQ(rxLog.events[0].kind, RX_ERROR);
    EXPECT_EQ(rxLog.events[0].errorCode & HAL_UART_ERROR_ORE, HAL_UART_ERROR_ORE);
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_READY);
    EXPECT_EQ(UART4->ISR & (USART_ISR_RXNE | USART_ISR_ORE), 0u);
    // Armed again, the next byte is received.
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    hostLinkPeerSend(0x54, hostNowUs());
    ASSERT_TRUE(waitEvent(20));
    EXPECT_EQ(rxLog.events.back().kind, RX_DONE);
    EXPECT_EQ(rxLog.events.back().byte, 0x54);
  });
}

TEST_F(BoardModels, TransmitTimeOutStopsReception) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    hostRegForce(&UART4->ISR, USART_ISR_TXE, 0);  // a stalled transmitter
    const uint8_t bytes[] = {0xA5, 0x5A};
    uint32_t tick0 = HAL_GetTick();
    EXPECT_EQ(HAL_UART_Transmit(&huart4, bytes, sizeof bytes, 100), HAL_TIMEOUT);
    EXPECT_EQ(HAL_GetTick() - tick0, 101u);  // more than 100 ticks
    EXPECT_TRUE(peer.got.empty());
    EXPECT_EQ(huart4.gState, HAL_UART_STATE_READY);
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_READY);
    EXPECT_EQ(huart4.Lock, HAL_UNLOCKED);
    hostLinkPeerSend(0x61, hostNowUs());
    EXPECT_FALSE(waitEvent(20));
    // The transmitter runs again: the next transmit goes out.
    hostRegRelease(&UART4->ISR);
    EXPECT_EQ(HAL_UART_Transmit(&huart4, bytes, sizeof bytes, 100), HAL_OK);
    EXPECT_EQ(peer.got.size(), 2u);
  });
}

TEST_F(BoardModels, RearmDuringATransmitIsRefusedByTheLock) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    // A byte that arrives in the middle of a 4-byte transmit.
    hostLinkPeerSend(0x71, hostNowUs() + 500);
    const uint8_t bytes[] = {1, 2, 3, 4};
    EXPECT_EQ(HAL_UART_Transmit(&huart4, bytes, sizeof bytes, 100), HAL_OK);
    ASSERT_EQ(rxLog.events.size(), 1u);
    EXPECT_EQ(rxLog.events[0].byte, 0x71);
    EXPECT_EQ(rxLog.events[0].rearm, HAL_BUSY);
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_READY);  // reception stays off
    while (waitEvent(0)) {
    }
    hostLinkPeerSend(0x72, hostNowUs());
    EXPECT_FALSE(waitEvent(20));
    // Outside a transmit the same re-arm is taken.
    EXPECT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    ASSERT_TRUE(waitEvent(1));
    EXPECT_EQ(rxLog.events.back().byte, 0x72);
    EXPECT_EQ(rxLog.events.back().rearm, HAL_OK);
  });
}

TEST_F(BoardModels, ArmAndTransmitRefuseBadArguments) {
  runOnBoard([] {
    setUpLink();
    const uint8_t byte = 0;
    EXPECT_EQ(HAL_UART_Transmit(&huart4, &byte, 0, 100), HAL_ERROR);
    EXPECT_EQ(HAL_UART_Transmit(&huart4, nullptr, 1, 100), HAL_ERROR);
    EXPECT_EQ(HAL_UART_Receive_IT(&huart4, nullptr, 1), HAL_ERROR);
    EXPECT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    EXPECT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_BUSY);  // already armed
    EXPECT_TRUE(peer.got.empty());
  });
}

}  // namespace
