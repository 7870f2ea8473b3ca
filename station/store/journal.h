// The append-only journal of the raw terminal bytes (`--journal DIR`).
//
// DIR/terminal.journal holds every byte read, in order, written before the
// reader sees it; DIR/journal.id names the journal (a random id made when the
// journal is created), so that a record's (source, offsets) says which bytes
// it came from. The journal is itself a terminal capture: `--import` reads it.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

namespace station {

// Bytes the disk refused (full, an I/O error) wait in memory up to this
// many; beyond it they are lost and the station ends.
const size_t JOURNAL_WAITING_MAX = 64u << 20;

// One thread appends (the terminal's reader); others may read what is in
// the file (`written`) and sync it.
struct Journal {
  int fd = -1;
  std::string dir;
  std::string id;
  uint64_t size = 0;                 // bytes appended = offset of the next byte (file and waiting)
  std::atomic<uint64_t> written{0};  // bytes in the file
  std::string waiting;               // bytes after `written`, refused by the disk so far
  size_t waitingMax = JOURNAL_WAITING_MAX;
  std::string refusal;  // why the disk refused the last write
};

// Opens or creates the journal in `dir` (created if missing). One station
// at a time: a journal another process holds open is an error.
bool journalOpen(Journal *journal, const std::string &dir, std::string *error);
void journalClose(Journal *journal);

// Appends all of `data`. What the disk refuses waits in memory (see
// journalWaiting) and is written by a later append or journalRetry. False
// only when the waiting bytes would pass waitingMax: *error says how many
// bytes are lost (those waiting and `data`), which are dropped.
bool journalAppend(Journal *journal, const uint8_t *data, size_t len, std::string *error);

// Bytes waiting for the disk (0 when all are in the file).
size_t journalWaiting(const Journal *journal);

// Tries to write the waiting bytes; true when none wait any more.
bool journalRetry(Journal *journal);

// Reads up to `len` bytes at `at` (< size) from the file or, past it, from
// the waiting bytes (the appending thread only reads those). The count
// read, or -1 with *error.
ssize_t journalRead(Journal *journal, uint64_t at, uint8_t *buf, size_t len, std::string *error);

// Flushes the journal to the disk (at every run's end).
bool journalSync(Journal *journal, std::string *error);

// Reads the journal's file from `from` to its end in chunks, calling `each`.
bool journalReplay(Journal *journal, uint64_t from, void (*each)(void *ctx, const uint8_t *, size_t), void *ctx,
                   std::string *error);

// The source name of the records read from this journal.
std::string journalSource(const Journal *journal);

}  // namespace station
