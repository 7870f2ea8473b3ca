// The simulated board's peripherals as the firmware sees them: GPIO set-up
// and the pin header, the link UART's receive path and its failure modes,
// line times in simulated time, the terminal's unbuffered output, the clock
// and power calls, and the halt on masked interrupts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "pinHeaderFile.h"
#include "cmsis_os2.h"
#include "halHost.h"
#include "hostBoard.h"
#include "hostLink.h"
#include "hostPins.h"
#include "stm32l4xx_hal.h"

// The handles the default UART4 interrupt entry looks for, as in the
// firmware.
UART_HandleTypeDef huart4;
UART_HandleTypeDef huart1;

// The library's low-level hooks, counted.
int mspInitCalls;
// Counts runs of the UART hook below. InitSetsGroupingTickPriorityAndCallsMspInit expects 1 after
// two set-ups of the same handle.
int uartMspInitCalls;
// The library finds its hooks by their plain C names, so they need C linkage and must stay outside
// the unnamed namespace.
extern "C" void HAL_MspInit(void) { mspInitCalls++; }
extern "C" void HAL_UART_MspInit(UART_HandleTypeDef *) { uartMspInitCalls++; }

namespace {

// ---------------------------------------------------------------- board runs

struct BoardJob {
  std::function<void()> body;
  // Set by the task once the body has returned, and polled by hostRunUntil through jobFinished.
  bool finished = false;
};

// A FreeRTOS task function must not return, so once the body is done the task sleeps in a loop and
// leaves the job alone.
void jobTask(void *arg) {
  BoardJob *job = static_cast<BoardJob *>(arg);
  // A failed ASSERT inside the body only leaves the body: finished is still set, so the run ends
  // normally and the failure stays on record with the test.
  job->body();
  job->finished = true;
  for (;;) {
    osDelay(1000000);
  }
}

bool jobFinished(void *ctx) { return static_cast<BoardJob *>(ctx)->finished; }

// Runs `body` in a task of a fresh board (virtual time) until it returns.
void runOnBoard(std::function<void()> body, uint64_t limitMs = 10000) {
  // The task holds a pointer to this local. Its last use of it is setting finished, so the job
  // must outlive that moment.
  BoardJob job;
  job.body = std::move(body);
  osThreadAttr_t attr = {};
  attr.name = "job";
  attr.stack_size = 2048;
  attr.priority = osPriorityLow;
  // A failed ASSERT here returns from this helper only; the calling test carries on with its next
  // statement.
  ASSERT_NE(osThreadNew(jobTask, &job, &attr), nullptr);
  ASSERT_EQ(hostRunUntil(limitMs, jobFinished, &job), HOST_RUN_DONE);
}

// ---------------------------------------------------------------- receive log

enum EventKind { RX_DONE, RX_ERROR };

// One call of either receive hook. The error hook has no data to hand over, so it stores 0 as the
// byte and HAL_OK as the re-arm result.
struct RxEvent {
  EventKind kind;
  uint8_t byte;
  uint64_t atUs;
  bool inInterrupt;
  // What HAL_UART_Receive_IT answered inside the hook. It stays HAL_OK when the log's rearm switch
  // is off, so HAL_OK alone does not show that reception was armed again.
  HAL_StatusTypeDef rearm;
  uint32_t errorCode;
};

// Written by the hooks and read by the test's body. Each event is paired with a token in the wake
// queue, so the body can sleep until something arrives.
struct RxLog {
  std::vector<RxEvent> events;
  bool rearm = true;  // the receive hook re-arms, as the firmware's does
  // Null until SetUp creates the queue; wakeTask checks for that.
  osMessageQueueId_t wake = nullptr;
};

RxLog rxLog;
// The one-byte buffer that the receptions in these tests are armed with. The next reception
// overwrites it, so the hook copies it out before it re-arms.
uint8_t rxByte;

// Runs in interrupt context, where the kernel accepts only a time-out of 0. If the 16 places are
// taken the token is dropped, but the event itself is already in the log.
void wakeTask() {
  uint8_t token = 0;
  if (rxLog.wake != nullptr) {
    osMessageQueuePut(rxLog.wake, &token, 0, 0);
  }
}

// Waits up to `ms` of simulated time for the next receive event.
bool waitEvent(uint32_t ms) {
  uint8_t token;
  // Tokens add up: an event from before this call ends the wait at once, and a wait of 0 just
  // takes what is there. A true result says only that something was logged; the event itself has
  // to be looked up in rxLog.
  return osMessageQueueGet(rxLog.wake, &token, nullptr, ms) == osOK;
}

}  // namespace

// Copies the byte first, then re-arms, then logs, so that the entry holds both the old byte and
// the answer to the re-arm. The token goes last: a body that wakes up finds its event already in
// the log.
extern "C" void HAL_UART_RxCpltCallback(UART_HandleTypeDef *huart) {
  RxEvent ev = {RX_DONE, rxByte, hostNowUs(), hostInInterrupt(), HAL_OK, huart->ErrorCode};
  if (rxLog.rearm) {
    ev.rearm = HAL_UART_Receive_IT(huart, &rxByte, 1);
  }
  rxLog.events.push_back(ev);
  wakeTask();
}

// Does not arm reception again, so after an error the tests can check that it stays off until they
// arm it themselves.
extern "C" void HAL_UART_ErrorCallback(UART_HandleTypeDef *huart) {
  rxLog.events.push_back({RX_ERROR, 0, hostNowUs(), hostInInterrupt(), HAL_OK, huart->ErrorCode});
  wakeTask();
}

namespace {

// ---------------------------------------------------------------- peer

struct SentByte {
  uint8_t byte;
  uint64_t atUs;
};

// The far end of the link: what the board sent, with the simulated time at which each byte was
// complete on the line.
struct TestPeer {
  std::vector<SentByte> got;
};

// Global because peerBinding holds its address. SetUp empties it by assignment, which keeps that
// address valid.
TestPeer peer;

void peerGot(void *ctx, uint8_t byte, uint64_t atUs) {
  static_cast<TestPeer *>(ctx)->got.push_back({byte, atUs});
}

// The first field comes back as the ctx argument of peerGot.
const HostLinkPeer peerBinding = {&peer, peerGot};

std::string terminalBytes;

// Appends by length and not as a C string, so zero bytes in the output are kept.
void captureTerminal(void *, const uint8_t *data, size_t len) {
  terminalBytes.append(reinterpret_cast<const char *>(data), len);
}

// Clears the handle before filling it. The handles are global and outlive a test; a cleared one
// looks never set up, so HAL_UART_Init runs the low-level hook again.
void setUpUart(UART_HandleTypeDef *h, USART_TypeDef *instance, uint32_t baud) {
  *h = UART_HandleTypeDef{};
  h->Instance = instance;
  h->Init.BaudRate = baud;
  h->Init.WordLength = UART_WORDLENGTH_8B;
  h->Init.StopBits = UART_STOPBITS_1;
  h->Init.Parity = UART_PARITY_NONE;
  h->Init.Mode = UART_MODE_TX_RX;
  h->Init.HwFlowCtl = UART_HWCONTROL_NONE;
  h->Init.OverSampling = UART_OVERSAMPLING_16;
  h->Init.OneBitSampling = UART_ONE_BIT_SAMPLE_DISABLE;
  h->AdvancedInit.AdvFeatureInit = UART_ADVFEATURE_NO_INIT;
  // Leaves only this helper when it fails, so the caller would go on with a UART that is not set
  // up; the test is marked failed all the same.
  ASSERT_EQ(HAL_UART_Init(h), HAL_OK);
}

// The link as the firmware sets it up: 9600 8N1, its interrupt enabled.
void setUpLink() {
  // Reception is not armed here. The tests do that themselves, since several of them are about
  // what happens before or without it.
  setUpUart(&huart4, UART4, 9600);
  // The receive hooks call the kernel from this interrupt, which FreeRTOS allows only at
  // priorities no more urgent than its configured limit. A smaller number is more urgent.
  HAL_NVIC_SetPriority(UART4_IRQn, 5, 0);
  HAL_NVIC_EnableIRQ(UART4_IRQn);
}

// A byte is 10 bits on the line: a start bit, 8 data bits and a stop bit.
constexpr double linkByteUs = 10.0 * 1e6 / 9600;  // 1041.67 us
// About 86.8 us, a twelfth of the link's byte time.
constexpr double terminalByteUs = 10.0 * 1e6 / 115200;

class HostHal : public ::testing::Test {
 protected:
  // The log is replaced as a whole, which sets wake to null, so the new queue has to be stored
  // after that. The queue is also created after the board reset, as it belongs to the kernel of
  // the run that follows.
  void SetUp() override {
    hostBoardReset();
    hostHalReset();
    rxLog = RxLog{};
    peer = TestPeer{};
    rxLog.wake = osMessageQueueNew(16, 1, nullptr);
    mspInitCalls = 0;
    uartMspInitCalls = 0;
    hostLinkAttachPeer(&peerBinding);
    terminalBytes.clear();
    // The default destination of the terminal's output; the pipe and file tests choose another one
    // at their start.
    hostTerminalCapture(captureTerminal, nullptr);
  }
  void TearDown() override {
    hostHalReset();
    hostBoardTeardown();
  }
};

// ---------------------------------------------------------------- GPIO

struct GpioInitCase {
  const char *name;
  GPIO_TypeDef *port;
  int bit;
  uint32_t mode, pull, speed, alternate;
  // Expected register fields, already shifted down to bit 0.
  uint32_t moder, otyper, ospeedr, pupdr, afr;
};

TEST_F(HostHal, GpioInitWritesTheChipsRegisterFields) {
  const GpioInitCase cases[] = {
      {"PA9 terminal TX", GPIOA, 9, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF7_USART1,
       2, 0, 3, 0, 7},
      {"PA0 link TX", GPIOA, 0, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF8_UART4, 2, 0,
       3, 0, 8},
      {"PE15 input pull-up", GPIOE, 15, GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_LOW, 0, 0, 0, 0, 1, 0},
      {"PB3 open drain", GPIOB, 3, GPIO_MODE_OUTPUT_OD, GPIO_PULLDOWN, GPIO_SPEED_FREQ_MEDIUM, 0, 1, 1, 1, 2,
       0},
      {"PD7 analog", GPIOD, 7, GPIO_MODE_ANALOG, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0, 3, 0, 0, 0, 0},
  };
  for (const GpioInitCase &c : cases) {
    SCOPED_TRACE(c.name);
    hostHalReset();
    // Taken after the reset and before the set-up, as the reference for the neighbouring pins.
    GPIO_TypeDef before = *c.port;
    GPIO_InitTypeDef init = {1u << c.bit, c.mode, c.pull, c.speed, c.alternate};
    HAL_GPIO_Init(c.port, &init);
    int b = c.bit;
    // Two bits a pin: for PA9 the field is bits 18 and 19, and alternate function reads as 2.
    EXPECT_EQ((c.port->MODER >> (2 * b)) & 3u, c.moder);
    EXPECT_EQ((c.port->OTYPER >> b) & 1u, c.otyper);
    EXPECT_EQ((c.port->OSPEEDR >> (2 * b)) & 3u, c.ospeedr);
    EXPECT_EQ((c.port->PUPDR >> (2 * b)) & 3u, c.pupdr);
    // Four bits a pin, eight pins a register: PA9 is in AFR[1] at shift 4 * (9 & 7) = 4, where
    // USART1 needs 7.
    EXPECT_EQ((c.port->AFR[b >> 3] >> (4 * (b & 7))) & 0xFu, c.afr);
    // The other pins' fields are left as they were.
    uint32_t two = ~(3u << (2 * b));
    EXPECT_EQ(c.port->MODER & two, before.MODER & two);
    EXPECT_EQ(c.port->PUPDR & two, before.PUPDR & two);
    EXPECT_EQ(c.port->OSPEEDR & two, before.OSPEEDR & two);
    uint32_t four = ~(0xFu << (4 * (b & 7)));
    EXPECT_EQ(c.port->AFR[b >> 3] & four, before.AFR[b >> 3] & four);
  }
}

TEST_F(HostHal, GpioInitSetsEveryPinOfTheMaskAndResetLeavesPinsAnalog) {
  // After reset the DUT-facing pins are analog (they read 0 whatever is
  // driven) until HAL_GPIO_Init makes them inputs.
  EXPECT_EQ(GPIOE->MODER, 0xFFFFFFFFu);
  // The top byte 0xAB is 10 10 10 11 in binary: PA15, PA14 and PA13 start as alternate function,
  // the chip's debug pins, and PA12 and all below it as analog.
  EXPECT_EQ(GPIOA->MODER, 0xABFFFFFFu);
  // 0x99FC selects pins 2 to 8, 11, 12 and 15. Pins 0, 1, 9, 10, 13 and 14 are left out and must
  // not turn into inputs.
  GPIO_InitTypeDef init = {0x99FC, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
  HAL_GPIO_Init(GPIOA, &init);
  for (int bit = 0; bit < 16; bit++) {
    uint32_t mode = (GPIOA->MODER >> (2 * bit)) & 3u;
    if (0x99FC & (1u << bit)) {
      EXPECT_EQ(mode, GPIO_MODE_INPUT) << "PA" << bit;
      EXPECT_EQ((GPIOA->PUPDR >> (2 * bit)) & 3u, GPIO_NOPULL) << "PA" << bit;
    } else {
      EXPECT_NE(mode, GPIO_MODE_INPUT) << "PA" << bit;
    }
  }
}

struct ReadCase {
  const char *name;
  uint32_t mode, pull;
  int drive;  // -1 undriven, 0 low, 1 high
  // Output level of the pin under test; it matters only in the case where the pin is an output.
  uint32_t odr;
  GPIO_PinState expected;
};

TEST_F(HostHal, ReadPinFollowsModePullAndHeader) {
  const ReadCase cases[] = {
      {"undriven input", GPIO_MODE_INPUT, GPIO_NOPULL, -1, 0, GPIO_PIN_RESET},
      {"undriven input, pull-up", GPIO_MODE_INPUT, GPIO_PULLUP, -1, 0, GPIO_PIN_SET},
      {"undriven input, pull-down", GPIO_MODE_INPUT, GPIO_PULLDOWN, -1, 0, GPIO_PIN_RESET},
      {"driven high", GPIO_MODE_INPUT, GPIO_NOPULL, 1, 0, GPIO_PIN_SET},
      {"driven low beats pull-up", GPIO_MODE_INPUT, GPIO_PULLUP, 0, 0, GPIO_PIN_RESET},
      {"driven high beats pull-down", GPIO_MODE_INPUT, GPIO_PULLDOWN, 1, 0, GPIO_PIN_SET},
      {"output reads its own level", GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, 0, 1, GPIO_PIN_SET},
      {"analog reads 0", GPIO_MODE_ANALOG, GPIO_PULLUP, 1, 0, GPIO_PIN_RESET},
      {"alternate function reads 0", GPIO_MODE_AF_PP, GPIO_NOPULL, 1, 0, GPIO_PIN_RESET},
  };
  runOnBoard([&] {
    for (const ReadCase &c : cases) {
      SCOPED_TRACE(c.name);
      // Without this the drive of the previous case would still be on the pin, and an undriven
      // case would not be undriven.
      hostPinsReleaseAll();
      GPIO_InitTypeDef init = {GPIO_PIN_4, c.mode, c.pull, GPIO_SPEED_FREQ_LOW, 0};
      HAL_GPIO_Init(GPIOC, &init);
      GPIOC->ODR = c.odr << 4;
      if (c.drive >= 0) {
        hostPinsDrive(GPIOC, GPIO_PIN_4, c.drive == 1);
      }
      EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_4), c.expected);
      // Code that reads the input register directly must see the same level as the library call.
      EXPECT_EQ((GPIOC->IDR >> 4) & 1u, (uint32_t)c.expected);
    }
  });
}

// On this chip most of port G has a supply of its own that software must switch on. Port F gets
// the same set-up and drive as the control.
TEST_F(HostHal, PortGReadsOnlyWithVddIO2On) {
  runOnBoard([] {
    GPIO_InitTypeDef init = {GPIO_PIN_All, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
    HAL_GPIO_Init(GPIOG, &init);
    HAL_GPIO_Init(GPIOF, &init);
    hostPinsDrive(GPIOG, GPIO_PIN_3, true);
    hostPinsDrive(GPIOF, GPIO_PIN_3, true);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOG, GPIO_PIN_3), GPIO_PIN_RESET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_3), GPIO_PIN_SET);  // other ports are powered
    HAL_PWREx_EnableVddIO2();
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOG, GPIO_PIN_3), GPIO_PIN_SET);
    // With no pull the released pin falls back to 0, which shows that the 1 before came from the
    // drive and not from the supply being on.
    hostPinsRelease(GPIOG, GPIO_PIN_3);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOG, GPIO_PIN_3), GPIO_PIN_RESET);
  });
}

// A temporary path for the shared pin-header file.
struct TempPath {
  std::string path;
  TempPath() {
    // mkdtemp writes the unique name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/hosthalXXXXXX";
    // Only the directory exists now; the file name in it is still free, so whoever opens it first
    // has to create it.
    path = std::string(mkdtemp(dir)) + "/pins";
  }
  // The file goes first, because rmdir removes only an empty directory. The directory is the path
  // up to its last slash.
  ~TempPath() {
    unlink(path.c_str());
    rmdir(path.substr(0, path.rfind('/')).c_str());
  }
};

TEST_F(HostHal, SharedPinFileIsCreatedAndReadAtEveryRead) {
  TempPath tmp;
  ASSERT_TRUE(hostPinsAttachFile(tmp.path.c_str()));
  // The harness's side: its own mapping of the same file.
  int fd = open(tmp.path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // Checked before the mapping is used: touching pages of a mapping beyond the end of its file
  // raises a bus error.
  ASSERT_EQ(st.st_size, (off_t)sizeof(PinHeaderFile));
  auto *file = static_cast<PinHeaderFile *>(
      mmap(nullptr, sizeof(PinHeaderFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  ASSERT_NE(file, MAP_FAILED);
  EXPECT_EQ(file->magic, PIN_HEADER_MAGIC);
  runOnBoard([&] {
    GPIO_InitTypeDef init = {GPIO_PIN_All, GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_LOW, 0};
    HAL_GPIO_Init(GPIOD, &init);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_5), GPIO_PIN_SET);  // undriven, pulled up
    // Port D is index 3, counting from port A as 0. The word drives pins 5 and 6, with only 6
    // high. Mask and levels travel in one atomic store, so a reader cannot see one without the
    // other.
    __atomic_store_n(&file->ports[3], pinHeaderWord(GPIO_PIN_5 | GPIO_PIN_6, GPIO_PIN_6),
                     __ATOMIC_RELEASE);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_5), GPIO_PIN_RESET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_6), GPIO_PIN_SET);
    // An in-process drive wins over the file.
    hostPinsDrive(GPIOD, GPIO_PIN_6, false);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_6), GPIO_PIN_RESET);
    // A zero word drives nothing, so pin 5 goes back to its pull-up.
    __atomic_store_n(&file->ports[3], 0u, __ATOMIC_RELEASE);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_5), GPIO_PIN_SET);
  });
  munmap(file, sizeof(PinHeaderFile));
}

TEST_F(HostHal, SharedPinFileOfTheWrongShapeIsRefused) {
  TempPath tmp;
  int fd = open(tmp.path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  EXPECT_FALSE(hostPinsAttachFile(tmp.path.c_str()));  // wrong size
  PinHeaderFile wrong = {};
  wrong.magic = 0x12345678u;
  // Writes from offset 0, over the three bytes already there, which gives the file exactly the
  // right size. Only the magic is left as a reason to refuse it.
  ASSERT_EQ(pwrite(fd, &wrong, sizeof wrong, 0), (ssize_t)sizeof wrong);
  close(fd);
  EXPECT_FALSE(hostPinsAttachFile(tmp.path.c_str()));  // wrong magic
}

// ---------------------------------------------------------------- link receive

TEST_F(HostHal, LinkBytesReachTheReceiveHookInInterruptContextAtLineRate) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    uint64_t t0 = hostNowUs();
    const uint8_t frame[] = {0xA5, 0x5A, 0x01, 0x0D, 0xB6, 0x6B};
    for (uint8_t b : frame) {
      // All six bytes are handed over with the same start time; the link itself must space them
      // out. Byte 0 is due after 1041.67 us and byte 5 after 6250 us.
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

TEST_F(HostHal, NothingIsDeliveredUnlessArmedAndEnabled) {
  runOnBoard([] {
    setUpLink();
    HAL_NVIC_DisableIRQ(UART4_IRQn);
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    // A byte takes just over 1 ms on the line, so 20 ms of silence means that it was held back and
    // not that it was still on its way.
    hostLinkPeerSend(0x11, hostNowUs());
    EXPECT_FALSE(waitEvent(20));  // interrupt disabled: the byte waits in the receiver
    HAL_NVIC_EnableIRQ(UART4_IRQn);
    // 1 ms is shorter than one byte time, so only a byte that had already arrived can end this
    // wait.
    ASSERT_TRUE(waitEvent(1));
    EXPECT_EQ(rxLog.events.back().byte, 0x11);

    // Not armed: the byte waits until the next arm, which takes it at once.
    rxLog.rearm = false;
    // Reception is still armed from the hook's last re-arm, so this byte is delivered. The hook
    // then leaves reception off, and the next byte has to wait.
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
    // The time stamp equals the moment of arming: no further line time is charged for a byte that
    // is already in the receiver.
    EXPECT_EQ(rxLog.events.back().atUs, armedAt);
    EXPECT_EQ(rxLog.events.size(), 3u);
  });
}

TEST_F(HostHal, OverrunEndsTheReceptionAfterHandingOverTheWaitingByte) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    hostLinkTestHoldRx(true);  // as if interrupts were masked
    hostLinkPeerSend(0x41, hostNowUs());
    // Both bytes are in after about 2.1 ms. The first fills the receiver's only place and the
    // second finds it taken, which is the overrun.
    hostLinkPeerSend(0x42, hostNowUs());
    EXPECT_FALSE(waitEvent(10));
    hostLinkTestHoldRx(false);
    // One wait for each token: first the byte, then the error.
    ASSERT_TRUE(waitEvent(1));
    ASSERT_TRUE(waitEvent(1));
    ASSERT_EQ(rxLog.events.size(), 2u);
    EXPECT_EQ(rxLog.events[0].kind, RX_DONE);
    EXPECT_EQ(rxLog.events[0].byte, 0x41);
    EXPECT_EQ(rxLog.events[0].rearm, HAL_OK);  // the hook's re-arm is accepted ...
    EXPECT_EQ(rxLog.events[1].kind, RX_ERROR);
    EXPECT_EQ(rxLog.events[1].errorCode & HAL_UART_ERROR_ORE, HAL_UART_ERROR_ORE);
    EXPECT_TRUE(rxLog.events[1].inInterrupt);
    // ... and then undone: reception is off, the second byte lost.
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_READY);
    // Reception is off, so this byte stays in the receiver until the arm below.
    hostLinkPeerSend(0x43, hostNowUs());
    EXPECT_FALSE(waitEvent(20));
    // A new arm works again; the byte that waited meanwhile comes first.
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    ASSERT_TRUE(waitEvent(1));
    EXPECT_EQ(rxLog.events.back().kind, RX_DONE);
    EXPECT_EQ(rxLog.events.back().byte, 0x43);
  });
}

// The PC may look at the receiver late (a stalled process in real time):
// bytes that are all due by then still reach an armed reception one by one.
TEST_F(HostHal, BytesFoundLateStillReachAnArmedReceptionInOrder) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    // Moves the clock well past three byte times (3.1 ms), so that bytes sent at time 0 are all
    // overdue when they are handed over.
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
    // Still armed after the last byte: being found late does not count as an overrun, unlike bytes
    // that pile up while the receiver is held.
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_BUSY_RX);
  });
}

TEST_F(HostHal, BytesWhileDisarmedOverrunAndTheNextArmReportsIt) {
  runOnBoard([] {
    setUpLink();
    hostLinkPeerSend(0x51, hostNowUs());
    hostLinkPeerSend(0x52, hostNowUs());
    // After 3.1 ms the first byte is in the register and the other two are lost. However many are
    // lost, a single error event follows.
    hostLinkPeerSend(0x53, hostNowUs());
    EXPECT_FALSE(waitEvent(10));
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    ASSERT_TRUE(waitEvent(1));
    ASSERT_TRUE(waitEvent(1));
    ASSERT_EQ(rxLog.events.size(), 2u);
    EXPECT_EQ(rxLog.events[0].byte, 0x51);  // the first one waited in the register
    EXPECT_EQ(rxLog.events[1].kind, RX_ERROR);
    // The hook re-armed after the first byte, but the error that came next switched reception off
    // again.
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_READY);
  });
}

TEST_F(HostHal, TransmitTimeOutStopsReception) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    hostLinkTestStallTx(true);
    const uint8_t bytes[] = {0xA5, 0x5A};
    uint32_t tick0 = HAL_GetTick();
    EXPECT_EQ(HAL_UART_Transmit(&huart4, bytes, sizeof bytes, 100), HAL_TIMEOUT);
    // The library gives up once the elapsed ticks exceed the time-out, not when they equal it: 101
    // is the first count above 100.
    EXPECT_EQ(HAL_GetTick() - tick0, 101u);  // more than 100 ticks
    EXPECT_TRUE(peer.got.empty());
    EXPECT_EQ(huart4.gState, HAL_UART_STATE_READY);
    // The time-out resets both directions of the handle, so the reception armed earlier is gone
    // too. The byte sent below confirms it.
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_READY);
    EXPECT_EQ(huart4.Lock, HAL_UNLOCKED);
    hostLinkPeerSend(0x61, hostNowUs());
    EXPECT_FALSE(waitEvent(20));
    // The transmitter runs again: the next transmit goes out.
    hostLinkTestStallTx(false);
    // Only the transmitter recovers by itself; firmware that wants to receive after a time-out has
    // to arm again.
    EXPECT_EQ(HAL_UART_Transmit(&huart4, bytes, sizeof bytes, 100), HAL_OK);
    EXPECT_EQ(peer.got.size(), 2u);
  });
}

TEST_F(HostHal, RearmDuringATransmitIsRefusedByTheLock) {
  runOnBoard([] {
    setUpLink();
    ASSERT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    // A byte that arrives in the middle of a 4-byte transmit.
    hostLinkPeerSend(0x71, hostNowUs() + 500);
    // The transmit lasts 4 * 1041.67 = 4167 us, and the incoming byte is complete at 500 + 1041.67
    // = 1542 us, so its hook runs while the transmit holds the handle.
    const uint8_t bytes[] = {1, 2, 3, 4};
    EXPECT_EQ(HAL_UART_Transmit(&huart4, bytes, sizeof bytes, 100), HAL_OK);
    ASSERT_EQ(rxLog.events.size(), 1u);
    EXPECT_EQ(rxLog.events[0].byte, 0x71);
    // The hook tries only once, so a refused re-arm leaves reception off even after the transmit
    // has finished.
    EXPECT_EQ(rxLog.events[0].rearm, HAL_BUSY);
    EXPECT_EQ(huart4.RxState, HAL_UART_STATE_READY);  // reception stays off
    // Takes the token of the byte above. Left in the queue, it would end the next wait at once and
    // look like a delivery.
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

TEST_F(HostHal, ArmAndTransmitRefuseBadArguments) {
  runOnBoard([] {
    setUpLink();
    const uint8_t byte = 0;
    // A length of 0 and a null buffer are both refused as errors, not treated as an empty transmit
    // that succeeds.
    EXPECT_EQ(HAL_UART_Transmit(&huart4, &byte, 0, 100), HAL_ERROR);
    EXPECT_EQ(HAL_UART_Transmit(&huart4, nullptr, 1, 100), HAL_ERROR);
    EXPECT_EQ(HAL_UART_Receive_IT(&huart4, nullptr, 1), HAL_ERROR);
    EXPECT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_OK);
    EXPECT_EQ(HAL_UART_Receive_IT(&huart4, &rxByte, 1), HAL_BUSY);  // already armed
    EXPECT_TRUE(peer.got.empty());
  });
}

// ---------------------------------------------------------------- line times

TEST_F(HostHal, TransmitTakesItsLineTimeInSimulatedTime) {
  runOnBoard([] {
    setUpLink();
    setUpUart(&huart1, USART1, 115200);
    uint8_t frame[12];
    for (size_t i = 0; i < sizeof frame; i++) {
      // The bytes run from 0x30 to 0x3B, all different, so a lost or swapped one shows.
      frame[i] = (uint8_t)(0x30 + i);
    }
    uint64_t t0 = hostNowUs();
    ASSERT_EQ(HAL_UART_Transmit(&huart4, frame, sizeof frame, 100), HAL_OK);
    uint64_t t1 = hostNowUs();
    EXPECT_NEAR((double)(t1 - t0), 12 * linkByteUs, 1.0);  // 12.5 ms
    ASSERT_EQ(peer.got.size(), sizeof frame);
    for (size_t i = 0; i < sizeof frame; i++) {
      EXPECT_EQ(peer.got[i].byte, frame[i]);
      // Byte i is reported at the end of its own line time: the first after 1042 us, the twelfth
      // after 12500 us.
      EXPECT_NEAR((double)(peer.got[i].atUs - t0), (i + 1) * linkByteUs, 1.0);
    }
    char line[23];
    memset(line, 'x', sizeof line);
    uint64_t t2 = hostNowUs();
    ASSERT_EQ(HAL_UART_Transmit(&huart1, (const uint8_t *)line, sizeof line, 100), HAL_OK);
    EXPECT_NEAR((double)(hostNowUs() - t2), 23 * terminalByteUs, 1.0);  // about 2 ms
  });
}

TEST_F(HostHal, TickCountsSimulatedMillisecondsAndDelayWaitsOneMore) {
  runOnBoard([] {
    uint32_t tick0 = HAL_GetTick();
    uint64_t t0 = hostNowUs();
    // The library adds one tick to the delay, because the current tick may be nearly over. 5
    // becomes 6 ticks, and the time that really passes lies between 5 and 6 ms, depending on where
    // in a tick the call falls.
    HAL_Delay(5);
    uint32_t ticks = HAL_GetTick() - tick0;
    EXPECT_EQ(ticks, 6u);
    EXPECT_GE(hostNowUs() - t0, 5000u);
    EXPECT_LE(hostNowUs() - t0, 6000u);
  });
}

// ---------------------------------------------------------------- terminal

TEST_F(HostHal, TerminalBytesAreWrittenAtOnceUnchanged) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With a blocking pipe, bytes that fail to arrive would hang the test instead of failing it.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  hostTerminalUseFd(fds[1]);
  // Holds an escape sequence, a zero byte, 0xFF and a line end: values that string handling or a
  // text layer might drop or change.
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

TEST_F(HostHal, TerminalFileGetsEachTransmitAtOnce) {
  TempPath tmp;
  ASSERT_TRUE(hostTerminalOpen(tmp.path.c_str()));
  // A separate descriptor has its own file position, so the read starts at the beginning of the
  // file.
  int reader = open(tmp.path.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  runOnBoard([&] {
    setUpUart(&huart1, USART1, 115200);
    const uint8_t first[] = {'a', 'b', 'c'};
    ASSERT_EQ(HAL_UART_Transmit(&huart1, first, sizeof first, 100), HAL_OK);
    // Cleared in full, so the three bytes read are followed by the zero that the string comparison
    // needs.
    char got[8] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 3);
    EXPECT_STREQ(got, "abc");
  });
  close(reader);
}

TEST_F(HostHal, TerminalTransmitLongerThanItsTimeOutIsCut) {
  runOnBoard([] {
    setUpUart(&huart1, USART1, 115200);
    // Static because 2000 bytes would not fit beside the rest on the job's 2048-byte stack.
    static uint8_t big[2000];
    memset(big, 'y', sizeof big);
    uint32_t tick0 = HAL_GetTick();
    // All 2000 bytes would need about 174 ms. The 1153rd starts 1152 * 86.8 = 100000 us after the
    // first, just at the time-out, hence the count checked after the run.
    EXPECT_EQ(HAL_UART_Transmit(&huart1, big, sizeof big, 100), HAL_TIMEOUT);
    EXPECT_EQ(HAL_GetTick() - tick0, 101u);
  });
  // 100 ms at 115200 baud: the bytes that start within the time-out.
  EXPECT_EQ(terminalBytes.size(), 1153u);
}

// ---------------------------------------------------------------- set-up

TEST_F(HostHal, InitSetsGroupingTickPriorityAndCallsMspInit) {
  runOnBoard([] {
    EXPECT_EQ(HAL_Init(), HAL_OK);
    EXPECT_EQ(hostNvicGrouping(), NVIC_PRIORITYGROUP_4);
    // 15 is the least urgent level with four priority bits, so the tick does not hold up device
    // interrupts.
    EXPECT_EQ(hostNvicPriority(SysTick_IRQn), 15u);
    EXPECT_EQ(mspInitCalls, 1);
    // A UART's low-level hook runs at its first set-up only.
    setUpUart(&huart1, USART1, 115200);
    // Called directly on the handle and not through setUpUart, which would clear it and make this
    // look like a first set-up.
    EXPECT_EQ(HAL_UART_Init(&huart1), HAL_OK);
    EXPECT_EQ(uartMspInitCalls, 1);
  });
}

// The clock set-up of the board: HSI 16 MHz, PLL M1 N8 R2 -> 64 MHz.
HAL_StatusTypeDef configureClocks() {
  // The core voltage comes before the faster clock, which needs the higher range. Each step
  // returns at once on failure, so later ones do not build on one that did not work.
  if (HAL_PWREx_ControlVoltageScaling(PWR_REGULATOR_VOLTAGE_SCALE1) != HAL_OK) {
    return HAL_ERROR;
  }
  RCC_OscInitTypeDef osc = {};
  osc.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  osc.HSIState = RCC_HSI_ON;
  osc.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  // In order: source, M, N, P, Q, R. 16 MHz / 1 * 8 / 2 gives the 64 MHz.
  osc.PLL = {RCC_PLL_ON, RCC_PLLSOURCE_HSI, 1, 8, RCC_PLLP_DIV2, RCC_PLLQ_DIV2, RCC_PLLR_DIV2};
  // This starts the PLL and has to succeed before the switch below, which is refused while the PLL
  // is not running.
  if (HAL_RCC_OscConfig(&osc) != HAL_OK) {
    return HAL_ERROR;
  }
  RCC_ClkInitTypeDef clk = {RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 |
                                RCC_CLOCKTYPE_PCLK2,
                            RCC_SYSCLKSOURCE_PLLCLK, RCC_SYSCLK_DIV1, RCC_HCLK_DIV1, RCC_HCLK_DIV1};
  // The flash wait states are passed with the switch, because flash cannot be read at 64 MHz
  // without them.
  if (HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_3) != HAL_OK) {
    return HAL_ERROR;
  }
  RCC_PeriphCLKInitTypeDef periph = {};
  periph.PeriphClockSelection = RCC_PERIPHCLK_UART4;
  periph.Uart4ClockSelection = RCC_UART4CLKSOURCE_PCLK1;
  return HAL_RCCEx_PeriphCLKConfig(&periph);
}

TEST_F(HostHal, ClockSetUpIsRecordedAndGivesSixtyFourMegahertz) {
  runOnBoard([] {
    ASSERT_EQ(configureClocks(), HAL_OK);
    const HostRccRecord *rcc = hostRccRecord();
    EXPECT_EQ(rcc->voltageScaling, PWR_REGULATOR_VOLTAGE_SCALE1);
    EXPECT_EQ(rcc->osc.HSICalibrationValue, 64u);
    EXPECT_EQ(rcc->flashLatency, FLASH_LATENCY_3);
    EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 64000000u);
    EXPECT_EQ(HAL_RCC_GetPCLK1Freq(), 64000000u);
    EXPECT_EQ(HAL_RCC_GetPCLK2Freq(), 64000000u);
    EXPECT_EQ(rcc->uart4ClockSource, RCC_UART4CLKSOURCE_PCLK1);
  });
}

TEST_F(HostHal, ClockSwitchToAPllThatIsNotRunningFails) {
  runOnBoard([] {
    // No oscillator set-up comes before this, so the PLL is still off.
    RCC_ClkInitTypeDef clk = {RCC_CLOCKTYPE_SYSCLK, RCC_SYSCLKSOURCE_PLLCLK, RCC_SYSCLK_DIV1,
                              RCC_HCLK_DIV1, RCC_HCLK_DIV1};
    EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_3), HAL_ERROR);
    EXPECT_EQ(HAL_RCC_GetSysClockFreq(), 4000000u);  // still the reset clock
  });
}

TEST_F(HostHal, EachSetUpStepCanBeMadeToFail) {
  const HostHalStep clockSteps[] = {HOST_HAL_STEP_VOLTAGE_SCALING, HOST_HAL_STEP_OSC_CONFIG,
                                    HOST_HAL_STEP_CLOCK_CONFIG, HOST_HAL_STEP_PERIPH_CLOCK};
  for (HostHalStep step : clockSteps) {
    SCOPED_TRACE((int)step);
    // Starts each round on a fresh board, as the previous round left its job task and its chosen
    // failure behind. The step to fail is set after the reset.
    hostBoardReset();
    hostHalReset();
    hostHalFailStep(step);
    runOnBoard([] { EXPECT_EQ(configureClocks(), HAL_ERROR); });
  }
  const HostHalStep uartSteps[] = {HOST_HAL_STEP_UART_INIT_TERMINAL, HOST_HAL_STEP_UART_INIT_LINK};
  for (HostHalStep step : uartSteps) {
    SCOPED_TRACE((int)step);
    hostBoardReset();
    hostHalReset();
    hostHalFailStep(step);
    runOnBoard([step] {
      UART_HandleTypeDef h = {};
      // Aims at the UART the step names. The other one is set up in the same run to show that the
      // failure stays with its own UART.
      h.Instance = step == HOST_HAL_STEP_UART_INIT_LINK ? UART4 : USART1;
      h.Init.BaudRate = 9600;
      EXPECT_EQ(HAL_UART_Init(&h), HAL_ERROR);
      UART_HandleTypeDef other = {};
      other.Instance = step == HOST_HAL_STEP_UART_INIT_LINK ? USART1 : UART4;
      other.Init.BaudRate = 9600;
      EXPECT_EQ(HAL_UART_Init(&other), HAL_OK);
    });
  }
}

TEST_F(HostHal, MaskingInterruptsHaltsTheBoard) {
  hostBoardSetMain([] {
    __disable_irq();
    // Reached only if __disable_irq returns, which it must not do on this board.
    ADD_FAILURE() << "the board ran on after __disable_irq";
  });
  EXPECT_EQ(hostRunUntilMs(1000), HOST_RUN_HALTED);
  // strstr must not be given a null pointer, so a missing message ends the test here.
  ASSERT_NE(hostHaltMessage(), nullptr);
  EXPECT_NE(strstr(hostHaltMessage(), "interrupts masked"), nullptr);
}

}  // namespace
