// The work order: what the line tells the station of the units it tests
// next (the model, the unit's serial number, the run type). The page (POST /api/expect)
// and the scanners set it from their own threads; the reading thread takes
// it before each feed of the reader, and the next run takes it at its
// start, so that an order given while a run is read applies to the run
// after it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "reader.h"

namespace station {

struct WorkOrder {
  int model = -1;  // the catalogue model the runs must announce, -1: none
  std::optional<std::string> serialNumber;
  RunType runType = RUN_PRODUCTION;  // production, or what was scanned or given
};

// The work order in force, shared by the threads that set it and the
// reading thread that takes it.
struct WorkOrderBox {
  std::mutex mutex;
  WorkOrder order;
  bool changed = false;  // set since the reading thread last took it
};

// The work order that reader options carry, and those options with it.
WorkOrder workOrderOf(const ReaderOptions &options);
void workOrderApply(const WorkOrder &order, ReaderOptions *options);

// Starts with the order of the command line (nothing to take yet).
void workOrderInit(WorkOrderBox *box, const ReaderOptions &options);

// Changes the fields `change` sets (the page sets the model and the serial
// number, a scanned code one field) under the box's lock; returns the order
// now in force. Any thread.
WorkOrder workOrderUpdate(WorkOrderBox *box, const std::function<void(WorkOrder *)> &change);

// The order in force. Any thread.
WorkOrder workOrderNow(WorkOrderBox *box);

// The reading thread, before each feed: true with the order put in
// *options when it changed since the last take.
bool workOrderTake(WorkOrderBox *box, ReaderOptions *options);

}  // namespace station
