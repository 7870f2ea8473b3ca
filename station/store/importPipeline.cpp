#include "importPipeline.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "runCodec.h"

namespace station {

namespace {

const size_t WORKERS_MAX = 4;

// A batch handed over: its records and, once a worker made it, their
// prepared form. A transaction's, once stored, goes back to the workers to
// be freed (thousands of records' strings: not the storing thread's time).
struct Part {
  std::vector<RunRecord> runs;
  DbPrepared *prepared = nullptr;
  size_t recordBytes = 0;
  // What it is counted at in flight: until it is prepared, twice its
  // records (for the prepared form to come), then its records and its
  // prepared form as they are.
  size_t bytes = 0;
};

}  // namespace

struct ImportPipeline {
  const Database *db = nullptr;
  ImportPipelineOptions options;
  ImportStoreFn store;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Part>> parts;  // handed over, not stored yet; in order
  std::deque<Part *> waiting;               // of those, not taken by a worker yet
  std::deque<std::unique_ptr<Part>> spent;  // stored, to be freed
  size_t bytes = 0;
  bool closed = false;  // nothing more is handed over
  bool stored = false;  // and all of it is stored
  ImportPipelineStats stats;
  std::vector<std::thread> workers;
  std::thread storing;
};

namespace {

// Prepares the batches handed over, and frees those stored when none waits.
void worker(ImportPipeline *p) {
  CodecState *codec = codecNew();
  std::unique_lock<std::mutex> lock(p->mutex);
  for (;;) {
    p->changed.wait(lock, [p] { return !p->waiting.empty() || !p->spent.empty() || p->stored; });
    if (!p->waiting.empty()) {
      Part *part = p->waiting.front();
      p->waiting.pop_front();
      lock.unlock();
      DbPrepared *prepared = dbPrepare(p->db, codec, part->runs.data(), part->runs.size());
      lock.lock();
      part->prepared = prepared;
      p->bytes -= part->bytes;
      part->bytes = part->recordBytes + dbPreparedBytes(prepared);
      p->bytes += part->bytes;
      p->stats.peakBytes = std::max(p->stats.peakBytes, p->bytes);
    } else if (!p->spent.empty()) {
      std::unique_ptr<Part> part = std::move(p->spent.front());
      p->spent.pop_front();
      lock.unlock();
      size_t bytes = part->bytes;
      dbPreparedFree(part->prepared);
      part.reset();
      lock.lock();
      p->bytes -= bytes;
    } else {
      break;
    }
    p->changed.notify_all();
  }
  lock.unlock();
  codecFree(codec);
}

// The prepared batches at the front, joined into *out (outside the lock),
// up to transactionRuns runs (the first whatever its size); false once
// everything is stored.
bool takeReady(ImportPipeline *p, Part *out) {
  std::vector<std::unique_ptr<Part>> taken;
  {
    std::unique_lock<std::mutex> lock(p->mutex);
    p->changed.wait(lock, [p] { return p->parts.empty() ? p->closed : p->parts.front()->prepared != nullptr; });
    if (p->parts.empty()) {
      return false;
    }
    size_t runs = 0;
    while (!p->parts.empty() && p->parts.front()->prepared != nullptr &&
           (taken.empty() || runs + p->parts.front()->runs.size() <= p->options.transactionRuns)) {
      runs += p->parts.front()->runs.size();
      taken.push_back(std::move(p->parts.front()));
      p->parts.pop_front();
    }
    out->runs.reserve(runs);
  }
  for (std::unique_ptr<Part> &part : taken) {
    std::move(part->runs.begin(), part->runs.end(), std::back_inserter(out->runs));
    if (out->prepared == nullptr) {
      out->prepared = part->prepared;
    } else {
      dbPreparedJoin(out->prepared, part->prepared);
    }
    part->prepared = nullptr;
    out->bytes += part->bytes;
    part->bytes = 0;
  }
  std::lock_guard<std::mutex> lock(p->mutex);
  for (std::unique_ptr<Part> &part : taken) {
    p->spent.push_back(std::move(part));  // its moved-from records, freed by a worker
  }
  p->changed.notify_all();
  return true;
}

void storing(ImportPipeline *p) {
  for (;;) {
    std::unique_ptr<Part> done(new Part());
    if (!takeReady(p, done.get())) {
      break;
    }
    p->store(&done->runs, done->prepared);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->stats.transactions++;
    p->spent.push_back(std::move(done));
    p->changed.notify_all();
  }
}

}  // namespace

ImportPipelineOptions importPipelineDefaults() {
  ImportPipelineOptions options;
  unsigned cores = std::thread::hardware_concurrency();
  options.workers = std::min<size_t>(WORKERS_MAX, cores > 3 ? cores - 3 : 1);
  return options;
}

ImportPipeline *importPipelineStart(const Database *db, const ImportPipelineOptions &options,
                                    ImportStoreFn store) {
  ImportPipeline *p = new ImportPipeline();
  p->db = db;
  p->options = options;
  p->store = std::move(store);
  for (size_t k = 0; k < std::max<size_t>(1, options.workers); k++) {
    p->workers.emplace_back(worker, p);
  }
  p->storing = std::thread(storing, p);
  return p;
}

void importPipelinePut(ImportPipeline *p, std::vector<RunRecord> &&batch, size_t bytes) {
  std::unique_lock<std::mutex> lock(p->mutex);
  p->changed.wait(lock, [p] { return p->bytes < p->options.maxBytes || p->bytes == 0; });
  std::unique_ptr<Part> part(new Part());
  part->runs = std::move(batch);
  part->recordBytes = bytes;
  part->bytes = 2 * bytes;
  p->bytes += part->bytes;
  p->stats.peakBytes = std::max(p->stats.peakBytes, p->bytes);
  p->waiting.push_back(part.get());
  p->parts.push_back(std::move(part));
  p->changed.notify_all();
}

ImportPipelineStats importPipelineFinish(ImportPipeline *p) {
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->closed = true;
    p->changed.notify_all();
  }
  p->storing.join();
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->stored = true;
    p->changed.notify_all();
  }
  for (std::thread &t : p->workers) {
    t.join();
  }
  ImportPipelineStats stats = p->stats;
  delete p;
  return stats;
}

}  // namespace station
