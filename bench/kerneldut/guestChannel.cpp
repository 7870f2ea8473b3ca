// guest-channel: runs the agent inside the kernel DUT's guest and answers
// the bench over a virtio-serial port.
//
//   guest-channel --control PORT|fd:N --output PORT --gpios N,N,... -- PROGRAM [ARGS]
//
// The control port may come as a descriptor already open (fd:N): a virtio
// port opens only once, and closing it drops what the bench sent meanwhile,
// so the guest's start-up keeps it open from its first message on.
// PROGRAM runs with its standard output and error on the output port and
// standard input from /dev/null. The control port carries text lines:
//
//   guest -> bench  "ready"                the guest is laid out, waiting for "go"
//                   "started <uname -r> <uname -m>"   the program has been
//                                          started: an ELF program of the
//                                          kernel's own machine
//                   "refused <reason>"     the program is not (another
//                                          machine's, not ELF); then this
//                                          program exits 1
//                   "levels <gpio>:<flags> ..."  answer to "levels": every
//                                          listed line, flags as in
//                                          simdutState.h (requested, output,
//                                          level, active low, drive, bias)
//                   "killed"               answer to "kill": SIGKILL sent
//                   "exit <status>"        the program ended (128 + signal
//                                          when killed by one); then this
//                                          program exits 0
//   bench -> guest  "go"                   start the program (the DUT is
//                                          powered once the tester waits)
//                   "levels", "kill"
//
// Levels come from the kernel: what a line is claimed as from the chip's
// line information (GPIO_GET_LINEINFO_IOCTL), its level from gpio-sim's
// sysfs value, which is the physical level that the line's request drives.
// The agent sets all its lines before it echoes a GPIO command, so the
// bench asks at the echo and never polls.
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "simdutState.h"

namespace {

constexpr unsigned MAX_LINES = 256;
constexpr unsigned MAX_CHIPS = SIMDUT_MAX_CHIPS;

struct Line {
  unsigned gpio;
  int valueFd;  // gpio-sim's sim_gpio<offset>/value
};

struct Channel {
  int control = -1;
  int output = -1;
  Line lines[MAX_LINES];
  unsigned lineCount = 0;
  int chipFds[MAX_CHIPS];
  pid_t child = -1;
  bool go = false;
  char pending[256];
  size_t pendingLength = 0;
};

void die(const char *what) {
  fprintf(stderr, "guest-channel: %s: %s\n", what, strerror(errno));
  exit(1);
}

bool writeAll(int fd, const char *text, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text += n;
    length -= (size_t)n;
  }
  return true;
}

void say(const Channel &ch, const char *text) {
  if (!writeAll(ch.control, text, strlen(text))) die("write to the control port");
}

bool parseGpios(const char *text, Channel *ch) {
  while (*text != '\0') {
    char *end = nullptr;
    unsigned long gpio = strtoul(text, &end, 10);
    if (end == text || gpio >= MAX_CHIPS * SIMDUT_CHIP_LINES || ch->lineCount == MAX_LINES) {
      return false;
    }
    ch->lines[ch->lineCount++] = {(unsigned)gpio, -1};
    text = *end == ',' ? end + 1 : end;
    if (*end != ',' && *end != '\0') return false;
  }
  return true;
}

void openLines(Channel *ch) {
  for (unsigned chip = 0; chip < MAX_CHIPS; chip++) ch->chipFds[chip] = -1;
  for (unsigned i = 0; i < ch->lineCount; i++) {
    Line &line = ch->lines[i];
    unsigned chip = line.gpio / SIMDUT_CHIP_LINES;
    char path[96];
    if (ch->chipFds[chip] < 0) {
      snprintf(path, sizeof path, "/dev/gpiochip%u", chip);
      ch->chipFds[chip] = open(path, O_RDONLY | O_CLOEXEC);
      if (ch->chipFds[chip] < 0) die(path);
    }
    snprintf(path, sizeof path, "/sys/bus/gpio/devices/gpiochip%u/sim_gpio%u/value", chip,
             line.gpio % SIMDUT_CHIP_LINES);
    line.valueFd = open(path, O_RDONLY | O_CLOEXEC);
    if (line.valueFd < 0) die(path);
  }
}

uint32_t lineFlags(const Channel &ch, const Line &line) {
  gpioline_info info;
  memset(&info, 0, sizeof info);
  info.line_offset = line.gpio % SIMDUT_CHIP_LINES;
  if (ioctl(ch.chipFds[line.gpio / SIMDUT_CHIP_LINES], GPIO_GET_LINEINFO_IOCTL, &info) != 0) {
    die("GPIO_GET_LINEINFO_IOCTL");
  }
  uint32_t flags = 0;
  if (info.flags & GPIOLINE_FLAG_KERNEL) flags |= SIMDUT_LINE_REQUESTED;
  if (info.flags & GPIOLINE_FLAG_IS_OUT) flags |= SIMDUT_LINE_OUTPUT;
  if (info.flags & GPIOLINE_FLAG_ACTIVE_LOW) flags |= SIMDUT_LINE_ACTIVE_LOW;
  if (info.flags & GPIOLINE_FLAG_OPEN_DRAIN) flags |= SIMDUT_LINE_OPEN_DRAIN;
  if (info.flags & GPIOLINE_FLAG_OPEN_SOURCE) flags |= SIMDUT_LINE_OPEN_SOURCE;
  if (info.flags & GPIOLINE_FLAG_BIAS_PULL_UP) flags |= SIMDUT_LINE_PULL_UP;
  if (info.flags & GPIOLINE_FLAG_BIAS_PULL_DOWN) flags |= SIMDUT_LINE_PULL_DOWN;
  if (info.flags & GPIOLINE_FLAG_BIAS_DISABLE) flags |= SIMDUT_LINE_BIAS_DISABLE;
  char value[8] = {0};
  if (pread(line.valueFd, value, sizeof value - 1, 0) <= 0) die("read of a sim_gpio value");
  // An output's level is what it drives; an input's value is gpio-sim's
  // pull, which drives nothing outside, so it is left out.
  if ((flags & SIMDUT_LINE_OUTPUT) && value[0] == '1') flags |= SIMDUT_LINE_LEVEL;
  return flags;
}

void sendLevels(const Channel &ch) {
  static char reply[MAX_LINES * 16 + 16];
  size_t at = (size_t)snprintf(reply, sizeof reply, "levels");
  for (unsigned i = 0; i < ch.lineCount; i++) {
    at += (size_t)snprintf(reply + at, sizeof reply - at, " %u:%u", ch.lines[i].gpio,
                           (unsigned)lineFlags(ch, ch.lines[i]));
  }
  snprintf(reply + at, sizeof reply - at, "\n");
  say(ch, reply);
}

void command(Channel *ch, const char *text) {
  if (strcmp(text, "go") == 0) {
    ch->go = true;
  } else if (strcmp(text, "levels") == 0) {
    sendLevels(*ch);
  } else if (strcmp(text, "kill") == 0 && ch->child > 0) {
    kill(ch->child, SIGKILL);
    say(*ch, "killed\n");
  } else {
    fprintf(stderr, "guest-channel: unknown command %s\n", text);
  }
}

// Reads what the control port has and carries out each whole line; false
// once the bench has gone away (nothing more will be asked).
bool readControl(Channel *ch) {
  ssize_t n = read(ch->control, ch->pending + ch->pendingLength, sizeof ch->pending - ch->pendingLength - 1);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  ch->pendingLength += (size_t)n;
  ch->pending[ch->pendingLength] = '\0';
  char *start = ch->pending;
  char *end;
  while ((end = strchr(start, '\n')) != nullptr) {
    *end = '\0';
    command(ch, start);
    start = end + 1;
  }
  ch->pendingLength = strlen(start);
  memmove(ch->pending, start, ch->pendingLength);
  if (ch->pendingLength == sizeof ch->pending - 1) ch->pendingLength = 0;  // no line that long
  return true;
}

// ELF machines by their e_machine and uname -m's name of them.
struct Machine {
  unsigned code;
  const char *name;
};
constexpr Machine kMachines[] = {{62, "x86_64"}, {183, "aarch64"}};

const char *machineName(unsigned code) {
  for (const Machine &m : kMachines) {
    if (m.code == code) return m.name;
  }
  return nullptr;
}

// Why program cannot run on this kernel's machine (into why), or false when
// it is an ELF program of that machine.
bool foreignProgram(const char *program, const char *kernelMachine, char *why, size_t size) {
  unsigned char header[20];
  int fd = open(program, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    snprintf(why, size, "%s: %s", program, strerror(errno));
    return true;
  }
  ssize_t got = read(fd, header, sizeof header);
  close(fd);
  // ELF magic, then e_machine at offset 18 in the file's byte order
  // (EI_DATA 1: little-endian, as both machines are).
  if (got != (ssize_t)sizeof header ||
      memcmp(header,
             "\x7f"
             "ELF",
             4) != 0 ||
      header[5] != 1) {
    snprintf(why, size, "%s is not a little-endian ELF program", program);
    return true;
  }
  unsigned code = header[18] | (unsigned)header[19] << 8;
  const char *name = machineName(code);
  if (name == nullptr || strcmp(name, kernelMachine) != 0) {
    snprintf(why, size, "%s is an ELF program for machine %s (e_machine %u), the kernel's machine is %s", program,
             name != nullptr ? name : "unknown", code, kernelMachine);
    return true;
  }
  return false;
}

pid_t startProgram(const Channel &ch, char **argv) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid > 0) return pid;
  int in = open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, 0) < 0 || dup2(ch.output, 1) < 0 || dup2(ch.output, 2) < 0) _exit(126);
  execv(argv[0], argv);
  fprintf(stderr, "guest-channel: exec %s: %s\n", argv[0], strerror(errno));
  _exit(127);
}

int usage() {
  fprintf(stderr, "usage: guest-channel --control PORT|fd:N --output PORT --gpios N,N,... -- PROGRAM [ARGS]\n");
  return 64;
}

}  // namespace

int main(int argc, char **argv) {
  static Channel ch;
  const char *control = nullptr;
  const char *output = nullptr;
  const char *gpios = "";
  int at = 1;
  for (; at + 1 < argc && strcmp(argv[at], "--") != 0; at += 2) {
    if (strcmp(argv[at], "--control") == 0) control = argv[at + 1];
    else if (strcmp(argv[at], "--output") == 0) output = argv[at + 1];
    else if (strcmp(argv[at], "--gpios") == 0) gpios = argv[at + 1];
    else return usage();
  }
  if (control == nullptr || output == nullptr || at >= argc || strcmp(argv[at], "--") != 0 || at + 1 >= argc ||
      !parseGpios(gpios, &ch)) {
    return usage();
  }
  if (strncmp(control, "fd:", 3) == 0) {
    ch.control = atoi(control + 3);
    fcntl(ch.control, F_SETFD, FD_CLOEXEC);
  } else {
    ch.control = open(control, O_RDWR | O_CLOEXEC);
  }
  if (ch.control < 0 || fcntl(ch.control, F_GETFD) < 0) die(control);
  ch.output = open(output, O_WRONLY | O_CLOEXEC);
  if (ch.output < 0) die(output);
  openLines(&ch);
  say(ch, "ready\n");
  while (!ch.go) {
    if (!readControl(&ch)) {
      fprintf(stderr, "guest-channel: the bench went away before \"go\"\n");
      return 1;
    }
  }

  utsname name;
  uname(&name);
  char why[512];
  if (foreignProgram(argv[at + 1], name.machine, why, sizeof why)) {
    char refused[sizeof why + 16];
    snprintf(refused, sizeof refused, "refused %s\n", why);
    say(ch, refused);
    fprintf(stderr, "guest-channel: %s", refused);
    return 1;
  }
  ch.child = startProgram(ch, argv + at + 1);
  int pidfd = (int)syscall(SYS_pidfd_open, ch.child, 0);
  if (pidfd < 0) die("pidfd_open");
  char started[sizeof name.release + sizeof name.machine + 16];
  snprintf(started, sizeof started, "started %s %s\n", name.release, name.machine);
  say(ch, started);

  bool listening = true;
  for (;;) {
    pollfd fds[2] = {{listening ? ch.control : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    if (fds[0].revents & POLLIN) listening = readControl(&ch);
    else if (fds[0].revents & (POLLHUP | POLLERR)) listening = false;
    if (fds[1].revents & POLLIN) break;
  }
  int status = 0;
  if (waitpid(ch.child, &status, 0) < 0) die("waitpid");
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char done[32];
  snprintf(done, sizeof done, "exit %d\n", code);
  say(ch, done);
  return 0;
}
