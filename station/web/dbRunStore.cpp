#include "dbRunStore.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "database.h"
#include "outbox.h"
#include "recordJson.h"
#include "units.h"

namespace web {

namespace {

// Rejected runs that GET /api/outbox lists.
const size_t OUTBOX_REJECTED_SHOWN = 100;
// Each of the page's connections keeps at most this much of the database
// (SQLite; dbLimitCache): the page's memory stays within their number
// times this, however long the history (16 MiB each grew the page by
// 15 MiB from 100 000 runs to a million).
const size_t PAGE_CACHE_BYTES = 8u << 20;

json recordJson(const station::RunRecord &run) { return json::parse(station::recordToJson(run), nullptr, false); }

// The page's store over the station's database: every answer is the
// database's (the history, a run, the statistics from its summary rows);
// the store keeps nothing of the runs between calls.
class DbRunStore : public RunStore {
 public:
  DbRunStore(std::string url, int connections, std::string ownLine)
      : url_(std::move(url)), max_(connections), ownLine_(std::move(ownLine)) {}

  ~DbRunStore() override {
    for (station::Database *db : idle_) {
      station::dbClose(db);
    }
  }

  bool connectFirst(std::string &error) {
    station::Database *db = connect(error);
    if (db == nullptr) {
      return false;
    }
    idle_.push_back(db);
    open_ = 1;
    return true;
  }

  StoreStatus listRuns(const RunFilter &filter, RunPage &page, std::string &error) override {
    return withDb(error, [&](station::Database *db) {
      station::RunPageRows rows;
      if (!station::dbPageRuns(db, lineOf(filter), &rows, &error)) {
        return StoreStatus::unavailable;
      }
      page.total = rows.total;
      for (const station::RunSummaryRow &row : rows.runs) {
        json summary = runSummary(recordJson(row.run));
        summary["failed_steps"] = row.failedSteps;
        page.runs.push_back(std::move(summary));
      }
      return StoreStatus::ok;
    });
  }

  // The rows written as the database gives them, from the runs' plain
  // columns: no record made, no bytes read.
  StoreStatus csvRows(const RunFilter &filter, std::string &out, size_t &rows, RunCursor &last,
                      std::string &error) override {
    return withDb(error, [&](station::Database *db) {
      size_t count = 0, before = out.size();
      int64_t lastMs = 0, lastId = 0;
      bool ok = station::dbPageRunFields(
          db, lineOf(filter),
          [&](const RunFields &run) {
            appendCsvRow(out, run);
            count++;
            lastMs = run.startedMs;
            lastId = run.id;
          },
          &error);
      if (!ok) {
        out.resize(before);  // a page is given whole or not at all
        return StoreStatus::unavailable;
      }
      rows = count;
      if (count > 0) {
        last = RunCursor{station::isoTimeMs(lastMs), lastId};
      }
      return StoreStatus::ok;
    });
  }

  StoreStatus getRun(int64_t id, json &record, std::string &error) override {
    return withDb(error, [&](station::Database *db) {
      station::RunRecord run;
      bool found = false;
      if (!station::dbGetRun(db, id, &run, &found, &error)) {
        return StoreStatus::unavailable;
      }
      if (!found) {
        return StoreStatus::notFound;
      }
      record = recordJson(run);
      return StoreStatus::ok;
    });
  }

  // The queue of every station writing to the database (the page shows the
  // line's history): the rejected runs newest first, at most a page of them.
  StoreStatus outbox(json &document, std::string &error) override {
    return withDb(error, [&](station::Database *db) {
      station::OutboxStatus s;
      if (!station::outboxStatus(db, "", OUTBOX_REJECTED_SHOWN, &s, &error)) {
        return StoreStatus::unavailable;
      }
      auto time = [](int64_t ms) { return ms < 0 ? json() : json(station::isoTimeMs(ms)); };
      json head = s.headRunId == 0 ? json()
                                   : json{{"id", s.headRunId},
                                          {"queued", time(s.headQueuedMs)},
                                          {"attempts", s.headAttempts},
                                          {"error", s.headError}};
      json rejected = json::array();
      for (const station::OutboxRejected &r : s.rejectedRuns) {
        rejected.push_back({{"id", r.runId},
                            {"station", r.station},
                            {"status", r.httpStatus},
                            {"answer", r.answer},
                            {"rejected", time(r.rejectedMs)}});
      }
      document = {{"pending", s.pending},
                  {"rejected", s.rejected},
                  {"last_success", time(s.lastSuccessMs)},
                  {"head", head},
                  {"rejected_runs", rejected}};
      return StoreStatus::ok;
    });
  }

  // The statistics in six parts, a query or two each (the runs' yields,
  // step Pareto and wire Pareto, the units' likewise), slowest first: read
  // at once on as many connections as are to be had without waiting (the
  // answer then waits for the slowest part, not for all of them), the rest
  // one after the other as connections finish theirs. A request never
  // waits for a connection while it holds one.
  StoreStatus stats(const RunFilter &filter, Stats &stats, std::string &error) override {
    RunFilter f = lineOf(filter);
    station::DbStats runSteps, runWires;
    station::DbUnitStats unitSteps, unitWires;
    const std::function<bool(station::Database *, std::string *)> parts[] = {
        [&](station::Database *db, std::string *e) {
          return station::dbUnitStats(db, f, &unitWires, e, station::DB_STATS_WIRES);
        },
        [&](station::Database *db, std::string *e) {
          return station::dbStats(db, f, &runWires, e, station::DB_STATS_WIRES);
        },
        [&](station::Database *db, std::string *e) {
          return station::dbUnitStats(db, f, &stats.units, e, station::DB_STATS_YIELD);
        },
        [&](station::Database *db, std::string *e) {
          return station::dbStats(db, f, &stats.runs, e, station::DB_STATS_YIELD);
        },
        [&](station::Database *db, std::string *e) {
          return station::dbUnitStats(db, f, &unitSteps, e, station::DB_STATS_STEPS);
        },
        [&](station::Database *db, std::string *e) {
          return station::dbStats(db, f, &runSteps, e, station::DB_STATS_STEPS);
        },
    };
    const size_t count = sizeof parts / sizeof parts[0];
    bool ok[count] = {};
    std::string errors[count];
    std::atomic<size_t> next{0};
    auto work = [&](station::Database *db) {
      for (size_t i = next++; i < count; i = next++) {
        ok[i] = parts[i](db, &errors[i]);
      }
    };
    return withDb(error, [&](station::Database *db) {
      std::vector<station::Database *> others;
      for (station::Database *other; others.size() + 1 < count && (other = borrowIfFree()) != nullptr;) {
        others.push_back(other);
      }
      std::vector<std::thread> threads;
      for (station::Database *other : others) {
        threads.emplace_back(work, other);
      }
      work(db);
      for (std::thread &t : threads) {
        t.join();
      }
      for (station::Database *other : others) {
        giveBack(other);
      }
      for (size_t i = 0; i < count; i++) {
        if (!ok[i]) {
          error = errors[i];
          return StoreStatus::unavailable;
        }
      }
      stats.runs.steps = std::move(runSteps.steps);
      stats.runs.wires = std::move(runWires.wires);
      stats.units.steps = std::move(unitSteps.steps);
      stats.units.wires = std::move(unitWires.wires);
      return StoreStatus::ok;
    });
  }

  // Any line's runs of the unit: a unit goes where it is sent.
  StoreStatus unit(const std::string &serialNumber, json &document, std::string &error) override {
    return withDb(error, [&](station::Database *db) {
      station::DbUnit unit;
      bool found = false;
      if (!station::dbUnit(db, serialNumber, runPageMax, &unit, &found, &error)) {
        return StoreStatus::unavailable;
      }
      if (!found) {
        error = "no such unit";
        return StoreStatus::notFound;
      }
      json runs = json::array();
      for (const station::RunSummaryRow &row : unit.runs) {
        json summary = runSummary(recordJson(row.run));
        summary["failed_steps"] = row.failedSteps;
        runs.push_back(std::move(summary));
      }
      document = {
          {"serial_number", serialNumber}, {"attempts", unit.attempts}, {"total", unit.total}, {"runs", runs}};
      return StoreStatus::ok;
    });
  }

  StoreStatus counters(const std::string &station, const std::string &source, MetricsCounts &counts,
                       std::string &error) override {
    return withDb(error, [&](station::Database *db) {
      station::DbCounts sums;
      station::OutboxStatus queue;
      if (!station::dbCounts(db, station, &sums, &error) ||
          (!source.empty() && !station::dbSourceEnd(db, source, &counts.sourceEnd, &error)) ||
          !station::outboxStatus(db, station, 0, &queue, &error)) {
        return StoreStatus::unavailable;
      }
      counts.outboxPending = queue.pending;
      counts.outboxRejected = queue.rejected;
      counts.lastUploadMs = queue.lastSuccessMs;
      for (const station::DbVerdictCount &c : sums.runs) {
        counts.runs.push_back({c.model, c.verdict, c.runs, c.units});
      }
      for (const station::DbFailures &f : sums.steps) {
        counts.stepFailures.push_back({f.label, f.failures});
      }
      for (const station::DbFailures &f : sums.faults) {
        counts.faults.push_back({f.label, f.failures});
      }
      return StoreStatus::ok;
    });
  }

 private:
  // Lends a connection for one call; opens another while fewer than max_
  // are open, else waits for one to come back.
  template <typename Fn>
  StoreStatus withDb(std::string &error, Fn fn) {
    station::Database *db = borrow(error);
    if (db == nullptr) {
      return StoreStatus::unavailable;
    }
    StoreStatus status = fn(db);
    giveBack(db);
    return status;
  }

  station::Database *borrow(std::string &error) {
    std::unique_lock<std::mutex> lock(mutex_);
    returned_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
    return take(lock, error);
  }

  // An idle connection, or a new one while fewer than max_ are open;
  // nullptr when neither is to be had (or the new one does not open).
  station::Database *borrowIfFree() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::string error;
    return idle_.empty() && open_ >= max_ ? nullptr : take(lock, error);
  }

  // With the lock held and a connection to be had: an idle one, else a
  // new one (opened without the lock).
  station::Database *take(std::unique_lock<std::mutex> &lock, std::string &error) {
    if (!idle_.empty()) {
      station::Database *db = idle_.back();
      idle_.pop_back();
      return db;
    }
    open_++;
    lock.unlock();
    station::Database *db = connect(error);
    if (db == nullptr) {
      lock.lock();
      open_--;
      returned_.notify_one();
    }
    return db;
  }

  // One of the page's connections, its cache bounded.
  station::Database *connect(std::string &error) {
    station::Database *db = station::dbOpen(url_, &error);
    if (db != nullptr) {
      station::dbLimitCache(db, PAGE_CACHE_BYTES);
    }
    return db;
  }

  void giveBack(station::Database *db) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(db);
    returned_.notify_one();
  }

  // The line a filter without one means: the station's own; "*" is any.
  RunFilter lineOf(const RunFilter &filter) const {
    RunFilter f = filter;
    if (!f.line && !ownLine_.empty()) {
      f.line = ownLine_;
    } else if (f.line && *f.line == "*") {
      f.line.reset();
    }
    return f;
  }

  std::string url_;
  int max_;
  std::string ownLine_;
  int open_ = 0;
  std::vector<station::Database *> idle_;
  std::mutex mutex_;
  std::condition_variable returned_;
};

}  // namespace

std::unique_ptr<RunStore> openDbRunStore(const std::string &url, int connections, const std::string &ownLine,
                                         std::string &error) {
  auto store = std::make_unique<DbRunStore>(url, connections < 1 ? 1 : connections, ownLine);
  if (!store->connectFirst(error)) {
    return nullptr;
  }
  return store;
}

}  // namespace web
