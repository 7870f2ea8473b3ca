// tester-sim: the simulated tester board as a program. It joins the board
// to the outside world as the command line says (the link's serial device,
// the clock, the pin header, the terminal, the power-off time) and then
// runs the firmware's own main, which knows nothing of these settings.
//
// Exit status: 0 after a power-off; 2 when the board halts (Error_Handler,
// a failed kernel assertion); 1 when a connection cannot be set up; 64 for
// a bad command line. On power-off and halt the board prints its heap
// figures on standard error. A terminal or link whose reader goes away ends
// nothing (SIGPIPE is ignored, the bytes are dropped); only a signal sent
// from outside (SIGTERM, SIGINT, SIGHUP, SIGKILL) ends the program otherwise,
// by the signal's default action and without heap figures.
#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hostBoard.h"
#include "hostLink.h"
#include "hostLinkLockstep.h"
#include "hostModels.h"
#include "hostPins.h"
#include "boardQueueItems.h"

// The firmware's main, renamed when it is built for this program.
int firmwareMain(void);

namespace {

constexpr int exitSetupFailed = 1;
constexpr int exitUsage = 64;

struct SimOptions {
  const char *link = nullptr;
  int lockstepFd = -1;
  const char *pins = nullptr;
  const char *terminal = nullptr;
  HostClockMode clock = HOST_CLOCK_REAL;
  uint64_t powerOffMs = 0;
};

void usage(FILE *out) {
  fprintf(out,
          "usage: tester-sim (--link PATH | --lockstep FD) [--clock real|virtual]\n"
          "                  [--power-off-ms N] [--pins PATH] [--terminal PATH]\n"
          "The simulated tester board running the tester firmware.\n"
          "  --link PATH        serial device of the link (UART4): a pty or a USB-serial\n"
          "                     adapter, set raw at 9600 8N1\n"
          "  --lockstep FD      the link is a simulated DUT on the stream socket FD that\n"
          "                     keeps in step with the virtual clock (needs --clock virtual);\n"
          "                     the board then ends with the process that started it\n"
          "  --clock MODE       real (default): simulated time follows the wall clock;\n"
          "                     virtual: time jumps ahead whenever every task waits\n"
          "  --power-off-ms N   power the board off after N simulated ms (exit 0)\n"
          "  --pins PATH        shared pin-header file of the DUT's wiring harness;\n"
          "                     created and initialised if absent (default: nothing\n"
          "                     drives the tester's inputs)\n"
          "  --terminal PATH    where the terminal (USART1) writes (default: standard\n"
          "                     output); bytes are written unchanged, at once\n"
          "  --help             this text\n");
}

bool parseMs(const char *text, uint64_t *ms) {
  char *end = nullptr;
  unsigned long long value = strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-') {
    return false;
  }
  *ms = value;
  return true;
}

// 0 when the options are good, else the exit status to leave with.
int parse(int argc, char **argv, SimOptions *opts) {
  static const option longOptions[] = {
      {"link", required_argument, nullptr, 'l'},         {"clock", required_argument, nullptr, 'c'},
      {"power-off-ms", required_argument, nullptr, 'p'}, {"pins", required_argument, nullptr, 'g'},
      {"terminal", required_argument, nullptr, 't'},     {"help", no_argument, nullptr, 'h'},
      {"lockstep", required_argument, nullptr, 's'},     {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
    switch (c) {
      case 'l':
        opts->link = optarg;
        break;
      case 'c':
        if (strcmp(optarg, "real") == 0) {
          opts->clock = HOST_CLOCK_REAL;
        } else if (strcmp(optarg, "virtual") == 0) {
          opts->clock = HOST_CLOCK_VIRTUAL;
        } else {
          fprintf(stderr, "tester-sim: --clock takes real or virtual, not '%s'\n", optarg);
          return exitUsage;
        }
        break;
      case 'p':
        if (!parseMs(optarg, &opts->powerOffMs)) {
          fprintf(stderr, "tester-sim: --power-off-ms takes a number of ms, not '%s'\n", optarg);
          return exitUsage;
        }
        break;
      case 'g':
        opts->pins = optarg;
        break;
      case 't':
        opts->terminal = optarg;
        break;
      case 's': {
        uint64_t fd = 0;
        if (!parseMs(optarg, &fd) || fd > 65535) {
          fprintf(stderr, "tester-sim: --lockstep takes a descriptor number, not '%s'\n", optarg);
          return exitUsage;
        }
        opts->lockstepFd = (int)fd;
        break;
      }
      case 'h':
        usage(stdout);
        exit(0);
      default:
        usage(stderr);
        return exitUsage;
    }
  }
  if (optind < argc) {
    fprintf(stderr, "tester-sim: unexpected argument '%s'\n", argv[optind]);
    return exitUsage;
  }
  if ((opts->link == nullptr) == (opts->lockstepFd < 0)) {
    fprintf(stderr, "tester-sim: one of --link PATH and --lockstep FD is required\n");
    usage(stderr);
    return exitUsage;
  }
  if (opts->lockstepFd >= 0 && opts->clock != HOST_CLOCK_VIRTUAL) {
    fprintf(stderr, "tester-sim: --lockstep needs --clock virtual\n");
    return exitUsage;
  }
  return 0;
}

bool connect(const SimOptions &opts) {
  if (opts.link != nullptr ? !hostLinkOpen(opts.link) : !hostLinkLockstepOpen(opts.lockstepFd)) {
    return false;
  }
  if (opts.pins != nullptr && !hostPinsAttachFile(opts.pins)) {
    return false;
  }
  if (opts.terminal != nullptr && !hostTerminalOpen(opts.terminal)) {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  SimOptions opts;
  int status = parse(argc, argv, &opts);
  if (status != 0) {
    return status;
  }
  if (opts.lockstepFd >= 0) {
    // A board in lockstep belongs to the run that started it: it ends with
    // that process, however the process ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) {
      return exitSetupFailed;
    }
  }
  hostModelsReset();  // power-on state of every peripheral
  hostClockSetMode(opts.clock);
  if (opts.clock == HOST_CLOCK_REAL) {
    // On the wall clock a byte leaves when its line time is up: the kernel
    // may not add its default slack (50 us) to each timed wait, which the
    // waits of a frame would add up. The task threads inherit the setting.
    prctl(PR_SET_TIMERSLACK, 1);
  }
  // A write to a terminal pipe without a reader fails with EPIPE instead, and
  // the board drops the bytes, as a UART's line does when nobody listens.
  signal(SIGPIPE, SIG_IGN);
  if (!connect(opts)) {
    return exitSetupFailed;
  }
  hostPowerOffAtMs(opts.powerOffMs);
  for (const BoardQueueItem &item : boardQueueItems) {
    hostKernelDeclareQueueItemSize(item.queue, item.boardBytes);
  }
  firmwareMain();
  // The firmware's main never returns; should it, the board stops.
  hostHalt("the firmware's main returned");
}
