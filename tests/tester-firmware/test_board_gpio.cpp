// The GPIO model with the library's calls over it: set-up of the pins'
// register fields, reads that follow mode, pulls and the pin header, port
// G's supply, and the pin-header file shared with the bench.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "boardModelsFixture.h"
#include "pinHeaderFile.h"

namespace {

// One pin set-up and its outcome: the first group of numbers goes into HAL_GPIO_Init, the second
// holds the values expected in that pin's own register fields, already shifted down to bit 0.
struct GpioInitCase {
  const char *name;
  GPIO_TypeDef *port;
  int bit;
  uint32_t mode, pull, speed, alternate;
  uint32_t moder, otyper, ospeedr, pupdr, afr;
};

// Each case starts from a reset model, so no earlier case can supply the expected bits. The pin's
// fields are compared with the table and the rest of the port with a snapshot.
TEST_F(BoardModels, GpioInitWritesTheChipsRegisterFields) {
  const GpioInitCase cases[] = {
      {"PA9 terminal TX", GPIOA, 9, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF7_USART1, 2, 0,
       3, 0, 7},
      {"PA0 link TX", GPIOA, 0, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_VERY_HIGH, GPIO_AF8_UART4, 2, 0, 3,
       0, 8},
      {"PE15 input pull-up", GPIOE, 15, GPIO_MODE_INPUT, GPIO_PULLUP, GPIO_SPEED_FREQ_LOW, 0, 0, 0, 0, 1, 0},
      {"PB3 open drain", GPIOB, 3, GPIO_MODE_OUTPUT_OD, GPIO_PULLDOWN, GPIO_SPEED_FREQ_MEDIUM, 0, 1, 1, 1, 2, 0},
      {"PD7 analog", GPIOD, 7, GPIO_MODE_ANALOG, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0, 3, 0, 0, 0, 0},
  };
  for (const GpioInitCase &c : cases) {
    SCOPED_TRACE(c.name);
    hostModelsReset();
    clocksOn();
    // Taken after the reset and just before the init call, so any difference outside the pin's
    // fields comes from HAL_GPIO_Init.
    struct {
      uint32_t MODER, PUPDR, OSPEEDR, AFR[2];
    } before = {c.port->MODER, c.port->PUPDR, c.port->OSPEEDR, {c.port->AFR[0], c.port->AFR[1]}};
    GPIO_InitTypeDef init = {1u << c.bit, c.mode, c.pull, c.speed, c.alternate};
    HAL_GPIO_Init(c.port, &init);
    int b = c.bit;
    // Mode, speed and pull use two bits a pin: PA9's mode is in bits 18 and 19.
    EXPECT_EQ((c.port->MODER >> (2 * b)) & 3u, c.moder);
    EXPECT_EQ((c.port->OTYPER >> b) & 1u, c.otyper);
    EXPECT_EQ((c.port->OSPEEDR >> (2 * b)) & 3u, c.ospeedr);
    EXPECT_EQ((c.port->PUPDR >> (2 * b)) & 3u, c.pupdr);
    // The alternate function uses four bits a pin, eight pins to a register: PA9 is in AFR[1],
    // bits 4 to 7.
    EXPECT_EQ((c.port->AFR[b >> 3] >> (4 * (b & 7))) & 0xFu, c.afr);
    // The other pins' fields are left as they were.
    uint32_t two = ~(3u << (2 * b));
    // For PA9 the mask is 0xFFF3FFFF, which blanks its two bits and keeps the other fifteen pins.
    EXPECT_EQ(c.port->MODER & two, before.MODER & two);
    EXPECT_EQ(c.port->PUPDR & two, before.PUPDR & two);
    EXPECT_EQ(c.port->OSPEEDR & two, before.OSPEEDR & two);
    uint32_t four = ~(0xFu << (4 * (b & 7)));
    EXPECT_EQ(c.port->AFR[b >> 3] & four, before.AFR[b >> 3] & four);
  }
}

TEST_F(BoardModels, GpioInitSetsEveryPinOfTheMaskAndResetLeavesPinsAnalog) {
  // After reset the DUT-facing pins are analog (they read 0 whatever is
  // driven) until HAL_GPIO_Init makes them inputs.
  EXPECT_EQ(GPIOE->MODER, 0xFFFFFFFFu);
  // The top byte 0xAB puts PA13 to PA15 in alternate function mode (2), the debug pins of this
  // chip family; the other pins are analog (3).
  EXPECT_EQ(GPIOA->MODER, 0xABFFFFFFu);
  // The mask covers PA2 to PA8, PA11, PA12 and PA15, so PA15 has to leave its alternate function
  // while PA13 and PA14 keep theirs.
  GPIO_InitTypeDef init = {0x99FC, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
  HAL_GPIO_Init(GPIOA, &init);
  for (int bit = 0; bit < 16; bit++) {
    uint32_t mode = (GPIOA->MODER >> (2 * bit)) & 3u;
    if (0x99FC & (1u << bit)) {
      EXPECT_EQ(mode, GPIO_MODE_INPUT) << "PA" << bit;
      EXPECT_EQ((GPIOA->PUPDR >> (2 * bit)) & 3u, GPIO_NOPULL) << "PA" << bit;
    } else {
      // Input mode is 0, and pins outside the mask start as 2 or 3, so a 0 here means the call
      // touched a pin it was not given.
      EXPECT_NE(mode, GPIO_MODE_INPUT) << "PA" << bit;
    }
  }
}

// `odr` is the output bit for the one pin under test, as 0 or 1; the test shifts it into place.
struct ReadCase {
  const char *name;
  uint32_t mode, pull;
  int drive;  // -1 undriven, 0 low, 1 high
  uint32_t odr;
  GPIO_PinState expected;
};

// All cases share PC4, so the header is released first; otherwise a level driven by one case would
// still be there in the next undriven one.
TEST_F(BoardModels, ReadPinFollowsModePullAndHeader) {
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
      hostPinsReleaseAll();
      GPIO_InitTypeDef init = {GPIO_PIN_4, c.mode, c.pull, GPIO_SPEED_FREQ_LOW, 0};
      HAL_GPIO_Init(GPIOC, &init);
      // Writes the whole port's output register: 1 becomes 0x10. In the output case the header
      // drives low at the same time, so a high reading can only come from this register.
      GPIOC->ODR = c.odr << 4;
      if (c.drive >= 0) {
        hostPinsDrive(GPIOC, GPIO_PIN_4, c.drive == 1);
      }
      EXPECT_EQ(HAL_GPIO_ReadPin(GPIOC, GPIO_PIN_4), c.expected);
      // The raw input register has to agree with the library call, for code that reads IDR
      // directly.
      EXPECT_EQ((GPIOC->IDR >> 4) & 1u, (uint32_t)c.expected);
    }
  });
}

// Port F gets the same set-up as a control, so a low reading on port G can be put down to its
// supply and not to the drive or the pin mode.
TEST_F(BoardModels, PortGReadsOnlyWithVddIO2On) {
  runOnBoard([] {
    GPIO_InitTypeDef init = {GPIO_PIN_All, GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0};
    HAL_GPIO_Init(GPIOG, &init);
    HAL_GPIO_Init(GPIOF, &init);
    hostPinsDrive(GPIOG, GPIO_PIN_3, true);
    hostPinsDrive(GPIOF, GPIO_PIN_3, true);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOG, GPIO_PIN_3), GPIO_PIN_RESET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOF, GPIO_PIN_3), GPIO_PIN_SET);  // other ports are powered
    HAL_PWREx_EnableVddIO2();
    // Neither the init nor the drive is repeated: a level applied while the supply was off shows
    // once it is on.
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOG, GPIO_PIN_3), GPIO_PIN_SET);
    hostPinsRelease(GPIOG, GPIO_PIN_3);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOG, GPIO_PIN_3), GPIO_PIN_RESET);
  });
}

TEST_F(BoardModels, SharedPinFileIsCreatedAndReadAtEveryRead) {
  TempPath tmp;
  // TempPath makes only the directory, so the attach has to create the file itself.
  ASSERT_TRUE(hostPinsAttachFile(tmp.path.c_str()));
  // The harness's side: its own mapping of the same file.
  int fd = open(tmp.path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  // Checked before mapping, because touching a mapped page beyond the end of a file raises SIGBUS.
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
    // Index 3 is port D, counting from A as 0. The word marks pins 5 and 6 as driven with only 6
    // high, so pin 5 reads low against its pull-up. One atomic store changes both pins together.
    __atomic_store_n(&file->ports[3], pinHeaderWord(GPIO_PIN_5 | GPIO_PIN_6, GPIO_PIN_6), __ATOMIC_RELEASE);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_5), GPIO_PIN_RESET);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_6), GPIO_PIN_SET);
    // An in-process drive wins over the file.
    hostPinsDrive(GPIOD, GPIO_PIN_6, false);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_6), GPIO_PIN_RESET);
    // A zero word drives nothing, so pin 5 falls back to its pull-up without a new attach.
    __atomic_store_n(&file->ports[3], 0u, __ATOMIC_RELEASE);
    EXPECT_EQ(HAL_GPIO_ReadPin(GPIOD, GPIO_PIN_5), GPIO_PIN_SET);
  });
  munmap(file, sizeof(PinHeaderFile));
}

// Each refusal is provoked separately: first a three-byte file, then one of the right size whose
// magic differs.
TEST_F(BoardModels, SharedPinFileOfTheWrongShapeIsRefused) {
  TempPath tmp;
  int fd = open(tmp.path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  EXPECT_FALSE(hostPinsAttachFile(tmp.path.c_str()));  // wrong size
  PinHeaderFile wrong = {};
  wrong.magic = 0x12345678u;
  // Writing at offset 0 replaces the three bytes and extends the file to full size, so the size
  // check passes and the magic alone decides.
  ASSERT_EQ(pwrite(fd, &wrong, sizeof wrong, 0), (ssize_t)sizeof wrong);
  close(fd);
  EXPECT_FALSE(hostPinsAttachFile(tmp.path.c_str()));  // wrong magic
}

}  // namespace
