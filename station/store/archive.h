// The station's archive of old months: `station --archive BEFORE-DATE`
// writes the runs of the whole months before that date to its standard
// output and then deletes them (with their summary rows) from the
// database, dropping PostgreSQL's partitions of whole months; `station --import` of that file stores them again,
// each with its id, so that the database exports what it did before, byte for byte.
//
// The file is text, one JSON document a line: a head
//   {"station_archive": 1, "before": "2026-06-01T00:00:00.000Z"}
// then one line a run, oldest first:
//   {"record": <the record's JSON form>, "line": ID, "source": NAME,
//    "source_start": N, "source_end": N, "raw": <its terminal bytes, base64>}
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "database.h"

namespace station {

// The start of the month of `utcMs` (UTC): an archive ends there.
int64_t archiveMonthStart(int64_t utcMs);

// Writes the runs that started before `beforeMs` to `out` (flushed);
// *count and *maxId say what it holds, for dbDeleteBefore.
bool archiveWrite(Database *db, int64_t beforeMs, FILE *out, uint64_t *count, int64_t *maxId, std::string *error);

// Whether the file open at `fd` is an archive (its first bytes say so).
bool archiveIsFile(int fd);

// Stores every run of the archive at `fd` again (batches of its lines);
// *stored and *duplicates count them.
bool archiveRead(Database *db, int fd, uint64_t *stored, uint64_t *duplicates, std::string *error);

}  // namespace station
