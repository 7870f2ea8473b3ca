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
  // A scanned serial number is the next unit's only: the run that starts
  // with it uses it up. One given by the page stays until it is changed.
  bool serialForOneRun = false;
};

// The work order in force, shared by the threads that set it and the
// reading thread that takes it.
struct WorkOrderBox {
  std::mutex mutex;
  WorkOrder order;
  bool changed = false;     // set since the reading thread last took it
  uint64_t generation = 0;  // counts the updates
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

// The reading thread, when a run has started with the one-run serial
// number of the order of `generation` (Reader::oneRunSerialTaken): the
// order lets the serial number go unless it was updated since (a code
// scanned meanwhile is the next unit's). True with the order now in force
// when it let go.
bool workOrderSerialUsed(WorkOrderBox *box, uint64_t generation, WorkOrder *now);

}  // namespace station
