/*
 * Delivers one station's queued runs by HTTP POST from a worker thread, which alone uses the
 * database connection and the curl handle once it runs. Its loop takes the next run from the
 * queue, loads the record, posts it until an answer settles it, and notes the outcome before it
 * asks for another. Callers and worker share a few flags and the time of last progress under one
 * mutex, with a condition variable that cuts waits short. Stopping joins the thread and frees the
 * object, so no other call may overlap it or follow it.
 */
#include "uploader.h"
#include "clocks.h"

#include <curl/curl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "database.h"
#include "outbox.h"

namespace station {

const char UPLOAD_TIMING_ENV[] = "STATION_UPLOAD_TIMING";

namespace {

// Caps what a receiver can ask for: a far date or a huge number counts as an hour.
const int64_t RETRY_AFTER_MAX_MS = 3600 * 1000;
// How often an idle uploader looks at the queue without being told (runs
// another program stored, e.g. an import beside a live station).
const int64_t IDLE_LOOK_MS = 1000;
const size_t RETRY_AFTER_TEXT_MAX = 64;
// A database that refused is asked again no later than this (its
// connection has a back-off of its own): it is the receiver that the
// upload's back-off spares.
const int64_t DB_RETRY_MAX_MS = 2000;

}  // namespace

// The defaults are set first, so an unset or empty variable leaves them in force, and so does a
// malformed one.
bool uploadTiming(UploadTiming *timing, std::string *error) {
  *timing = UploadTiming();
  const char *text = getenv(UPLOAD_TIMING_ENV);
  if (text == nullptr || text[0] == '\0') {
    return true;
  }
  long long v[4];
  int used = 0;
  // %n stores how many characters the four numbers took and is not counted in the result, hence
  // the 4. The text must end there, so "1,2,3,4x" is refused, as is a largest back-off below the
  // first.
  if (sscanf(text, "%lld,%lld,%lld,%lld%n", &v[0], &v[1], &v[2], &v[3], &used) != 4 || text[used] != '\0' ||
      v[0] <= 0 || v[1] <= 0 || v[2] <= 0 || v[3] < v[2]) {
    *error = std::string(UPLOAD_TIMING_ENV) + " is CONNECT_MS,REQUEST_MS,BACKOFF_FIRST_MS,BACKOFF_MAX_MS: " + text;
    return false;
  }
  *timing = {v[0], v[1], v[2], v[3]};
  return true;
}

// What fits neither range falls through to a retry: 0, 1xx, 5xx, and also 3xx, since redirects are
// not followed.
UploadOutcome uploadOutcome(long httpStatus) {
  if (httpStatus >= 200 && httpStatus <= 299) {
    return UPLOAD_DELIVERED;
  }
  if (httpStatus >= 400 && httpStatus <= 499 && httpStatus != 408 && httpStatus != 429) {
    return UPLOAD_REJECTED;
  }
  return UPLOAD_RETRY;
}

int64_t retryAfterMs(const std::string &value, int64_t nowS) {
  size_t begin = value.find_first_not_of(" \t"), end = value.find_last_not_of(" \t\r\n");
  if (begin == std::string::npos) {
    return -1;
  }
  std::string v = value.substr(begin, end - begin + 1);
  if (v.find_first_not_of("0123456789") == std::string::npos) {
    // More than seven digits give the cap without being converted, which keeps the product small.
    // "120" gives 120000, and "7200" is cut to 3600000.
    return v.size() > 7 ? RETRY_AFTER_MAX_MS : std::min(RETRY_AFTER_MAX_MS, (int64_t)atoll(v.c_str()) * 1000);
  }
  time_t at = curl_getdate(v.c_str(), nullptr);
  if (at < 0) {
    return -1;
  }
  // A date already past gives 0, because a negative result would read as an absent header.
  return std::min(RETRY_AFTER_MAX_MS, std::max<int64_t>(0, ((int64_t)at - nowS) * 1000));
}

// With 1000 and 60000 as first and largest back-off, failure 1 waits 500 to 999 ms, failure 4 has
// base 8000 and waits 4000 to 7999, and failure 7 is cut from 64000 to 60000. Doubling ends once
// the largest is reached, so a long row of failures cannot overflow.
int64_t backoffMs(const UploadTiming &timing, int failures, double random, int64_t retryAfter) {
  int64_t base = timing.backoffFirstMs;
  for (int k = 1; k < failures && base < timing.backoffMaxMs; k++) {
    base *= 2;
  }
  base = std::min(base, timing.backoffMaxMs);
  int64_t wait = base / 2 + (int64_t)(random * (double)(base - base / 2));
  return std::max(wait, retryAfter);
}

std::string idempotencyKey(const RunRecord &run) {
  std::string raw = run.station + ":" + run.source + ":" + std::to_string(run.sourceStart);
  std::string out;
  // Unsigned, so that a byte such as 0xC3 prints as two hex digits and "%C3" fits the buffer with
  // its terminator. '%' itself becomes "%25", so an escaped byte and a literal "%C3" in a name
  // stay different keys.
  for (unsigned char c : raw) {
    if (c < 0x21 || c > 0x7E || c == '%') {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out.push_back((char)c);
    }
  }
  return out;
}

// The mutex guards stop, notified, idle and progressMs. The options do not change after the start,
// and db, curl, said and random are the worker's own while it runs.
struct Uploader {
  UploadOptions o;
  Database *db = nullptr;
  CURL *curl = nullptr;
  std::thread thread;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  bool notified = false;
  bool idle = false;             // the queue was seen empty since the last notice
  int64_t progressMs = 0;        // monotonic time of the last run delivered or rejected
  std::atomic<bool> cut{false};  // a request in flight ends
  std::string said;              // the condition said last
  std::mt19937_64 random{std::random_device{}()};
};

namespace {

// One request's answer.
struct Answer {
  long status = 0;   // 0: none
  std::string body;  // its first OUTBOX_ANSWER_MAX bytes
  std::string retryAfter;
  std::string why;  // what went wrong, for the operator
};

// Reports every byte as taken, even those past the limit: curl takes a smaller count as a write
// error, and a delivered run with a long answer would then be sent again.
size_t takeBody(char *data, size_t size, size_t n, void *user) {
  Answer *a = (Answer *)user;
  size_t bytes = size * n;
  size_t room = OUTBOX_ANSWER_MAX - std::min(OUTBOX_ANSWER_MAX, a->body.size());
  a->body.append(data, std::min(room, bytes));
  return bytes;
}

// curl hands over one header line per call without a terminating zero, hence the copy. The value
// keeps its leading blank and line end, which retryAfterMs trims.
size_t takeHeader(char *data, size_t size, size_t n, void *user) {
  Answer *a = (Answer *)user;
  size_t bytes = size * n;
  std::string line(data, bytes);
  if (line.compare(0, 5, "HTTP/") == 0) {
    a->retryAfter.clear();  // a new answer's head (after an interim one)
  } else if (strncasecmp(line.c_str(), "retry-after:", 12) == 0) {
    a->retryAfter = line.substr(12, RETRY_AFTER_TEXT_MAX);
  }
  return bytes;
}

// A non-zero result makes curl abort the transfer. The flag is atomic because this runs in the
// middle of a request, without the mutex.
int progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return ((Uploader *)user)->cut.load() ? 1 : 0;
}

bool stopping(Uploader *u) {
  std::lock_guard<std::mutex> lock(u->mutex);
  return u->stop;
}

// Waits `ms` or until stopped.
void pause(Uploader *u, int64_t ms) {
  std::unique_lock<std::mutex> lock(u->mutex);
  // Only a stop ends this wait early. A notice of a new run does not, so it cannot shorten a
  // back-off.
  u->wake.wait_for(lock, std::chrono::milliseconds(ms), [u] { return u->stop; });
}

// Says a condition once (each new one, and its end).
void say(Uploader *u, const std::string &message) {
  // `said` starts empty, so deliveries with no earlier complaint stay silent; after one, the empty
  // message is reported once as recovery.
  if (message == u->said) {
    return;
  }
  fprintf(stderr, "station: upload: %s\n", message.empty() ? "delivering again" : message.c_str());
  u->said = message;
  if (u->o.status) {
    u->o.status("upload", message.empty() ? "" : "upload: " + message);
  }
}

bool setUp(Uploader *u, std::string *error) {
  CURL *c = u->curl = curl_easy_init();
  if (c == nullptr) {
    *error = "libcurl cannot be set up";
    return false;
  }
  curl_easy_setopt(c, CURLOPT_URL, u->o.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, (long)u->o.timing.connectMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, (long)u->o.timing.requestMs);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "brenvik-station");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, takeBody);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, takeHeader);
  // curl calls the progress function only with this at 0; otherwise a stop would have to wait for
  // the request to end.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, u);
  if (!u->o.caFile.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, u->o.caFile.c_str());
  }
  return true;
}

Answer post(Uploader *u, const std::string &body, const std::string &key) {
  Answer a;
  struct curl_slist *headers = nullptr;
  // "Expect:" without a value removes the header curl may add by itself, so a large body is not
  // held back for an interim answer.
  std::vector<std::string> lines = {"Content-Type: " + u->o.contentType, "Idempotency-Key: " + key, "Expect:"};
  lines.insert(lines.end(), u->o.headers.begin(), u->o.headers.end());
  for (const std::string &line : lines) {
    headers = curl_slist_append(headers, line.c_str());
  }
  char message[CURL_ERROR_SIZE] = {};
  CURL *c = u->curl;
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // curl keeps only the pointer, so the body must outlive the request. The explicit size lets it
  // contain zero bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body.size());
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, message);
  CURLcode rc = curl_easy_perform(c);
  // The handle lives on after this call, so it must not keep pointers to the freed list or the
  // local buffer.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    // An answer cut off midway counts as none, whatever its status line said; the run is then sent
    // again under the same key.
    a.status = 0;
    a.why = message[0] != '\0' ? message : curl_easy_strerror(rc);
    return a;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  a.why = "the receiver answered " + std::to_string(a.status);
  return a;
}

int64_t dbRetryMs(Uploader *u, int failures) {
  // The fixed 0.5 gives three quarters of the base: with a first back-off of 1000 that is 750,
  // 1500, then 2000 by the cap.
  return std::min(DB_RETRY_MAX_MS, backoffMs(u->o.timing, failures, 0.5, -1));
}

// Repeats a write of the queue until the database takes it (or the
// uploader stops: then the run is sent again at the next start).
template <typename Write>
void noteInQueue(Uploader *u, Write write) {
  std::string error;
  // The write comes before the stop check, so even a stopping uploader tries once to note an
  // outcome it already has.
  for (int failures = 1; !write(&error); failures++) {
    say(u, "database: " + error);
    if (stopping(u)) {
      return;
    }
    pause(u, dbRetryMs(u, failures));
  }
}

// Restarts the quiet period that uploaderDrain measures. Rejected runs count too, as they also
// shorten the queue.
void madeProgress(Uploader *u) {
  std::lock_guard<std::mutex> lock(u->mutex);
  u->progressMs = monotonicMs();
}

// Sends one run until it is delivered or rejected (or the uploader stops).
void deliver(Uploader *u, int64_t runId, const RunRecord &run) {
  // Built once, so that each retry sends the same message with the same key.
  std::string body = u->o.body(run), key = idempotencyKey(run);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (int failures = 1; !stopping(u); failures++) {
    Answer a = post(u, body, key);
    switch (uploadOutcome(a.status)) {
      case UPLOAD_DELIVERED:
        noteInQueue(u, [&](std::string *e) { return outboxDelivered(u->db, u->o.station, runId, wallMs(), e); });
        madeProgress(u);
        say(u, "");
        return;
      case UPLOAD_REJECTED:
        noteInQueue(
            u, [&](std::string *e) { return outboxReject(u->db, runId, (int)a.status, a.body, wallMs(), e); });
        fprintf(stderr, "station: upload: the receiver rejected run %lld (%s) with %ld; it is kept as rejected\n",
                (long long)runId, key.c_str(), a.status);
        madeProgress(u);
        return;
      case UPLOAD_RETRY:
        break;
    }
    std::string ignored;
    outboxAttempt(u->db, runId, a.why, &ignored);  // what the page shows; the queue holds the run anyway
    if (failures >= 2) {
      say(u, a.why + " (trying again with back-off)");  // one failure alone is no news
    }
    // Dates in Retry-After are calendar time, so the wall clock is passed here, in seconds.
    pause(u, backoffMs(u->o.timing, failures, uniform(u->random), retryAfterMs(a.retryAfter, wallMs() / 1000)));
  }
}

// Waits for a notice, a stop, or the idle period.
void waitIdle(Uploader *u) {
  std::unique_lock<std::mutex> lock(u->mutex);
  // A notice may have arrived after the queue was read. The empty result is then out of date, so
  // idle stays false and the wait below returns at once.
  if (!u->notified) {
    u->idle = true;
  }
  u->wake.wait_for(lock, std::chrono::milliseconds(IDLE_LOOK_MS), [u] { return u->stop || u->notified; });
}

void loop(Uploader *u) {
  int failures = 0;  // the database's, in a row
  std::string error;
  while (!stopping(u)) {
    {
      std::lock_guard<std::mutex> lock(u->mutex);
      // Cleared before the queue is read, not after: a notice that comes during the read then
      // survives and leads to another look.
      u->notified = false;
    }
    int64_t runId = 0;
    bool found = false;
    RunRecord run;
    bool ok = outboxNext(u->db, u->o.station, &runId, &found, &error);
    bool there = false;
    ok = ok && (!found || dbGetRun(u->db, runId, &run, &there, &error));
    if (!ok) {
      say(u, "database: " + error);
      pause(u, dbRetryMs(u, ++failures));
      continue;
    }
    failures = 0;
    if (!found) {
      waitIdle(u);
    } else if (!there) {
      // The queue names a run whose record is gone, so its entry is dropped to let the runs behind
      // it proceed.
      outboxForget(u->db, runId, &error);
    } else {
      deliver(u, runId, run);
    }
  }
}

}  // namespace

Uploader *uploaderStart(const UploadOptions &options, std::string *error) {
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    *error = "libcurl cannot be set up";
    return nullptr;
  }
  Uploader *u = new Uploader();
  u->o = options;
  u->progressMs = monotonicMs();
  u->db = dbOpen(options.dbUrl, error);
  if (u->db == nullptr || !setUp(u, error)) {
    dbClose(u->db);
    if (u->curl != nullptr) {
      curl_easy_cleanup(u->curl);
    }
    delete u;
    return nullptr;
  }
  // Started last, so the failure path above has no thread to join.
  u->thread = std::thread(loop, u);
  return u;
}

void uploaderNotify(Uploader *u) {
  std::lock_guard<std::mutex> lock(u->mutex);
  u->notified = true;
  // Makes uploaderDrain wait for a fresh look at the queue and not trust an earlier empty one.
  u->idle = false;
  u->wake.notify_all();
}

bool uploaderDrain(Uploader *u, int stopFd) {
  uploaderNotify(u);
  // 90 seconds with the default timing. The clock restarts below so that idle time before the call
  // does not count.
  int64_t quietMs = u->o.timing.backoffMaxMs + u->o.timing.requestMs;
  {
    std::lock_guard<std::mutex> lock(u->mutex);
    u->progressMs = monotonicMs();
  }
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(u->mutex);
      if (u->idle) {
        return true;
      }
      if (monotonicMs() - u->progressMs > quietMs) {
        return false;
      }
    }
    struct pollfd fd = {stopFd, POLLIN, 0};
    // With a negative stopFd no descriptor is watched and poll is just a pause of 100 ms between
    // checks.
    if (poll(&fd, stopFd >= 0 ? 1 : 0, 100) > 0) {
      return false;
    }
  }
}

void uploaderStop(Uploader *u) {
  if (u == nullptr) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(u->mutex);
    u->stop = true;
    u->cut = true;
    u->wake.notify_all();
  }
  // The worker uses the handle and the connection until it ends, so both are released only after
  // the join.
  u->thread.join();
  curl_easy_cleanup(u->curl);
  dbClose(u->db);
  delete u;
}

}  // namespace station
