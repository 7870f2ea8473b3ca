// An import's way from the reading thread to the database.
//
// The reading thread hands its records over in batches, in the file's
// order. A pool of threads prepares each batch for the database
// (dbPrepare: compression, the reader's check of each run, the rows' text,
// the summary rows), and one thread stores them, strictly in the order they
// were handed over, through the one connection: the ids, the keys' first
// wins and the units' first runs come out as if one thread had stored
// every run. The batches that are prepared when the storing thread comes
// for the next are joined into one transaction (up to transactionRuns
// runs): while the database is the slower side its transactions grow and
// cost less per run; while it is faster they stay small.
//
// Memory is bounded in bytes: the reading thread hands a batch over only
// while the batches in flight take less than maxBytes, each counted at its
// records and its prepared form (twice its records until that is made: a
// prepared run is its compressed bytes and its row's text, less than its
// record). So records and prepared forms take at most maxBytes plus two
// batches' records (IMPORT_BATCH_BYTES each, recorder.cpp): 48 MiB and
// 4 MiB by default. (The heap takes about twice what recordBytes counts of
// a record's many small strings.)
#pragma once

#include <stddef.h>

#include <functional>
#include <vector>

#include "database.h"

namespace station {

// A transaction of 8192 runs cost PostgreSQL about 12 % less a run than
// one of 4096 (its statements and the server's set-up of each COPY paid
// half as often); twice as many gained nothing more. The bound holds about
// one such transaction being stored and most of the next one.
struct ImportPipelineOptions {
  size_t workers = 1;             // threads that prepare batches
  size_t maxBytes = 48u << 20;    // records and prepared forms in flight
  size_t transactionRuns = 8192;  // runs joined into one transaction, at most
};

// The workers for this machine: its cores but the reading and the storing
// threads' (and the database server's), at least one, at most four (four
// prepare about 200 000 runs/s, more than one connection stores).
ImportPipelineOptions importPipelineDefaults();

// Stores one transaction's runs, prepared as `prepared`; called on the
// storing thread, in order. It returns once they are stored (waiting and
// trying again while the database refuses them: the reading thread then
// waits too, the file does not run away).
using ImportStoreFn = std::function<void(std::vector<RunRecord> *runs, const DbPrepared *prepared)>;

struct ImportPipeline;

// `db` is asked only which kind of database it is (dbPrepare); `store`
// uses it.
ImportPipeline *importPipelineStart(const Database *db, const ImportPipelineOptions &options, ImportStoreFn store);

// Hands a batch over (`bytes`: what its records take, recordBytes); waits
// while the bytes in flight are at the bound.
void importPipelinePut(ImportPipeline *pipeline, std::vector<RunRecord> &&batch, size_t bytes);

struct ImportPipelineStats {
  size_t peakBytes = 0;  // the most bytes in flight at once
  size_t transactions = 0;
};

// Stores every batch handed over, ends the threads and frees the pipeline.
ImportPipelineStats importPipelineFinish(ImportPipeline *pipeline);

}  // namespace station
