#include "liveHub.h"

#include "webApi.h"

namespace web {

const char *const liveRunStart = "run-start";
const char *const liveLine = "line";
const char *const liveStep = "step";
const char *const liveRunEnd = "run-end";
const char *const liveExpect = "expect";
const char *const liveStatus = "status";
const char *const liveScan = "scan";
const char *const liveAttention = "attention";

namespace {

size_t eventBytes(const LiveEvent &event) { return sizeof event + event.type.size() + event.data.size(); }

}  // namespace

bool liveSticky(const std::string &type) {
  return type == liveExpect || type == liveStatus || type == liveScan || type == liveAttention;
}

void LiveHub::publish(const std::string &type, const nlohmann::json &data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    LiveEvent event{nextId_++, type, dumpJson(data)};
    if (liveSticky(type)) {
      sticky_[type] = event;
    } else {
      if (type == liveRunStart) {
        backlog_.clear();
        backlogBytes_ = 0;
      }
      backlogBytes_ += eventBytes(event);
      backlog_.push_back(std::move(event));
      while (backlogBytes_ > backlogMaxBytes_ && !backlog_.empty()) {
        backlogBytes_ -= eventBytes(backlog_.front());
        backlog_.pop_front();
      }
    }
  }
  changed_.notify_all();
}

std::vector<LiveEvent> LiveHub::eventsAfter(uint64_t after, std::chrono::milliseconds wait,
                                            const std::atomic<bool> &stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (after >= nextId_) {
    after = 0;  // an id of an earlier run of the program: the page starts afresh
  }
  auto fresh = [&] {
    if (stop || (!backlog_.empty() && backlog_.back().id > after)) {
      return true;
    }
    for (const auto &entry : sticky_) {
      if (entry.second.id > after) {
        return true;
      }
    }
    return false;
  };
  changed_.wait_for(lock, wait, fresh);
  std::vector<LiveEvent> out;
  if (stop) {
    return out;
  }
  // The stickies first, so that a page knows the work order before the
  // run's lines; then the backlog. A stream that fell behind the backlog
  // (its last id is gone) gets the whole backlog, which starts at a
  // run-start and so clears what the page showed.
  for (const auto &entry : sticky_) {
    if (entry.second.id > after) {
      out.push_back(entry.second);
    }
  }
  bool behind = !backlog_.empty() && backlog_.front().id > after + 1;
  for (const LiveEvent &event : backlog_) {
    if (behind || event.id > after) {
      out.push_back(event);
    }
  }
  return out;
}

void LiveHub::wake() {
  { std::lock_guard<std::mutex> lock(mutex_); }
  changed_.notify_all();
}

uint64_t LiveHub::lastId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return nextId_ - 1;
}

}  // namespace web
