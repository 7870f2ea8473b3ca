// The uploader: delivers a station's queued runs (outbox.h) to the factory's
// receiver over HTTP(S), one at a time in the order they were stored, on a
// thread of its own with a database connection of its own (the terminal's
// reading never waits for it).
//
// Each run is POSTed (Content-Type: application/json for its JSON record) with
// Idempotency-Key: STATION:SOURCE:SOURCE_START, the run's unique key, so a
// run sent again (its answer was lost, the station was killed before it
// noted the delivery) is the same message with the same key. A 2xx ends it;
// no answer (connection refused or cut, a time-out), 408, 429, 5xx or any
// answer that is neither a success nor a refusal is tried again with an
// exponential back-off with jitter, honouring Retry-After, for ever; any
// other 4xx parks the run as rejected and the queue goes on.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "stationRecord.h"

namespace station {

struct UploadTiming {
  int64_t connectMs = 5000;
  int64_t requestMs = 30000;  // the whole request, answer included
  int64_t backoffFirstMs = 1000;
  int64_t backoffMaxMs = 60000;
};

// The environment variable that sets the timing for tests:
// "CONNECT_MS,REQUEST_MS,BACKOFF_FIRST_MS,BACKOFF_MAX_MS".
extern const char UPLOAD_TIMING_ENV[];
// The timing, with the environment's when set; false with a message when
// that is malformed.
bool uploadTiming(UploadTiming *timing, std::string *error);

// What an answer's status asks for; 0 is no answer.
enum UploadOutcome : uint8_t { UPLOAD_DELIVERED, UPLOAD_RETRY, UPLOAD_REJECTED };
UploadOutcome uploadOutcome(long httpStatus);

// Retry-After (delta seconds or an HTTP date) as milliseconds from `nowS`
// (seconds since the epoch), at most an hour; -1 when absent or malformed.
int64_t retryAfterMs(const std::string &value, int64_t nowS);

// The wait after `failures` (>= 1) failed tries in a row: doubling from the
// first back-off up to the largest, the upper half of it at random
// (`random` in [0, 1)), and no less than what Retry-After asked (-1: nothing).
int64_t backoffMs(const UploadTiming &timing, int failures, double random, int64_t retryAfter);

// STATION:SOURCE:SOURCE_START, with bytes a header cannot carry (controls,
// non-ASCII) and '%' percent-encoded.
std::string idempotencyKey(const RunRecord &run);

struct UploadOptions {
  std::string url;                   // http:// or https://
  std::vector<std::string> headers;  // "Name: value", sent with every request
  std::string caFile;                // "" : the system's certificates
  std::string station;               // whose queue is delivered
  std::string dbUrl;
  UploadTiming timing;
  // The message of a run (its JSON record, or another format of it) and
  // its media type.
  std::function<std::string(const RunRecord &)> body;
  std::string contentType = "application/json";
  // A condition the operator should see (kind "upload"), "" when over;
  // said on standard error too. May be empty.
  std::function<void(const std::string &kind, const std::string &message)> status;
};

struct Uploader;

// Opens the uploader's connection and starts its thread; null with *error
// when the database cannot be opened or libcurl not set up.
Uploader *uploaderStart(const UploadOptions &options, std::string *error);

// A run was queued: the uploader looks at once (else it looks every second).
void uploaderNotify(Uploader *uploader);

// Waits until the station's queue is empty (rejected runs aside), and at
// most until nothing was delivered for the largest back-off and a request's
// time-out, or until `stopFd` is readable. True when the queue was seen empty.
bool uploaderDrain(Uploader *uploader, int stopFd);

// Stops the thread (a request in flight is cut: its run stays queued) and
// closes the connection.
void uploaderStop(Uploader *uploader);

}  // namespace station
