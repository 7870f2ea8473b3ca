// The page's line store over the station's database (attention.h,
// audit.h): the golden set, the fixtures and the audit, read and changed
// through a connection of its own; the attention entries are those the
// station's watch last read, handed in with setAttention().
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "lineRoutes.h"
#include "workOrder.h"

namespace station {
struct Database;
}

namespace web {

class DbLineStore : public LineStore {
 public:
  // `workOrder` gives the order in force for its audit (may be null).
  DbLineStore(std::string url, std::string station, station::WorkOrderBox *workOrder);
  ~DbLineStore() override;

  // Called after each change the page made (the watch reads again).
  void onChange(std::function<void()> changed);
  void setAttention(json entries);

  json attention() override;
  StoreStatus golden(json &document, std::string &error) override;
  StoreStatus setGolden(const ChangeBy &by, const std::string &serial, bool golden, json &answer,
                        std::string &error) override;
  StoreStatus fixtures(json &document, std::string &error) override;
  StoreStatus fixtureServiced(const ChangeBy &by, const std::string &fixture, json &answer,
                              std::string &error) override;
  StoreStatus auditWorkOrder(const ChangeBy &by, const json &order, std::string &error) override;
  StoreStatus audit(int64_t beforeId, int limit, json &document, std::string &error) override;

 private:
  // The connection, opened on first use; null with *error when it cannot be.
  station::Database *db(std::string &error);
  void changed();

  std::string url_, station_;
  station::WorkOrderBox *workOrder_;
  std::mutex mutex_;  // the connection: one request at a time
  station::Database *db_ = nullptr;
  std::mutex stateMutex_;
  std::function<void()> changed_;
  json attention_ = json::array();
};

}  // namespace web
