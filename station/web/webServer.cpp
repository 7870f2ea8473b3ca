/*
 * Runs an HTTP server on libmicrohttpd, with one library thread for all the sockets, worker
 * threads for what reads the store and a timer thread for deadlines and wake-ups. A request is
 * gathered in an Exchange by repeated calls of onRequest, then answered on the library's thread or
 * by a job, during which the connection is suspended. Streamed bodies are pulled piece by piece
 * through readStream, which suspends the connection in the same way while it waits. The threads
 * meet in WebServer, whose connections, jobs and idle streams each have a mutex. Whatever suspends
 * a connection must see to it that it is resumed, and destroy relies on that when it stops the
 * threads in order.
 */
#include "webServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <microhttpd.h>

namespace web {

// The header's extern declaration gives this constant external linkage; without it a const at
// namespace scope would be private to this source file.
const char *const defaultChartJs = "/usr/share/javascript/chart.js/chart.min.js";

namespace {

using Clock = std::chrono::steady_clock;

// How often the server's timer looks at the requests' deadlines.
const std::chrono::milliseconds timerTick(200);
// The live streams are woken at most this often: the lines of a busy
// terminal go out in batches rather than one wake-up each.
const std::chrono::milliseconds liveBatch(50);
// The piece a streamed body is handed to the library in.
const size_t streamBlock = 16 * 1024;

// One client connection (the library's socket context).
struct Connection {
  // The library owns this descriptor. The timer only shuts it down and never closes it, and -1
  // keeps the timer off it.
  int fd = -1;
  std::string target;  // the request line's target of the request being read
  // Set when the connection opens and again by each setReading, so on a kept-alive connection the
  // deadline counts from the end of the previous request, the wait for the next one included.
  Clock::time_point started;
  bool reading = true;  // a request is on its way in: its deadline runs
  bool cut = false;
};

// One request (the library's request context).
struct Exchange {
  WebRequest request;
  bool answered = false;  // an answer is queued (a refusal while the body came)
  bool ready = false;     // `answer` was made on a worker
  WebAnswer answer;
};

struct Stream;

}  // namespace

struct WebServer {
  // Options and context are filled in by webStart before any thread starts, so the threads read
  // them without a lock.
  WebOptions options;
  RouteContext context;
  MHD_Daemon *daemon = nullptr;
  int port = 0;

  std::mutex connectionsMutex;
  std::set<Connection *> connections;

  // Work that reads the store, each for a connection set aside until done.
  struct Job {
    MHD_Connection *connection;
    std::function<void(bool stopping)> work;
  };
  std::mutex jobsMutex;
  std::condition_variable jobsReady;
  std::deque<Job> jobs;
  bool jobsStopping = false;
  std::vector<std::thread> workers;

  // Live streams set aside with nothing to send.
  std::mutex idleMutex;
  // Each entry is a suspended connection. Whoever takes one out has to resume it, as resumeIdle
  // does after swapping the whole list out.
  std::vector<MHD_Connection *> idle;
  bool idleStopping = false;
  std::thread timer;
};

namespace {

// A streamed body: the source's pieces handed on to the library.
struct Stream {
  WebServer *server = nullptr;
  MHD_Connection *connection = nullptr;
  std::unique_ptr<BodySource> source;
  std::string pending;
  size_t offset = 0;
  BodyStep last = BodyStep::more;
};

// Null when no Connection is attached, which is why the callers test the result. The pointer is
// good until onConnection deletes the object at close.
Connection *connectionOf(MHD_Connection *connection) {
  const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<Connection *>(info->socket_context);
}

// Used at both ends of a request: onRequest stops the deadline once the body is in, and
// onCompleted starts it again for the next request. The lock is needed because the timer thread
// reads both fields.
void setReading(WebServer &server, MHD_Connection *connection, bool reading) {
  Connection *c = connectionOf(connection);
  if (c == nullptr) {
    return;
  }
  std::lock_guard<std::mutex> lock(server.connectionsMutex);
  c->reading = reading;
  c->started = Clock::now();
}

// Sets the connection aside and hands its work to a worker, which brings it
// back when done. False when the server is stopping (nothing was done).
bool postJob(WebServer &server, MHD_Connection *connection, std::function<void(bool)> work) {
  std::lock_guard<std::mutex> lock(server.jobsMutex);
  if (server.jobsStopping) {
    return false;
  }
  // Suspending comes before the push, and both happen under the lock, so no worker can finish the
  // job and resume the connection before it has been suspended. The stopping test shares that
  // lock, so no job is queued once destroy has set the flag.
  MHD_suspend_connection(connection);
  server.jobs.push_back({connection, std::move(work)});
  server.jobsReady.notify_one();
  return true;
}

void workerLoop(WebServer &server) {
  for (;;) {
    WebServer::Job job;
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(server.jobsMutex);
      server.jobsReady.wait(lock, [&] { return server.jobsStopping || !server.jobs.empty(); });
      // The wait ends with an empty queue only when the server is stopping. Jobs still queued at
      // that point are run first, with `stopping` true, so that each of their connections is
      // resumed before the worker leaves.
      if (server.jobs.empty()) {
        return;
      }
      job = std::move(server.jobs.front());
      server.jobs.pop_front();
      stopping = server.jobsStopping;
    }
    // The work must be finished before the resume. From then on the library's thread may use, or
    // free, the Exchange or Stream that the job wrote to.
    job.work(stopping);
    MHD_resume_connection(job.connection);
  }
}

ssize_t readStream(void *cls, uint64_t, char *buffer, size_t max);

void freeStream(void *cls) { delete static_cast<Stream *>(cls); }

// Turns a WebAnswer into a library response in one of three ways: pulled from a source, pointing
// at a fixed body, or copied. A MHD_NO returned from here goes back through onRequest and makes
// the library close the connection.
MHD_Result queueAnswer(WebServer &server, MHD_Connection *connection, WebAnswer &answer) {
  MHD_Response *response = nullptr;
  if (answer.source) {
    auto *stream = new Stream;
    stream->server = &server;
    stream->connection = connection;
    stream->source = std::move(answer.source);
    // Once the response exists it owns the stream and frees it through freeStream when its last
    // reference goes. Only when creation fails is the stream still ours to delete.
    response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, streamBlock, readStream, stream, freeStream);
    if (response == nullptr) {
      delete stream;
    }
  } else if (answer.fixedBody != nullptr) {
    // The bytes are not copied, so the string behind fixedBody must stay unchanged until the
    // response is gone. The branch below copies because the callers' WebAnswer may be a local that
    // dies on return.
    response = MHD_create_response_from_buffer(
        answer.fixedBody->size(), const_cast<char *>(answer.fixedBody->data()), MHD_RESPMEM_PERSISTENT);
  } else {
    response = MHD_create_response_from_buffer(answer.body.size(), answer.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (response == nullptr) {
    return MHD_NO;
  }
  for (const auto &field : securityHeaders) {
    MHD_add_response_header(response, field.first.c_str(), field.second.c_str());
  }
  if (!answer.type.empty()) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.type.c_str());
  }
  for (const auto &field : answer.headers) {
    MHD_add_response_header(response, field.first.c_str(), field.second.c_str());
  }
  if (answer.close) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  // Queueing takes a reference of its own, so this drops only ours. If queueing failed, it frees
  // the response at once, and a stream with it.
  MHD_destroy_response(response);
  return result;
}

// A live stream with nothing to send waits aside until the timer wakes it.
// Under the idle list's lock from the source's look at the hub to the
// setting aside, so that news that comes in between is not missed.
ssize_t idleOrNext(Stream &stream) {
  WebServer &server = *stream.server;
  std::lock_guard<std::mutex> lock(server.idleMutex);
  // Tested under the same lock destroy takes to set it. A stream is therefore either in the list
  // before the last resumeIdle or ends here, and none is left suspended when the library's thread
  // is stopped.
  if (server.idleStopping) {
    return MHD_CONTENT_READER_END_OF_STREAM;
  }
  stream.last = stream.source->next(stream.pending);
  if (stream.last != BodyStep::idle) {
    return 0;
  }
  MHD_suspend_connection(stream.connection);
  server.idle.push_back(stream.connection);
  return 0;
}

ssize_t readStream(void *cls, uint64_t, char *buffer, size_t max) {
  Stream &stream = *static_cast<Stream *>(cls);
  // New data is asked for only when the last piece has gone out whole, and `last` is looked at
  // only then, so a source may return its final bytes together with `done`. With 40000 bytes
  // pending and a max of 16384, the calls hand on 16384, 16384 and 7232 bytes.
  if (stream.offset >= stream.pending.size()) {
    stream.pending.clear();
    stream.offset = 0;
    if (stream.last == BodyStep::done) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    if (stream.last == BodyStep::failed) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
    if (stream.source->readsStore()) {
      // The worker fills `pending` and `last` while the connection is suspended, so this function
      // does not run on the same stream meanwhile. The 0 returned means no bytes yet; after the
      // resume the library calls again and finds the piece at offset 0.
      Stream *s = &stream;
      bool posted = postJob(*stream.server, stream.connection, [s](bool stopping) {
        // A stop in mid-stream counts as failed rather than done, so the body ends with an error
        // and is not taken for a complete one.
        s->last = stopping ? BodyStep::failed : s->source->next(s->pending);
      });
      return posted ? 0 : MHD_CONTENT_READER_END_WITH_ERROR;
    }
    ssize_t ended = idleOrNext(stream);
    if (ended != 0) {
      return ended;
    }
    if (stream.pending.empty()) {
      return stream.last == BodyStep::done     ? MHD_CONTENT_READER_END_OF_STREAM
             : stream.last == BodyStep::failed ? MHD_CONTENT_READER_END_WITH_ERROR
                                               : 0;  // idle: set aside until woken
    }
  }
  size_t count = std::min(max, stream.pending.size() - stream.offset);
  std::memcpy(buffer, stream.pending.data() + stream.offset, count);
  stream.offset += count;
  return static_cast<ssize_t>(count);
}

// Names are stored in lower case because header names are case-insensitive and lookups such as
// "content-length" need one spelling. emplace keeps the first value when a name is repeated.
MHD_Result collectHeader(void *cls, MHD_ValueKind, const char *key, const char *value) {
  auto &headers = *static_cast<std::map<std::string, std::string> *>(cls);
  std::string name = key;
  for (char &c : name) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  headers.emplace(name, value != nullptr ? value : "");
  return MHD_YES;
}

MHD_Result refuse(WebServer &server, MHD_Connection *connection, Exchange &exchange, int status,
                  const std::string &message) {
  exchange.answered = true;
  WebAnswer answer = errorAnswer(status, message);
  answer.close = true;
  return queueAnswer(server, connection, answer);
}

// The client's address as text ("" when unknown).
std::string peerAddress(MHD_Connection *connection) {
  const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) {
    return "";
  }
  char text[INET6_ADDRSTRLEN] = "";
  const sockaddr *address = info->client_addr;
  if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(address)->sin6_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
  }
  return text;
}

// The first call, once the head is in: the request as the routes see it,
// and a body announced too large refused before any of it is read.
MHD_Result startExchange(WebServer &server, MHD_Connection *connection, const char *url, const char *method,
                         void **slot) {
  auto *exchange = new Exchange;
  *slot = exchange;
  Connection *c = connectionOf(connection);
  exchange->request.method = method;
  exchange->request.target = c != nullptr && !c->target.empty() ? c->target : url;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, collectHeader, &exchange->request.headers);
  exchange->request.peer = peerAddress(connection);
  // Only a length above bodyMax is refused: with the default of 16384, an announced 16384 passes
  // and 16385 gets a 413. A body sent without a length passes here and is counted in onRequest as
  // it arrives.
  auto length = exchange->request.headers.find("content-length");
  if (length != exchange->request.headers.end() &&
      std::strtoull(length->second.c_str(), nullptr, 10) > server.options.bodyMax) {
    return refuse(server, connection, *exchange, 413, "request too large");
  }
  return MHD_YES;
}

// The library calls this several times for one request: with an empty slot once the head is in,
// with each piece of the body, and with size 0 when the body is complete. After a job has resumed
// the connection it calls once more with size 0, and `ready` tells that call from the earlier one.
MHD_Result onRequest(void *cls, MHD_Connection *connection, const char *url, const char *method, const char *,
                     const char *upload, size_t *uploadSize, void **slot) {
  WebServer &server = *static_cast<WebServer *>(cls);
  auto *exchange = static_cast<Exchange *>(*slot);
  if (exchange == nullptr) {
    return startExchange(server, connection, url, method, slot);
  }
  if (*uploadSize > 0) {
    // Kept before the count is zeroed, since the zero is what tells the library that the whole
    // piece was consumed.
    size_t size = *uploadSize;
    *uploadSize = 0;
    if (exchange->answered) {
      return MHD_YES;
    }
    if (exchange->request.body.size() + size > server.options.bodyMax) {
      exchange->request.body.clear();
      return refuse(server, connection, *exchange, 413, "request too large");
    }
    exchange->request.body.append(upload, size);
    return MHD_YES;
  }
  if (exchange->answered) {
    return MHD_YES;
  }
  // The request is in, so its deadline stops here; otherwise the timer could cut a connection that
  // is only waiting for a worker.
  setReading(server, connection, false);
  if (exchange->ready) {
    exchange->answered = true;
    return queueAnswer(server, connection, exchange->answer);
  }
  // An answer made here runs on the library's thread and holds up every other connection
  // meanwhile, so readsStore must be true for any request whose answer may block on the store.
  if (!readsStore(exchange->request)) {
    exchange->answered = true;
    WebAnswer answer = answerRequest(server.context, exchange->request);
    return queueAnswer(server, connection, answer);
  }
  WebServer *s = &server;
  // The lambda keeps a bare pointer to the exchange. That holds because onCompleted, which deletes
  // it, does not come while the connection is suspended.
  bool posted = postJob(server, connection, [s, exchange](bool stopping) {
    exchange->answer = stopping ? errorAnswer(503, "the station is stopping")
                                : answerRequest(s->context, exchange->request);
    exchange->ready = true;
  });
  if (!posted) {
    exchange->answered = true;
    WebAnswer answer = errorAnswer(503, "the station is stopping");
    return queueAnswer(server, connection, answer);
  }
  return MHD_YES;
}

void onCompleted(void *cls, MHD_Connection *connection, void **slot, MHD_RequestTerminationCode) {
  delete static_cast<Exchange *>(*slot);
  *slot = nullptr;
  setReading(*static_cast<WebServer *>(cls), connection, true);
}

void onConnection(void *cls, MHD_Connection *connection, void **socketContext,
                  MHD_ConnectionNotificationCode code) {
  WebServer &server = *static_cast<WebServer *>(cls);
  std::lock_guard<std::mutex> lock(server.connectionsMutex);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto *c = new Connection;
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    c->fd = info != nullptr ? info->connect_fd : -1;
    c->started = Clock::now();
    server.connections.insert(c);
    *socketContext = c;
    return;
  }
  // Closed: the library closes the socket only after this, so that the
  // timer never cuts a descriptor that another connection took over.
  auto *c = static_cast<Connection *>(*socketContext);
  if (c != nullptr) {
    server.connections.erase(c);
    delete c;
    *socketContext = nullptr;
  }
}

// The request line's target as sent (the library hands on a decoded path
// without its query; the routes read both from the target).
void *onTarget(void *, const char *uri, MHD_Connection *connection) {
  Connection *c = connectionOf(connection);
  if (c != nullptr) {
    c->target = uri;
  }
  // The library uses this return value as the request's initial slot. It must be null, since
  // onRequest takes a null slot for the first call and would cast anything else to an Exchange.
  return nullptr;
}

// Cuts every connection whose request has not come in whole within its
// deadline (a client that sends its head a byte at a time).
void cutLateRequests(WebServer &server) {
  Clock::time_point limit = Clock::now() - std::chrono::seconds(server.options.requestSeconds);
  std::lock_guard<std::mutex> lock(server.connectionsMutex);
  for (Connection *c : server.connections) {
    // With requestSeconds at 10, a request begun more than 10 seconds ago and still coming in is
    // cut at the next tick. Shutting down makes the library see the end of the connection and
    // close it itself; `cut` keeps later ticks from repeating this.
    if (c->reading && !c->cut && c->started < limit && c->fd >= 0) {
      shutdown(c->fd, SHUT_RDWR);
      c->cut = true;
    }
  }
}

void resumeIdle(WebServer &server) {
  std::vector<MHD_Connection *> waking;
  {
    std::lock_guard<std::mutex> lock(server.idleMutex);
    // Swapped out so that the resumes run without the lock. A woken stream with nothing to send
    // can then join the new list at once without being woken again in this round.
    waking.swap(server.idle);
  }
  for (MHD_Connection *connection : waking) {
    MHD_resume_connection(connection);
  }
}

// Wakes the live streams when the hub has news or a keep-alive is due, and
// keeps the requests' deadlines.
void timerLoop(WebServer &server) {
  LiveHub &hub = *server.context.hub;
  uint64_t seen = hub.lastId();
  Clock::time_point keptAlive = Clock::now();
  const auto keepAlive = std::chrono::seconds(server.options.liveKeepAliveSeconds);
  while (!server.context.stopping) {
    hub.eventsAfter(seen, timerTick, server.context.stopping);
    // Read once and used for both the comparison and `seen`, so news that arrives after this line,
    // even during the batching sleep below, still differs in the next round.
    uint64_t last = hub.lastId();
    bool wake = last != seen;
    seen = last;
    if (Clock::now() - keptAlive >= keepAlive) {
      keptAlive = Clock::now();
      // Raised before resumeIdle, so the woken streams meet the new round when their sources are
      // asked again.
      server.context.keepAliveRound++;
      wake = true;
    }
    cutLateRequests(server);
    if (wake) {
      resumeIdle(server);
      std::this_thread::sleep_for(liveBatch);
    }
  }
}

bool readFile(const std::string &path, std::string &body) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream text;
  // An empty file sets the fail bit on `text`, not on `in`, so it counts as read, with an empty
  // body.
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
  // Keyed by request path and filled once at start, so a changed page file shows only after a
  // restart. A single unreadable file makes webStart fail.
  auto &files = server.context.files;
  for (const auto &file : page) {
    std::string path = server.options.pageDir + "/" + file.first;
    std::string body;
    if (!readFile(path, body)) {
      error = "cannot read the page file " + path;
      return false;
    }
    files[std::string("/") + file.first] = {file.second, body};
  }
  std::string chart;
  if (!readFile(server.options.chartJs, chart)) {
    error = "cannot read Chart.js at " + server.options.chartJs;
    return false;
  }
  files["/chart.js"] = {"text/javascript; charset=utf-8", chart};
  files["/"] = files["/index.html"];
  return true;
}

// The listening socket, bound exclusively: SO_REUSEADDR lets a restarted
// station bind while its old connections linger, and no SO_REUSEPORT, so a
// second server on the same port is refused rather than sharing it.
int listenSocket(const WebOptions &options, int &port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  bool v6 = options.host.find(':') != std::string::npos;
  if (v6) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(options.port));
    if (inet_pton(AF_INET6, options.host.c_str(), &in6->sin6_addr) != 1) {
      return -1;
    }
    length = sizeof *in6;
  } else {
    auto *in4 = reinterpret_cast<sockaddr_in *>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(options.port));
    if (inet_pton(AF_INET, options.host.c_str(), &in4->sin_addr) != 1) {
      return -1;
    }
    length = sizeof *in4;
  }
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (v6) {
    // Keeps an IPv6 socket to IPv6 clients, so binding "::" does not take the IPv4 port as well.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  if (bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength) != 0) {
    // close may overwrite errno, and webStart builds its message from it.
    int failure = errno;
    close(fd);
    errno = failure;
    return -1;
  }
  // Taken from the bound address, not the options, because port 0 lets the system choose one.
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                  : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
  return fd;
}

bool startDaemon(WebServer &server, int fd) {
  const WebOptions &o = server.options;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (o.host.find(':') != std::string::npos) {
    flags |= MHD_USE_IPv6;
  }
  // The arguments are variadic, so nothing converts them: each value must have exactly the type
  // its option expects, such as size_t for the memory limit and unsigned for the time-out. The
  // port argument is 0 because the socket is already bound.
  server.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, onRequest, &server, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
      o.connectionsMax, MHD_OPTION_PER_IP_CONNECTION_LIMIT, o.connectionsPerAddressMax,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, o.headMax, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(o.idleSeconds), MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_NOTIFY_COMPLETED,
      onCompleted, &server, MHD_OPTION_NOTIFY_CONNECTION, onConnection, &server, MHD_OPTION_URI_LOG_CALLBACK,
      onTarget, &server, MHD_OPTION_END);
  return server.daemon != nullptr;
}

// Stops in the order that leaves nothing set aside: no new work, the
// workers' work done (or refused) and their connections back, the idle
// streams back (they end at once), then the library's thread.
void destroy(WebServer *server) {
  if (server == nullptr) {
    return;
  }
  // Also runs on a server that webStart gave up halfway, hence the tests for a joinable timer and
  // a started daemon. The hub is woken so that the timer need not wait out its tick.
  server->context.stopping = true;
  if (server->context.hub != nullptr) {
    server->context.hub->wake();
  }
  if (server->timer.joinable()) {
    server->timer.join();
  }
  {
    std::lock_guard<std::mutex> lock(server->idleMutex);
    server->idleStopping = true;
  }
  resumeIdle(*server);
  {
    std::lock_guard<std::mutex> lock(server->jobsMutex);
    server->jobsStopping = true;
  }
  server->jobsReady.notify_all();
  for (std::thread &worker : server->workers) {
    worker.join();
  }
  if (server->daemon != nullptr) {
    MHD_stop_daemon(server->daemon);
  }
  // No lock is needed, as all the threads have ended. Connections closed by the library have
  // already removed themselves.
  for (Connection *c : server->connections) {
    delete c;
  }
  delete server;
}

}  // namespace

std::string defaultPageDir(const std::string &programPath) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so `dir` is empty and the path is
  // relative to the working directory. "/opt/bin/station" gives "/opt/bin/".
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
  // The last colon is the separator because an IPv6 address has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets then come off. Text without a colon leaves
  // the port empty and is refused.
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
  if (portText.empty() || *end != '\0' || value < 0 || value > 65535 || (!numeric && address != "localhost")) {
    error = "--http wants ADDR:PORT (e.g. 127.0.0.1:8080), not " + text;
    return false;
  }
  // listenSocket takes numeric addresses only, so the one accepted name is replaced here.
  host = address == "localhost" ? "127.0.0.1" : address;
  port = static_cast<int>(value);
  return true;
}

std::unique_ptr<WebServer, void (*)(WebServer *)> webStart(const WebOptions &options, RunStore &store,
                                                           LiveHub &hub, ExpectHandler expect, const json &models,
                                                           std::string &error) {
  std::unique_ptr<WebServer, void (*)(WebServer *)> server(new WebServer, destroy);
  server->options = options;
  RouteContext &context = server->context;
  context.rules = RouteRules{options.host, options.token, options.tokenReads, options.liveStreamsMax,
                             options.tokens};
  context.line = options.line;
  context.store = &store;
  context.hub = &hub;
  context.gauges = options.gauges;
  context.expect = std::move(expect);
  context.models = dumpJson(models);
  if (!loadFiles(*server, error)) {
    return {nullptr, destroy};
  }
  int fd = listenSocket(options, server->port);
  if (fd < 0) {
    error = "cannot listen on " + options.host + ":" + std::to_string(options.port) + ": " + std::strerror(errno);
    return {nullptr, destroy};
  }
  if (!startDaemon(*server, fd)) {
    close(fd);
    error = "cannot listen on " + options.host + ":" + std::to_string(options.port) +
            ": the HTTP server did not start";
    return {nullptr, destroy};
  }
  WebServer *s = server.get();
  // Started after the daemon, so a failed start leaves no threads to join; jobs posted earlier
  // wait in the queue. At least one worker is needed, or a suspended request would never be
  // resumed.
  for (int i = 0; i < std::max(1, options.workers); i++) {
    server->workers.emplace_back([s] { workerLoop(*s); });
  }
  server->timer = std::thread([s] { timerLoop(*s); });
  return server;
}

int webPort(const WebServer &server) { return server.port; }

}  // namespace web
