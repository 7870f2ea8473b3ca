// libFuzzer target of the page's request side: the bytes are a request as
// the server hands it to its routes (method, target with its query string,
// headers, body), answered by the same answerRequest() the server calls,
// over a store of a few records in memory, a line store that takes every
// change, and a live hub with a run in it.
// A streamed answer (the CSV, a live stream) is drawn to its end or to its
// first idle step.
//
// Input: byte 0 picks the method and the server's rules (loopback or not,
// token for reads or not); then target, header block ("Name: value" lines)
// and body, separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lineRoutes.h"
#include "liveHub.h"
#include "webRoutes.h"

namespace {

using web::json;

// An odd id gives a failed run and an even one an ok run, so records 1 to 3 show both verdicts.
// The id is written behind a fixed "0" in the start time (3 gives 10:00:03), so it must stay a
// single digit. The line's text holds characters that CSV and HTML treat specially.
json record(int64_t id, const std::string &serial) {
  json step = {{"name", "GPIO"},
               {"result", id % 2 ? "failed" : "ok"},
               {"started", "2026-12-18T10:00:00.000Z"},
               {"ended", "2026-12-18T10:00:01.000Z"},
               {"lines", {{{"color", "red"}, {"text", "=cmd|<b>&"}}}}};
  return {{"id", id},
          {"station", "st-a"},
          {"started", "2026-12-18T10:00:0" + std::to_string(id) + ".000Z"},
          {"ended", "2026-12-18T10:00:09.000Z"},
          {"model", {{"number", 12}, {"name", "Quenmark-8MP"}}},
          {"expected_model", nullptr},
          {"serial_number", serial},
          {"verdict", id % 2 ? "failed" : "ok"},
          {"steps", json::array({step})},
          {"diagnosis", json::array()},
          {"unexplained_bytes", 0}};
}

class MemoryStore : public web::RunStore {
 public:
  web::StoreStatus listRuns(const web::RunFilter &filter, web::RunPage &page, std::string &) override {
    for (int64_t id = 1; id <= 3; id++) {
      // Record 2 carries a serial number that begins like a spreadsheet formula; the others are
      // SN1 and SN3.
      json run = record(id, id == 2 ? "+SUM(A1)" : "SN" + std::to_string(id));
      if (page.runs.size() < static_cast<size_t>(filter.limit)) {
        page.runs.push_back(web::runSummary(run));
      }
    }
    // The total is what landed on the page: with a limit of 2 it is 2. Nothing else in the filter
    // is looked at.
    page.total = static_cast<int64_t>(page.runs.size());
    return web::StoreStatus::ok;
  }
  web::StoreStatus getRun(int64_t id, json &out, std::string &) override {
    // The same ids as listRuns() gives out, so a listed run can also be opened.
    if (id < 1 || id > 3) {
      return web::StoreStatus::notFound;
    }
    out = record(id, "SN");
    return web::StoreStatus::ok;
  }
  web::StoreStatus stats(const web::RunFilter &, web::Stats &stats, std::string &) override {
    stats.runs.steps = {{"GPIO", "", 2}};
    return web::StoreStatus::ok;
  }
  web::StoreStatus counters(const std::string &, const std::string &, web::MetricsCounts &counts,
                            std::string &) override {
    counts.runs.push_back({13, "failed", 3, 2});
    // The quotes and the line feed in this name are characters that a quoted label in a text
    // format has to escape.
    counts.stepFailures.push_back({"Gpio \"test\"\n", 3});
    return web::StoreStatus::ok;
  }
};

// The line's state in memory: the golden set and one fixture, and an audit
// kept to its last few entries.
class MemoryLine : public web::LineStore {
 public:
  json attention() override { return json::array({{{"kind", "fixture"}, {"message", "m"}, {"since", "t"}}}); }
  web::StoreStatus golden(json &document, std::string &) override {
    document = {{"golden", golden_}};
    return web::StoreStatus::ok;
  }
  web::StoreStatus setGolden(const web::ChangeBy &by, const std::string &serial, bool golden, json &answer,
                             std::string &) override {
    // The line store lives as long as the process, so the cap of 8 keeps the set from growing with
    // every input. A repeated serial number takes another place.
    if (golden_.size() < 8 && golden) {
      golden_.push_back({{"serial_number", serial}});
    }
    audit(by, serial);
    answer = {{"serial_number", serial}, {"golden", golden}, {"changed", true}};
    return web::StoreStatus::ok;
  }
  web::StoreStatus fixtures(json &document, std::string &) override {
    document = {{"fixtures", json::array({{{"id", "F1"}, {"cycles", 3}}})}};
    return web::StoreStatus::ok;
  }
  web::StoreStatus fixtureServiced(const web::ChangeBy &by, const std::string &fixture, json &answer,
                                   std::string &error) override {
    // An unknown fixture returns before audit(), so a refused change leaves no entry behind.
    if (fixture != "F1") {
      error = "no fixture " + fixture;
      return web::StoreStatus::notFound;
    }
    audit(by, fixture);
    answer = {{"fixture", fixture}, {"cycles_before", 3}, {"cycles", 0}};
    return web::StoreStatus::ok;
  }
  web::StoreStatus auditWorkOrder(const web::ChangeBy &by, const json &order, std::string &) override {
    audit(by, order.dump());
    return web::StoreStatus::ok;
  }
  // Entries are kept newest first, and beforeId 0 starts at the newest. With ids 9 down to 2 kept,
  // beforeId 5 and limit 2 give 4 and 3.
  web::StoreStatus audit(int64_t beforeId, int limit, json &document, std::string &) override {
    json page = json::array();
    for (const json &e : entries_) {
      if (page.size() < static_cast<size_t>(limit) && (beforeId == 0 || e["id"].get<int64_t>() < beforeId)) {
        page.push_back(e);
      }
    }
    document = {{"entries", page}, {"next", nullptr}};
    return web::StoreStatus::ok;
  }

 private:
  void audit(const web::ChangeBy &by, const std::string &subject) {
    // Inserting at the front keeps the newest-first order that the reading audit() depends on. Ids
    // count up from 1 and are not used again after an entry is dropped.
    entries_.insert(entries_.begin(),
                    {{"id", ++lastId_}, {"operator", by.name}, {"address", by.address}, {"subject", subject}});
    if (entries_.size() > 8) {
      entries_.pop_back();
    }
  }
  json golden_ = json::array();
  std::vector<json> entries_;
  int64_t lastId_ = 0;
};

// The contexts point at the store, line and hub beside them, so a World must stay where it was
// built; a copy would still point into the first one.
struct World {
  MemoryStore store;
  MemoryLine line;
  web::LiveHub hub;
  web::RouteContext contexts[4];

  World() {
    // Published before any request is answered, so a live stream finds a run already begun. The
    // line that follows holds a line feed and a terminal escape.
    hub.publish(web::liveRunStart, {{"station", "st-a"}, {"started", "2026-12-18T10:00:00.000Z"}});
    hub.publish(web::liveLine, {{"color", "red"}, {"text", "line\n\x1b[31m"}, {"step", "GPIO"}});
    hub.publish(web::liveExpect, {{"model", 12}, {"serial_number", "QM-1"}});
    for (int k = 0; k < 4; k++) {
      web::RouteContext &c = contexts[k];
      // Bit 0 of k picks the address and bit 1 the token rules: 0 is loopback without a token, 3
      // is all interfaces with one.
      c.rules = web::RouteRules{k & 1 ? "0.0.0.0" : "127.0.0.1", k & 2 ? "tok" : "", (k & 2) != 0, 2, {}};
      if (k & 2) {
        c.rules.tokens = {{"tok", "ana"}, {"tok2", ""}};
      }
      c.store = &store;
      c.line = &line;
      c.hub = &hub;
      c.expect = [](int model, const std::optional<std::string> &, const std::optional<station::RunType> &,
                    std::string &why) {
        why = "no model " + std::to_string(model);
        return model == 12;
      };
      c.models = "[]";
      c.files["/"] = {"text/html; charset=utf-8", "<html></html>"};
      c.files["/app.js"] = {"text/javascript; charset=utf-8", "1;"};
    }
  }
};

// Returns the bytes from `at` up to the next NUL and moves `at` past it. Without a NUL it takes
// the rest and leaves `at` at the size, where substr() still gives an empty string instead of
// throwing, so further calls are fine.
std::string part(const std::string &text, size_t &at) {
  size_t end = text.find('\0', at);
  std::string out = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  at = end == std::string::npos ? text.size() : end + 1;
  return out;
}

void headersFrom(const std::string &block, std::map<std::string, std::string> &headers) {
  size_t at = 0;
  while (at < block.size()) {
    size_t end = block.find('\n', at);
    std::string line = block.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? block.size() : end + 1;
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    std::string name = line.substr(0, colon);
    for (char &c : name) {
      // tolower() is undefined for negative values, which a plain char above 127 may be, hence the
      // cast.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    size_t value = line.find_first_not_of(' ', colon + 1);
    // emplace() keeps the first of several headers with one name. A value that is missing or all
    // spaces becomes empty.
    headers.emplace(name, value == std::string::npos ? "" : line.substr(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Built on the first input and kept: the golden set and the audit carry over from one input to
  // the next.
  static World world;
  if (size == 0) {
    return 0;
  }
  static const char *const methods[4] = {"GET", "POST", "HEAD", "PUT"};
  // Bits 0 and 1 of the first byte pick the context, bits 2 and 3 the method. 0x06 gives context 2
  // (loopback with token) and POST.
  web::RouteContext &context = world.contexts[data[0] & 3];
  web::WebRequest request;
  request.method = methods[(data[0] >> 2) & 3];
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  size_t at = 0;
  request.target = part(text, at);
  headersFrom(part(text, at), request.headers);
  // The body is all that is left, so unlike the target and headers it may contain NUL bytes.
  request.body = text.substr(at);
  web::WebAnswer answer = web::answerRequest(context, request);
  // A status outside 100 to 599 is turned into a crash, which is how the fuzzer learns of it.
  if (answer.status < 100 || answer.status > 599) {
    __builtin_trap();
  }
  if (!answer.source) {
    return 0;
  }
  std::string body;
  // The bound of 64 pieces ends the drawing even when a source always has more to give.
  for (int piece = 0; piece < 64; piece++) {
    web::BodyStep step = answer.source->next(body);
    if (step != web::BodyStep::more) {
      break;
    }
  }
  return 0;
}
