// The station's web page and its JSON API (station --http ADDR:PORT).
//
// One server thread accepts; a pool of worker threads answers. Requests are
// bounded: the request line and headers by the HTTP library (8 KiB each),
// a body by bodyMax, a read or write stalled for ioTimeout ends the
// connection, and at most liveStreamsMax live streams are open at once (each
// holds a worker while open).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "liveHub.h"
#include "webApi.h"

namespace web {

struct WebOptions {
  std::string host = "127.0.0.1";
  int port = 8080;           // 0: any free port (tests)
  // Required in "Authorization: Bearer TOKEN" by every POST when set. When
  // the server is bound to an address other than loopback and no token is
  // set, every POST is refused.
  std::string token;
  std::string pageDir;       // index.html, app.js, style.css
  std::string chartJs;       // the Chart.js build the page loads as /chart.js
  size_t bodyMax = 16 * 1024;
  int ioTimeoutSeconds = 5;
  size_t liveStreamsMax = 8;
  int liveKeepAliveSeconds = 15;  // a comment on an idle stream this often
  int workers = 24;
};

// Where the page's files and Chart.js are found: the installed share
// directory beside the program, else the source tree it was built from.
std::string defaultPageDir(const std::string &programPath);
extern const char *const defaultChartJs;

// Parses ADDR:PORT (ADDR may be a bracketed IPv6 address); "" gives the
// default 127.0.0.1:8080.
bool parseHttpAddress(const std::string &text, std::string &host, int &port, std::string &error);

bool isLoopback(const std::string &host);

// Reads the token file: its first line, without surrounding white space;
// an empty token is an error.
bool readTokenFile(const std::string &path, std::string &token, std::string &error);

// The next run's work order from POST /api/expect: a model number and an
// optional serial number. Returns false with a message when the station
// refuses it (unknown model); the server answers 400 with that message.
using ExpectHandler =
    std::function<bool(int model, const std::optional<std::string> &serialNumber, std::string &error)>;

struct WebServer;

// Binds and starts serving on a thread of its own. The store, the hub and
// the handler must outlive the server. `models` is the catalogue as the
// page shows it: [{number, name, wiring: [{tester_pin, dut_pin, dut_number,
// dut_name}]}]. Null with a message when the address cannot be bound or the
// page's files cannot be read.
std::unique_ptr<WebServer, void (*)(WebServer *)> webStart(const WebOptions &options, RunStore &store,
                                                          LiveHub &hub, ExpectHandler expect,
                                                          const json &models, std::string &error);

// The port actually bound (for port 0).
int webPort(const WebServer &server);

}  // namespace web
