// The upload's outbox: the runs a station has still to deliver to the
// factory's receiver, kept in the station's database (table outbox).
//
// A run goes in in the transaction that stores it (outboxAttach), so a run
// recorded is a run queued, whatever happens to the process after the
// commit. The uploader (uploader.h) takes a station's runs one at a time in
// the order they were stored (run id), and removes each once the receiver
// answered 2xx; a run the receiver refuses for good stays, marked rejected
// with the answer, and the queue goes on behind it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "database.h"

namespace station {

// Every run this connection stores from now on is queued with it.
void outboxAttach(Database *db);

// The head of a station's queue: the oldest pending run; *found false when
// nothing is pending.
bool outboxNext(Database *db, const std::string &station, int64_t *runId, bool *found, std::string *error);

// The receiver took the run: it leaves the queue, and the station's last
// delivery is now (ms since the epoch), in one transaction.
bool outboxDelivered(Database *db, const std::string &station, int64_t runId, int64_t nowMs, std::string *error);

// An attempt that is to be repeated, with why it failed (shown to the operator).
bool outboxAttempt(Database *db, int64_t runId, const std::string &why, std::string *error);

// The receiver refused the run for good: its status and the first
// OUTBOX_ANSWER_MAX bytes of its answer are kept (made valid UTF-8).
const size_t OUTBOX_ANSWER_MAX = 1024;
bool outboxReject(Database *db, int64_t runId, int httpStatus, const std::string &answer, int64_t nowMs,
                  std::string *error);

// A queued run that is no longer in the database leaves the queue.
bool outboxForget(Database *db, int64_t runId, std::string *error);

// The queue as the page and the monitoring show it, for one station or for
// every station ("").
struct OutboxRejected {
  int64_t runId = 0;
  std::string station;
  int httpStatus = 0;
  std::string answer;
  int64_t rejectedMs = 0;
};
struct OutboxStatus {
  int64_t pending = 0;
  int64_t rejected = 0;
  int64_t lastSuccessMs = -1;  // -1: nothing delivered yet
  // The oldest pending run (0: none), how often it was tried, and why the
  // last try failed.
  int64_t headRunId = 0;
  int64_t headQueuedMs = 0;
  int64_t headAttempts = 0;
  std::string headError;
  std::vector<OutboxRejected> rejectedRuns;  // newest first, at most rejectedMax
};
bool outboxStatus(Database *db, const std::string &station, size_t rejectedMax, OutboxStatus *status,
                  std::string *error);

// Text as valid UTF-8 (each byte of a malformed sequence becomes U+FFFD),
// without NUL: what a TEXT column of either database takes.
std::string outboxText(const std::string &bytes);

}  // namespace station
