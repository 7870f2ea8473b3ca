#include "dbRunStore.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "database.h"
#include "recordJson.h"
#include "runIndex.h"

namespace web {

namespace {

using Row = std::vector<std::string>;

int64_t toInt(const std::string &text) { return std::strtoll(text.c_str(), nullptr, 10); }

// The columns of a record, in the order the store selects them.
const char RECORD_COLUMNS[] =
    "r.id, r.station, r.started_ms, r.ended_ms, r.model_number, r.model_name, r.expected_model,"
    " r.serial_number, r.verdict, r.unexplained_bytes, r.diagnosis";

// A record from its columns, through the station's own JSON form (one
// home for the record's fields); `steps` is the steps column or "[]".
bool recordOf(const Row &row, const std::vector<bool> &null, const std::string &steps, json &out) {
  station::RunRecord run;
  run.id = toInt(row[0]);
  run.station = row[1];
  run.startedMs = toInt(row[2]);
  run.endedMs = toInt(row[3]);
  run.modelNumber = null[4] ? -1 : static_cast<int>(toInt(row[4]));
  run.modelName = row[5];
  run.expectedModel = null[6] ? -1 : static_cast<int>(toInt(row[6]));
  run.hasSerialNumber = !null[7];
  run.serialNumber = row[7];
  station::verdictFromName(row[8], &run.verdict);
  run.unexplainedBytes = static_cast<uint64_t>(toInt(row[9]));
  if (!station::stepsFromJson(steps, row[10], &run)) {
    return false;
  }
  out = json::parse(station::recordToJson(run), nullptr, false);
  return !out.is_discarded();
}

class DbRunStore : public RunStore {
 public:
  DbRunStore(std::string url, int connections) : url_(std::move(url)), max_(connections) {}

  ~DbRunStore() override {
    for (station::Database *db : idle_) {
      station::dbClose(db);
    }
  }

  bool connectFirst(std::string &error) {
    station::Database *db = station::dbOpen(url_, &error);
    if (db == nullptr) {
      return false;
    }
    idle_.push_back(db);
    open_ = 1;
    return true;
  }

  StoreStatus listRuns(const RunFilter &filter, RunPage &page, std::string &error) override {
    return withDb(error, [&](station::Database *db) { return list(db, filter, page, error); });
  }

  StoreStatus getRun(int64_t id, json &record, std::string &error) override {
    return withDb(error, [&](station::Database *db) { return one(db, id, record, error); });
  }

  StoreStatus stats(const RunFilter &filter, Stats &stats, std::string &error) override {
    return withDb(error, [&](station::Database *db) { return statistics(db, filter, stats, error); });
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
    if (!idle_.empty()) {
      station::Database *db = idle_.back();
      idle_.pop_back();
      return db;
    }
    open_++;
    lock.unlock();
    station::Database *db = station::dbOpen(url_, &error);
    if (db == nullptr) {
      lock.lock();
      open_--;
      returned_.notify_one();
    }
    return db;
  }

  void giveBack(station::Database *db) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(db);
    returned_.notify_one();
  }

  // One refresh at a time reads the database (the index's own state is
  // changed by refreshes only); it holds the index exclusively only while it
  // adds the runs it read, and the pages and the statistics read it together.
  //
  // A request that finds a refresh under way does not wait for it once the
  // index has been loaded: it answers from the index as that refresh found
  // it, at most one refresh behind (tens of milliseconds while stations
  // write), rather than queue behind the readers of the database.
  bool refreshed(station::Database *db, std::string &error) {
    std::unique_lock<std::mutex> lock(refreshMutex_, std::defer_lock);
    if (loaded_) {
      if (!lock.try_lock()) {
        return true;
      }
    } else {
      lock.lock();
    }
    bool ok = refresh(db, error);
    loaded_ = loaded_ || ok;
    return ok;
  }

  // Brings the index up to the database: the runs after the last id seen,
  // and those whose ids were passed over because their transactions were
  // still open (ids are taken at insert, not at commit; stations commit
  // batches side by side): the rows from the oldest such id on are read
  // again, and the index keeps each run once. An id that stays missing for
  // a minute was never committed (a duplicate run or a rolled-back write)
  // and is forgotten.
  bool refresh(station::Database *db, std::string &error) {
    auto now = std::chrono::steady_clock::now();
    for (auto it = gaps_.begin(); it != gaps_.end();) {
      it = now - it->second > std::chrono::minutes(1) || index_.has(it->first) ? gaps_.erase(it) : std::next(it);
    }
    int64_t from = gaps_.empty() ? index_.maxId() : gaps_.begin()->first - 1;
    int64_t before = index_.maxId();
    for (;;) {
      int64_t last = from;
      if (!load(db, from, last, error)) {
        return false;
      }
      if (last == from) {
        break;
      }
      from = last;
    }
    // New gaps can only lie above what was seen before; older ones keep
    // their first sighting.
    for (int64_t id = before + 1; id < index_.maxId(); id++) {
      if (!index_.has(id)) {
        gaps_.emplace(id, now);
      }
    }
    return true;
  }

  // Adds to the index the runs with ids after `after` (at most LOAD_BATCH,
  // lowest ids first) with their failed steps and faults; `last` is the
  // highest id read, `after` when none was.
  bool load(station::Database *db, int64_t after, int64_t &last, std::string &error) {
    std::map<int64_t, RunFact> facts;
    std::string sql = "SELECT r.id, r.station, r.started_ms, r.model_number, r.model_name, r.serial_number, "
                      "r.verdict FROM runs r WHERE r.id > $1 ORDER BY r.id LIMIT " + std::to_string(LOAD_BATCH);
    bool ok = station::dbSelect(db, sql, {std::to_string(after)}, [&](const Row &row, const std::vector<bool> &null) {
      RunFact &f = facts[toInt(row[0])];
      f.id = toInt(row[0]);
      f.station = row[1];
      f.startedMs = toInt(row[2]);
      f.model = null[3] ? -1 : static_cast<int>(toInt(row[3]));
      f.modelName = row[4];
      f.hasSerialNumber = !null[5];
      f.serialNumber = row[5];
      f.verdict = row[6];
    }, &error);
    if (!ok || facts.empty()) {
      return ok;
    }
    last = facts.rbegin()->first;
    // Steps and faults of the runs just read (by id range: a row of a run
    // committed meanwhile is dropped with its run, which a later refresh reads).
    std::vector<std::string> range = {std::to_string(facts.begin()->first), std::to_string(facts.rbegin()->first)};
    ok = station::dbSelect(db, "SELECT run_id, name FROM run_steps WHERE run_id >= $1 AND run_id <= $2 "
                               "AND result = 'failed' ORDER BY run_id, position",
                           range, [&](const Row &row, const std::vector<bool> &) {
      auto it = facts.find(toInt(row[0]));
      if (it != facts.end()) {
        it->second.failedSteps.push_back(row[1]);
      }
    }, &error);
    ok = ok && station::dbSelect(db, "SELECT run_id, kind, tester_pins FROM run_faults WHERE run_id >= $1 "
                                     "AND run_id <= $2 ORDER BY run_id, position",
                                 range, [&](const Row &row, const std::vector<bool> &) {
      auto it = facts.find(toInt(row[0]));
      if (it != facts.end()) {
        it->second.faults.push_back({row[1], row[2]});
      }
    }, &error);
    if (!ok) {
      return false;
    }
    std::unique_lock<std::shared_mutex> lock(indexMutex_);
    for (const auto &fact : facts) {
      index_.add(fact.second);
    }
    return true;
  }

  StoreStatus list(station::Database *db, const RunFilter &filter, RunPage &page, std::string &error) {
    if (!refreshed(db, error)) {
      return StoreStatus::unavailable;
    }
    std::vector<int64_t> ids;
    {
      std::shared_lock<std::shared_mutex> lock(indexMutex_);
      ids = index_.page(filter, page.total);
    }
    if (ids.empty()) {
      return StoreStatus::ok;
    }
    std::string list;
    for (int64_t id : ids) {
      list += (list.empty() ? "" : ",") + std::to_string(id);
    }
    std::map<int64_t, json> rows;
    bool ok = station::dbSelect(db, std::string("SELECT ") + RECORD_COLUMNS + " FROM runs r WHERE r.id IN (" + list + ")",
                                {}, [&](const Row &row, const std::vector<bool> &null) {
      json record;
      if (recordOf(row, null, "[]", record)) {
        rows[toInt(row[0])] = runSummary(record);
      }
    }, &error);
    if (!ok) {
      return StoreStatus::unavailable;
    }
    // The failed steps from the index: the page's rows leave the steps
    // column unread.
    std::shared_lock<std::shared_mutex> lock(indexMutex_);
    for (int64_t id : ids) {
      auto it = rows.find(id);
      if (it != rows.end()) {
        it->second["failed_steps"] = index_.failedSteps(id);
        page.runs.push_back(std::move(it->second));
      }
    }
    return StoreStatus::ok;
  }

  StoreStatus one(station::Database *db, int64_t id, json &record, std::string &error) {
    bool found = false;
    bool parsed = true;
    std::string sql = std::string("SELECT ") + RECORD_COLUMNS + ", r.steps FROM runs r WHERE r.id = $1";
    bool ok = station::dbSelect(db, sql, {std::to_string(id)}, [&](const Row &row, const std::vector<bool> &null) {
      found = true;
      parsed = recordOf(row, null, row[11], record);
    }, &error);
    if (!ok) {
      return StoreStatus::unavailable;
    }
    if (found && !parsed) {
      error = "run " + std::to_string(id) + " is stored malformed";
      return StoreStatus::unavailable;
    }
    return found ? StoreStatus::ok : StoreStatus::notFound;
  }

  StoreStatus statistics(station::Database *db, const RunFilter &filter, Stats &stats, std::string &error) {
    if (!refreshed(db, error)) {
      return StoreStatus::unavailable;
    }
    std::shared_lock<std::shared_mutex> lock(indexMutex_);
    stats = index_.stats(filter);
    return StoreStatus::ok;
  }

  static constexpr size_t LOAD_BATCH = 20000;

  std::string url_;
  int max_;
  int open_ = 0;
  std::vector<station::Database *> idle_;
  std::mutex mutex_;
  std::condition_variable returned_;
  // The index, its refresh and the ids still to come.
  std::mutex refreshMutex_;
  std::atomic<bool> loaded_{false};  // the first refresh is done
  std::shared_mutex indexMutex_;
  RunIndex index_;
  std::map<int64_t, std::chrono::steady_clock::time_point> gaps_;
};

}  // namespace

std::unique_ptr<RunStore> openDbRunStore(const std::string &url, int connections, std::string &error) {
  auto store = std::make_unique<DbRunStore>(url, connections < 1 ? 1 : connections);
  if (!store->connectFirst(error)) {
    return nullptr;
  }
  return store;
}

}  // namespace web
