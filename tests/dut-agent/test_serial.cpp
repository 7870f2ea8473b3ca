// The agent's serial port set-up and framing, on a real pty and a socket
// pair standing in for the link to the tester.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serial.h"
#include "stdoutCapture.h"

typedef std::vector<uint8_t> Bytes;

static const uint8_t FRAME_WINDOW = 16;
static const tcflag_t CLEARED_INPUT_FLAGS = IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                            IXANY | IXOFF;

static void writeAll(int fd, const Bytes &bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0) << strerror(errno);
    done += (size_t)n;
  }
}

// Reads exactly count bytes, waiting at most timeoutMs for each.
static Bytes readExactly(int fd, size_t count, int timeoutMs) {
  Bytes bytes;
  while (bytes.size() < count) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0) {
      break;
    }
    uint8_t byte;
    if (read(fd, &byte, 1) != 1) {
      break;
    }
    bytes.push_back(byte);
  }
  return bytes;
}

static double cpuSeconds(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void waitWallMs(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The arm64 build runs this suite under qemu-aarch64 user emulation, which
// the aarch64 test preset announces with QEMU_LD_PREFIX. Its emulation of
// forked children and of a thread blocked on a hung-up pty spins or stalls
// there, so the cases that measure idle CPU or build process groups are left
// to the host run.
#define SKIP_UNDER_USER_EMULATION()                                                        \
  do {                                                                                     \
    if (getenv("QEMU_LD_PREFIX") != nullptr) {                                             \
      GTEST_SKIP() << "process and pty hang-up behaviour is not faithful under qemu-user"; \
    }                                                                                      \
  } while (0)

// Every test runs under a watchdog: a reader that never returns ends the
// suite with SIGALRM instead of hanging it.
class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override { alarm(20); }
  void TearDown() override { alarm(0); }
};

// ---- configureSerialPort -------------------------------------------------

struct Pty {
  int master = -1;
  int slave = -1;
};

static Pty openPty() {
  Pty pty;
  EXPECT_EQ(0, openpty(&pty.master, &pty.slave, nullptr, nullptr, nullptr)) << strerror(errno);
  return pty;
}

static void closePty(Pty *pty) {
  if (pty->master >= 0) close(pty->master);
  if (pty->slave >= 0) close(pty->slave);
}

// Starts from settings that are the opposite of raw wherever a pty keeps
// them:
// every flag the set-up must clear is set, IGNPAR and INPCK too (they must
// survive), canonical echoing input, output processing, 7 data bits, two
// stop bits, hardware flow control, odd parity, another speed.
static struct termios cookedSettings(int fd) {
  struct termios tty;
  tcgetattr(fd, &tty);
  tty.c_iflag |= CLEARED_INPUT_FLAGS | IGNPAR | INPCK;
  tty.c_oflag |= OPOST | ONLCR;
  tty.c_cflag &= ~(tcflag_t)(CSIZE | CREAD | CLOCAL);
  tty.c_cflag |= CS7 | CSTOPB | CRTSCTS | PARENB | PARODD;
  tty.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  tty.c_cc[VMIN] = 0;
  tty.c_cc[VTIME] = 0;
  tty.c_cc[VINTR] = 0x11;
  cfsetspeed(&tty, B115200);
  tcsetattr(fd, TCSANOW, &tty);
  return tty;
}

TEST_F(SerialTest, ConfigureGivesRaw9600Baud8N1AndKeepsTheRest) {
  Pty pty = openPty();
  struct termios before = cookedSettings(pty.slave);
  ASSERT_TRUE(before.c_iflag & IGNPAR);

  StdoutCapture capture;
  stdoutCaptureBegin(&capture);
  bool ok = configureSerialPort(pty.slave, B9600, 0);
  EXPECT_EQ("", stdoutCaptureEnd(&capture));
  ASSERT_TRUE(ok);

  struct termios tty;
  ASSERT_EQ(0, tcgetattr(pty.slave, &tty));
  EXPECT_EQ(B9600, cfgetispeed(&tty));
  EXPECT_EQ(B9600, cfgetospeed(&tty));
  EXPECT_EQ(0u, tty.c_iflag & CLEARED_INPUT_FLAGS);
  EXPECT_EQ(IGNPAR | INPCK, tty.c_iflag & (IGNPAR | INPCK)) << "input flags not in the mask are kept";
  EXPECT_EQ(0u, tty.c_oflag);
  EXPECT_EQ((tcflag_t)CS8, tty.c_cflag & CSIZE);
  EXPECT_EQ(CREAD | CLOCAL, tty.c_cflag & (CREAD | CLOCAL));
  EXPECT_EQ(0u, tty.c_cflag & (PARENB | PARODD | CSTOPB | CRTSCTS));
  EXPECT_EQ(0u, tty.c_lflag);
  EXPECT_EQ(1, tty.c_cc[VMIN]);
  EXPECT_EQ(5, tty.c_cc[VTIME]);
  EXPECT_EQ(0x11, tty.c_cc[VINTR]) << "other control characters are kept";
  closePty(&pty);
}

// A pty keeps neither PARENB nor a character size other than CS8 (nor a
// cleared CREAD), so the parity argument is shown with PARODD, which it
// keeps: cleared by the set-up first, then set again from the argument.
TEST_F(SerialTest, ConfigureSetsTheGivenParityBits) {
  Pty pty = openPty();
  struct termios tty;
  ASSERT_EQ(0, tcgetattr(pty.slave, &tty));
  tty.c_cflag &= ~(tcflag_t)PARODD;
  ASSERT_EQ(0, tcsetattr(pty.slave, TCSANOW, &tty));
  ASSERT_TRUE(configureSerialPort(pty.slave, B9600, PARODD));
  ASSERT_EQ(0, tcgetattr(pty.slave, &tty));
  EXPECT_EQ((tcflag_t)PARODD, tty.c_cflag & PARODD);
  EXPECT_EQ(0u, tty.c_cflag & (CSTOPB | CRTSCTS));
  closePty(&pty);
}

TEST_F(SerialTest, ConfigureOnSomethingThatIsNoTerminalFails) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  StdoutCapture capture;
  stdoutCaptureBegin(&capture);
  bool ok = configureSerialPort(fds[0], B9600, 0);
  EXPECT_EQ("Error getting attrs\n", stdoutCaptureEnd(&capture));
  EXPECT_FALSE(ok);
  close(fds[0]);
  close(fds[1]);
}

// A terminal can be read but not set from a background process group that
// is orphaned: tcsetattr fails with EIO while tcgetattr works. The test
// builds that situation in child processes: a session leader that owns the
// pty as its controlling terminal, and a grandchild in a group of its own
// whose parent has exited.
static void waitForExit(pid_t pid) {
  // A pidfd turns readable only once the process has exited completely, its
  // children handed on; a pipe's end of file would come earlier, while the
  // group is not orphaned yet.
  int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (pidfd < 0) {
    return;  // already gone
  }
  struct pollfd pfd = {pidfd, POLLIN, 0};
  while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
  close(pidfd);
}

static void runOrphanedBackgroundConfigure(const char *slaveName, int outputFd, int resultFd) {
  if (setsid() < 0) _exit(10);
  int ctty = open(slaveName, O_RDWR);  // becomes the controlling terminal
  if (ctty < 0) _exit(11);
  int grandchildDone[2];
  if (pipe(grandchildDone) != 0) _exit(12);
  pid_t middle = fork();
  if (middle == 0) {
    close(grandchildDone[0]);
    setpgid(0, 0);
    pid_t self = getpid();
    if (fork() == 0) {
      waitForExit(self);
      dup2(outputFd, STDOUT_FILENO);
      bool ok = configureSerialPort(ctty, B9600, 0);
      fflush(stdout);
      char verdict = ok ? 'T' : 'F';
      (void)!write(resultFd, &verdict, 1);
      _exit(0);
    }
    _exit(0);
  }
  close(grandchildDone[1]);
  close(outputFd);
  close(resultFd);
  waitpid(middle, nullptr, 0);
  char ignored;
  (void)!read(grandchildDone[0], &ignored, 1);  // EOF once the grandchild is gone
  _exit(0);
}

TEST_F(SerialTest, ConfigureReportsSettingsThatCannotBeApplied) {
  SKIP_UNDER_USER_EMULATION();
  Pty pty = openPty();
  char slaveName[64];
  ASSERT_EQ(0, ptsname_r(pty.master, slaveName, sizeof slaveName));
  int output[2];
  int result[2];
  ASSERT_EQ(0, pipe(output));
  ASSERT_EQ(0, pipe(result));
  fflush(stdout);
  pid_t leader = fork();
  if (leader == 0) {
    close(output[0]);
    close(result[0]);
    runOrphanedBackgroundConfigure(slaveName, output[1], result[1]);
  }
  close(output[1]);
  close(result[1]);
  std::string printed;
  char chunk[256];
  ssize_t n;
  while ((n = read(output[0], chunk, sizeof chunk)) > 0) printed.append(chunk, (size_t)n);
  char verdict = 0;
  EXPECT_EQ(1, read(result[0], &verdict, 1));
  int status = 0;
  waitpid(leader, &status, 0);
  EXPECT_EQ("Error setting attrs\n", printed);
  EXPECT_EQ('F', verdict);
  close(output[0]);
  close(result[0]);
  closePty(&pty);
}

// ---- receiveMessage ------------------------------------------------------

enum Transport {
  TRANSPORT_PTY,
  TRANSPORT_SOCKETPAIR,
};

struct Link {
  int reader = -1;  // the agent's end
  int writer = -1;  // the tester's end
};

static Link openLink(Transport transport) {
  Link link;
  if (transport == TRANSPORT_PTY) {
    Pty pty = openPty();
    EXPECT_TRUE(configureSerialPort(pty.slave, B9600, 0));
    link.reader = pty.slave;
    link.writer = pty.master;
  } else {
    int fds[2];
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    link.reader = fds[0];
    link.writer = fds[1];
  }
  return link;
}

static void closeLink(Link *link) {
  close(link->reader);
  close(link->writer);
}

struct FrameCase {
  const char *name;
  Bytes input;
  std::vector<Bytes> payloads;  // one receiveMessage call per entry
  const char *printed;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

static Bytes frame(const Bytes &payload) {
  Bytes bytes = {0xA5, 0x5A};
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  bytes.push_back(0xB6);
  bytes.push_back(0x6B);
  return bytes;
}

static Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const Bytes &part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

static Bytes countingPayload(uint8_t length) {
  Bytes payload;
  for (uint8_t i = 0; i < length; i++) payload.push_back((uint8_t)(0x10 + i));
  return payload;
}

static std::vector<FrameCase> frameCases() {
  return {
      {"EmptyPayload", frame({}), {{}}, ""},
      {"PingCommand", frame({0x02}), {{0x02}}, ""},
      {"TwelveBytePayloadFillsTheWindow", frame(countingPayload(12)), {countingPayload(12)}, ""},
      // The window fills at the 16th byte; the final 6B then falls on index
      // 0 and is dropped, and the next frame is received whole.
      {"ThirteenBytePayloadIsDropped",
       concat({frame(countingPayload(13)), frame({0x07})}),
       {{0x07}},
       "Received corrupted command\n"},
      {"NoiseBeforeThePrefixIsDropped", concat({{0x00, 0xA5, 0x11, 0xFF, 0x5A}, frame({0x03})}), {{0x03}}, ""},
      {"DoubledFirstPrefixByteLosesTheFrame", concat({{0xA5}, frame({0x02}), frame({0x08})}), {{0x08}}, ""},
      {"PayloadEndingInB6", frame({0x04, 0xB6}), {{0x04, 0xB6}}, ""},
      {"BytesAfterAFrameStayForTheNextCall", concat({frame({0x02}), frame({0x0A})}), {{0x02}, {0x0A}}, ""},
      {"SuffixLookalikeAfterAFrameIsDropped",
       concat({frame({0x03}), {0x01, 0xB6, 0x6B}, frame({0x05})}),
       {{0x03}, {0x05}},
       ""},
      {"GpioRequest", frame({0x03, 0x05, 0x20, 0x01}), {{0x03, 0x05, 0x20, 0x01}}, ""},
  };
}

class ReceiveMessageTest : public ::testing::TestWithParam<std::tuple<Transport, FrameCase>> {
 protected:
  void SetUp() override { alarm(20); }
  void TearDown() override { alarm(0); }
};

TEST_P(ReceiveMessageTest, DeliversPayloadsZeroFilled) {
  Transport transport = std::get<0>(GetParam());
  const FrameCase &c = std::get<1>(GetParam());
  Link link = openLink(transport);
  writeAll(link.writer, c.input);

  StdoutCapture capture;
  stdoutCaptureBegin(&capture);
  std::vector<Bytes> windows;
  std::vector<uint8_t> lengths;
  for (size_t i = 0; i < c.payloads.size(); i++) {
    uint8_t buffer[FRAME_WINDOW];
    memset(buffer, 0xEE, sizeof buffer);
    uint8_t length = 0x77;
    receiveMessage(link.reader, buffer, FRAME_WINDOW, &length);
    windows.push_back(Bytes(buffer, buffer + sizeof buffer));
    lengths.push_back(length);
  }
  EXPECT_EQ(c.printed, stdoutCaptureEnd(&capture));

  for (size_t i = 0; i < c.payloads.size(); i++) {
    Bytes expected = c.payloads[i];
    expected.resize(FRAME_WINDOW, 0);
    EXPECT_EQ(c.payloads[i].size(), lengths[i]) << "frame " << i;
    EXPECT_EQ(expected, windows[i]) << "frame " << i;
  }
  // Nothing of the input is left unread beyond what the calls consumed.
  EXPECT_TRUE(readExactly(link.reader, 1, 0).empty());
  closeLink(&link);
}

INSTANTIATE_TEST_SUITE_P(Frames, ReceiveMessageTest,
                         ::testing::Combine(::testing::Values(TRANSPORT_PTY, TRANSPORT_SOCKETPAIR),
                                            ::testing::ValuesIn(frameCases())),
                         [](const ::testing::TestParamInfo<ReceiveMessageTest::ParamType> &info) {
                           std::string transport = std::get<0>(info.param) == TRANSPORT_PTY ? "Pty" : "Socketpair";
                           return transport + "_" + std::get<1>(info.param).name;
                         });

// A reader on a pty master whose slave is closed gets EIO on every read.
// While that lasts the reader must wait rather than spin, and a frame sent
// once a slave is open again must still arrive whole.
struct ReaderThread {
  int fd;
  uint8_t buffer[FRAME_WINDOW];
  uint8_t length;
};

static void *runReader(void *arg) {
  ReaderThread *reader = (ReaderThread *)arg;
  receiveMessage(reader->fd, reader->buffer, FRAME_WINDOW, &reader->length);
  return nullptr;
}

static const long IDLE_WINDOW_MS = 300;
static const double MAX_IDLE_CPU_SHARE = 0.10;

TEST_F(SerialTest, HungUpPtyIsWaitedOnAndAFrameStillArrivesAfterwards) {
  SKIP_UNDER_USER_EMULATION();
  Pty pty = openPty();
  char slaveName[64];
  ASSERT_EQ(0, ptsname_r(pty.master, slaveName, sizeof slaveName));
  close(pty.slave);
  pty.slave = -1;
  uint8_t probe;
  ASSERT_EQ(-1, read(pty.master, &probe, 1));
  ASSERT_EQ(EIO, errno);

  ReaderThread reader = {pty.master, {0}, 0};
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, runReader, &reader));
  clockid_t readerClock;
  ASSERT_EQ(0, pthread_getcpuclockid(thread, &readerClock));
  double cpuBefore = cpuSeconds(readerClock);
  waitWallMs(IDLE_WINDOW_MS);
  double cpuUsed = cpuSeconds(readerClock) - cpuBefore;
  EXPECT_LT(cpuUsed, MAX_IDLE_CPU_SHARE * IDLE_WINDOW_MS / 1000.0)
      << "the reader burnt " << cpuUsed << " s of CPU in " << IDLE_WINDOW_MS << " ms";

  int slave = open(slaveName, O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ASSERT_TRUE(configureSerialPort(slave, B9600, 0));
  writeAll(slave, frame({0x06, 0x01, 0x02}));
  pthread_join(thread, nullptr);
  Bytes expected = {0x06, 0x01, 0x02};
  expected.resize(FRAME_WINDOW, 0);
  EXPECT_EQ(3, reader.length);
  EXPECT_EQ(expected, Bytes(reader.buffer, reader.buffer + FRAME_WINDOW));
  close(slave);
  close(pty.master);
}

// A socket whose peer has gone reads end of file for ever: no frame can come,
// and the reader must neither spin nor return. It runs in a child that is
// killed after the idle window; its CPU time comes from wait4.
TEST_F(SerialTest, ClosedPeerIsWaitedOnWithoutReturning) {
  SKIP_UNDER_USER_EMULATION();
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  close(fds[1]);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    uint8_t buffer[FRAME_WINDOW];
    uint8_t length = 0;
    receiveMessage(fds[0], buffer, FRAME_WINDOW, &length);
    _exit(3);  // returning without a frame is the fault
  }
  close(fds[0]);
  waitWallMs(IDLE_WINDOW_MS);
  kill(child, SIGKILL);
  int status = 0;
  struct rusage usage;
  ASSERT_EQ(child, wait4(child, &status, 0, &usage));
  ASSERT_TRUE(WIFSIGNALED(status)) << "the reader returned with no frame";
  double cpu = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
               usage.ru_stime.tv_usec / 1e6;
  EXPECT_LT(cpu, MAX_IDLE_CPU_SHARE * IDLE_WINDOW_MS / 1000.0)
      << "the reader burnt " << cpu << " s of CPU in " << IDLE_WINDOW_MS << " ms";
}

// ---- sendMessage ---------------------------------------------------------

TEST_F(SerialTest, SendFramesThePayload) {
  struct Case {
    Bytes payload;
  };
  const Case cases[] = {{{}}, {{0x02}}, {{0x06, 0x01, 0x02}}, {countingPayload(8)}};
  for (const Case &c : cases) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    sendMessage(fds[0], c.payload.data(), (uint8_t)c.payload.size());
    Bytes expected = frame(c.payload);
    EXPECT_EQ(expected, readExactly(fds[1], expected.size() + 1, 100));
    close(fds[0]);
    close(fds[1]);
  }
}

// A pipe with one byte of room refuses a 2-byte write (small pipe writes are
// all or nothing) but takes a 1-byte one: if the agent went on after the
// failed prefix, the payload byte would land in the pipe.
TEST_F(SerialTest, SendStopsAfterAFailedPrefix) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  ASSERT_EQ(0, fcntl(fds[1], F_SETFL, O_NONBLOCK));
  int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(capacity, 1);
  Bytes filler((size_t)capacity - 1, 0x55);
  ASSERT_EQ((ssize_t)filler.size(), write(fds[1], filler.data(), filler.size()));
  uint8_t probe[2] = {0xA5, 0x5A};
  ASSERT_EQ(-1, write(fds[1], probe, 2)) << "the pipe must refuse the prefix for this test";

  const uint8_t payload[1] = {0x02};
  sendMessage(fds[1], payload, 1);

  ASSERT_EQ(0, fcntl(fds[0], F_SETFL, O_NONBLOCK));
  Bytes drained(capacity + 8);
  ssize_t n = read(fds[0], drained.data(), drained.size());
  EXPECT_EQ((ssize_t)filler.size(), n) << "bytes after the failed prefix were written";
  close(fds[0]);
  close(fds[1]);
}
