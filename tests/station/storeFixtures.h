// Records for the store's suites: the scenario streams as the station reads
// them (line by line, each line a few milliseconds after the last, runs of
// several streams one after the other, with noise and a cut run), and rows
// of schema version 1 (the records as the first schema kept them) for the
// migration's tests.
#pragma once

#include <string>
#include <vector>

#include "stationRecord.h"

// Every run of every scenario stream in STREAMS-DIR, read as a live station
// reads them: each stream on its own, then all of them in one stream with
// noise between and one run cut by a reset; serial numbers on some, with
// retests.
std::vector<station::RunRecord> scenarioRuns(const std::string &streamsDir);

// The SQL that stores `runs` in a database at schema version 1, as the
// station of that version stored them (ids 1, 2 ... in the order given).
std::string schemaV1Inserts(const std::vector<station::RunRecord> &runs, bool postgres);

// What `station --export` prints of such a database once migrated: the
// records as that station printed them (JSON lines, oldest first), each run
// with a serial number given its attempt, numbered in the order the runs
// were stored (by id); without `attempts`, what that station printed.
std::string schemaV1Export(std::vector<station::RunRecord> runs, bool attempts = true);
