// The live view's events: the station's reader publishes what the terminal
// shows as it arrives, and every open live stream (GET /api/live) sends it
// on. The hub keeps the events of the current run from its start, so a page
// opened in the middle of a run shows the run's lines so far, and a stream
// that reconnects with the id of the last event it saw goes on from there.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace web {

// Event types. runStart begins the backlog afresh; expect is the current
// work order and is kept for every new stream.
//   run-start  {station, started}
//   line       {color: normal|green|red, text, step: name | null}
//   step       {name, result: ok|failed, started, ended}
//   run-end    {record}            the whole record as stored
//   expect     {model, serial_number}
//   status     {journal: message | null, database: message | null}
//              what the station wants its operator to see (the page's banner)
//   scan       {scanner, code, taken, message}
//              the last code a scanner gave: what it set, or why it was refused
//   attention  {attention: [{kind, message, since}]}
//              what takes the station out of use until someone looks
extern const char *const liveRunStart;
extern const char *const liveLine;
extern const char *const liveStep;
extern const char *const liveRunEnd;
extern const char *const liveExpect;
extern const char *const liveStatus;
extern const char *const liveScan;
extern const char *const liveAttention;

// Whether events of a type are sticky (expect, status, scan, attention): the hub keeps the
// latest of each for every new stream, and hands them out before the
// backlog whatever their ids.
bool liveSticky(const std::string &type);

struct LiveEvent {
  uint64_t id = 0;
  std::string type;
  std::string data;  // one JSON document, on one line
};

class LiveHub {
 public:
  // backlogMaxBytes bounds the events kept for the current run (their
  // data and type); beyond it the oldest go (a page opened later then
  // starts in the middle of the run).
  explicit LiveHub(size_t backlogMaxBytes = 8u << 20) : backlogMaxBytes_(backlogMaxBytes) {}

  // Safe from any thread; never blocks on a slow stream.
  void publish(const std::string &type, const nlohmann::json &data);

  // Events after id `after` (0: the whole backlog), waiting up to `wait`
  // while there are none. Returns at once when `stop` is set; the waiter's
  // owner sets it and calls wake().
  std::vector<LiveEvent> eventsAfter(uint64_t after, std::chrono::milliseconds wait,
                                     const std::atomic<bool> &stop);
  void wake();

  uint64_t lastId();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<LiveEvent> backlog_;
  std::map<std::string, LiveEvent> sticky_;
  uint64_t nextId_ = 1;
  size_t backlogBytes_ = 0;
  size_t backlogMaxBytes_;
};

}  // namespace web
