// The agent's GPIO line driver against the simulated DUT's GPIO character
// device (libsimdut.so, preloaded by CTest), and that emulation's own checks
// of line requests. Line levels are read from the emulation's state file and
// from the tester's pin header that its wiring harness keeps up to date.
//
// CTest runs this suite twice: once as it is, and once with
// SIMDUT_GPIO_FAIL_REQUEST=5 for the GpioFailingRequest cases alone.
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deviceQuenmark8mp.h"
#include "gpio.h"
#include "pinHeaderFile.h"
#include "simdutState.h"
#include "stdoutCapture.h"

// Runs the agent's GPIO driver and raw line requests against simulated chips, then compares the
// result with two read-only shared mappings: the state kept for each line, and the levels on the
// tester's port A. main writes the wiring file, maps both files and sets the environment before
// any test runs, because the emulation depends on them from its first GPIO change. One fixture
// goes through the driver with the whole pin catalogue, the other sends ioctls straight to chip 1.
// A claim lasts until its handle closes, so both fixtures close what they were granted; a handle
// left open would make a later request fail with EBUSY.
static const SimdutState *gpioState;
// Null when its file could not be mapped, so tests that read the header assert on it first.
static const PinHeaderFile *pinHeader;
static std::string tempDir;

// A few wires from the first Quenmark rows to tester port A, one per fault.
static const char WIRING[] =
    "# dutGpio tester-pin fault\n"
    "111 PA4 ok\n"
    "101 PA5 open\n"
    "100 PA6 stuck-high\n"
    "114 PA7 stuck-low\n"
    "137 PA8 short:139\n"
    "139 PA11 ok\n";

// Creates the file if needed and gives it the wanted size; a new file therefore reads as zeros.
// MAP_SHARED makes later writes to the same file visible here, and PROT_READ keeps the tests from
// changing what they check. Any failure gives null.
static const void *mapShared(const char *path, size_t size) {
  int fd = open(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0 || ftruncate(fd, (off_t)size) != 0) {
    return nullptr;
  }
  void *mapping = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  return mapping == MAP_FAILED ? nullptr : mapping;
}

static uint32_t lineFlags(uint32_t gpio) { return simdutLineFlags(gpioState, gpio); }

static bool lineHigh(uint32_t gpio) { return (lineFlags(gpio) & SIMDUT_LINE_LEVEL) != 0; }

static const TestConfig_t *quenmark(void) { return &deviceQuenmark8mp.testConfig; }

class GpioTest : public ::testing::Test {
 protected:
  // One record per catalogue row in the same order: requests[i] belongs to pins[i].
  std::vector<gpiohandle_request> requests;

  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so the bodies can read gpioState
    // without checking it again.
    ASSERT_NE(nullptr, gpioState) << "the GPIO state file is not mapped";
    unsetenv("SIMDUT_GPIO_ABSENT");
    // The records start zeroed, so an fd of 0 means that init never filled the row.
    requests.assign(quenmark()->pinCount, gpiohandle_request{});
  }

  // Closing the handles gives the lines back, as the process end would.
  void TearDown() override {
    for (gpiohandle_request &request : requests) {
      // Skips rows that hold 0 (never filled) or -1 (failed, or closed by the test itself).
      // Closing 0 would close standard input.
      if (request.fd > 0) {
        close(request.fd);
      }
    }
    unsetenv("SIMDUT_GPIO_ABSENT");
  }

  // Runs the driver's init with standard output captured, so that a test can compare the exact
  // message. The capture ends before the caller asserts anything; otherwise GoogleTest's own
  // failure text would end up in the captured file.
  bool init(std::string *printed) {
    StdoutCapture capture;
    stdoutCaptureBegin(&capture);
    bool ok = initGpioOutputs(quenmark(), requests.data());
    *printed = stdoutCaptureEnd(&capture);
    return ok;
  }
};

// Asks the chip about one line through a descriptor of its own, so it reports claims held through
// other handles too. GPIO 92, for example, becomes /dev/gpiochip2, offset 28. The checks are
// EXPECT because ASSERT cannot be used in a function that returns a value.
static struct gpioline_info lineInfo(uint32_t gpio) {
  struct gpioline_info info;
  memset(&info, 0, sizeof info);
  char path[32];
  snprintf(path, sizeof path, "/dev/gpiochip%u", gpio / 32);
  int chip = open(path, O_RDONLY);
  EXPECT_GE(chip, 0) << path;
  // The offset is the input of this ioctl; the kernel interface fills in the other fields.
  info.line_offset = gpio % 32;
  EXPECT_EQ(0, ioctl(chip, GPIO_GET_LINEINFO_IOCTL, &info));
  close(chip);
  return info;
}

TEST_F(GpioTest, InitClaimsEveryLineAsALabelledOutputAtZero) {
  std::string printed;
  ASSERT_TRUE(init(&printed));
  EXPECT_EQ("", printed);
  for (uint32_t i = 0; i < quenmark()->pinCount; i++) {
    const TestPin_t &pin = quenmark()->pins[i];
    SCOPED_TRACE(pin.dutPinName);
    EXPECT_GE(requests[i].fd, 0);
    struct gpioline_info info = lineInfo(pin.dutGpio);
    // Compared as a whole, so an extra flag such as active-low or open-drain fails as well.
    // GPIOLINE_FLAG_KERNEL marks the line as in use.
    EXPECT_EQ((uint32_t)(GPIOLINE_FLAG_KERNEL | GPIOLINE_FLAG_IS_OUT), info.flags);
    EXPECT_STREQ(pin.dutPinName, info.consumer);
    const SimdutLineState &line = gpioState->lines[pin.dutGpio];
    EXPECT_EQ(SIMDUT_LINE_REQUESTED | SIMDUT_LINE_OUTPUT, line.flags) << "claimed, output, low";
    EXPECT_STREQ(pin.dutPinName, line.label);
    EXPECT_EQ(getpid(), line.ownerPid);
  }
}

struct PatternCase {
  const char *name;
  bool high;      // setGpioSingleHigh, else setGpioSingleLow
  uint32_t gpio;  // the selected number
};

// GoogleTest finds this by overload and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const PatternCase &c, std::ostream *os) { *os << c.name; }

class GpioPatternTest : public GpioTest, public ::testing::WithParamInterface<PatternCase> {};

// Every line but the selected one is at the opposite level; calling the same
// setter a second time leaves the same pattern.
TEST_P(GpioPatternTest, DrivesOneHotByNumber) {
  const PatternCase &c = GetParam();
  std::string printed;
  ASSERT_TRUE(init(&printed));
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "first call" : "second call");
    bool ok = c.high ? setGpioSingleHigh(quenmark(), c.gpio, requests.data())
                     : setGpioSingleLow(quenmark(), c.gpio, requests.data());
    EXPECT_TRUE(ok);
    for (uint32_t i = 0; i < quenmark()->pinCount; i++) {
      const TestPin_t &pin = quenmark()->pins[i];
      bool selected = pin.dutGpio == c.gpio;
      EXPECT_EQ(selected == c.high, lineHigh(pin.dutGpio)) << pin.dutPinName;
    }
  }
}

// GPIO 0 is included because it is a valid number that a test for zero could mistake for "none".
// 200 lies beyond the five chips of 32 lines (0 to 159), so no pin matches it, and the setters
// must still return true. The last argument builds the test names, which may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Patterns, GpioPatternTest,
    ::testing::Values(PatternCase{"HighFirstRow", true, 111}, PatternCase{"LowFirstRow", false, 111},
                      PatternCase{"HighLastRow", true, 128}, PatternCase{"LowGpioZero", false, 0},
                      PatternCase{"HighHighestNumber", true, 153}, PatternCase{"HighUnknownNumber", true, 200},
                      PatternCase{"LowUnknownNumber", false, 200}),
    [](const ::testing::TestParamInfo<PatternCase> &info) { return std::string(info.param.name); });

TEST_F(GpioTest, NoPinsTouchNothing) {
  // Works on a copy, so the shared catalogue entry keeps its pin count for the other tests.
  TestConfig_t none = *quenmark();
  none.pinCount = 0;
  gpiohandle_request untouched;
  // A non-zero fill makes a stray write show up, even one that only clears the record.
  memset(&untouched, 0x5A, sizeof untouched);
  gpiohandle_request record = untouched;
  EXPECT_TRUE(initGpioOutputs(&none, &record));
  EXPECT_TRUE(setGpioSingleHigh(&none, 111, &record));
  EXPECT_TRUE(setGpioSingleLow(&none, 111, &record));
  EXPECT_EQ(0, memcmp(&untouched, &record, sizeof record));
  EXPECT_EQ(0u, lineFlags(111) & SIMDUT_LINE_REQUESTED) << "no line was claimed";
}

// The first catalogue pin on chip 2 is row 15, "HDMI-CEC" (GPIO 92).
TEST_F(GpioTest, MissingChipStopsInitAndTheSettersStopThere) {
  setenv("SIMDUT_GPIO_ABSENT", "2", 1);
  std::string printed;
  EXPECT_FALSE(init(&printed));
  EXPECT_EQ("Init output: Failed open /dev/gpiochip2 HDMI-CEC \n", printed);
  const uint32_t failedRow = 15;
  for (uint32_t i = 0; i < quenmark()->pinCount; i++) {
    // From the failed row on, the fd must be negative: the zero from SetUp would count as a handle
    // here. Rows 0 to 14 keep their claims, since init does not undo them when it fails.
    EXPECT_EQ(i < failedRow, requests[i].fd >= 0) << "row " << i;
    EXPECT_EQ(i < failedRow, (lineFlags(quenmark()->pins[i].dutGpio) & SIMDUT_LINE_REQUESTED) != 0) << "row " << i;
  }
  EXPECT_FALSE(setGpioSingleLow(quenmark(), 111, requests.data()));
  for (uint32_t i = 1; i < failedRow; i++) {
    EXPECT_TRUE(lineHigh(quenmark()->pins[i].dutGpio)) << "row " << i << " was set before the stop";
  }
  // Row 0 was already low after init, so this shows only that the failing call did not raise it.
  EXPECT_FALSE(lineHigh(111));
}

// ---- the tester's pin header through the wiring harness -----------------

struct PortA {
  // Bit n stands for pin PAn, here and in level.
  uint16_t driven;
  uint16_t level;
};

// Takes both masks from a single atomic load, so they describe the same moment; two loads could
// straddle an update by the harness.
static PortA portA(void) {
  uint32_t word = __atomic_load_n(&pinHeader->ports[0], __ATOMIC_ACQUIRE);
  return {pinHeaderDriven(word), pinHeaderLevel(word)};
}

#define PA(bit) (uint16_t)(1u << (bit))
// Must name the same pins as WIRING. It masks out the port's other pins, about which the tests
// claim nothing.
static const uint16_t WIRED_A = PA(4) | PA(5) | PA(6) | PA(7) | PA(8) | PA(11);

struct WiringCase {
  const char *name;
  bool high;
  uint32_t gpio;
  uint16_t levelA;  // expected levels of the wired port A pins
};

void PrintTo(const WiringCase &c, std::ostream *os) { *os << c.name; }

class GpioWiringTest : public GpioTest, public ::testing::WithParamInterface<WiringCase> {};

// The header is read right after the setter returns, with no wait: the
// harness must have applied the wiring inside the set calls.
TEST_P(GpioWiringTest, PinHeaderFollowsTheLinesThroughTheWiring) {
  const WiringCase &c = GetParam();
  ASSERT_NE(nullptr, pinHeader);
  std::string printed;
  ASSERT_TRUE(init(&printed));
  PortA idle = portA();
  EXPECT_EQ(WIRED_A & ~PA(5), idle.driven) << "every wired pin but the open one is driven";
  EXPECT_EQ(PA(6), idle.level & WIRED_A) << "all lines low: only the stuck-high pin is high";

  ASSERT_TRUE(c.high ? setGpioSingleHigh(quenmark(), c.gpio, requests.data())
                     : setGpioSingleLow(quenmark(), c.gpio, requests.data()));
  PortA after = portA();
  EXPECT_EQ(WIRED_A & ~PA(5), after.driven);
  // With low on 111, the other lines go high: PA4 follows 111 down, PA7 stays stuck low, and PA8
  // and PA11 read high because 137 and 139 are both high. Together with the stuck PA6 that gives
  // PA6, PA8 and PA11.
  EXPECT_EQ(c.levelA, after.level & WIRED_A);
}

// 137 and 139 are shorted: their pins PA8 and PA11 see both lines ANDed.
INSTANTIATE_TEST_SUITE_P(
    Wiring, GpioWiringTest,
    ::testing::Values(WiringCase{"OkWireFollowsItsLine", true, 111, PA(4) | PA(6)},
                      WiringCase{"StuckWiresIgnoreTheirLines", true, 114, PA(6)},
                      WiringCase{"ShortPullsTheHighLineDown", true, 137, PA(6)},
                      WiringCase{"ShortPullsTheOtherWayToo", true, 139, PA(6)},
                      WiringCase{"ShortReadsHighWhenBothLinesAreHigh", false, 111, PA(6) | PA(8) | PA(11)},
                      WiringCase{"AllHighButTheStuckLowPin", false, 999, PA(4) | PA(6) | PA(8) | PA(11)}),
    [](const ::testing::TestParamInfo<WiringCase> &info) { return std::string(info.param.name); });

TEST_F(GpioTest, ReleasedLinesLeaveTheirTesterPinsUndriven) {
  ASSERT_NE(nullptr, pinHeader);
  std::string printed;
  ASSERT_TRUE(init(&printed));
  close(requests[0].fd);  // row 0: GPIO 111 on PA4
  // Keeps TearDown from closing the number a second time, when it might already belong to another
  // file.
  requests[0].fd = -1;
  EXPECT_EQ(0u, portA().driven & PA(4));
  // Freed as the kernel frees it: only the direction stays.
  EXPECT_EQ(SIMDUT_LINE_OUTPUT, lineFlags(111));
}

// ---- the emulation's checks of line requests -----------------------------

class GpioChipTest : public ::testing::Test {
 protected:
  int chip = -1;
  // Holds granted handles only, so TearDown never closes an fd from a refused request.
  std::vector<int> handles;

  void SetUp() override {
    chip = open("/dev/gpiochip1", O_RDONLY);
    ASSERT_GE(chip, 0) << strerror(errno);
  }
  void TearDown() override {
    for (int fd : handles) close(fd);
    close(chip);
  }

  // The request's errno, or 0 when it was granted (the handle is kept).
  int request(gpiohandle_request *req) {
    errno = 0;
    if (ioctl(chip, GPIO_GET_LINEHANDLE_IOCTL, req) == 0) {
      handles.push_back(req->fd);
      return 0;
    }
    return errno;
  }
};

// Builds a request from offsets within the chip, not global numbers. Zeroing the record makes the
// default values low. The list must not exceed GPIOHANDLES_MAX entries, as nothing here checks it.
static gpiohandle_request lineRequest(std::initializer_list<uint32_t> offsets, uint32_t flags) {
  gpiohandle_request req;
  memset(&req, 0, sizeof req);
  uint32_t n = 0;
  for (uint32_t offset : offsets) req.lineoffsets[n++] = offset;
  req.lines = n;
  req.flags = flags;
  snprintf(req.consumer_label, sizeof req.consumer_label, "probe");
  return req;
}

TEST_F(GpioChipTest, ChipInfoNamesTheChipAndItsLines) {
  struct gpiochip_info info;
  memset(&info, 0, sizeof info);
  ASSERT_EQ(0, ioctl(chip, GPIO_GET_CHIPINFO_IOCTL, &info));
  EXPECT_STREQ("gpiochip1", info.name);
  // The split into chip and offset by 32 in lineInfo relies on this count.
  EXPECT_EQ(32u, info.lines);
}

TEST_F(GpioChipTest, RefusesMalformedRequestsAsTheKernelDoes) {
  struct Case {
    const char *name;
    gpiohandle_request req;
    int error;
  };
  gpiohandle_request noLines = lineRequest({}, GPIOHANDLE_REQUEST_OUTPUT);
  gpiohandle_request tooMany = lineRequest({0}, GPIOHANDLE_REQUEST_OUTPUT);
  // Only the count is raised, to 65; the offset array has room for 64, so the refusal has to come
  // from the count itself.
  tooMany.lines = GPIOHANDLES_MAX + 1;
  const Case cases[] = {
      {"no lines", noLines, EINVAL},
      {"65 lines", tooMany, EINVAL},
      {"offset 32", lineRequest({3, 32}, GPIOHANDLE_REQUEST_OUTPUT), EINVAL},
      {"offset named twice", lineRequest({4, 5, 4}, GPIOHANDLE_REQUEST_OUTPUT), EBUSY},
      {"input and output", lineRequest({6}, GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OUTPUT), EINVAL},
      {"open drain on an input", lineRequest({6}, GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN),
       EINVAL},
      {"open drain and open source",
       lineRequest({6},
                   GPIOHANDLE_REQUEST_OUTPUT | GPIOHANDLE_REQUEST_OPEN_DRAIN | GPIOHANDLE_REQUEST_OPEN_SOURCE),
       EINVAL},
      {"two bias flags",
       lineRequest({6},
                   GPIOHANDLE_REQUEST_INPUT | GPIOHANDLE_REQUEST_BIAS_PULL_UP | GPIOHANDLE_REQUEST_BIAS_PULL_DOWN),
       EINVAL},
      {"bias without a direction", lineRequest({6}, GPIOHANDLE_REQUEST_BIAS_PULL_UP), EINVAL},
      {"unknown flag", lineRequest({6}, GPIOHANDLE_REQUEST_OUTPUT | (1u << 8)), EINVAL},
  };
  for (const Case &c : cases) {
    // Works on a copy, because the ioctl takes a writable record and the table is const.
    gpiohandle_request req = c.req;
    EXPECT_EQ(c.error, request(&req)) << c.name;
  }
  // None of the refused requests left a line claimed.
  for (uint32_t offset = 0; offset < 32; offset++) {
    // Some refused requests begin with valid offsets, such as 3 before 32, or 4 and 5 before the
    // repeated 4. A claim made before the bad entry was reached and not undone would show here.
    EXPECT_EQ(0u, lineFlags(32 + offset) & SIMDUT_LINE_REQUESTED) << "offset " << offset;
  }
}

TEST_F(GpioChipTest, ClaimedLineIsBusyUntilItsHandleCloses) {
  gpiohandle_request first = lineRequest({7, 8}, GPIOHANDLE_REQUEST_OUTPUT);
  ASSERT_EQ(0, request(&first));
  gpiohandle_request second = lineRequest({9, 8}, GPIOHANDLE_REQUEST_OUTPUT);
  EXPECT_EQ(EBUSY, request(&second));
  EXPECT_EQ(0u, lineFlags(32 + 9) & SIMDUT_LINE_REQUESTED) << "a refused request claims nothing";

  close(first.fd);
  // The handle was closed by hand, so it is dropped from the list to avoid a second close in
  // TearDown.
  handles.clear();
  struct gpioline_info info = lineInfo(32 + 8);
  EXPECT_EQ((uint32_t)GPIOLINE_FLAG_IS_OUT, info.flags) << "free, and still an output as the kernel keeps it";
  EXPECT_STREQ("", info.consumer);
  EXPECT_EQ(0, request(&second));
}

TEST_F(GpioChipTest, HandleKeepsLevelsAndRefusesSettingInputs) {
  gpiohandle_request out = lineRequest({10, 11}, GPIOHANDLE_REQUEST_OUTPUT);
  out.default_values[1] = 1;
  ASSERT_EQ(0, request(&out));
  struct gpiohandle_data data;
  memset(&data, 0, sizeof data);
  ASSERT_EQ(0, ioctl(out.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data));
  EXPECT_EQ(0, data.values[0]);
  EXPECT_EQ(1, data.values[1]) << "default values apply at the request";
  data.values[0] = 7;  // any non-zero value is high
  data.values[1] = 0;
  ASSERT_EQ(0, ioctl(out.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data));
  memset(&data, 0, sizeof data);
  ASSERT_EQ(0, ioctl(out.fd, GPIOHANDLE_GET_LINE_VALUES_IOCTL, &data));
  // The 7 written above reads back as 1, so levels are normalised and not stored as given.
  EXPECT_EQ(1, data.values[0]);
  EXPECT_EQ(0, data.values[1]);
  EXPECT_TRUE(lineHigh(32 + 10));
  EXPECT_STREQ("probe", gpioState->lines[32 + 10].label);

  gpiohandle_request in = lineRequest({12}, GPIOHANDLE_REQUEST_INPUT);
  ASSERT_EQ(0, request(&in));
  memset(&data, 0, sizeof data);
  data.values[0] = 1;
  errno = 0;
  EXPECT_EQ(-1, ioctl(in.fd, GPIOHANDLE_SET_LINE_VALUES_IOCTL, &data));
  EXPECT_EQ(EPERM, errno);
  // Exact equality shows that the refused write changed neither the direction nor the level.
  EXPECT_EQ(SIMDUT_LINE_REQUESTED, lineFlags(32 + 12)) << "an input, not driven";
}

TEST_F(GpioChipTest, ChipsBeyondTheLastOneDoNotExist) {
  errno = 0;
  EXPECT_EQ(-1, open("/dev/gpiochip5", O_RDONLY));
  EXPECT_EQ(ENOENT, errno);
}

// ---- a line request that fails (run with SIMDUT_GPIO_FAIL_REQUEST=5) -----

class GpioFailingRequest : public GpioTest {};

// Row 4 is "SPI1-CS0", GPIO 137 on chip 4.
TEST_F(GpioFailingRequest, FifthRequestFailingKeepsTheFirstFour) {
  // Without this variable no request would fail, and the expectations below would be meaningless.
  ASSERT_STREQ("5", getenv("SIMDUT_GPIO_FAIL_REQUEST")) << "run through CTest";
  std::string printed;
  EXPECT_FALSE(init(&printed));
  // The text says "close" where the missing chip gave "open", which tells a refused line request
  // from a chip that cannot be opened.
  EXPECT_EQ("Init output: Failed close /dev/gpiochip4 SPI1-CS0 \n", printed);
  for (uint32_t i = 0; i < quenmark()->pinCount; i++) {
    bool claimed = i < 4;
    EXPECT_EQ(claimed, requests[i].fd >= 0) << "row " << i;
    EXPECT_EQ(claimed, (lineFlags(quenmark()->pins[i].dutGpio) & SIMDUT_LINE_REQUESTED) != 0) << "row " << i;
  }
  // Low for row 0 drives rows 1..3 high, then stops at row 4.
  EXPECT_FALSE(setGpioSingleLow(quenmark(), 111, requests.data()));
  EXPECT_FALSE(lineHigh(111));
  for (uint32_t i = 1; i < 4; i++) {
    EXPECT_TRUE(lineHigh(quenmark()->pins[i].dutGpio)) << "row " << i;
  }
  EXPECT_FALSE(setGpioSingleHigh(quenmark(), 111, requests.data()));
  // The setter returns false, yet row 0 has gone high and rows 1 to 3 low: a failed call leaves
  // the rows before the stop changed.
  EXPECT_TRUE(lineHigh(111));
  for (uint32_t i = 1; i < 4; i++) {
    EXPECT_FALSE(lineHigh(quenmark()->pins[i].dutGpio)) << "row " << i;
  }
}

// The wiring harness reads its files once, at the first GPIO change, so they
// are put in place before any test runs.
int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // A writable array, since mkdtemp replaces the X characters in place.
  char dirTemplate[] = "/tmp/test_gpio.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  tempDir = dirTemplate;
  std::string wiringPath = tempDir + "/wiring.txt";
  std::string headerPath = tempDir + "/pinheader";
  FILE *wiring = fopen(wiringPath.c_str(), "w");
  fputs(WIRING, wiring);
  fclose(wiring);
  // Creates the header file at its full size before its path is put in the environment.
  pinHeader = (const PinHeaderFile *)mapShared(headerPath.c_str(), sizeof(PinHeaderFile));
  setenv("SIMDUT_WIRING", wiringPath.c_str(), 1);
  setenv("SIMDUT_PINHEADER", headerPath.c_str(), 1);

  const char *statePath = getenv("SIMDUT_GPIO_STATE");
  // Without a state path gpioState stays null, and GpioTest::SetUp reports that as a failure.
  if (statePath != nullptr) {
    // A leftover file could still show claims from an earlier run; the one created next starts as
    // zeros.
    unlink(statePath);  // a fresh state for this run
    gpioState = (const SimdutState *)mapShared(statePath, sizeof(SimdutState));
  }
  // The status is kept so that the temporary files can be removed before main returns it.
  int status = RUN_ALL_TESTS();
  unlink(wiringPath.c_str());
  unlink(headerPath.c_str());
  // rmdir removes only an empty directory, so both files have to go first.
  rmdir(tempDir.c_str());
  return status;
}
