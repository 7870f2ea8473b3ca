/*
 * Answers the page's requests about golden units, fixtures and the audit as JSON, over one
 * database connection that is opened on first need and then kept. One mutex admits a single
 * request at a time to that connection. A second guards only the attention entries and the change
 * callback, so reading those does not wait for the database. Changes to golden units and fixtures
 * hand their audit entry to the database in the same call, and run the callback once the
 * connection's mutex is free.
 */
#include "dbLineStore.h"

#include "attention.h"
#include "audit.h"
#include "database.h"
#include "recordJson.h"

namespace web {

namespace {

// A negative time stands for "never happened" and becomes JSON null.
json timeOrNull(int64_t ms) { return ms < 0 ? json() : json(station::isoTimeMs(ms)); }

json valueOf(const std::string &text) {
  // The false turns off exceptions: text that is not JSON yields a discarded value and is then
  // shown as a plain string.
  json value = json::parse(text, nullptr, false);
  return value.is_discarded() ? json(text) : value;
}

json orderJson(const station::WorkOrder &order) {
  return {{"model", order.model >= 0 ? json(order.model) : json()},
          {"serial_number", order.serialNumber ? json(*order.serialNumber) : json()},
          {"run_type", station::runTypeName(order.runType)}};
}

}  // namespace

DbLineStore::DbLineStore(std::string url, std::string station, station::WorkOrderBox *workOrder)
    : url_(std::move(url)), station_(std::move(station)), workOrder_(workOrder) {}

DbLineStore::~DbLineStore() { station::dbClose(db_); }

void DbLineStore::onChange(std::function<void()> changed) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  changed_ = std::move(changed);
}

void DbLineStore::setAttention(json entries) {
  std::lock_guard<std::mutex> lock(stateMutex_);
  attention_ = std::move(entries);
}

// Returns a copy made under the lock, so a later setAttention does not affect a caller still using
// it.
json DbLineStore::attention() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return attention_;
}

void DbLineStore::changed() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Copied under the lock but called without it, so the callback may itself call setAttention or
    // onChange without a deadlock.
    fn = changed_;
  }
  if (fn) {
    fn();
  }
}

// The caller must hold mutex_. A failed open leaves db_ null, so the next request tries again.
station::Database *DbLineStore::db(std::string &error) {
  if (db_ == nullptr) {
    db_ = station::dbOpen(url_, &error);
  }
  return db_;
}

StoreStatus DbLineStore::golden(json &document, std::string &error) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<station::GoldenUnit> units;
  station::Database *d = db(error);
  if (d == nullptr || !station::goldenList(d, &units, &error)) {
    return StoreStatus::unavailable;
  }
  json list = json::array();
  for (const station::GoldenUnit &u : units) {
    list.push_back({{"serial_number", u.serialNumber}, {"added", station::isoTimeMs(u.addedMs)}});
  }
  // Written only on success; after a failure the caller's document is untouched.
  document = {{"golden", list}};
  return StoreStatus::ok;
}

StoreStatus DbLineStore::setGolden(const ChangeBy &by, const std::string &serial, bool golden, json &answer,
                                   std::string &error) {
  station::AuditEntry audit;
  audit.station = station_;
  audit.address = by.address;
  audit.operatorName = by.name;
  bool changedSet = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<station::GoldenUnit> units;
    station::Database *d = db(error);
    if (d == nullptr || !station::goldenList(d, &units, &error)) {
      return StoreStatus::unavailable;
    }
    // The limit concerns only new units: a serial already in the set passes even when it is full,
    // and removals skip this check. Count and change happen under one lock, so no other request
    // through this store can add a unit in between.
    if (golden && units.size() >= station::GOLDEN_MAX) {
      bool there = false;
      for (const station::GoldenUnit &u : units) {
        there = there || u.serialNumber == serial;
      }
      if (!there) {
        error = "the golden set holds " + std::to_string(station::GOLDEN_MAX) + " units already";
        return StoreStatus::notFound;
      }
    }
    if (!station::goldenSet(d, serial, golden, audit, &changedSet, &error)) {
      return StoreStatus::unavailable;
    }
  }
  // Setting a unit to the state it already has is a success but triggers no callback.
  if (changedSet) {
    changed();
  }
  answer = {{"serial_number", serial}, {"golden", golden}, {"changed", changedSet}};
  return StoreStatus::ok;
}

StoreStatus DbLineStore::fixtures(json &document, std::string &error) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<station::FixtureState> list;
  station::Database *d = db(error);
  if (d == nullptr || !station::fixtureList(d, &list, &error)) {
    return StoreStatus::unavailable;
  }
  json out = json::array();
  for (const station::FixtureState &f : list) {
    out.push_back({{"id", f.id},
                   {"cycles", f.cycles},
                   {"last_cycle", timeOrNull(f.lastMs)},
                   {"limit_reached", timeOrNull(f.reachedMs)},
                   {"serviced", timeOrNull(f.servicedMs)}});
  }
  document = {{"fixtures", out}};
  return StoreStatus::ok;
}

StoreStatus DbLineStore::fixtureServiced(const ChangeBy &by, const std::string &fixture, json &answer,
                                         std::string &error) {
  station::AuditEntry audit;
  audit.station = station_;
  audit.address = by.address;
  audit.operatorName = by.name;
  station::FixtureState before;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    station::Database *d = db(error);
    if (d == nullptr || !station::fixtureServiced(d, fixture, audit, &before, &found, &error)) {
      return StoreStatus::unavailable;
    }
  }
  // Checked after the block, so neither this answer nor the callback below holds the connection.
  if (!found) {
    error = "no fixture " + fixture + " has counted a cycle";
    return StoreStatus::notFound;
  }
  changed();
  // `before` holds the state from before the reset; the new count is given as 0 without being read
  // again.
  answer = {{"fixture", fixture}, {"cycles_before", before.cycles}, {"cycles", 0}};
  return StoreStatus::ok;
}

// Only records the change and does not put the order in force. The old value is read from the work
// order box, so this has to run before the box takes the new order.
StoreStatus DbLineStore::auditWorkOrder(const ChangeBy &by, const json &order, std::string &error) {
  station::AuditEntry audit;
  audit.station = station_;
  audit.address = by.address;
  audit.operatorName = by.name;
  audit.change = station::AUDIT_WORK_ORDER;
  if (workOrder_ != nullptr) {
    // Released before the connection's mutex is taken: the two are not held together here, and a
    // slow database does not block users of the order.
    std::lock_guard<std::mutex> lock(workOrder_->mutex);
    audit.oldValue = dumpJson(orderJson(workOrder_->order));
  } else {
    // The text of a JSON null, which valueOf turns back into null when the audit is listed.
    audit.oldValue = "null";
  }
  audit.newValue = dumpJson(order);
  std::lock_guard<std::mutex> lock(mutex_);
  station::Database *d = db(error);
  return d != nullptr && station::auditRecord(d, audit, &error) ? StoreStatus::ok : StoreStatus::unavailable;
}

StoreStatus DbLineStore::audit(int64_t beforeId, int limit, json &document, std::string &error) {
  std::vector<station::AuditEntry> entries;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    station::Database *d = db(error);
    if (d == nullptr || !station::auditPage(d, beforeId, limit, &entries, &error)) {
      return StoreStatus::unavailable;
    }
  }
  json list = json::array();
  for (const station::AuditEntry &e : entries) {
    list.push_back({{"id", e.id},
                    {"time", station::isoTimeMs(e.atMs)},
                    {"station", e.station},
                    {"address", e.address},
                    {"operator", e.operatorName},
                    {"change", e.change},
                    {"subject", e.subject},
                    {"old", valueOf(e.oldValue)},
                    {"new", valueOf(e.newValue)}});
  }
  // A full page gives its last id as the next `beforeId`, and a shorter one gives null. With a
  // limit of 50, 50 entries give the 50th's id and 49 end the list; a total of exactly 50
  // therefore costs one more, empty page. The limit must be at least 1, since an empty page has no
  // last entry.
  json next = entries.size() == static_cast<size_t>(limit) ? json(entries.back().id) : json();
  document = {{"entries", list}, {"next", next}};
  return StoreStatus::ok;
}

}  // namespace web
