/*
 * Passes the order for the next units from the threads that set it to the reading thread, through
 * one box guarded by its mutex. An update marks the box changed and raises its generation; a take
 * clears the mark and hands that generation to the reader. The generation comes back when a run
 * uses up a one-run serial number.
 */
#include "workOrder.h"

namespace station {

WorkOrder workOrderOf(const ReaderOptions &options) {
  WorkOrder order;
  order.model = options.expectedModel;
  order.runType = options.runType;
  order.serialForOneRun = options.serialForOneRun;
  if (options.hasSerialNumber) {
    order.serialNumber = options.serialNumber;
  }
  return order;
}

void workOrderApply(const WorkOrder &order, ReaderOptions *options) {
  options->expectedModel = order.model;
  options->runType = order.runType;
  // A one-run flag without a serial number is dropped here, so the reader is not told to use up a
  // number it lacks.
  options->serialForOneRun = order.serialForOneRun && order.serialNumber.has_value();
  options->hasSerialNumber = order.serialNumber.has_value();
  options->serialNumber = order.serialNumber.value_or("");
}

void workOrderInit(WorkOrderBox *box, const ReaderOptions &options) {
  std::lock_guard<std::mutex> lock(box->mutex);
  box->order = workOrderOf(options);
  box->changed = false;
}

WorkOrder workOrderUpdate(WorkOrderBox *box, const std::function<void(WorkOrder *)> &change) {
  std::lock_guard<std::mutex> lock(box->mutex);
  change(&box->order);
  box->changed = true;
  box->generation++;
  return box->order;
}

WorkOrder workOrderNow(WorkOrderBox *box) {
  std::lock_guard<std::mutex> lock(box->mutex);
  return box->order;
}

bool workOrderTake(WorkOrderBox *box, ReaderOptions *options) {
  std::lock_guard<std::mutex> lock(box->mutex);
  if (!box->changed) {
    return false;
  }
  box->changed = false;
  workOrderApply(box->order, options);
  options->orderGeneration = box->generation;
  return true;
}

bool workOrderSerialUsed(WorkOrderBox *box, uint64_t generation, WorkOrder *now) {
  std::lock_guard<std::mutex> lock(box->mutex);
  // If the run took generation 5 and the box is at 6, the order is newer and its serial number
  // must stay.
  if (box->generation != generation || !box->order.serialForOneRun) {
    return false;
  }
  box->order.serialNumber.reset();
  box->order.serialForOneRun = false;
  box->changed = true;  // the journal notes the order as it now is
  *now = box->order;
  return true;
}

}  // namespace station
