// The station's web page and its JSON API (station --http ADDR:PORT).
//
// One event thread (libmicrohttpd's, over epoll) holds every connection, so
// that a slow client costs a socket, not a thread. Requests are bounded:
// connections in all and per client address, the memory of a request's
// head (an answer 431, or the connection closed), its body (413 before more
// than bodyMax is read), and the time from a request's first byte to its
// last (requestSeconds, then the connection is cut); an idle connection
// ends after idleSeconds. What reads the store runs on a few worker threads
// while its connection waits aside; live streams wait aside too and are
// woken when the hub has news or a keep-alive is due.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "liveHub.h"
#include "webApi.h"
#include "webRoutes.h"

namespace web {

struct WebOptions {
  std::string host = "127.0.0.1";
  int port = 8080;  // 0: any free port (tests)
  // Required in "Authorization: Bearer TOKEN" by every POST when set. When
  // the server is bound to an address other than loopback and no token is
  // set, every POST is refused.
  std::string token;
  // The API's GETs need the token too (the header, or the page's cookie
  // station-token); the page's own files stay open.
  bool tokenReads = false;
  // Every token with its operator's name (the token file's lines); the
  // first is `token`.
  std::vector<OperatorToken> tokens;
  StationGauges *gauges = nullptr;  // what GET /metrics reads of the station
  LineStore *line = nullptr;        // the golden set, fixtures and audit; null: none
  std::string pageDir;              // index.html, app.js, style.css
  std::string chartJs;              // the Chart.js build the page loads as /chart.js
  size_t bodyMax = 16 * 1024;
  size_t headMax = 16 * 1024;  // a connection's memory for a request's head
  unsigned connectionsMax = 512;
  unsigned connectionsPerAddressMax = 64;
  int requestSeconds = 10;  // first byte to last of a request (head and body)
  int idleSeconds = 10;     // a connection that moves no byte
  size_t liveStreamsMax = 32;
  int liveKeepAliveSeconds = 15;  // a comment on an idle stream this often
  int workers = 4;                // threads that read the store
};

// Where the page's files and Chart.js are found: the installed share
// directory beside the program, else the source tree it was built from.
std::string defaultPageDir(const std::string &programPath);
extern const char *const defaultChartJs;

// Parses ADDR:PORT (ADDR may be a bracketed IPv6 address); "" gives the
// default 127.0.0.1:8080.
bool parseHttpAddress(const std::string &text, std::string &host, int &port, std::string &error);

struct WebServer;

// Binds and starts serving on a thread of its own. The store, the hub and
// the handler must outlive the server. `models` is the catalogue as the
// page shows it: [{number, name, wiring: [{tester_pin, dut_pin, dut_number,
// dut_name}]}]. Null with a message when the address cannot be bound (it is
// bound exclusively: a second server on the same port is refused) or the
// page's files cannot be read.
std::unique_ptr<WebServer, void (*)(WebServer *)> webStart(const WebOptions &options, RunStore &store,
                                                           LiveHub &hub, ExpectHandler expect, const json &models,
                                                           std::string &error);

// The port actually bound (for port 0).
int webPort(const WebServer &server);

}  // namespace web
