// station-bench: the station's figures. Prints
//   - the reader's throughput on a large recorded stream (target >= 50 MB/s),
//   - the time to import 100 000 runs into SQLite with `station --import`
//     (target <= 20 s) and the import's peak memory, beside the peak of an
//     import of a tenth of the runs (bounded: it must not grow with the
//     stream).
//   station-bench --station BIN --streams DIR --work DIR
// The streams are the firmware's (station-streams); the big stream is made
// of them, round robin.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "reader.h"
#include "streamFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

const size_t IMPORT_RUNS = 100000;
const double READER_TARGET_MBS = 50;
const double IMPORT_TARGET_S = 20;

std::vector<std::string> scenarioStreams(const std::string &dir) {
  std::vector<std::string> names = streamFiles(dir);
  std::vector<std::string> streams;
  for (const std::string &name : names) {
    streams.push_back(readFile(dir + "/" + name));
  }
  return streams;
}

// `runs` runs, the scenarios' streams in turn.
std::string manyRuns(const std::vector<std::string> &streams, size_t runs) {
  // The index wraps by modulo, so streams must not be empty; main checks that first. With 3
  // streams, 7 runs take 0, 1, 2, 0, 1, 2, 0.
  std::string out;
  for (size_t k = 0; k < runs; k++) {
    out += streams[k % streams.size()];
  }
  return out;
}

// Keeps the fastest of three passes, each with a new reader, to damp noise from the rest of the
// machine. The callback only counts records, so no storage cost enters the figure. MB means 10^6
// bytes: 200 000 000 bytes in 2.5 s give 80.
double readerMBs(const std::string &data, size_t *runs) {
  double best = 0;
  for (int round = 0; round < 3; round++) {
    station::Reader reader;
    size_t count = 0;
    station::readerInit(&reader, {}, 0, [&](station::RunRecord &&) { count++; });
    Clock::time_point t0 = Clock::now();
    // Feeds 64 KiB pieces, so runs may be split across calls; the last piece is cut to what
    // remains. 150 000 bytes go in as 65536, 65536 and 18928.
    for (size_t at = 0; at < data.size(); at += 1 << 16) {
      station::readerFeed(&reader, (const uint8_t *)data.data() + at, std::min<size_t>(1 << 16, data.size() - at),
                          0);
    }
    station::readerFinish(&reader, 0);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, data.size() / 1e6 / s);
    *runs = count;
  }
  return best;
}

struct ImportFigures {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
};

// Runs the station as a child process, so its peak memory can be measured apart from this
// program's. The time spans fork to exit and thus includes process start-up. On failure ok stays
// false, and the other figures must not be used.
ImportFigures timeImport(const std::string &station, const std::string &file, const std::string &db) {
  ImportFigures f;
  unlink(db.c_str());
  Clock::time_point t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execl(station.c_str(), station.c_str(), "--import", file.c_str(), "--db", ("sqlite:" + db).c_str(),
          "--station-id", "bench", (char *)nullptr);
    // Reached only when execl fails. The non-zero status leaves ok false in the parent, and _exit
    // skips flushing the stdio buffers copied from it.
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  // wait4 reports the usage of this one child; RUSAGE_CHILDREN would give the largest peak over
  // all children waited for so far.
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
    return f;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // Linux gives ru_maxrss in KiB: 51200 becomes 50 MiB.
  f.peakMiB = usage.ru_maxrss / 1024.0;
  f.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return f;
}

bool writeFile(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), (std::streamsize)data.size());
  return bool(f);
}

const char *met(bool ok) { return ok ? "met" : "NOT met"; }

}  // namespace

int main(int argc, char **argv) {
  std::string station, streamsDir, work;
  const struct option options[] = {{"station", required_argument, nullptr, 's'},
                                   {"streams", required_argument, nullptr, 'd'},
                                   {"work", required_argument, nullptr, 'w'},
                                   {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    if (c == 's') station = optarg;
    else if (c == 'd') streamsDir = optarg;
    else if (c == 'w') work = optarg;
    else return 64;
  }
  // Line buffering sends out the reader's figure before the imports start, even when stdout is a
  // pipe or a file.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> streams = scenarioStreams(streamsDir);
  if (station.empty() || work.empty() || streams.empty()) {
    fprintf(stderr, "usage: station-bench --station BIN --streams DIR --work DIR\n");
    return 64;
  }
  mkdir(work.c_str(), 0755);

  std::string big = manyRuns(streams, IMPORT_RUNS);
  size_t runs = 0;
  double mbs = readerMBs(big, &runs);
  // A missed target is only printed and does not change the exit status; a failed write or import
  // does.
  printf("station reader: %.1f MB, %zu runs: %.0f MB/s (target >= %.0f MB/s: %s)\n", big.size() / 1e6, runs, mbs,
         READER_TARGET_MBS, met(mbs >= READER_TARGET_MBS));

  std::string bigFile = work + "/runs-100000.log", smallFile = work + "/runs-10000.log";
  if (!writeFile(bigFile, big) || !writeFile(smallFile, manyRuns(streams, IMPORT_RUNS / 10))) {
    fprintf(stderr, "station-bench: cannot write the streams under %s\n", work.c_str());
    return 1;
  }
  // A forked child starts with this process's resident pages, and on Linux they can count in its
  // peak even after exec. Releasing the big stream first keeps it out of both import figures.
  big.clear();
  big.shrink_to_fit();
  ImportFigures small = timeImport(station, smallFile, work + "/small.db");
  ImportFigures full = timeImport(station, bigFile, work + "/big.db");
  if (!small.ok || !full.ok) {
    fprintf(stderr, "station-bench: an import failed\n");
    return 1;
  }
  printf("station import: %zu runs into SQLite in %.2f s (target <= %.0f s: %s)\n", IMPORT_RUNS, full.seconds,
         IMPORT_TARGET_S, met(full.seconds <= IMPORT_TARGET_S));
  printf("station import: peak memory %.1f MiB for %zu runs, %.1f MiB for %zu runs\n", full.peakMiB, IMPORT_RUNS,
         small.peakMiB, IMPORT_RUNS / 10);
  unlink(bigFile.c_str());
  unlink(smallFile.c_str());
  // SQLite may leave -wal and -shm files beside a database; unlinking one that does not exist does
  // no harm.
  for (const char *db : {"/small.db", "/big.db"}) {
    for (const char *suffix : {"", "-wal", "-shm"}) {
      unlink((work + db + suffix).c_str());
    }
  }
  return 0;
}
