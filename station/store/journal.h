// The append-only journal of the raw terminal bytes (`--journal DIR`).
//
// DIR/terminal.journal holds every byte read, in order, written before the
// reader sees it; DIR/journal.id names the journal (a random id made when the
// journal is created), so that a record's (source, offsets) says which bytes
// it came from. The journal is itself a terminal capture: `--import` reads it.
#pragma once

#include <stdint.h>

#include <string>

namespace station {

struct Journal {
  int fd = -1;
  std::string dir;
  std::string id;
  uint64_t size = 0;  // bytes in the journal = offset of the next byte
};

// Opens or creates the journal in `dir` (created if missing).
bool journalOpen(Journal *journal, const std::string &dir, std::string *error);
void journalClose(Journal *journal);

// Appends all of `data`; false (and *error) when the disk refuses it.
bool journalAppend(Journal *journal, const uint8_t *data, size_t len, std::string *error);

// Flushes the journal to the disk (at every run's end).
bool journalSync(Journal *journal, std::string *error);

// Reads the journal from `from` to its end in chunks, calling `each`.
bool journalReplay(Journal *journal, uint64_t from, void (*each)(void *ctx, const uint8_t *, size_t), void *ctx,
                   std::string *error);

// The source name of the records read from this journal.
std::string journalSource(const Journal *journal);

}  // namespace station
