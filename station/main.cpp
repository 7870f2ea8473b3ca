// station: the program beside a tester on the line. It reads the tester's
// terminal (live, or a recording), records every run in a database with its
// steps, lines, verdict and GPIO diagnosis, and prints the records.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.h"
#include "archive.h"
#include "attention.h"
#include "database.h"
#include "journal.h"
#include "junit.h"
#include "ocp.h"
#include "outbox.h"
#include "reader.h"
#include "recorder.h"
#include "recordJson.h"
#include "scanner.h"
#include "tty.h"
#include "stationWeb.h"
#include "uploader.h"
#include "workOrder.h"

namespace {

using namespace station;

const int EXIT_USAGE = 2;

// Printed whole to standard output by --help. Its names and defaults are kept in step by hand with
// longOptions in parseOptions; --http and the token options are not in that table and are left to
// web::stationWebOptions, which is called before it is used.
const char USAGE[] =
    "usage: station --terminal PATH [options]   follow a live terminal\n"
    "       station --import FILE [options]     record every run of a recorded stream\n"
    "       station --export [--db URL] [--since ISO-TIME] [--format json|junit|ocp]\n"
    "       station --archive BEFORE-DATE [--db URL] > FILE\n"
    "\n"
    "Reads the tester's terminal (USART1: colour-prefixed lines, CR LF, a clear at\n"
    "every reset), cuts it into runs and records each run when it ends: station,\n"
    "times, model, work order, serial number, verdict (ok, failed, incomplete,\n"
    "mismatch), steps with their lines, a diagnosis of the GPIO wiring faults and\n"
    "the count of bytes that form no tester line.\n"
    "\n"
    "  --terminal PATH     a serial device (set raw, 115200 8N1), a pty or a FIFO;\n"
    "                      each run is recorded when its verdict arrives; runs until\n"
    "                      SIGINT or SIGTERM, which record the run in progress as\n"
    "                      incomplete and end with status 0\n"
    "  --import FILE       a recorded stream (e.g. the bench's terminal.log), read to\n"
    "                      its end; importing the same file again adds only the runs\n"
    "                      not recorded yet (the file is its own journal); an\n"
    "                      archive (--archive) is stored again as it was\n"
    "  --archive BEFORE-DATE  writes the runs of the whole months before this UTC\n"
    "                      date (YYYY-MM-DD) to standard output, then deletes them\n"
    "                      and their statistics from the database; --import of the\n"
    "                      file puts them back, byte for byte\n"
    "  --export            prints the records as JSON lines, one run a line, oldest\n"
    "                      first\n"
    "  --since ISO-TIME    with --export: runs started at or after this UTC time\n"
    "                      (2026-12-18T19:20:21[.123][Z])\n"
    "  --format json|junit|ocp  with --export: JSON lines (default), one JUnit XML\n"
    "                      document with a testsuite per run and a testcase per\n"
    "                      step (a failed step a failure, an incomplete one an error),\n"
    "                      or OCP Test and Validation output artifacts (JSON lines,\n"
    "                      a test run per run: its steps, lines and GPIO faults)\n"
    "  --db URL            sqlite:PATH or postgresql://...; default sqlite:DIR/station.db\n"
    "                      with --journal DIR, else sqlite:$XDG_DATA_HOME (or\n"
    "                      ~/.local/share)/brenvik-station/station.db\n"
    "  --station-id NAME   this station's name in its records (default: host name)\n"
    "  --line ID           the production line this station is on, kept with each\n"
    "                      run; the page shows this line's runs unless asked for\n"
    "                      another (line=ID, or line=* for every line)\n"
    "  --expect-model N|NAME  the work order's model (number 0-13 or catalogue name):\n"
    "                      a run that announces another model gets verdict mismatch\n"
    "  --scanner PATH[:BAUD]  with --terminal: a barcode scanner (repeatable): a\n"
    "                      serial one (a tty set raw at BAUD, default 9600, a pty or\n"
    "                      a FIFO; CR or LF ends a code) or a keyboard-mode one\n"
    "                      (/dev/input/event*, grabbed; Enter ends a code). MODEL:N\n"
    "                      or MODEL:NAME sets the work order's model, TYPE:T its run\n"
    "                      type, any other code the next run's serial number; a\n"
    "                      code over 128 bytes or with control bytes is refused\n"
    "  --serial-number S   the module's serial number, kept in the records; each\n"
    "                      run with one is the next attempt of that unit\n"
    "  --run-type TYPE     production (default), engineering, golden or rework:\n"
    "                      kept in the records; only production runs count in\n"
    "                      the yields\n"
    "  --retest-limit N    a unit's failed attempt N or later (production or\n"
    "                      rework) is marked retest_limit_reached in its record\n"
    "                      and said in red in the live view\n"
    "  --journal DIR       with --terminal: every byte read is appended to\n"
    "                      DIR/terminal.journal before it is parsed, flushed at each\n"
    "                      run's end, and each record is stored with its journal\n"
    "                      offset; after a crash the station restarts from the\n"
    "                      journal and records every run exactly once. Default: the\n"
    "                      directory of the SQLite database (the default database's\n"
    "                      brenvik-station/ above), or that default directory with a\n"
    "                      PostgreSQL database; one station at a time uses a journal\n"
    "  --http [ADDR:PORT]  with --terminal or --import: serve the page (live view,\n"
    "                      history, yield) and its JSON API on ADDR:PORT (default\n"
    "                      127.0.0.1:8080; port 0 takes a free one); after an import\n"
    "                      the page stays up until SIGINT or SIGTERM\n"
    "  --token-file PATH   with --http: the tokens that every POST must carry one of\n"
    "                      (Authorization: Bearer TOKEN), a line each, as TOKEN or\n"
    "                      TOKEN NAME (NAME: who made a change, in the audit);\n"
    "                      bound beyond loopback without it, the page refuses\n"
    "                      every POST\n"
    "  --token-reads       with --token-file: the API's reads (history, runs, CSV,\n"
    "                      statistics, live view) need the token too, as the\n"
    "                      header or the page's cookie station-token; without it\n"
    "                      they are open to whoever reaches the page\n"
    "  --upload URL        with --terminal or --import: every run recorded is queued\n"
    "                      in the database with its record (table outbox) and POSTed\n"
    "                      to URL (http or https) as its JSON record, one at a time in\n"
    "                      the order recorded, with Idempotency-Key:\n"
    "                      STATION:SOURCE:SOURCE_START; a 2xx delivers it; no answer,\n"
    "                      408, 429 or 5xx is tried again (back-off 1 s to 60 s,\n"
    "                      Retry-After honoured) for ever; another 4xx keeps it as\n"
    "                      rejected (GET /api/outbox) and the queue goes on. After an\n"
    "                      import the station waits for the queue to empty, at most\n"
    "                      until nothing was delivered for 90 s; what is left stays\n"
    "                      queued and goes at the next start with --upload\n"
    "  --upload-header 'Name: value'  sent with every upload (repeatable)\n"
    "  --upload-ca FILE    with --upload: the CA certificates that the receiver's\n"
    "                      certificate is checked against (default: the system's)\n"
    "  --upload-format json|ocp  with --upload: the run's JSON record (default), or\n"
    "                      its OCP artifacts as JSON lines (application/x-ndjson)\n"
    "  --golden SERIAL     with --terminal or --import: adds a golden unit (a known-\n"
    "                      good unit) to the line's golden set in the database\n"
    "                      (repeatable; nothing is removed: POST /api/golden does\n"
    "                      that); a failed run of a golden unit puts the station in\n"
    "                      attention until a golden unit passes on it\n"
    "  --golden-every HOURS  attention when this station has had no golden pass\n"
    "                      for HOURS (a fraction too), counted from its last golden\n"
    "                      pass in the database (or its first run)\n"
    "  --fixture ID        every run counts a mating cycle of fixture ID in the\n"
    "                      database (POST /api/fixtures/ID/serviced starts it again)\n"
    "  --fixture-cycles-limit N  with --fixture: attention at N cycles\n"
    "  --help              this text\n"
    "\n"
    "When the database cannot be written the station keeps reading, says so once\n"
    "on standard error and writes the waiting records when it is back (those\n"
    "beyond 8 MiB are read again from the journal). When the disk refuses the\n"
    "journal, up to 64 MiB of bytes wait in memory until it takes them again;\n"
    "beyond that the station ends with status 1, saying how many bytes are lost.\n"
    "Exit status: 0 done, or stopped by SIGINT or SIGTERM; 1 a read or write\n"
    "failed, or journal bytes were lost; 2 a bad option, an unreadable path or an\n"
    "unreachable database.\n";

// MODE_NONE means that no mode option was seen yet: setMode in parseOptions relies on it to refuse
// a second mode, and the check after the option loop to refuse a command line with none.
enum Mode : uint8_t { MODE_NONE, MODE_TERMINAL, MODE_IMPORT, MODE_EXPORT, MODE_ARCHIVE };
enum ExportFormat : uint8_t { FORMAT_JSON, FORMAT_JUNIT, FORMAT_OCP };
// Indexed by ExportFormat: parseFormat casts the position of the matching name to the enum, so the
// names must stand in the enum's order. "ocp" at position 2 gives FORMAT_OCP, which is 2.
const char *const EXPORT_FORMAT_NAMES[] = {"json", "junit", "ocp"};

// What the command line asks for. parseOptions fills and checks it, and one of the run functions
// works from it; runImport still adds the reader's source. What `path` holds depends on the mode:
// a terminal, a file to import or, with --archive, a date.
struct Options {
  Mode mode = MODE_NONE;
  std::string program;
  web::StationWebOptions web;
  std::string path;
  std::string db;
  std::string since;
  // Optional rather than preset to JSON, so that a --format given outside --export can be told
  // from none and refused; runExport fills in FORMAT_JSON.
  std::optional<ExportFormat> format;
  std::string journal;
  ReaderOptions reader;
  std::string upload;
  std::vector<std::string> uploadHeaders;
  std::string uploadCa;
  std::vector<ScannerSpec> scanners;
  bool uploadOcp = false;   // --upload-format ocp
  int64_t retestLimit = 0;  // --retest-limit; 0: none
  std::vector<std::string> golden;
  AttentionRules attention;  // its station is the reader's
};

[[noreturn]] void usageError(const std::string &message) {
  fprintf(stderr, "station: %s (see --help)\n", message.c_str());
  exit(EXIT_USAGE);
}

// exit() does not unwind the stack, so whatever must be closed has to be closed before the call,
// as runArchive does with its database.
[[noreturn]] void fatal(int status, const std::string &message) {
  fprintf(stderr, "station: %s\n", message.c_str());
  exit(status);
}

// --golden, --golden-every, --fixture and --fixture-cycles-limit, by name.
void parseAttentionOption(const std::string &name, const char *arg, Options &o) {
  char *end = nullptr;
  if (name == "golden") {
    if (!goldenName(arg, GOLDEN_SERIAL_MAX)) {
      usageError("--golden wants a serial number of 1 to 200 printable characters");
    }
    o.golden.push_back(arg);
  } else if (name == "golden-every") {
    double hours = strtod(arg, &end);
    // Written as !(hours > 0) so that NaN, which strtod accepts as text, is refused too; infinity
    // fails the upper bound of 24 * 366 = 8784 hours. end == arg catches an argument without a
    // number, *end one with text after the number, such as 8h.
    if (end == arg || *end != '\0' || !(hours > 0) || hours > 24 * 366) {
      usageError(std::string("--golden-every wants hours above 0 (e.g. 8 or 0.5), not ") + arg);
    }
    // Rounded to whole milliseconds: 0.5 hours gives 1800000. The floor of 1 keeps a tiny value
    // such as 0.0000001 hours (0.36 ms, rounded to 0) from becoming 0, which the checks on
    // goldenEveryMs take for not given.
    o.attention.goldenEveryMs = std::max<int64_t>(1, (int64_t)(hours * 3600000.0 + 0.5));
  } else if (name == "fixture") {
    if (!goldenName(arg, FIXTURE_ID_MAX)) {
      usageError("--fixture wants an id of 1 to 64 printable characters");
    }
    o.attention.fixture = arg;
  } else {
    long long limit = strtoll(arg, &end, 10);
    if (end == arg || *end != '\0' || limit < 1) {
      usageError(std::string("--fixture-cycles-limit wants a count above 0, not ") + arg);
    }
    o.attention.fixtureLimit = limit;
  }
}

// The default station name. The buffer is zeroed and gethostname is told of one byte less, so the
// text is terminated even when a long name is cut. A failure or an empty name gives "station",
// because parseOptions refuses an empty name.
std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
    return "station";
  }
  return name;
}

// Makes the directories of the path from the top down: for /a/b first /a, then /a/b. Starting at 1
// skips a leading slash, which would give an empty name. EEXIST counts as made, since upper
// directories may well be there; after another failure errno is left for the caller's message.
bool makeDirs(const std::string &path) {
  for (size_t at = 1; at <= path.size(); at++) {
    if (at == path.size() || path[at] == '/') {
      std::string part = path.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
      }
    }
  }
  return true;
}

// The user's data directory for the station (made if missing).
std::string dataDir() {
  const char *xdg = getenv("XDG_DATA_HOME");
  const char *home = getenv("HOME");
  // XDG_DATA_HOME counts only when it is set and not empty; otherwise the base is .local/share
  // under HOME, or under the current directory when HOME is missing as well. HOME=/home/op gives
  // /home/op/.local/share/brenvik-station.
  std::string base = xdg != nullptr && xdg[0] != '\0'
                         ? xdg
                         : std::string(home != nullptr ? home : ".") + "/.local/share";
  std::string dir = base + "/brenvik-station";
  if (!makeDirs(dir)) {
    fatal(EXIT_USAGE, "cannot create " + dir + ": " + strerror(errno));
  }
  return dir;
}

// dataDir, which creates its directory, is called only without --journal; with it the database
// goes beside the journal and nothing is made under the home directory.
std::string defaultDb(const Options &o) {
  return "sqlite:" + (o.journal.empty() ? dataDir() : o.journal) + "/station.db";
}

ExportFormat parseFormat(const std::string &name) {
  for (size_t i = 0; i < std::size(EXPORT_FORMAT_NAMES); i++) {
    if (name == EXPORT_FORMAT_NAMES[i]) {
      return (ExportFormat)i;
    }
  }
  usageError("--format is json, junit or ocp, not " + name);
}

bool headerLine(const std::string &line);

int64_t parseRetestLimit(const char *text) {
  char *end = nullptr;
  long long n = strtoll(text, &end, 10);
  // The test of the first character refuses what strtoll would skip or accept: leading blanks, a
  // sign, an empty text. A number too large for long long comes back clamped to LLONG_MAX and
  // fails the upper bound.
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || n < 1 || n > 1000000) {
    usageError(std::string("--retest-limit wants a number of attempts 1..1000000, not ") + text);
  }
  return n;
}

// Called after the option loop, because the upload options may come in any order and depend on the
// mode. Without --upload the options that only shape it are refused rather than ignored; with it
// the URL's scheme, the header lines and the CA file's readability are checked before the database
// is opened.
void checkUpload(const Options &o) {
  if (o.upload.empty()) {
    if (!o.uploadHeaders.empty() || !o.uploadCa.empty() || o.uploadOcp) {
      usageError("--upload-header, --upload-ca and --upload-format go with --upload");
    }
    return;
  }
  if (o.mode != MODE_TERMINAL && o.mode != MODE_IMPORT) {
    usageError("--upload goes with --terminal or --import");
  }
  if (o.upload.compare(0, 7, "http://") != 0 && o.upload.compare(0, 8, "https://") != 0) {
    usageError("--upload wants an http:// or https:// URL: " + o.upload);
  }
  for (const std::string &line : o.uploadHeaders) {
    if (!headerLine(line)) {
      usageError("--upload-header wants 'Name: value': " + line);
    }
  }
  if (!o.uploadCa.empty() && access(o.uploadCa.c_str(), R_OK) != 0) {
    fatal(EXIT_USAGE, o.uploadCa + ": " + strerror(errno));
  }
}

// Returns only when the options fit together; a refusal ends the program through usageError or
// fatal. Single values are checked as they are met, combinations after the loop, when the order of
// the options no longer matters. The dates of --since and --archive are parsed later, by runExport
// and runArchive.
Options parseOptions(int argc, char **argv) {
  enum {
    // Starts above the character values, so that no option can be mistaken for the '?' that
    // getopt_long returns on an error.
    OPT_TERMINAL = 256,
    OPT_IMPORT,
    OPT_EXPORT,
    OPT_DB,
    OPT_SINCE,
    OPT_FORMAT,
    OPT_STATION,
    OPT_EXPECT,
    OPT_SERIAL,
    OPT_JOURNAL,
    OPT_LINE,
    OPT_ARCHIVE,
    OPT_UPLOAD,
    OPT_UPLOAD_HEADER,
    OPT_UPLOAD_CA,
    OPT_UPLOAD_FORMAT,
    OPT_SCANNER,
    OPT_RUN_TYPE,
    OPT_RETEST_LIMIT,
    OPT_GOLDEN,
    OPT_GOLDEN_EVERY,
    OPT_FIXTURE,
    OPT_FIXTURE_LIMIT,
    OPT_HELP
  };
  const struct option longOptions[] = {{"terminal", required_argument, nullptr, OPT_TERMINAL},
                                       {"import", required_argument, nullptr, OPT_IMPORT},
                                       {"export", no_argument, nullptr, OPT_EXPORT},
                                       {"db", required_argument, nullptr, OPT_DB},
                                       {"since", required_argument, nullptr, OPT_SINCE},
                                       {"format", required_argument, nullptr, OPT_FORMAT},
                                       {"station-id", required_argument, nullptr, OPT_STATION},
                                       {"line", required_argument, nullptr, OPT_LINE},
                                       {"archive", required_argument, nullptr, OPT_ARCHIVE},
                                       {"expect-model", required_argument, nullptr, OPT_EXPECT},
                                       {"serial-number", required_argument, nullptr, OPT_SERIAL},
                                       {"journal", required_argument, nullptr, OPT_JOURNAL},
                                       {"help", no_argument, nullptr, OPT_HELP},
                                       {"upload", required_argument, nullptr, OPT_UPLOAD},
                                       {"upload-header", required_argument, nullptr, OPT_UPLOAD_HEADER},
                                       {"upload-ca", required_argument, nullptr, OPT_UPLOAD_CA},
                                       {"upload-format", required_argument, nullptr, OPT_UPLOAD_FORMAT},
                                       {"scanner", required_argument, nullptr, OPT_SCANNER},
                                       {"run-type", required_argument, nullptr, OPT_RUN_TYPE},
                                       {"retest-limit", required_argument, nullptr, OPT_RETEST_LIMIT},
                                       {"golden", required_argument, nullptr, OPT_GOLDEN},
                                       {"golden-every", required_argument, nullptr, OPT_GOLDEN_EVERY},
                                       {"fixture", required_argument, nullptr, OPT_FIXTURE},
                                       {"fixture-cycles-limit", required_argument, nullptr, OPT_FIXTURE_LIMIT},
                                       {nullptr, 0, nullptr, 0}};
  Options o;
  o.program = argv[0];
  std::string webError;
  // Comes before getopt_long because --http and the token options are not in longOptions: still in
  // argv, they would be refused below as unknown.
  if (!web::stationWebOptions(argc, argv, o.web, webError)) {
    usageError(webError);
  }
  o.reader.station = hostName();
  auto setMode = [&](Mode mode) {
    if (o.mode != MODE_NONE) {
      usageError("give one of --terminal, --import, --export and --archive");
    }
    o.mode = mode;
  };
  opterr = 0;
  int c;
  // The empty short-option string leaves only long options. getopt_long moves plain arguments
  // behind the options, so after the loop optind points at the first of them, if there is one.
  while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
    switch (c) {
      case OPT_TERMINAL:
        setMode(MODE_TERMINAL);
        o.path = optarg;
        break;
      case OPT_IMPORT:
        setMode(MODE_IMPORT);
        o.path = optarg;
        break;
      case OPT_EXPORT:
        setMode(MODE_EXPORT);
        break;
      case OPT_ARCHIVE:
        setMode(MODE_ARCHIVE);
        o.path = optarg;
        break;
      case OPT_DB:
        o.db = optarg;
        break;
      case OPT_SINCE:
        o.since = optarg;
        break;
      case OPT_FORMAT:
        o.format = parseFormat(optarg);
        break;
      case OPT_STATION:
        o.reader.station = optarg;
        break;
      case OPT_LINE:
        o.reader.line = optarg;
        break;
      case OPT_EXPECT:
        // Takes a number or a catalogue name. A negative result must not be let through: -1 in
        // expectedModel stands for no expected model, so a typing error would turn the check off.
        o.reader.expectedModel = catalogueModelByText(optarg);
        if (o.reader.expectedModel < 0) {
          usageError(std::string("no catalogue model ") + optarg);
        }
        break;
      case OPT_SERIAL:
        // The flag, not the text, says that a serial number was given; workOrderOf copies the
        // number into the order only when it is set.
        o.reader.hasSerialNumber = true;
        o.reader.serialNumber = optarg;
        break;
      case OPT_JOURNAL:
        o.journal = optarg;
        break;
      case OPT_UPLOAD:
        o.upload = optarg;
        break;
      case OPT_UPLOAD_HEADER:
        o.uploadHeaders.push_back(optarg);
        break;
      case OPT_UPLOAD_CA:
        o.uploadCa = optarg;
        break;
      case OPT_GOLDEN:
        parseAttentionOption("golden", optarg, o);
        break;
      case OPT_GOLDEN_EVERY:
        parseAttentionOption("golden-every", optarg, o);
        break;
      case OPT_FIXTURE:
        parseAttentionOption("fixture", optarg, o);
        break;
      case OPT_FIXTURE_LIMIT:
        parseAttentionOption("fixture-cycles-limit", optarg, o);
        break;
      case OPT_UPLOAD_FORMAT:
        if (strcmp(optarg, "json") != 0 && strcmp(optarg, "ocp") != 0) {
          usageError(std::string("--upload-format is json or ocp, not ") + optarg);
        }
        o.uploadOcp = strcmp(optarg, "ocp") == 0;
        break;
      case OPT_SCANNER: {
        ScannerSpec spec;
        std::string error;
        if (!scannerSpec(optarg, &spec, &error)) {
          usageError(error);
        }
        o.scanners.push_back(spec);
        break;
      }
      case OPT_RUN_TYPE:
        if (!runTypeFromName(optarg, &o.reader.runType)) {
          usageError(std::string("--run-type is production, engineering, golden or rework, not ") + optarg);
        }
        break;
      case OPT_RETEST_LIMIT:
        o.retestLimit = parseRetestLimit(optarg);
        break;
      case OPT_HELP:
        fputs(USAGE, stdout);
        exit(0);
      default:
        usageError(optopt != 0 ? std::string("bad option ") + (optind > 0 ? argv[optind - 1] : "")
                               : std::string("bad option ") + argv[optind - 1]);
    }
  }
  if (optind < argc) {
    usageError(std::string("unexpected argument ") + argv[optind]);
  }
  if (o.mode == MODE_NONE) {
    usageError("give one of --terminal, --import, --export and --archive");
  }
  if (!o.since.empty() && o.mode != MODE_EXPORT) {
    usageError("--since goes with --export");
  }
  if (o.format && o.mode != MODE_EXPORT) {
    usageError("--format goes with --export");
  }
  if (!o.journal.empty() && o.mode != MODE_TERMINAL) {
    usageError("--journal goes with --terminal");
  }
  if (!o.scanners.empty() && o.mode != MODE_TERMINAL) {
    usageError("--scanner goes with --terminal");
  }
  if (o.reader.station.empty()) {
    usageError("--station-id must not be empty");
  }
  if (o.web.enabled && (o.mode == MODE_EXPORT || o.mode == MODE_ARCHIVE)) {
    usageError("--http goes with --terminal or --import");
  }
  checkUpload(o);
  // The same condition stands in startAttention, so a new watch option has to be added to both.
  // The cycle limit is left out because the check after this one ties it to --fixture.
  bool watched = !o.golden.empty() || o.attention.goldenEveryMs > 0 || !o.attention.fixture.empty();
  if (watched && o.mode != MODE_TERMINAL && o.mode != MODE_IMPORT) {
    usageError("--golden, --golden-every and --fixture go with --terminal or --import");
  }
  if (o.attention.fixtureLimit > 0 && o.attention.fixture.empty()) {
    usageError("--fixture-cycles-limit goes with --fixture");
  }
  // Copied after the loop because --station-id and --fixture may come anywhere on the command
  // line; copied inside it, an option given late would be missed.
  o.attention.station = o.reader.station;
  o.reader.fixture = o.attention.fixture;
  return o;
}

// --- paths ----------------------------------------------------------------

// A header line: a token, a colon, a value without line breaks.
bool headerLine(const std::string &line) {
  size_t colon = line.find(':');
  // A colon at 0 means an empty name. Line breaks are refused in the whole line, since one inside
  // the value would start a further header in the request.
  if (colon == 0 || colon == std::string::npos || line.find_first_of("\r\n") != std::string::npos) {
    return false;
  }
  // The first separator must lie at or after the colon, so the name holds none. In 'X-Line: a b'
  // the colon is at 6 and the first blank at 7, which passes; 'X Line: a' has a blank at 1 and
  // fails. Without a separator find_first_of gives npos, which is larger than the colon's
  // position.
  return line.find_first_of(" \t()<>@,;\\\"/[]?={}") >= colon;
}

std::string dbUrl(const Options &o) { return o.db.empty() ? defaultDb(o) : o.db; }

// Where a live terminal's journal goes without --journal: beside its SQLite
// database, or in the default data directory when the database is a server.
std::string journalDir(const Options &o) {
  if (!o.journal.empty()) {
    return o.journal;
  }
  std::string url = dbUrl(o);
  if (url.compare(0, 7, "sqlite:") == 0) {
    std::string path = url.substr(7);
    size_t slash = path.rfind('/');
    // sqlite:/data/st/station.db gives /data/st and sqlite:station.db the current directory;
    // sqlite:/station.db gives / because cutting at position 0 would leave an empty path.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  return dataDir();
}

// Does not return null: a database that cannot be opened ends the program with status 2. The page,
// the uploader and the attention watch are given the URL from dbUrl instead of this connection,
// which serves the recording, the export or the archive.
Database *openDb(const Options &o) {
  std::string url = dbUrl(o);
  std::string error;
  Database *db = dbOpen(url, &error);
  if (db == nullptr) {
    fatal(EXIT_USAGE, "database " + url + ": " + error);
  }
  return db;
}

// A path given to read from: not a directory (whose open succeeds and
// whose read fails).
void checkNotDirectory(int fd, const std::string &path) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    fatal(EXIT_USAGE, path + ": " + strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    fatal(EXIT_USAGE, path + ": " + strerror(EISDIR));
  }
}

// Opens the live terminal: a tty is set raw at 115200 8N1 as the
// USB-serial adapter on a line; a FIFO is opened read-write so that a
// writer that closes is no end of the stream.
int openTerminal(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    fatal(EXIT_USAGE, path + ": " + strerror(errno));
  }
  // The file's type decides the flags, hence the stat before the open. O_NONBLOCK keeps open from
  // waiting for a serial line's carrier, and O_NOCTTY keeps the device from becoming the station's
  // controlling terminal, where bytes from the tester could raise signals.
  int flags = (S_ISFIFO(st.st_mode) ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  int fd = open(path.c_str(), flags);
  if (fd < 0) {
    fatal(EXIT_USAGE, path + ": " + strerror(errno));
  }
  checkNotDirectory(fd, path);
  std::string error;
  if (isatty(fd) && !ttyRaw(fd, B115200, &error)) {
    fatal(EXIT_USAGE, path + ": " + error);
  }
  return fd;
}

// --- the page -------------------------------------------------------------

using Page = std::unique_ptr<web::StationWeb, void (*)(web::StationWeb *)>;

// The page, when --http asks for it (a handle that does nothing otherwise).
Page startWeb(const Options &o, WorkOrderBox *workOrder) {
  std::string error;
  auto page = web::stationWebStart(o.web, o.program, dbUrl(o), o.reader, workOrder, error);
  if (!page) {
    fatal(EXIT_USAGE, "--http: " + error);
  }
  return page;
}

// After what the recording already does with each record stored, `then`
// too (the attention watch and the uploader are told of each run).
void alsoWhenStored(RecorderHooks *hooks, std::function<void()> then) {
  // The capture copies the present hook before the assignment replaces it, so the new hook wraps
  // the old one instead of calling itself. Calls stack up: after startUpload and startAttention a
  // stored run goes to the page, then the uploader, then the watch. An empty std::function would
  // throw when called, hence the test.
  hooks->stored = [before = hooks->stored, then = std::move(then)](const RunRecord &run) {
    if (before) {
      before(run);
    }
    then();
  };
}

// What the recording tells the page, and the work orders it takes.
RecorderHooks pageHooks(web::StationWeb *page, WorkOrderBox *workOrder) {
  // The lambdas below keep bare pointers, so the page and the work order box must outlive the
  // recording that calls them.
  RecorderHooks hooks;
  hooks.line = [page](const Reader &reader, const TerminalLine &line) { web::stationWebLine(page, reader, line); };
  hooks.fed = [page](const Reader &reader) { web::stationWebSettle(page, reader); };
  hooks.workOrder = [workOrder](ReaderOptions *options) { return workOrderTake(workOrder, options); };
  hooks.serialUsed = [page, workOrder](uint64_t generation) {
    WorkOrder now;
    // The generation tells which order the run started with. When a new code was scanned meanwhile
    // the generations differ, the new serial number stays in the order, and the page gets no
    // message from here.
    if (workOrderSerialUsed(workOrder, generation, &now)) {
      web::stationWebWorkOrder(page, now);
    }
  };
  hooks.stored = [page](const RunRecord &run) { web::stationWebRunStored(page, run); };
  hooks.status = [page](const std::string &kind, const std::string &message) {
    web::stationWebStatus(page, kind, message);
  };
  return hooks;
}

// What the scanners tell the page.
ScannerHooks scannerHooks(web::StationWeb *page) {
  ScannerHooks hooks;
  hooks.scanned = [page](const ScanEvent &event, const WorkOrder &order) {
    web::stationWebScan(page, event.scanner, event.code, event.taken, event.message, order);
  };
  hooks.status = [page](const std::string &kind, const std::string &message) {
    web::stationWebStatus(page, kind, message);
  };
  return hooks;
}

// --- attention ------------------------------------------------------------

using Attention = std::unique_ptr<AttentionWatch, void (*)(AttentionWatch *)>;

// The golden units of the command line go into the line's set (audited as
// the station's own change); the recording's connection counts the
// fixture's cycles; the watch follows the station's attention on its own
// thread and connection, read again after each run stored and each change
// the page makes. Without any of the options and without the page there
// is nothing to watch.
Attention startAttention(const Options &o, Database *recording, web::StationWeb *page, RecorderHooks *hooks) {
  for (const std::string &serial : o.golden) {
    AuditEntry audit;
    audit.station = o.reader.station;
    audit.operatorName = "command line (--golden)";
    bool changed = false;
    std::string error;
    if (!goldenSet(recording, serial, true, audit, &changed, &error)) {
      fatal(EXIT_USAGE, "--golden " + serial + ": " + error);
    }
  }
  // Has to come before the first run is recorded: the cycles are counted through the recording's
  // connection, and a run stored earlier would be missed.
  if (!o.attention.fixture.empty()) {
    fixtureAttach(recording, o.attention.fixture, o.attention.fixtureLimit);
  }
  bool watched = !o.golden.empty() || o.attention.goldenEveryMs > 0 || !o.attention.fixture.empty();
  // With --http the watch runs even without a rule on the command line, since the page shows the
  // attention and can change the line's golden set.
  if (!watched && !o.web.enabled) {
    return Attention(nullptr, attentionStop);
  }
  Attention watch(
      attentionStart(
          dbUrl(o), o.attention,
          [page](const std::vector<AttentionEntry> &entries) {
            // Made as an array so that no entries give [] and not null, which a default-made json
            // would be. The watch's own thread runs this with the bare page pointer, so the watch
            // must be stopped before the page goes.
            nlohmann::json list = nlohmann::json::array();
            for (const AttentionEntry &e : entries) {
              list.push_back({{"kind", e.kind}, {"message", e.message}, {"since", isoTimeMs(e.sinceMs)}});
            }
            web::stationWebAttention(page, list);
          }),
      attentionStop);
  AttentionWatch *w = watch.get();
  web::stationWebOnLineChange(page, [w] { attentionNotify(w); });
  alsoWhenStored(hooks, [w] { attentionNotify(w); });
  return watch;
}

// --- the upload -----------------------------------------------------------

using Upload = std::unique_ptr<Uploader, void (*)(Uploader *)>;

// The uploader when --upload asks for it (a null handle otherwise); the
// recording's connection queues each run it stores, and the uploader is
// told of it.
Upload startUpload(const Options &o, Database *recording, web::StationWeb *page, RecorderHooks *hooks) {
  if (o.upload.empty()) {
    return Upload(nullptr, uploaderStop);
  }
  UploadOptions u;
  u.url = o.upload;
  u.headers = o.uploadHeaders;
  u.caFile = o.uploadCa;
  u.station = o.reader.station;
  u.dbUrl = dbUrl(o);
  // The body comes from the same recordToJson that --export prints. For OCP that text is parsed
  // back and converted by runOcp, as in runExport, so a change to the JSON record reaches both
  // upload formats.
  u.body = recordToJson;
  if (o.uploadOcp) {
    u.body = [](const RunRecord &run) { return runOcp(nlohmann::json::parse(recordToJson(run))); };
    u.contentType = "application/x-ndjson";
  }
  u.status = [page](const std::string &kind, const std::string &message) {
    web::stationWebStatus(page, kind, message);
  };
  std::string error;
  if (!uploadTiming(&u.timing, &error)) {
    fatal(EXIT_USAGE, error);
  }
  Upload up(uploaderStart(u, &error), uploaderStop);
  if (!up) {
    fatal(EXIT_USAGE, "--upload: " + error);
  }
  // Has to come before the first run is recorded: the recording's connection fills the queue, and
  // a run stored earlier would not be in it. The hook added below carries no record; it only tells
  // the uploader that there is something new in the database.
  outboxAttach(recording);
  Uploader *uploader = up.get();
  alsoWhenStored(hooks, [uploader] { uploaderNotify(uploader); });
  return up;
}

// After an import: the queue delivered, or what is left of it said.
void drainUpload(const Options &o, Uploader *uploader, int sfd) {
  bool empty = uploaderDrain(uploader, sfd);
  OutboxStatus status;
  std::string error;
  Database *db = dbOpen(dbUrl(o), &error);
  // The drain's answer is only a yes or no, so the numbers are read from the database over a
  // connection of their own. When the open fails, && skips outboxStatus and `error` keeps the
  // reason from dbOpen for the message.
  bool ok = db != nullptr && outboxStatus(db, o.reader.station, 0, &status, &error);
  dbClose(db);
  if (!ok) {
    fprintf(stderr,
            "station: upload: the queue cannot be read (%s); what is not delivered stays queued for the"
            " next start with --upload\n",
            error.c_str());
    return;
  }
  if (empty && status.pending == 0) {
    fprintf(stderr, "station: upload: every run delivered\n");
  } else {
    fprintf(
        stderr,
        "station: upload: %lld runs not delivered yet (%s); they stay queued in the database and go at the next"
        " start with --upload\n",
        (long long)status.pending, status.headError.empty() ? "stopped" : status.headError.c_str());
  }
  if (status.rejected > 0) {
    fprintf(stderr, "station: upload: %lld runs rejected by the receiver (GET /api/outbox)\n",
            (long long)status.rejected);
  }
}

// SIGINT and SIGTERM, blocked in every thread (before any starts), are
// read from this descriptor.
int signalFd() {
  // Threads inherit the signal mask of the thread that starts them, which is why main calls this
  // first. The blocking is also what leaves the signals to the descriptor: unblocked, SIGINT or
  // SIGTERM would take its default action and end the process before the run in progress is
  // recorded.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) {
    fatal(1, std::string("signalfd: ") + strerror(errno));
  }
  return fd;
}

// Only polls and does not read the signal, so one that is already waiting in the descriptor ends
// the wait at once. EINTR starts the poll again; another error ends the wait.
void waitForSignal(int sfd) {
  struct pollfd fds[1] = {{sfd, POLLIN, 0}};
  while (poll(fds, 1, -1) < 0 && errno == EINTR) {
  }
}

// --- modes --------------------------------------------------------------

uint64_t fnv1a(const uint8_t *data, size_t len) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < len; i++) {
    h = (h ^ data[i]) * 1099511628211ull;
  }
  return h;
}

// A recorded file is its own journal: its records are keyed by the file's
// path and the hash of its first bytes, so a second import of the same
// capture stores only the runs that are not there yet.
std::string importSource(const std::string &path, int fd) {
  std::vector<uint8_t> head(1 << 16);
  // pread does not move the file's offset, which the import reads from. At most 65536 bytes are
  // hashed, so the cost does not grow with the file and the key holds as long as that head stays
  // the same. A failed or empty read hashes no bytes.
  ssize_t n = pread(fd, head.data(), head.size(), 0);
  // The resolved path makes ./terminal.log and its absolute spelling one source. realpath
  // allocates its result, hence the free; where it fails, the path is used as given.
  char *real = realpath(path.c_str(), nullptr);
  std::string name = real != nullptr ? real : path;
  free(real);
  char hash[20];
  snprintf(hash, sizeof hash, "%016llx", (unsigned long long)fnv1a(head.data(), n > 0 ? (size_t)n : 0));
  return "file:" + name + "#" + hash;
}

// An archive's runs go back with their ids (nothing of it is read as a
// terminal stream).
int importArchive(Options &o, int fd) {
  Database *db = openDb(o);
  uint64_t stored = 0, duplicates = 0;
  std::string error;
  // Runs that are in the database already are counted apart, so an archive can be imported again.
  // Database and file are closed before the result is looked at, because fatal does not return;
  // runImport leaves closing the descriptor to this function.
  bool ok = archiveRead(db, fd, &stored, &duplicates, &error);
  dbClose(db);
  close(fd);
  if (!ok) {
    fatal(1, o.path + ": " + error);
  }
  fprintf(stderr, "station: %s: %llu archived runs recorded, %llu already there\n", o.path.c_str(),
          (unsigned long long)stored, (unsigned long long)duplicates);
  return 0;
}

int runArchive(Options &o) {
  int64_t dateMs = 0;
  // A bare date such as 2026-06-01 has 10 characters and becomes 2026-06-01T00:00:00Z; a text of
  // another length goes to parseIsoTimeMs as it stands.
  std::string date = o.path.size() == 10 ? o.path + "T00:00:00Z" : o.path;
  if (!parseIsoTimeMs(date, &dateMs)) {
    usageError("--archive wants a UTC date such as 2026-06-01: " + o.path);
  }
  int64_t beforeMs = archiveMonthStart(dateMs);
  Database *db = openDb(o);
  uint64_t count = 0, deleted = 0;
  int64_t maxId = 0;
  std::string error;
  // The runs are deleted only after archiveWrite has reported success. The maxId it gives back
  // limits the deletion, so that a run of an old month recorded in the meantime is not deleted
  // without being in the file. With a count of 0 there is nothing to delete and the call is
  // skipped.
  bool ok = archiveWrite(db, beforeMs, stdout, &count, &maxId, &error) &&
            (count == 0 || dbDeleteBefore(db, beforeMs, maxId, &deleted, &error));
  dbClose(db);
  if (!ok) {
    fatal(1, "archive: " + error);
  }
  fprintf(stderr, "station: %llu runs started before %s archived and deleted\n", (unsigned long long)deleted,
          isoTimeMs(beforeMs).c_str());
  return 0;
}

int runImport(Options &o, int sfd) {
  ImportInput in;
  in.fd = open(o.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) {
    fatal(EXIT_USAGE, o.path + ": " + strerror(errno));
  }
  checkNotDirectory(in.fd, o.path);
  if (archiveIsFile(in.fd)) {
    return importArchive(o, in.fd);
  }
  in.path = o.path;
  in.stopFd = sfd;
  in.db = openDb(o);
  dbSetRetestLimit(in.db, o.retestLimit);
  // Must be set before in.options is copied and before the work order and the page are made from
  // the reader options: the source is what lets a second import find the runs already recorded.
  o.reader.source = importSource(o.path, in.fd);
  in.options = o.reader;
  // Declared before the page so that it outlives it: at the end of the function the watch goes
  // first, then the uploader, the page and this box.
  WorkOrderBox workOrder;
  workOrderInit(&workOrder, o.reader);
  Page page = startWeb(o, &workOrder);
  RecorderHooks hooks = pageHooks(page.get(), &workOrder);
  Upload upload = startUpload(o, in.db, page.get(), &hooks);
  Attention attention = startAttention(o, in.db, page.get(), &hooks);
  ImportCounts counts;
  int status = recordImport(&in, hooks, &counts);
  close(in.fd);
  fprintf(stderr, "station: %s: %llu runs recorded, %llu already there%s\n", o.path.c_str(),
          (unsigned long long)counts.stored, (unsigned long long)counts.duplicates,
          counts.stopped ? "; stopped by a signal (importing again goes on from there)" : "");
  if (upload) {
    if (!counts.stopped) {
      drainUpload(o, upload.get(), sfd);
    } else {
      fprintf(stderr, "station: upload: what is not delivered stays queued for the next start with --upload\n");
    }
  }
  if (o.web.enabled && !counts.stopped) {
    fprintf(stderr, "station: the page stays up until SIGINT or SIGTERM\n");
    waitForSignal(sfd);
  }
  return status;
}

int runExport(Options &o) {
  RunFilter filter;
  int64_t sinceMs = 0;
  if (!o.since.empty() && !parseIsoTimeMs(o.since, &sinceMs)) {
    usageError("--since wants an ISO time such as 2026-12-18T19:20:21Z: " + o.since);
  }
  if (!o.since.empty()) {
    // Written anew from the parsed milliseconds, so that a time given with or without a fraction
    // or Z reaches the filter in one spelling.
    filter.since = isoTimeMs(sinceMs);
  }
  Database *db = openDb(o);
  std::string error;
  ExportFormat format = o.format.value_or(FORMAT_JSON);
  bool junit = format == FORMAT_JUNIT;
  if (junit) {
    fputs(junitBegin, stdout);
  }
  // Runs are printed one at a time as the database gives them, without a list in memory here. Each
  // format starts from the same JSON text, which JUnit and OCP parse back.
  bool ok = dbListRuns(
      db, filter,
      [format](RunRecord &&run) {
        std::string line = recordToJson(run);
        switch (format) {
          case FORMAT_JUNIT:
            fputs(junitSuite(nlohmann::json::parse(line)).c_str(), stdout);
            break;
          case FORMAT_OCP:
            fputs(runOcp(nlohmann::json::parse(line)).c_str(), stdout);
            break;
          case FORMAT_JSON:
            printf("%s\n", line.c_str());
            break;
        }
      },
      &error);
  // The closing text is left out when the listing failed, so a cut export is not a well-formed XML
  // document and cannot pass for a complete one.
  if (junit && ok) {
    fputs(junitEnd, stdout);
  }
  dbClose(db);
  if (!ok) {
    fatal(1, "export: " + error);
  }
  return fflush(stdout) == 0 ? 0 : 1;
}

// Every path is opened before the database is: a bad path makes nothing.
int runTerminal(Options &o, int sfd) {
  LiveInput in;
  in.fd = openTerminal(o.path);
  in.path = o.path;
  in.stopFd = sfd;
  std::string error;
  // Only opened here, so that a bad path is found early; they are started further down, when the
  // order box and the page that their codes go to exist.
  std::unique_ptr<Scanners, void (*)(Scanners *)> scanners(scannersOpen(o.scanners, &error), scannersStop);
  if (!scanners) {
    fatal(EXIT_USAGE, error);
  }
  Journal journal;
  std::string dir = journalDir(o);
  if (!journalOpen(&journal, dir, &error)) {
    fatal(EXIT_USAGE, "journal: " + error);
  }
  in.journal = &journal;
  in.db = openDb(o);
  dbSetRetestLimit(in.db, o.retestLimit);
  in.options = o.reader;
  WorkOrderBox workOrder;
  workOrderInit(&workOrder, o.reader);
  Page page = startWeb(o, &workOrder);
  RecorderHooks hooks = pageHooks(page.get(), &workOrder);
  Upload upload = startUpload(o, in.db, page.get(), &hooks);
  // From here on the scanners' threads may change the order at any moment. A code scanned before
  // recordLive begins to read waits in the box until the reading thread takes it.
  scannersStart(scanners.get(), &workOrder, scannerHooks(page.get()));
  Attention attention = startAttention(o, in.db, page.get(), &hooks);
  int status = recordLive(&in, hooks);
  // The order matters: the watch, the scanners and the uploader call into the page from their own
  // threads, so all three are stopped before it. The destructors alone would not do this for the
  // scanners: declared before the work order box and the page, they would be destroyed after both
  // while still holding pointers to them.
  attention.reset();
  scanners.reset();
  upload.reset();
  page.reset();
  journalClose(&journal);
  close(in.fd);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  int sfd = signalFd();
  Options o = parseOptions(argc, argv);
  // Without a default branch a compiler can warn about a Mode that has no case. MODE_NONE does not
  // get this far, since parseOptions ends the program when no mode was given.
  switch (o.mode) {
    case MODE_TERMINAL:
      return runTerminal(o, sfd);
    case MODE_IMPORT:
      return runImport(o, sfd);
    case MODE_EXPORT:
      return runExport(o);
    case MODE_ARCHIVE:
      return runArchive(o);
    case MODE_NONE:
      break;
  }
  return EXIT_USAGE;
}
