// proto-dut: the bench's stand-in for the program on a module under test,
// for any catalogue model (see protoDut.h). Two ways to the tester:
//
//   --link PATH    a serial device in real time (the bench's relay paces it);
//                  announces at once, answers each request as it completes
//                  and exits 0 after the finish echo.
//   --lockstep FD  a lockstep link in virtual time (lockstepLink.h) to
//                  tester-sim --clock virtual; the line between the two,
//                  with its pacing and its faults, is simulated here. Exits 0
//                  when the board closes the link.
//
// Exit status: 0 as above, 1 when a connection cannot be set up, 64 for a
// bad command line.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "lockstepLink.h"
#include "protoDut.h"
#include "serial.h"
#include "stepTable.h"

namespace {

// Also returned by serveLockstep when a record of an unexpected kind arrives, not just for
// failures before the link is up.
constexpr int exitSetupFailed = 1;
constexpr int exitUsage = 64;
constexpr int32_t wlanPassStrength = 86;  // the agent's pass mark
// Ten bit times a byte (start, eight data, stop) at 9600 baud: 1041666 ns after integer division.
// Nanoseconds keep the rounding error small over a frame.
constexpr uint64_t byteTimeNs = 10ull * 1000000000ull / 9600;

// In virtual time, the DUT's time on each command, from the request's last
// byte to the start of its reply: close to what the agent takes on a module.
uint64_t replyDelayUs(uint8_t code) {
  // In microseconds. Only serveLockstep adds this delay; serveSerial replies as soon as a request
  // is complete.
  switch (code) {
    case TEST_STEP_GPIO:
      return 1300;
    case TEST_STEP_WLAN:
      return 200;
    case TEST_STEP_BLUETOOTH:
      return 350000;
    case TEST_STEP_USB:
      return 120000;
    case TEST_STEP_SDRAM:
      return 2500000;
    case TEST_STEP_PCIE:
      return 60000;
    case TEST_STEP_ETH:
      return 30000;
    default:
      return 150;
  }
}

// The -1 and null defaults mean "not given", which parse() checks after reading all options;
// descriptor 0 is therefore a valid lockstepFd. The string members point into argv and are not
// copied.
struct Options {
  int model = -1;
  const char *link = nullptr;
  int lockstepFd = -1;
  const char *wiring = nullptr;
  const char *pinheader = nullptr;
  ProtoDutScenario scenario;
  uint64_t bootMs = 2500;
  double noise = 0;
  double loss = 0;
  uint64_t seed = 1;
};

void usage(FILE *out) {
  fprintf(out,
          "usage: proto-dut --model N (--link PATH | --lockstep FD) [--wiring PATH --pinheader PATH]\n"
          "                 [--ap STRENGTH|none] [--bt ok|hciconfig-fail|no-hci0|discoverable-fail|\n"
          "                 pairable-fail] [--usb1|--usb2|--nvme good|absent|nomarker]\n"
          "                 [--eth good|fail] [--sdram good|fail] [--reply STEP:HEX]...\n"
          "                 [--boot-ms N] [--noise P] [--loss P] [--seed N]\n"
          "A stand-in DUT program for catalogue model N (0..13) on the link protocol.\n"
          "  --link PATH        serial device of the link, real time\n"
          "  --lockstep FD      lockstep link to tester-sim --clock virtual, virtual time\n"
          "  --wiring PATH      wiring file (\"<dutGpio> P<port><bit> <fault>\" a line)\n"
          "  --pinheader PATH   the tester's pin-header file the wires drive\n"
          "  --ap, --bt, --usb1, --usb2, --nvme, --eth, --sdram\n"
          "                     the checks' outcomes (default: all good; WLAN passes from 86)\n"
          "  --reply STEP:HEX   reply to STEP (ping, gpio, wlan, bluetooth, usb, sdram, pcie,\n"
          "                     eth, finish or a code) with these payload bytes; empty: none\n"
          "  --boot-ms N        lockstep: the announcement starts N ms after power-on (2500)\n"
          "  --noise P, --loss P  lockstep: each byte on the line is damaged / lost with P\n"
          "  --seed N           lockstep: seed of the line faults (default 1)\n");
}

// Accepts a whole decimal string only and leaves *value alone on failure. strtoull would turn "-1"
// into a huge number, hence the test for the sign, and it reports overflow through errno, which
// must be cleared first.
bool parseNumber(const char *text, uint64_t *value) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-' || errno != 0) {
    return false;
  }
  *value = v;
  return true;
}

bool parseRate(const char *text, double *value) {
  char *end = nullptr;
  double v = strtod(text, &end);
  // Written as a negated range test so that "nan", which strtod accepts, is refused too: every
  // comparison with NaN is false.
  if (end == text || *end != '\0' || !(v >= 0.0 && v <= 1.0)) {
    return false;
  }
  *value = v;
  return true;
}

// Turns a token from the step table, or a code of one to three digits, into a step code; -1 if it
// is neither. The text is not terminated at length (a colon follows), so both lengths must match
// before the characters are compared.
int stepCode(const char *text, size_t length) {
  for (const TestStepInfo_t &step : testStepTable) {
    if (strlen(step.token) == length && strncmp(step.token, text, length) == 0) {
      return step.code;
    }
  }
  char digits[4] = {0};
  if (length == 0 || length >= sizeof digits || strspn(text, "0123456789") < length) {
    return -1;
  }
  memcpy(digits, text, length);
  int code = atoi(digits);
  // The result indexes the scenario's replies, so a typed number must stay below
  // PROTO_DUT_STEP_CODES.
  return code < PROTO_DUT_STEP_CODES ? code : -1;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits STEP:HEX at the first colon and decodes two digits a byte: "ping:0aff" gives the bytes 10
// and 255. Repeating a step replaces its earlier reply.
bool parseReply(const char *text, ProtoDutScenario *scenario) {
  const char *colon = strchr(text, ':');
  if (colon == nullptr) {
    return false;
  }
  int code = stepCode(text, (size_t)(colon - text));
  const char *hex = colon + 1;
  size_t digits = strlen(hex);
  if (code < 0 || digits % 2 != 0 || digits / 2 > PROTO_DUT_MAX_REPLY) {
    return false;
  }
  ProtoDutReply &reply = scenario->replies[code];
  for (size_t i = 0; i < digits / 2; i++) {
    int hi = hexDigit(hex[2 * i]);
    int lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    reply.bytes[i] = (uint8_t)(hi * 16 + lo);
  }
  // Set only once every digit has decoded. Empty hex also gets here, with length 0, which is how a
  // step is told to give no reply.
  reply.set = true;
  reply.length = (uint8_t)(digits / 2);
  return true;
}

// The result of a medium: good passes, absent and nomarker fail.
bool parseMedium(const char *text, uint8_t *result) {
  if (strcmp(text, "good") == 0) {
    *result = TEST_RESULT_OK;
    return true;
  }
  *result = TEST_RESULT_FAILED;
  // The result is already stored as failed here; an unknown word returns false, and parse() then
  // stops the program before it is used.
  return strcmp(text, "absent") == 0 || strcmp(text, "nomarker") == 0;
}

// The four failure words all store the same failed result; they differ only in what the command
// line says.
bool parseBluetooth(const char *text, uint8_t *result) {
  static const char *const failing[] = {"hciconfig-fail", "no-hci0", "discoverable-fail", "pairable-fail"};
  *result = TEST_RESULT_OK;
  if (strcmp(text, "ok") == 0) {
    return true;
  }
  *result = TEST_RESULT_FAILED;
  for (const char *name : failing) {
    if (strcmp(text, name) == 0) {
      return true;
    }
  }
  return false;
}

bool parseGoodFail(const char *text, uint8_t *result) {
  *result = strcmp(text, "good") == 0 ? TEST_RESULT_OK : TEST_RESULT_FAILED;
  return strcmp(text, "good") == 0 || strcmp(text, "fail") == 0;
}

// Reduces a strength of 0 to 100 to pass or fail: 86 passes, 85 fails, 101 is refused as a bad
// value.
bool parseAp(const char *text, uint8_t *result) {
  if (strcmp(text, "none") == 0) {
    *result = TEST_RESULT_FAILED;
    return true;
  }
  uint64_t strength = 0;
  if (!parseNumber(text, &strength) || strength > 100) {
    return false;
  }
  *result = (int32_t)strength < wlanPassStrength ? TEST_RESULT_FAILED : TEST_RESULT_OK;
  return true;
}

// Starts at 256 to stay clear of the character values getopt_long returns itself, such as '?'. The
// order must match longOptions in parse(), which finds an option's name by its id minus OPT_MODEL:
// OPT_AP is 261, so index 5, "ap".
enum OptionId {
  OPT_MODEL = 256,
  OPT_LINK,
  OPT_LOCKSTEP,
  OPT_WIRING,
  OPT_PINHEADER,
  OPT_AP,
  OPT_BT,
  OPT_USB1,
  OPT_USB2,
  OPT_NVME,
  OPT_ETH,
  OPT_SDRAM,
  OPT_REPLY,
  OPT_BOOT_MS,
  OPT_NOISE,
  OPT_LOSS,
  OPT_SEED,
  OPT_HELP,
};

bool applyOption(int id, const char *arg, Options *o) {
  uint64_t number = 0;
  ProtoDutScenario &s = o->scenario;
  switch (id) {
    case OPT_MODEL:
      if (!parseNumber(arg, &number) || number >= DEVICE_COUNT) return false;
      o->model = (int)number;
      return true;
    case OPT_LINK:
      o->link = arg;
      return true;
    case OPT_LOCKSTEP:
      // The upper bound keeps the cast to int from going negative, which would read as "not
      // given".
      if (!parseNumber(arg, &number) || number > 1 << 20) return false;
      o->lockstepFd = (int)number;
      return true;
    case OPT_WIRING:
      o->wiring = arg;
      return true;
    case OPT_PINHEADER:
      o->pinheader = arg;
      return true;
    case OPT_AP:
      return parseAp(arg, &s.wlan);
    case OPT_BT:
      return parseBluetooth(arg, &s.bluetooth);
    case OPT_USB1:
      return parseMedium(arg, &s.usb[0]);
    case OPT_USB2:
      return parseMedium(arg, &s.usb[1]);
    case OPT_NVME:
      return parseMedium(arg, &s.pcie);
    case OPT_ETH:
      return parseGoodFail(arg, &s.eth);
    case OPT_SDRAM:
      return parseGoodFail(arg, &s.sdram);
    case OPT_REPLY:
      return parseReply(arg, &s);
    case OPT_BOOT_MS:
      return parseNumber(arg, &o->bootMs);
    case OPT_NOISE:
      return parseRate(arg, &o->noise);
    case OPT_LOSS:
      return parseRate(arg, &o->loss);
    case OPT_SEED:
      return parseNumber(arg, &o->seed);
    default:
      return false;
  }
}

int parse(int argc, char **argv, Options *o) {
  static const option longOptions[] = {{"model", required_argument, nullptr, OPT_MODEL},
                                       {"link", required_argument, nullptr, OPT_LINK},
                                       {"lockstep", required_argument, nullptr, OPT_LOCKSTEP},
                                       {"wiring", required_argument, nullptr, OPT_WIRING},
                                       {"pinheader", required_argument, nullptr, OPT_PINHEADER},
                                       {"ap", required_argument, nullptr, OPT_AP},
                                       {"bt", required_argument, nullptr, OPT_BT},
                                       {"usb1", required_argument, nullptr, OPT_USB1},
                                       {"usb2", required_argument, nullptr, OPT_USB2},
                                       {"nvme", required_argument, nullptr, OPT_NVME},
                                       {"eth", required_argument, nullptr, OPT_ETH},
                                       {"sdram", required_argument, nullptr, OPT_SDRAM},
                                       {"reply", required_argument, nullptr, OPT_REPLY},
                                       {"boot-ms", required_argument, nullptr, OPT_BOOT_MS},
                                       {"noise", required_argument, nullptr, OPT_NOISE},
                                       {"loss", required_argument, nullptr, OPT_LOSS},
                                       {"seed", required_argument, nullptr, OPT_SEED},
                                       {"help", no_argument, nullptr, OPT_HELP},
                                       {nullptr, 0, nullptr, 0}};
  // Must come before the option loop: each option then overrides just its own outcome in an
  // all-good scenario.
  protoDutGoodScenario(&o->scenario);
  int c;
  while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
    if (c == OPT_HELP) {
      usage(stdout);
      exit(0);
    }
    if (c == '?' || !applyOption(c, optarg, o)) {
      // For '?' getopt_long has already printed its own message, and there is no table entry to
      // name.
      if (c != '?') {
        fprintf(stderr, "proto-dut: bad value '%s' for --%s\n", optarg, longOptions[c - OPT_MODEL].name);
      }
      usage(stderr);
      return exitUsage;
    }
  }
  // True when exactly one of the two links was given; both or neither is a usage error. The wiring
  // file and pin header, in turn, must come together or not at all.
  bool oneLink = (o->link != nullptr) != (o->lockstepFd >= 0);
  if (optind < argc || o->model < 0 || !oneLink || (o->wiring == nullptr) != (o->pinheader == nullptr)) {
    fprintf(stderr, "proto-dut: needs --model, one of --link and --lockstep, and --wiring with --pinheader\n");
    usage(stderr);
    return exitUsage;
  }
  return 0;
}

PinHeaderFile *mapPinHeader(const char *path) {
  // Created if missing but not truncated, since another process may already have the same file
  // mapped.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "proto-dut: pin header %s: %s\n", path, strerror(errno));
    return nullptr;
  }
  PinHeaderFile *header = pinHeaderFileMap(fd, "proto-dut", path);
  // A mapping outlives the descriptor it was made from.
  close(fd);
  return header;
}

// ------------------------------------------------------------ real time

int serveSerial(ProtoDut *dut, const char *path) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "proto-dut: link %s: %s\n", path, strerror(errno));
    return exitSetupFailed;
  }
  // Line settings apply to terminals only; a link that is not one is used as it is.
  if (isatty(fd) && !configureSerialPort(fd, B9600, 0)) {
    close(fd);
    return exitSetupFailed;
  }
  uint8_t payload[PROTO_DUT_MAX_REPLY];
  sendMessage(fd, payload, protoDutAnnouncement(dut, payload));
  // The flag is tested only after the reply has been sent, so the finish echo still goes out
  // before the loop ends.
  while (!dut->finished) {
    uint8_t byte;
    ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // End of file or a read error ends the session too, and the exit status is still 0.
    if (n <= 0) {
      fprintf(stderr, "proto-dut: link %s closed\n", path);
      break;
    }
    if (protoDutReceive(dut, byte) == PROTO_DUT_REPLY) {
      sendMessage(fd, dut->reply, dut->replyLength);
    }
  }
  close(fd);
  return 0;
}

// ------------------------------------------------------------ virtual time

// splitmix64: one stream per direction of the line, from the seed.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // The top 53 bits scaled by 2^-53 give a value from 0 up to but not including 1, so p = 1 always
  // hits. With p = 0 no number is drawn and the stream does not advance.
  bool chance(double p) { return p > 0 && (double)(next() >> 11) * 0x1.0p-53 < p; }
};

// The simulated line between the board and the DUT: each byte is lost or
// damaged by chance, in each direction from a stream of its own.
struct Line {
  double noise;
  double loss;
  // Separate streams keep the traffic in one direction from shifting the faults in the other.
  Random toDut;
  Random toTester;
};

// What the line makes of a byte: false when it is lost.
bool carry(Line *line, Random *random, uint8_t *byte) {
  if (random->chance(line->loss)) {
    return false;
  }
  // The mask is 1 to 255, never 0, so a damaged byte always differs from the one sent.
  if (random->chance(line->noise)) {
    *byte ^= (uint8_t)(1 + random->next() % 255);
  }
  return true;
}

constexpr size_t maxOutbox = 64;

struct Lockstep {
  int fd;
  Line line;
  uint64_t dutLineFreeNs;                // the DUT's transmitter is free from then on
  // Holds the bytes scheduled since the last SYNC; the extra slot guarantees room for the QUIET
  // record when all maxOutbox entries are taken.
  LockstepRecord outbox[maxOutbox + 1];  // and the closing QUIET
  size_t outboxCount;
};

// The DUT's transmitter: a frame's bytes one byte time apart from startUs
// (or once the line is free), each through the line's faults.
void sendFrame(Lockstep *ls, const uint8_t *payload, uint8_t length, uint64_t startUs) {
  uint8_t frame[PROTO_DUT_MAX_REPLY + 4] = {0xA5, 0x5A};
  memcpy(frame + 2, payload, length);
  frame[length + 2] = 0xB6;
  frame[length + 3] = 0x6B;
  // The later of the wanted start and the end of the previous frame, so two frames never overlap
  // on the line.
  uint64_t startNs = startUs * 1000 > ls->dutLineFreeNs ? startUs * 1000 : ls->dutLineFreeNs;
  for (unsigned i = 0; i < (unsigned)length + 4u; i++) {
    uint64_t atNs = startNs + i * byteTimeNs;
    uint8_t byte = frame[i];
    // carry() comes first, so the random stream advances even for a byte that no longer fits in
    // the outbox and is dropped.
    if (carry(&ls->line, &ls->line.toTester, &byte) && ls->outboxCount < maxOutbox) {
      // Rounded up to whole microseconds, so no byte is stamped early: an offset of 2083332 ns
      // becomes 2084 us.
      ls->outbox[ls->outboxCount++] = {LOCKSTEP_DUT_BYTE, byte, 0, 0, (atNs + 999) / 1000};
    }
  }
  // Lost bytes still take up their time: a one-byte payload makes five bytes and occupies the line
  // for 5208330 ns.
  ls->dutLineFreeNs = startNs + ((uint64_t)length + 4u) * byteTimeNs;
}

// The answer to a SYNC: every byte scheduled so far, then the promise.
// After the finish echo the DUT has exited: silence for ever.
bool answerSync(Lockstep *ls, const ProtoDut *dut, uint64_t nowUs) {
  LockstepRecord quiet = {LOCKSTEP_QUIET, 0, 0, 0, LOCKSTEP_FOREVER};
  // The promise has no time limit, only a count of further tester bytes before the DUT may react.
  // After the finish echo the largest count stands for no reaction at all.
  quiet.bytesBeforeReaction = dut->finished ? UINT16_MAX : protoDutBytesToFrame(dut);
  (void)nowUs;
  ls->outbox[ls->outboxCount] = quiet;
  bool ok = lockstepWrite(ls->fd, ls->outbox, ls->outboxCount + 1);
  ls->outboxCount = 0;
  return ok;
}

int serveLockstep(ProtoDut *dut, const Options &o) {
  // Part of the run that started it: it ends with that process.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  static Lockstep ls;
  ls.fd = o.lockstepFd;
  // Seed 1 starts the streams at 2 (to the DUT) and 3 (to the tester), seed 2 at 4 and 5, so
  // neighbouring seeds share no starting state.
  ls.line = {o.noise, o.loss, {o.seed * 2}, {o.seed * 2 + 1}};
  uint8_t payload[PROTO_DUT_MAX_REPLY];
  // Only queued here: the announcement leaves with the answer to the first SYNC, stamped from the
  // boot time on.
  sendFrame(&ls, payload, protoDutAnnouncement(dut, payload), o.bootMs * 1000);
  LockstepRecord record;
  static LockstepInbox inbox;
  while (lockstepRead(ls.fd, &inbox, &record)) {
    if (record.kind == LOCKSTEP_SYNC) {
      if (!answerSync(&ls, dut, record.atUs)) {
        break;
      }
      continue;
    }
    if (record.kind != LOCKSTEP_TESTER_BYTE) {
      fprintf(stderr, "proto-dut: unexpected lockstep record %u\n", record.kind);
      return exitSetupFailed;
    }
    uint8_t byte = record.byte;
    // Once finished, the DUT ignores input without drawing random numbers. A damaged byte goes on
    // to the receiver in its changed form.
    if (dut->finished || !carry(&ls.line, &ls.line.toDut, &byte)) {
      continue;
    }
    if (protoDutReceive(dut, byte) == PROTO_DUT_REPLY) {
      // Counted from the request's last byte: a GPIO request completed at 1000000 us is answered
      // from 1001300 us, or later if the transmitter is still busy.
      sendFrame(&ls, dut->reply, dut->replyLength, record.atUs + replyDelayUs(dut->lastCode));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  static Options options;
  int status = parse(argc, argv, &options);
  if (status != 0) {
    return status;
  }
  static WireHarness harness;
  PinHeaderFile *header = nullptr;
  if (options.wiring != nullptr) {
    header = mapPinHeader(options.pinheader);
    if (header == nullptr || !wireHarnessLoad(options.wiring, &harness)) {
      return exitSetupFailed;
    }
  }
  static ProtoDut dut;
  // Without wiring both the harness and the header are null. With it, both must be loaded before
  // this call.
  if (!protoDutInit(&dut, (uint8_t)options.model, &options.scenario, header ? &harness : nullptr, header)) {
    fprintf(stderr, "proto-dut: model %d has a DUT line beyond %d\n", options.model, PROTO_DUT_MAX_GPIO);
    return exitSetupFailed;
  }
  // parse() has made sure that exactly one link is set, so a null link means lockstep.
  if (options.link != nullptr) {
    return serveSerial(&dut, options.link);
  }
  return serveLockstep(&dut, options);
}
