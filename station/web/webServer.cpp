#include "webServer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

namespace web {

const char *const defaultChartJs = "/usr/share/javascript/chart.js/chart.min.js";

struct WebServer {
  WebOptions options;
  RunStore *store = nullptr;
  LiveHub *hub = nullptr;
  ExpectHandler expect;
  std::string models;
  std::map<std::string, std::pair<std::string, std::string>> files;  // path: type, body
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<size_t> liveStreams{0};
  int port = 0;
};

namespace {

// What every answer carries: the page runs only scripts and styles served
// here (no inline script, nothing from elsewhere), is never framed, and no
// answer is sniffed into another type.
const httplib::Headers securityHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
     "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

void answerJson(httplib::Response &res, int status, const json &document) {
  res.status = status;
  res.set_content(dumpJson(document), "application/json");
}

void answerError(httplib::Response &res, int status, const std::string &message) {
  answerJson(res, status, errorDocument(status, message));
}

void answerStoreError(httplib::Response &res, StoreStatus status, const std::string &message) {
  if (status == StoreStatus::notFound) {
    answerError(res, 404, message.empty() ? "no such run" : message);
    return;
  }
  answerError(res, 503, "database unavailable: " + message);
}

bool readFile(const std::string &path, std::string &body) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  body = text.str();
  return in.good() || in.eof();
}

bool loadFiles(WebServer &server, std::string &error) {
  const std::pair<const char *, const char *> page[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
  };
  for (const auto &file : page) {
    std::string path = server.options.pageDir + "/" + file.first;
    std::string body;
    if (!readFile(path, body)) {
      error = "cannot read the page file " + path;
      return false;
    }
    server.files[std::string("/") + file.first] = {file.second, body};
  }
  std::string chart;
  if (!readFile(server.options.chartJs, chart)) {
    error = "cannot read Chart.js at " + server.options.chartJs;
    return false;
  }
  server.files["/chart.js"] = {"text/javascript; charset=utf-8", chart};
  server.files["/"] = server.files["/index.html"];
  return true;
}

// A POST from a browser on another site must not reach the station: it
// must come as JSON (which a cross-site form cannot send without asking
// first, and the server never allows it) and, when the browser names its
// origin, from this server's own. Then the token, where one is required.
bool postAllowed(const WebServer &server, const httplib::Request &req, httplib::Response &res) {
  std::string type = req.get_header_value("Content-Type");
  if (type.compare(0, 16, "application/json") != 0) {
    answerError(res, 415, "a POST carries application/json");
    return false;
  }
  std::string origin = req.get_header_value("Origin");
  if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
    answerError(res, 403, "cross-origin request refused");
    return false;
  }
  if (server.options.token.empty()) {
    // Bound to loopback, only this machine reaches the server, under a
    // loopback name: a page of another site whose name was made to resolve
    // to 127.0.0.1 (DNS rebinding) still names its own host.
    std::string host = req.get_header_value("Host");
    host = host.substr(0, host.rfind(':') == std::string::npos || host.back() == ']' ? host.size() : host.rfind(':'));
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (isLoopback(server.options.host) && isLoopback(host)) {
      return true;
    }
    if (isLoopback(server.options.host)) {
      answerError(res, 403, "a POST names this machine as its host");
      return false;
    }
    answerError(res, 403, "this station was started without --token-file: POST is refused");
    return false;
  }
  if (req.get_header_value("Authorization") != "Bearer " + server.options.token) {
    answerError(res, 401, "a valid token is required (Authorization: Bearer TOKEN)");
    return false;
  }
  return true;
}

std::string cursorOf(const json &summary) {
  return summary.value("started", std::string()) + "," +
         std::to_string(summary.value("id", static_cast<int64_t>(0)));
}

void getRuns(WebServer &server, const httplib::Request &req, httplib::Response &res) {
  RunFilter filter;
  std::string error;
  if (!parseRunFilter(req.params, filter, error)) {
    answerError(res, 400, error);
    return;
  }
  RunPage page;
  StoreStatus status = server.store->listRuns(filter, page, error);
  if (status != StoreStatus::ok) {
    answerStoreError(res, status, error);
    return;
  }
  json next = page.runs.size() == static_cast<size_t>(filter.limit) ? json(cursorOf(page.runs.back())) : json();
  answerJson(res, 200,
             {{"runs", page.runs}, {"total", page.total}, {"limit", filter.limit},
              {"offset", filter.offset}, {"next", next}});
}

// The filtered history as CSV, streamed a page at a time after a cursor so
// that runs stored meanwhile neither repeat nor shift rows.
void getRunsCsv(WebServer &server, const httplib::Request &req, httplib::Response &res) {
  auto filter = std::make_shared<RunFilter>();
  std::string error;
  if (!parseRunFilter(req.params, *filter, error)) {
    answerError(res, 400, error);
    return;
  }
  if (filter->offset != 0 || req.has_param("limit")) {
    answerError(res, 400, "bad filter: the CSV holds every matching run (no limit or offset)");
    return;
  }
  filter->limit = runPageMax;
  // The first page is read here, so that a store failure is still an error
  // answer rather than a cut download.
  auto page = std::make_shared<RunPage>();
  StoreStatus status = server.store->listRuns(*filter, *page, error);
  if (status != StoreStatus::ok) {
    answerStoreError(res, status, error);
    return;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"runs.csv\"");
  RunStore *store = server.store;
  auto header = std::make_shared<bool>(true);
  res.set_chunked_content_provider("text/csv; charset=utf-8", [store, filter, page, header](
                                                                  size_t, httplib::DataSink &sink) {
    std::string text = *header ? csvHeader() : std::string();
    *header = false;
    for (const json &run : page->runs) {
      text += csvRow(run);
    }
    if (!text.empty() && !sink.write(text.data(), text.size())) {
      return false;
    }
    if (page->runs.size() < static_cast<size_t>(runPageMax)) {
      sink.done();
      return true;
    }
    filter->after = RunCursor{page->runs.back().value("started", std::string()),
                              page->runs.back().value("id", static_cast<int64_t>(0))};
    std::string failure;
    *page = RunPage();
    return store->listRuns(*filter, *page, failure) == StoreStatus::ok;
  });
}

bool runId(const httplib::Request &req, httplib::Response &res, int64_t &id) {
  const std::string text = req.matches[1];
  char *end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || text.size() > 18 || *end != '\0' || text[0] == '-' || text[0] == '+' ||
      value <= 0) {
    answerError(res, 400, "bad run id: " + text.substr(0, 40));
    return false;
  }
  id = value;
  return true;
}

void getRun(WebServer &server, const httplib::Request &req, httplib::Response &res, bool junit) {
  int64_t id = 0;
  if (!runId(req, res, id)) {
    return;
  }
  json record;
  std::string error;
  StoreStatus status = server.store->getRun(id, record, error);
  if (status != StoreStatus::ok) {
    answerStoreError(res, status, error);
    return;
  }
  std::string name = "run-" + std::to_string(id);
  if (req.has_param("download")) {
    res.set_header("Content-Disposition",
                   "attachment; filename=\"" + name + (junit ? ".xml\"" : ".json\""));
  }
  if (junit) {
    res.set_content(runJunit(record), "application/xml; charset=utf-8");
    return;
  }
  answerJson(res, 200, record);
}

void getStats(WebServer &server, const httplib::Request &req, httplib::Response &res) {
  RunFilter filter;
  std::string error;
  if (!parseRunFilter(req.params, filter, error)) {
    answerError(res, 400, error);
    return;
  }
  if (req.has_param("limit") || req.has_param("offset") || req.has_param("after")) {
    answerError(res, 400, "bad filter: the statistics take no paging");
    return;
  }
  Stats stats;
  StoreStatus status = server.store->stats(filter, stats, error);
  if (status != StoreStatus::ok) {
    answerStoreError(res, status, error);
    return;
  }
  answerJson(res, 200, statsDocument(stats));
}

void postExpect(WebServer &server, const httplib::Request &req, httplib::Response &res) {
  if (!postAllowed(server, req, res)) {
    return;
  }
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    answerError(res, 400, "the body is not a JSON object");
    return;
  }
  for (const auto &item : body.items()) {
    if (item.key() != "model" && item.key() != "serial_number") {
      answerError(res, 400, "unknown field " + item.key().substr(0, 40));
      return;
    }
  }
  auto model = body.find("model");
  if (model == body.end() || !model->is_number_integer() || model->get<int64_t>() < 0 ||
      model->get<int64_t>() > 255) {
    answerError(res, 400, "model: a model number is required");
    return;
  }
  std::optional<std::string> serial;
  auto serialField = body.find("serial_number");
  if (serialField != body.end() && !serialField->is_null()) {
    std::string text = serialField->is_string() ? serialField->get<std::string>() : std::string();
    RunFilter probe;
    std::string error;
    if (!parseRunFilter({{"serial_number", text}}, probe, error)) {
      answerError(res, 400, "serial_number: 1 to 200 printable characters");
      return;
    }
    serial = text;
  }
  std::string error;
  if (!server.expect(model->get<int>(), serial, error)) {
    answerError(res, 400, error);
    return;
  }
  json order = {{"model", model->get<int>()}, {"serial_number", serial ? json(*serial) : json()}};
  answerJson(res, 200, order);
}

// Writes one server-sent event; false when the stream is gone.
bool sendEvent(httplib::DataSink &sink, const LiveEvent &event) {
  std::string text = "id: " + std::to_string(event.id) + "\nevent: " + event.type +
                     "\ndata: " + event.data + "\n\n";
  return sink.write(text.data(), text.size());
}

void getLive(WebServer &server, const httplib::Request &req, httplib::Response &res) {
  if (server.liveStreams.fetch_add(1) >= server.options.liveStreamsMax) {
    server.liveStreams--;
    answerError(res, 503, "too many live streams open");
    return;
  }
  uint64_t after = 0;
  std::string last = req.get_header_value("Last-Event-ID");
  if (!last.empty()) {
    after = std::strtoull(last.c_str(), nullptr, 10);
  }
  auto position = std::make_shared<uint64_t>(after);
  WebServer *owner = &server;
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [owner, position](size_t offset, httplib::DataSink &sink) {
        if (offset == 0) {
          // The browser's reconnection delay, and a first byte so that the
          // page sees the stream open at once.
          const std::string hello = "retry: 1000\n: live\n\n";
          if (!sink.write(hello.data(), hello.size())) {
            return false;
          }
        }
        std::vector<LiveEvent> events =
            owner->hub->eventsAfter(*position, std::chrono::seconds(owner->options.liveKeepAliveSeconds),
                                   owner->stopping);
        if (owner->stopping) {
          return false;
        }
        if (events.empty()) {
          // A comment now and then finds a stream whose reader went away.
          return sink.write(": keep-alive\n\n", 14);
        }
        for (const LiveEvent &event : events) {
          if (!sendEvent(sink, event)) {
            return false;
          }
          *position = std::max(*position, event.id);
        }
        return true;
      },
      [owner](bool) { owner->liveStreams--; });
}

void serveFile(WebServer &server, const httplib::Request &req, httplib::Response &res) {
  auto it = server.files.find(req.path);
  if (it == server.files.end()) {
    answerError(res, 404, "no such page");
    return;
  }
  res.set_content(it->second.second, it->second.first.c_str());
}

void routes(WebServer &server) {
  httplib::Server &http = server.http;
  WebServer *s = &server;
  http.Get("/api/runs", [s](const httplib::Request &req, httplib::Response &res) { getRuns(*s, req, res); });
  http.Get("/api/runs\\.csv",
           [s](const httplib::Request &req, httplib::Response &res) { getRunsCsv(*s, req, res); });
  http.Get("/api/runs/([^/]*)",
           [s](const httplib::Request &req, httplib::Response &res) { getRun(*s, req, res, false); });
  http.Get("/api/runs/([^/]*)/junit",
           [s](const httplib::Request &req, httplib::Response &res) { getRun(*s, req, res, true); });
  http.Get("/api/stats", [s](const httplib::Request &req, httplib::Response &res) { getStats(*s, req, res); });
  http.Get("/api/live", [s](const httplib::Request &req, httplib::Response &res) { getLive(*s, req, res); });
  http.Get("/api/models", [s](const httplib::Request &, httplib::Response &res) {
    res.set_content(s->models, "application/json");
  });
  http.Post("/api/expect",
            [s](const httplib::Request &req, httplib::Response &res) { postExpect(*s, req, res); });
  http.Get("/favicon.ico", [](const httplib::Request &, httplib::Response &res) { res.status = 204; });
  http.Get("/([a-z.]*)", [s](const httplib::Request &req, httplib::Response &res) { serveFile(*s, req, res); });
  // Whatever the library refuses itself (a line or header too long, a body
  // over the limit, no such path or method) is answered as JSON too.
  http.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
    if (!res.body.empty()) {
      return;  // a handler's own error answer
    }
    std::string message = res.status == 404   ? "no such resource: " + req.path.substr(0, 80)
                          : res.status == 405 ? "method not allowed"
                          : res.status == 413 ? "request too large"
                          : res.status == 414 ? "request line too long"
                                              : "bad request";
    answerError(res, res.status, message);
  });
  http.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
    answerError(res, 500, "internal error");
  });
}

void configure(WebServer &server) {
  httplib::Server &http = server.http;
  const WebOptions &o = server.options;
  int workers = o.workers;
  http.new_task_queue = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
  http.set_payload_max_length(o.bodyMax);
  http.set_read_timeout(o.ioTimeoutSeconds, 0);
  http.set_write_timeout(o.ioTimeoutSeconds, 0);
  http.set_keep_alive_timeout(o.ioTimeoutSeconds);
  http.set_keep_alive_max_count(100);
  http.set_default_headers(securityHeaders);
}

void destroy(WebServer *server) {
  if (server == nullptr) {
    return;
  }
  server->stopping = true;
  server->hub->wake();
  server->http.stop();
  if (server->thread.joinable()) {
    server->thread.join();
  }
  delete server;
}

}  // namespace

std::string defaultPageDir(const std::string &programPath) {
  std::string dir = programPath.substr(0, programPath.rfind('/') + 1);
  std::string installed = dir + "../share/brenvik-station/www";
  if (access((installed + "/index.html").c_str(), R_OK) == 0) {
    return installed;
  }
  return STATION_WEB_SOURCE_PAGE_DIR;
}

bool parseHttpAddress(const std::string &text, std::string &host, int &port, std::string &error) {
  if (text.empty()) {
    host = "127.0.0.1";
    port = 8080;
    return true;
  }
  size_t colon = text.rfind(':');
  std::string address = colon == std::string::npos ? "" : text.substr(0, colon);
  std::string portText = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  char *end = nullptr;
  long value = std::strtol(portText.c_str(), &end, 10);
  unsigned char buffer[16];
  bool numeric = inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
                 inet_pton(AF_INET6, address.c_str(), buffer) == 1;
  if (portText.empty() || *end != '\0' || value < 0 || value > 65535 ||
      (!numeric && address != "localhost")) {
    error = "--http wants ADDR:PORT (e.g. 127.0.0.1:8080), not " + text;
    return false;
  }
  host = address == "localhost" ? "127.0.0.1" : address;
  port = static_cast<int>(value);
  return true;
}

bool isLoopback(const std::string &host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return host == "::1" || host == "localhost";
}

bool readTokenFile(const std::string &path, std::string &token, std::string &error) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) {
    error = "cannot read the token file " + path;
    return false;
  }
  size_t first = line.find_first_not_of(" \t\r");
  size_t last = line.find_last_not_of(" \t\r");
  token = first == std::string::npos ? "" : line.substr(first, last - first + 1);
  if (token.empty()) {
    error = "the token file " + path + " holds no token";
    return false;
  }
  return true;
}

std::unique_ptr<WebServer, void (*)(WebServer *)> webStart(const WebOptions &options, RunStore &store,
                                                          LiveHub &hub, ExpectHandler expect,
                                                          const json &models, std::string &error) {
  std::unique_ptr<WebServer, void (*)(WebServer *)> server(new WebServer, destroy);
  server->options = options;
  server->store = &store;
  server->hub = &hub;
  server->expect = std::move(expect);
  server->models = dumpJson(models);
  if (!loadFiles(*server, error)) {
    return {nullptr, destroy};
  }
  configure(*server);
  routes(*server);
  if (options.port == 0) {
    server->port = server->http.bind_to_any_port(options.host);
  } else if (server->http.bind_to_port(options.host, options.port)) {
    server->port = options.port;
  }
  if (server->port <= 0) {
    error = "cannot listen on " + options.host + ":" + std::to_string(options.port);
    return {nullptr, destroy};
  }
  WebServer *s = server.get();
  server->thread = std::thread([s] { s->http.listen_after_bind(); });
  return server;
}

int webPort(const WebServer &server) { return server.port; }

}  // namespace web
