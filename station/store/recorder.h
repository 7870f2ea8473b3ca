// The recorder: how the station's records get from the terminal to the
// database.
//
// A live terminal is read on the caller's thread, which only reads, appends
// the bytes to the journal, parses them and hands each finished record to
// the storage thread (its own database connection): a database that is
// slow, locked or gone never holds the reading up. The hand-over is bounded
// in bytes; a record that does not fit is not kept in memory but read again
// from the journal once the storage thread has caught up. A journal the
// disk refuses keeps its bytes in memory (bounded, see journal.h) and
// writes them when the disk takes them again.
//
// An import reads a file on the caller's thread, prepares its records for
// the database on a pool of threads and stores them in the file's order on
// one more (importPipeline.h): the file waits while the database refuses
// (it does not run away).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "database.h"
#include "journal.h"
#include "reader.h"

namespace station {

// Records of a live terminal waiting for the database, in bytes.
const size_t RECORDER_WAITING_MAX = 8u << 20;

// What the program adds to the recording (the page); each may be empty.
struct RecorderHooks {
  // On the reading thread: a line as it arrives (before the reader takes
  // it in), and the reader after each feed.
  std::function<void(const Reader &, const TerminalLine &)> line;
  std::function<void(const Reader &)> fed;
  // On the reading thread before each feed: true with a new work order put
  // in *options (the next run takes it at its start).
  std::function<bool(ReaderOptions *options)> workOrder;
  // On the reading thread after a feed in which a run started with the
  // one-run serial number of work order `generation`.
  std::function<void(uint64_t generation)> serialUsed;
  // On the storage thread: each record once stored (its id set).
  std::function<void(const RunRecord &)> stored;
  // A condition the operator should see, by its kind ("journal",
  // "database"): the message, "" when it is over; from either thread.
  // Each is also said on standard error.
  std::function<void(const std::string &kind, const std::string &message)> status;
};

struct LiveInput {
  int fd = -1;       // the terminal, non-blocking
  std::string path;  // for messages
  int stopFd = -1;   // readable when the station is to stop (a signalfd)
  Journal *journal = nullptr;
  Database *db = nullptr;  // the storage thread's from now on; closed by it
  ReaderOptions options;   // options.source is set here from the journal
  size_t waitingMax = RECORDER_WAITING_MAX;
};

// Follows the terminal until stopFd is readable or the terminal ends. The
// bytes after the journal's last recorded run are read first (a run a
// crash cut is recorded once, whole). On a stop the run in progress is
// recorded as incomplete. Returns the exit status: 0 on a stop, 1 when the
// terminal failed or journal bytes were lost, 2 when the journal and the
// database disagree.
int recordLive(LiveInput *input, const RecorderHooks &hooks);

struct ImportInput {
  int fd = -1;
  std::string path;
  int stopFd = -1;         // readable when the import is to stop (it goes on next time)
  Database *db = nullptr;  // closed by the import
  ReaderOptions options;
};

struct ImportCounts {
  uint64_t stored = 0;
  uint64_t duplicates = 0;
  bool stopped = false;  // stopFd said so before the end of the file
};

// Records every run of the file. Returns the exit status: 0, or 1 when the
// file could not be read to its end.
int recordImport(ImportInput *input, const RecorderHooks &hooks, ImportCounts *counts);

// What a record takes in memory, roughly, in bytes.
size_t recordBytes(const RunRecord &run);

}  // namespace station
