// The upload's parts that need no receiver: what each answer status asks
// for, Retry-After, the back-off, the idempotency key, the outbox's text,
// and the outbox in the run's own transaction (a run queued is a run
// stored, a transaction that fails queues nothing, a duplicate is not
// queued again) with its rejected runs and last delivery.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database.h"
#include "outbox.h"
#include "tempDir.h"
#include "uploader.h"

using namespace station;

namespace {

// Only the 2xx rows count as delivered. Among the 4xx rows 408 and 429 are retried, while the
// others are rejected for good; 0, which is no HTTP status, and the 1xx and 3xx rows are retried
// too, so an odd answer does not cost a run.
TEST(Upload, WhatEachStatusAsksFor) {
  struct Case {
    long status;
    UploadOutcome outcome;
  } cases[] = {
      {200, UPLOAD_DELIVERED}, {201, UPLOAD_DELIVERED}, {204, UPLOAD_DELIVERED}, {299, UPLOAD_DELIVERED},
      {0, UPLOAD_RETRY},       {408, UPLOAD_RETRY},     {429, UPLOAD_RETRY},     {500, UPLOAD_RETRY},
      {503, UPLOAD_RETRY},     {599, UPLOAD_RETRY},     {100, UPLOAD_RETRY},     {301, UPLOAD_RETRY},
      {400, UPLOAD_REJECTED},  {401, UPLOAD_REJECTED},  {404, UPLOAD_REJECTED},  {409, UPLOAD_REJECTED},
      {413, UPLOAD_REJECTED},  {422, UPLOAD_REJECTED},  {499, UPLOAD_REJECTED},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(uploadOutcome(c.status), c.outcome) << c.status;
  }
}

// The value comes in seconds or as an HTTP date and the result is in milliseconds. -1 means there
// is no usable value, which must stay distinct from 0, meaning no wait.
TEST(Upload, RetryAfter) {
  const int64_t now = 1798000000;  // 2026-12-22T...
  struct Case {
    std::string value;
    int64_t ms;
  } cases[] = {
      {"", -1},
      {" 3\r\n", 3000},
      {"0", 0},
      {"120", 120000},
      {"99999999999", 3600000},  // at most an hour
      {"soon", -1},
      {"-5", -1},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},  // a date past
  };
  for (const Case &c : cases) {
    EXPECT_EQ(retryAfterMs(c.value, now), c.ms) << "'" << c.value << "'";
  }
  // The date form is built from now, here in seconds, so it lies 30 s ahead and must give 30000.
  // gmtime_r is needed because the text says GMT; local time would shift the result by the zone's
  // offset.
  time_t at = (time_t)(now + 30);
  char date[64];
  struct tm tm;
  gmtime_r(&at, &tm);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  EXPECT_EQ(retryAfterMs(date, now), 30000) << date;
}

// The delay doubles from the first one, stops at the largest, and the random number then picks a
// point in its upper half. Three failures give 1000 * 4 = 4000, and 0.5 gives 2000 + 0.5 * 2000 =
// 3000. Retry-After only raises the result: 5000 replaces 500, but 1000 leaves 30000 alone. The
// row with 1000 failures guards against an overflowing doubling.
TEST(Upload, BackoffDoublesWithJitterUpToItsLargest) {
  UploadTiming t;  // 1 s to 60 s
  struct Case {
    int failures;
    double random;
    int64_t retryAfter;
    int64_t ms;
  } cases[] = {
      {1, 0.0, -1, 500},        {1, 0.999, -1, 999},  {2, 0.0, -1, 1000},    {3, 0.5, -1, 3000},
      {6, 0.0, -1, 16000},      {7, 0.0, -1, 30000},  {7, 0.999, -1, 59970}, {30, 0.0, -1, 30000},
      {1000, 0.999, -1, 59970}, {1, 0.0, 5000, 5000}, {7, 0.0, 1000, 30000},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(backoffMs(t, c.failures, c.random, c.retryAfter), c.ms) << c.failures << " " << c.random;
  }
}

// The key is station, source and start joined by colons. Spaces, control characters, non-ASCII
// bytes and the percent sign are percent-encoded, so a CR LF in a station name cannot begin a new
// header line, and a literal "%20" stays distinct from a space.
TEST(Upload, IdempotencyKey) {
  RunRecord run;
  struct Case {
    std::string station, source;
    uint64_t start;
    std::string key;
  } cases[] = {
      {"st-1", "journal:3f2a", 1863, "st-1:journal:3f2a:1863"},
      {"st-1", "file:/data/a b.log#00ff", 0, "st-1:file:/data/a%20b.log#00ff:0"},
      {"st\r\nX-Evil: 1", "j", 5, "st%0D%0AX-Evil:%201:j:5"},
      {"100%", "j\xc3\xa9", 7, "100%25:j%C3%A9:7"},
  };
  for (const Case &c : cases) {
    run.station = c.station;
    run.source = c.source;
    run.sourceStart = c.start;
    EXPECT_EQ(idempotencyKey(run), c.key);
  }
}

// The variable holds four comma-separated numbers in the order connect, request, first and largest
// back-off. An empty value gives the defaults; a missing field, a trailing comma, a zero time-out
// or a largest below the first is refused.
TEST(Upload, TimingFromTheEnvironment) {
  UploadTiming t;
  std::string error;
  struct Case {
    const char *value;
    bool ok;
    int64_t connect, request, first, max;
  } cases[] = {
      {"", true, 5000, 30000, 1000, 60000}, {"200,400,20,3000", true, 200, 400, 20, 3000},
      {"200,400,20", false, 0, 0, 0, 0},    {"200,400,20,10,", false, 0, 0, 0, 0},
      {"200,400,50,20", false, 0, 0, 0, 0},  // the largest below the first
      {"0,400,20,30", false, 0, 0, 0, 0},
  };
  for (const Case &c : cases) {
    setenv(UPLOAD_TIMING_ENV, c.value, 1);
    EXPECT_EQ(uploadTiming(&t, &error), c.ok) << c.value;
    if (c.ok) {
      EXPECT_EQ(t.connectMs, c.connect);
      EXPECT_EQ(t.requestMs, c.request);
      EXPECT_EQ(t.backoffFirstMs, c.first);
      EXPECT_EQ(t.backoffMaxMs, c.max);
    }
  }
  // The environment belongs to the whole process, so the last, refused value would otherwise reach
  // later tests.
  unsetenv(UPLOAD_TIMING_ENV);
}

// Each byte that cannot be part of valid text becomes one U+FFFD (EF BF BD), so the three bytes of
// a surrogate give three of them. The NUL case passes its length, since a plain literal would end
// at the NUL.
TEST(Outbox, TextIsValidUtf8WithoutNul) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {std::string("a\0b", 3),
       "a\xef\xbf\xbd"
       "b"},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc3", "\xef\xbf\xbd"},                                  // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
  };
  for (const Case &c : cases) {
    EXPECT_EQ(outboxText(c.in), c.out);
  }
}

// The start fixes both the source range and the times: 20 gives the range 20 to 30 and startedMs
// 1020. Starts 10 apart therefore never overlap, and the same station and start build the same run
// again, which the duplicate check relies on.
RunRecord runAt(const std::string &station, uint64_t start) {
  RunRecord run;
  run.station = station;
  run.source = "journal:ob";
  run.sourceStart = start;
  run.sourceEnd = start + 10;
  run.startedMs = 1000 + (int64_t)start;
  run.endedMs = run.startedMs + 5;
  run.modelNumber = 12;
  run.modelName = "Quenmark-8MP";
  run.verdict = VERDICT_OK;
  // The literal is split because a hex escape takes in every hex digit that follows, and c is one.
  run.raw =
      "\x1b"
      "c";
  return run;
}

// A run is queued in the transaction that stores it, in the order stored,
// per station; a duplicate is not queued again; a transaction that fails
// after its runs were written leaves neither run nor queue row.
TEST(Outbox, QueuedWithTheRunsTransaction) {
  TempDir dir;
  std::string error;
  Database *db = dbOpen("sqlite:" + dir.path + "/o.db", &error);
  ASSERT_NE(db, nullptr) << error;
  // Attached before the first store, since the counts below expect all three runs to be queued.
  outboxAttach(db);
  std::vector<RunRecord> runs = {runAt("a", 0), runAt("b", 10), runAt("a", 20)};
  std::vector<DbStore> results(runs.size());
  ASSERT_EQ(dbStoreRuns(db, runs.data(), runs.size(), results.data(), &error), DB_STORED) << error;
  RunRecord again = runAt("a", 0);
  EXPECT_EQ(dbStoreRun(db, &again, &error), DB_DUPLICATE);

  OutboxStatus s;
  ASSERT_TRUE(outboxStatus(db, "a", 10, &s, &error)) << error;
  EXPECT_EQ(s.pending, 2);
  EXPECT_EQ(s.headRunId, runs[0].id);
  // An empty station name covers the queues of all stations: two runs of a and one of b.
  ASSERT_TRUE(outboxStatus(db, "", 10, &s, &error)) << error;
  EXPECT_EQ(s.pending, 3);
  EXPECT_EQ(s.lastSuccessMs, -1);

  // A hook that fails after the queue rows rolls the whole batch back.
  dbSetStoreHook(db, [](Database *d, const RunRecord *r, const DbStore *res, size_t n, std::string *e) {
    // The insert is checked to have worked, so the unchanged count of 3 further down shows a
    // rollback and not a row that was never written.
    std::string ignored;
    EXPECT_TRUE(dbExec(d, "INSERT INTO outbox (run_id, station, queued_ms) VALUES ($1, 'a', 0)", {dbInt(r[0].id)},
                       nullptr, &ignored));
    (void)res;
    (void)n;
    *e = "refused";
    return false;
  });
  // A start not used before, so that the store reaches the hook instead of ending as a duplicate.
  RunRecord lost = runAt("a", 30);
  EXPECT_EQ(dbStoreRun(db, &lost, &error), DB_FAILED);
  EXPECT_EQ(error, "refused");
  int64_t count = 0;
  ASSERT_TRUE(dbCountRuns(db, &count, &error));
  EXPECT_EQ(count, 3);
  ASSERT_TRUE(outboxStatus(db, "", 10, &s, &error)) << error;
  EXPECT_EQ(s.pending, 3);

  int64_t id = 0;
  bool found = false;
  ASSERT_TRUE(outboxNext(db, "a", &id, &found, &error));
  ASSERT_TRUE(found);
  EXPECT_EQ(id, runs[0].id);
  // A failed attempt only records its count and error; the run stays at the head of its station's
  // queue until it is delivered or rejected.
  ASSERT_TRUE(outboxAttempt(db, id, "the receiver answered 503", &error)) << error;
  ASSERT_TRUE(outboxStatus(db, "a", 10, &s, &error));
  EXPECT_EQ(s.headAttempts, 1);
  EXPECT_EQ(s.headError, "the receiver answered 503");
  ASSERT_TRUE(outboxDelivered(db, "a", id, 5000, &error)) << error;
  ASSERT_TRUE(outboxNext(db, "a", &id, &found, &error));
  // The run stored between these two belongs to b, so a's queue goes straight from runs[0] to
  // runs[2].
  EXPECT_EQ(id, runs[2].id);
  // The answer is longer than the outbox keeps, and its invalid last byte lies beyond the cut, so
  // only x's are expected back.
  ASSERT_TRUE(outboxReject(db, id, 422, std::string(3000, 'x') + "\xff", 6000, &error)) << error;
  ASSERT_TRUE(outboxNext(db, "a", &id, &found, &error));
  EXPECT_FALSE(found);

  ASSERT_TRUE(outboxStatus(db, "a", 10, &s, &error));
  EXPECT_EQ(s.pending, 0);
  EXPECT_EQ(s.rejected, 1);
  // Still the time of the delivery: the rejection at 6000 is no success.
  EXPECT_EQ(s.lastSuccessMs, 5000);
  ASSERT_EQ(s.rejectedRuns.size(), 1u);
  EXPECT_EQ(s.rejectedRuns[0].runId, runs[2].id);
  EXPECT_EQ(s.rejectedRuns[0].httpStatus, 422);
  EXPECT_EQ(s.rejectedRuns[0].answer, std::string(OUTBOX_ANSWER_MAX, 'x'));
  EXPECT_EQ(s.rejectedRuns[0].rejectedMs, 6000);
  ASSERT_TRUE(outboxStatus(db, "b", 10, &s, &error));
  EXPECT_EQ(s.pending, 1);
  EXPECT_EQ(s.rejected, 0);
  dbClose(db);
}

}  // namespace
