#include "webRoutes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "lineRoutes.h"
#include "ocp.h"

namespace web {

// What every answer carries: the page runs only scripts and styles served
// here (no inline script, nothing from elsewhere), is never framed, and no
// answer is sniffed into another type.
const std::vector<std::pair<std::string, std::string>> securityHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
     "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

namespace {

// The cookie that carries the token for the page's reads when the API's
// GETs need it (an EventSource cannot send an Authorization header).
const char *const tokenCookie = "station-token";

// A live stream's piece is at most this long; the rest of a long backlog
// follows on the next call.
const size_t livePieceMax = 64 * 1024;

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool percentDecode(const std::string &text, bool plusIsSpace, std::string &out) {
  out.clear();
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0 || (high == 0 && low == 0)) {
      return false;
    }
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out.find('\0') == std::string::npos;
}

}  // namespace

std::string header(const WebRequest &request, const char *name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? std::string() : it->second;
}

WebAnswer jsonAnswer(int status, const json &document) {
  WebAnswer answer;
  answer.status = status;
  answer.type = "application/json";
  answer.body = dumpJson(document);
  return answer;
}

namespace {

bool hasParam(const std::multimap<std::string, std::string> &params, const char *name) {
  return params.find(name) != params.end();
}

WebAnswer storeError(StoreStatus status, const std::string &message) {
  if (status == StoreStatus::notFound) {
    return errorAnswer(404, message.empty() ? "no such run" : message);
  }
  return errorAnswer(503, "database unavailable: " + message);
}

// The host a request names, without its port or brackets.
std::string hostOf(const WebRequest &request) {
  std::string host = header(request, "host");
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && !host.empty() && host.back() != ']') {
    host = host.substr(0, colon);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// The token a request carries: "Authorization: Bearer TOKEN", or for a
// read, the page's cookie.
std::string tokenOf(const WebRequest &request, bool cookieToo) {
  std::string authorization = header(request, "authorization");
  if (authorization.compare(0, 7, "Bearer ") == 0) {
    return authorization.substr(7);
  }
  if (!cookieToo) {
    return std::string();
  }
  std::string cookies = "; " + header(request, "cookie");
  std::string key = std::string("; ") + tokenCookie + "=";
  size_t at = cookies.find(key);
  if (at == std::string::npos) {
    return std::string();
  }
  at += key.size();
  size_t end = cookies.find(';', at);
  std::string value;
  percentDecode(cookies.substr(at, end == std::string::npos ? std::string::npos : end - at), false, value);
  return value;
}

// Bound to loopback, only this machine reaches the server, under a
// loopback name: a page of another site whose name was made to resolve to
// 127.0.0.1 (DNS rebinding) still names its own host, so that it can read
// nothing and order nothing. Beyond loopback every read is open unless the
// reads need the token too.
bool requestAllowed(const RouteContext &context, const WebRequest &request, const std::string &path,
                    WebAnswer &refusal) {
  const RouteRules &rules = context.rules;
  if (isLoopback(rules.host) && !isLoopback(hostOf(request))) {
    refusal = errorAnswer(403,
                          "a request to this station names this machine as its host "
                          "(localhost, 127.0.0.1 or [::1])");
    return false;
  }
  bool read = request.method != "POST";
  if (!read || !rules.tokenReads || (path.compare(0, 5, "/api/") != 0 && path != "/metrics")) {
    return true;
  }
  if (tokenMatch(rules, tokenOf(request, true)) == nullptr) {
    refusal = errorAnswer(401, "a valid token is required (Authorization: Bearer TOKEN)");
    return false;
  }
  return true;
}

}  // namespace

// A POST from a browser on another site must not reach the station: it
// must come as JSON (which a cross-site form cannot send without asking
// first, and the server never allows it) and, when the browser names its
// origin, from this server's own. Then the token, where one is required.
bool postAllowed(const RouteContext &context, const WebRequest &request, WebAnswer &refusal) {
  std::string type = header(request, "content-type");
  if (type.compare(0, 16, "application/json") != 0) {
    refusal = errorAnswer(415, "a POST carries application/json");
    return false;
  }
  std::string origin = header(request, "origin");
  if (!origin.empty() && origin != "http://" + header(request, "host")) {
    refusal = errorAnswer(403, "cross-origin request refused");
    return false;
  }
  const RouteRules &rules = context.rules;
  if (!rules.token.empty()) {
    if (tokenMatch(rules, tokenOf(request, false)) == nullptr) {
      refusal = errorAnswer(401, "a valid token is required (Authorization: Bearer TOKEN)");
      return false;
    }
    return true;
  }
  if (isLoopback(rules.host)) {
    return true;  // the Host rule has held already
  }
  refusal = errorAnswer(403, "this station was started without --token-file: POST is refused");
  return false;
}

namespace {

std::string cursorOf(const json &summary) {
  return summary.value("started", std::string()) + "," +
         std::to_string(summary.value("id", static_cast<int64_t>(0)));
}

WebAnswer getRuns(RouteContext &context, const std::multimap<std::string, std::string> &params) {
  RunFilter filter;
  std::string error;
  if (!parseRunFilter(params, filter, error)) {
    return errorAnswer(400, error);
  }
  RunPage page;
  StoreStatus status = context.store->listRuns(filter, page, error);
  if (status != StoreStatus::ok) {
    return storeError(status, error);
  }
  json next = page.runs.size() == static_cast<size_t>(filter.limit) ? json(cursorOf(page.runs.back())) : json();
  return jsonAnswer(200, {{"runs", page.runs},
                          {"total", page.total},
                          {"limit", filter.limit},
                          {"offset", filter.offset},
                          {"next", next}});
}

// The filtered history as CSV, a page at a time after a cursor so that
// runs stored meanwhile neither repeat nor shift rows.
class CsvSource : public BodySource {
 public:
  // The first page's rows, read already.
  CsvSource(RunStore *store, const RunFilter &filter, std::string rows, size_t count, RunCursor last)
      : store_(store), filter_(filter), first_(std::move(rows)), count_(count), last_(std::move(last)) {}

  // Each page is written straight into `out`, the first after the header.
  BodyStep next(std::string &out) override {
    if (finished_) {
      return BodyStep::done;
    }
    if (header_) {
      out += csvHeader();
      out += first_;
      std::string().swap(first_);
      header_ = false;
    } else {
      filter_.after = last_;
      count_ = 0;
      std::string error;
      if (store_->csvRows(filter_, out, count_, last_, error) != StoreStatus::ok) {
        return BodyStep::failed;
      }
    }
    finished_ = count_ < static_cast<size_t>(csvPageRuns);
    return BodyStep::more;
  }

  bool readsStore() const override { return true; }

 private:
  RunStore *store_;
  RunFilter filter_;
  std::string first_;  // the first page, read with the answer's head
  size_t count_;       // the last page's runs
  RunCursor last_;     // where it ends
  bool header_ = true;
  bool finished_ = false;
};

WebAnswer getRunsCsv(RouteContext &context, const std::multimap<std::string, std::string> &params) {
  RunFilter filter;
  std::string error;
  if (!parseRunFilter(params, filter, error)) {
    return errorAnswer(400, error);
  }
  if (filter.offset != 0 || hasParam(params, "limit")) {
    return errorAnswer(400, "bad filter: the CSV holds every matching run (no limit or offset)");
  }
  filter.limit = csvPageRuns;
  // The first page is read here, so that a store failure is still an error
  // answer rather than a cut download.
  std::string rows;
  size_t count = 0;
  RunCursor last;
  StoreStatus status = context.store->csvRows(filter, rows, count, last, error);
  if (status != StoreStatus::ok) {
    return storeError(status, error);
  }
  WebAnswer answer;
  answer.type = "text/csv; charset=utf-8";
  answer.headers.push_back({"Content-Disposition", "attachment; filename=\"runs.csv\""});
  answer.source = std::make_unique<CsvSource>(context.store, filter, std::move(rows), count, std::move(last));
  return answer;
}

bool runId(const std::string &text, int64_t &id, WebAnswer &refusal) {
  char *end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || text.size() > 18 || *end != '\0' || text[0] == '-' || text[0] == '+' || value <= 0) {
    refusal = errorAnswer(400, "bad run id: " + text.substr(0, 40));
    return false;
  }
  id = value;
  return true;
}

// The forms of one run: its record, JUnit XML, OCP output artifacts.
enum RunForm : uint8_t { RUN_RECORD, RUN_JUNIT, RUN_OCP };

WebAnswer getRun(RouteContext &context, const std::string &idText,
                 const std::multimap<std::string, std::string> &params, RunForm form) {
  int64_t id = 0;
  WebAnswer refusal;
  if (!runId(idText, id, refusal)) {
    return refusal;
  }
  json record;
  std::string error;
  StoreStatus status = context.store->getRun(id, record, error);
  if (status != StoreStatus::ok) {
    return storeError(status, error);
  }
  WebAnswer answer;
  const char *extension = ".json";
  switch (form) {
    case RUN_JUNIT:
      answer.type = "application/xml; charset=utf-8";
      answer.body = runJunit(record);
      extension = ".xml";
      break;
    case RUN_OCP:
      answer.type = "application/x-ndjson";
      answer.body = station::runOcp(record);
      extension = ".ocp.jsonl";
      break;
    case RUN_RECORD:
      answer = jsonAnswer(200, record);
      break;
  }
  if (hasParam(params, "download")) {
    std::string name = "run-" + std::to_string(id) + extension;
    answer.headers.push_back({"Content-Disposition", "attachment; filename=\"" + name + "\""});
  }
  return answer;
}

// The counters are the database's; a database that does not answer is
// said by station_database_up 0, not by an error (a scrape that fails
// would hide the process's own figures too).
WebAnswer getMetrics(RouteContext &context) {
  MetricsInput in;
  std::string station, source, error;
  StationGauges *gauges = context.gauges;
  if (gauges != nullptr) {
    station = gauges->station;
    std::lock_guard<std::mutex> lock(gauges->sourceMutex);
    source = gauges->source;
  }
  in.databaseUp = context.store->counters(station, source, in.counts, error) == StoreStatus::ok;
  if (gauges != nullptr && gauges->reading) {
    uint64_t end = std::max(gauges->recordedEnd.load(), in.databaseUp ? in.counts.sourceEnd : 0);
    uint64_t read = gauges->readOffset;
    in.unrecordedKnown = true;
    in.unrecordedBytes = read > end ? read - end : 0;
  }
  in.liveClients = context.liveStreams;
  in.attention = attentionOf(context).size();
  in.process = processFigures();
  WebAnswer answer;
  answer.type = "text/plain; version=0.0.4; charset=utf-8";
  answer.body = metricsText(in);
  return answer;
}

WebAnswer getStats(RouteContext &context, const std::multimap<std::string, std::string> &params) {
  RunFilter filter;
  std::string error;
  if (!parseRunFilter(params, filter, error)) {
    return errorAnswer(400, error);
  }
  if (hasParam(params, "limit") || hasParam(params, "offset") || hasParam(params, "after")) {
    return errorAnswer(400, "bad filter: the statistics take no paging");
  }
  if (hasParam(params, "run_type")) {
    return errorAnswer(400, "bad filter run_type: the yields count production runs, the run counts every run");
  }
  Stats stats;
  StoreStatus status = context.store->stats(filter, stats, error);
  if (status != StoreStatus::ok) {
    return storeError(status, error);
  }
  WebAnswer answer;
  answer.type = "application/json";
  answer.body = statsJson(stats, attentionOf(context));
  return answer;
}

// The serial number is the rest of the path, percent-decoded: any bytes
// that a serial_number filter takes, slashes too.
WebAnswer getUnit(RouteContext &context, const std::string &serial,
                  const std::multimap<std::string, std::string> &params) {
  if (!params.empty()) {
    return errorAnswer(400, "a unit takes no parameters");
  }
  RunFilter probe;
  std::string error;
  if (!parseRunFilter({{"serial_number", serial}}, probe, error)) {
    return errorAnswer(400, "bad serial number: 1 to 200 printable characters");
  }
  json document;
  StoreStatus status = context.store->unit(serial, document, error);
  if (status != StoreStatus::ok) {
    return storeError(status, error);
  }
  return jsonAnswer(200, document);
}

WebAnswer postExpect(RouteContext &context, const WebRequest &request) {
  WebAnswer refusal;
  if (!postAllowed(context, request, refusal)) {
    return refusal;
  }
  json body = json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return errorAnswer(400, "the body is not a JSON object");
  }
  for (const auto &item : body.items()) {
    if (item.key() != "model" && item.key() != "serial_number" && item.key() != "run_type") {
      return errorAnswer(400, "unknown field " + item.key().substr(0, 40));
    }
  }
  auto model = body.find("model");
  if (model == body.end() || !model->is_number_integer() || model->get<int64_t>() < 0 ||
      model->get<int64_t>() > 255) {
    return errorAnswer(400, "model: a model number is required");
  }
  std::optional<std::string> serial;
  auto serialField = body.find("serial_number");
  if (serialField != body.end() && !serialField->is_null()) {
    std::string text = serialField->is_string() ? serialField->get<std::string>() : std::string();
    RunFilter probe;
    std::string error;
    if (!parseRunFilter({{"serial_number", text}}, probe, error)) {
      return errorAnswer(400, "serial_number: 1 to 200 printable characters");
    }
    serial = text;
  }
  std::optional<station::RunType> runType;
  auto typeField = body.find("run_type");
  if (typeField != body.end() && !typeField->is_null()) {
    station::RunType type;
    if (!typeField->is_string() || !station::runTypeFromName(typeField->get<std::string>(), &type)) {
      return errorAnswer(400, "run_type: " + runTypeChoices());
    }
    runType = type;
  }
  std::string error;
  if (!auditExpect(context, request, body, refusal)) {
    return refusal;
  }
  if (!context.expect(model->get<int>(), serial, runType, error)) {
    return errorAnswer(400, error);
  }
  return jsonAnswer(200, {{"model", model->get<int>()},
                          {"serial_number", serial ? json(*serial) : json()},
                          {"run_type", runType ? json(station::runTypeName(*runType)) : json()}});
}

// One open live stream: the hub's events after the last one sent, as
// server-sent events. It never waits: with nothing to send it is idle, and
// the server asks again when the hub has news or a keep-alive is due.
class LiveSource : public BodySource {
 public:
  LiveSource(RouteContext &context, uint64_t after)
      : context_(context), position_(after), round_(context.keepAliveRound.load()) {
    if (position_ > context.hub->lastId()) {
      position_ = 0;  // an id of an earlier run of the program: the page starts afresh
    }
  }
  ~LiveSource() override { context_.liveStreams--; }

  BodyStep next(std::string &out) override {
    if (context_.stopping) {
      return BodyStep::done;
    }
    size_t before = out.size();
    if (!hello_) {
      // The browser's reconnection delay, and a first byte so that the
      // page sees the stream open at once.
      out += "retry: 1000\n: live\n\n";
      hello_ = true;
    }
    for (const LiveEvent &event :
         context_.hub->eventsAfter(position_, std::chrono::milliseconds(0), context_.stopping)) {
      if (out.size() - before >= livePieceMax) {
        break;  // the rest on the next call, after position_
      }
      // A sticky event (the work order, the station's status) comes first
      // in every batch whatever its id: each is sent once, and the
      // position follows the backlog.
      bool sticky = liveSticky(event.type);
      if (sticky && stickySent_[event.type] == event.id) {
        continue;
      }
      out += "id: " + std::to_string(event.id) + "\nevent: " + event.type + "\ndata: " + event.data + "\n\n";
      if (sticky) {
        stickySent_[event.type] = event.id;
      } else {
        position_ = std::max(position_, event.id);
      }
    }
    if (out.size() > before) {
      return BodyStep::more;
    }
    uint64_t round = context_.keepAliveRound.load();
    if (round != round_) {
      // A comment now and then finds a stream whose reader went away.
      round_ = round;
      out += ": keep-alive\n\n";
      return BodyStep::more;
    }
    return BodyStep::idle;
  }

  bool readsStore() const override { return false; }

 private:
  RouteContext &context_;
  uint64_t position_;
  std::map<std::string, uint64_t> stickySent_;  // type: the id last sent
  uint64_t round_;
  bool hello_ = false;
};

WebAnswer getLive(RouteContext &context, const WebRequest &request) {
  if (context.liveStreams.fetch_add(1) >= context.rules.liveStreamsMax) {
    context.liveStreams--;
    WebAnswer answer = errorAnswer(503, "too many live streams open");
    answer.close = true;  // a refused stream holds no connection
    return answer;
  }
  uint64_t after = 0;
  std::string last = header(request, "last-event-id");
  if (!last.empty()) {
    after = std::strtoull(last.c_str(), nullptr, 10);
  }
  WebAnswer answer;
  answer.type = "text/event-stream";
  answer.headers.push_back({"X-Accel-Buffering", "no"});
  answer.source = std::make_unique<LiveSource>(context, after);
  return answer;
}

WebAnswer serveFile(const RouteContext &context, const std::string &path) {
  auto it = context.files.find(path);
  if (it == context.files.end()) {
    return errorAnswer(404, "no such page");
  }
  WebAnswer answer;
  answer.type = it->second.first;
  answer.fixedBody = &it->second.second;
  return answer;
}

bool isPageName(const std::string &path) {
  for (size_t i = 1; i < path.size(); i++) {
    char c = path[i];
    if (!((c >= 'a' && c <= 'z') || c == '.')) {
      return false;
    }
  }
  return !path.empty() && path[0] == '/';
}

// The answer for a GET (or HEAD) of a path.
WebAnswer answerGet(RouteContext &context, const WebRequest &request, const std::string &path,
                    const std::multimap<std::string, std::string> &params) {
  if (path == "/api/runs") {
    return getRuns(context, params);
  }
  if (path == "/api/runs.csv") {
    return getRunsCsv(context, params);
  }
  const std::string runs = "/api/runs/";
  if (path.compare(0, runs.size(), runs) == 0) {
    std::string rest = path.substr(runs.size());
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      return getRun(context, rest, params, RUN_RECORD);
    }
    if (rest.substr(slash) == "/junit") {
      return getRun(context, rest.substr(0, slash), params, RUN_JUNIT);
    }
    if (rest.substr(slash) == "/ocp") {
      return getRun(context, rest.substr(0, slash), params, RUN_OCP);
    }
  }
  if (path == "/api/stats") {
    return getStats(context, params);
  }
  const std::string units = "/api/units/";
  if (path.compare(0, units.size(), units) == 0) {
    return getUnit(context, path.substr(units.size()), params);
  }
  if (path == "/metrics") {
    return getMetrics(context);
  }
  if (path == "/api/outbox") {
    json document;
    std::string error;
    StoreStatus status = context.store->outbox(document, error);
    return status == StoreStatus::ok ? jsonAnswer(200, document) : storeError(status, error);
  }
  if (path == "/api/live") {
    return getLive(context, request);
  }
  if (path == "/api/verdicts") {
    return jsonAnswer(200, verdictsDocument());
  }
  if (path == "/api/run-types") {
    return jsonAnswer(200, runTypesDocument());
  }
  if (path == "/api/models") {
    WebAnswer answer;
    answer.type = "application/json";
    answer.body = context.models;
    return answer;
  }
  if (path == "/favicon.ico") {
    WebAnswer answer;
    answer.status = 204;
    return answer;
  }
  if (path == "/api/expect") {
    return errorAnswer(405, "method not allowed");
  }
  if (isPageName(path)) {
    return serveFile(context, path);
  }
  return errorAnswer(404, "no such resource: " + path.substr(0, 80));
}

}  // namespace

WebAnswer errorAnswer(int status, const std::string &message) {
  return jsonAnswer(status, errorDocument(status, message));
}

bool isLoopback(const std::string &host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return host == "::1" || host == "localhost";
}

const OperatorToken *tokenMatch(const RouteRules &rules, const std::string &given) {
  static const OperatorToken unnamed;
  if (rules.tokens.empty()) {
    return sameSecret(given, rules.token) ? &unnamed : nullptr;
  }
  const OperatorToken *match = nullptr;
  for (const OperatorToken &t : rules.tokens) {
    bool same = sameSecret(given, t.token);  // every token compared, whichever matches
    match = same && match == nullptr ? &t : match;
  }
  return match;
}

bool sameSecret(const std::string &given, const std::string &expected) {
  unsigned difference = given.size() == expected.size() ? 0u : 1u;
  for (size_t i = 0; i < expected.size(); i++) {
    unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= a ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0 && !expected.empty();
}

bool parseTarget(const std::string &target, std::string &path, std::multimap<std::string, std::string> &params,
                 std::string &error) {
  size_t question = target.find('?');
  if (!percentDecode(target.substr(0, question), false, path) || path.empty() || path[0] != '/') {
    error = "bad request target";
    return false;
  }
  params.clear();
  if (question == std::string::npos) {
    return true;
  }
  std::string query = target.substr(question + 1);
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    std::string piece = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? query.size() + 1 : end + 1;
    if (piece.empty()) {
      continue;
    }
    size_t equals = piece.find('=');
    if (equals != std::string::npos && piece.find('=', equals + 1) != std::string::npos) {
      error = "bad query: more than one '=' in " + piece.substr(0, 40);
      return false;
    }
    std::string name, value;
    if (!percentDecode(piece.substr(0, equals), true, name) ||
        (equals != std::string::npos && !percentDecode(piece.substr(equals + 1), true, value))) {
      error = "bad query: a bad escape in " + piece.substr(0, 40);
      return false;
    }
    params.insert({name, value});
  }
  return true;
}

bool readsStore(const WebRequest &request) {
  std::string path, error;
  std::multimap<std::string, std::string> params;
  if (!parseTarget(request.target, path, params, error)) {
    return false;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    return lineReadsStore(request.method, path);
  }
  return path.compare(0, 9, "/api/runs") == 0 || path == "/api/stats" || path == "/metrics" ||
         path == "/api/outbox" || path.compare(0, 11, "/api/units/") == 0 || lineReadsStore(request.method, path);
}

WebAnswer answerRequest(RouteContext &context, const WebRequest &request) {
  std::string path, error;
  std::multimap<std::string, std::string> params;
  if (!parseTarget(request.target, path, params, error)) {
    return errorAnswer(400, error);
  }
  WebAnswer refusal;
  if (!requestAllowed(context, request, path, refusal)) {
    return refusal;
  }
  std::string encoding = header(request, "content-encoding");
  if (!encoding.empty() && encoding != "identity") {
    return errorAnswer(415, "request bodies are taken as they are, not " + encoding.substr(0, 40));
  }
  WebAnswer line;
  if (answerLine(context, request, path, params, line)) {
    return line;
  }
  if (request.method == "GET" || request.method == "HEAD") {
    return answerGet(context, request, path, params);
  }
  if (request.method == "POST" && path == "/api/expect") {
    return postExpect(context, request);
  }
  if (request.method == "POST" || path.compare(0, 5, "/api/") == 0 || context.files.count(path) != 0) {
    return errorAnswer(405, "method not allowed");
  }
  return errorAnswer(404, "no such resource: " + path.substr(0, 80));
}

}  // namespace web
