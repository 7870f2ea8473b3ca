// The page's requests and answers without the network: a request as the
// server has read it (method, target, headers, body) goes in, an answer
// (status, headers, a body or a source of one) comes out. The server in
// webServer.cpp only moves bytes and decides which thread runs what; the
// fuzzer drives these same functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "liveHub.h"
#include "metrics.h"
#include "stationRecord.h"
#include "webApi.h"

namespace web {

// The next run's work order from POST /api/expect: a model number, an
// optional serial number and the run type (the station's --run-type when
// the request names none). Returns false with a message when the station
// refuses it (unknown model); the server answers 400 with that message.
using ExpectHandler = std::function<bool(int model, const std::optional<std::string> &serialNumber,
                                         const std::optional<station::RunType> &runType, std::string &error)>;

// A token of the token file and the name of the operator who holds it.
struct OperatorToken {
  std::string token;
  std::string name;
};

// What the routes need to know of the server's settings.
struct RouteRules {
  std::string host;         // the address bound: loopback or not decides the Host rule
  std::string token;        // "" when none was given
  bool tokenReads = false;  // the API's GETs need the token too
  size_t liveStreamsMax = 8;
  // Every token that is taken, with its operator's name; empty: `token` alone.
  std::vector<OperatorToken> tokens;
};

class LineStore;  // lineRoutes.h

// What every answer is made from; shared by the server's threads (the
// store and the handler are safe to call from any of them, the rest is
// read only once serving).
struct RouteContext {
  RouteRules rules;
  RunStore *store = nullptr;
  LiveHub *hub = nullptr;
  StationGauges *gauges = nullptr;  // null: no reader (the metrics say what they can)
  ExpectHandler expect;
  LineStore *line = nullptr;                                         // null: no golden set, fixtures or audit
  std::string models;                                                // the catalogue document, as sent
  std::map<std::string, std::pair<std::string, std::string>> files;  // path: type, body
  std::atomic<size_t> liveStreams{0};
  std::atomic<uint64_t> keepAliveRound{0};  // raised by the server each keep-alive period
  std::atomic<bool> stopping{false};
};

struct WebRequest {
  std::string method;
  std::string target;                          // the request line's target as sent
  std::map<std::string, std::string> headers;  // names in lower case, first of each kept
  std::string body;
  std::string peer;  // the client's address ("" when unknown)
};

// A body that comes in pieces after the answer's head.
enum class BodyStep { more, idle, done, failed };

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Appends the next piece to `out`: more (something was appended), idle
  // (nothing now: ask again once the live hub has news or a keep-alive is
  // due), done (the body is complete), failed (cut the answer).
  virtual BodyStep next(std::string &out) = 0;
  // Whether next() reads the store (and may take as long as it does).
  virtual bool readsStore() const = 0;
};

struct WebAnswer {
  int status = 200;
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  const std::string *fixedBody = nullptr;  // a page file: lives as long as the server
  std::unique_ptr<BodySource> source;      // a body streamed in pieces
  bool close = false;                      // the connection ends after this answer
};

// The security headers that every answer carries.
extern const std::vector<std::pair<std::string, std::string>> securityHeaders;

// Splits a request target into its path and its query parameters,
// percent-decoded ('+' is a space in the query). False with a message for
// a bad escape, a NUL, or a parameter with more than one '='.
bool parseTarget(const std::string &target, std::string &path, std::multimap<std::string, std::string> &params,
                 std::string &error);

// Whether a request of this method and target needs the store (and so a
// thread that may wait on the database).
bool readsStore(const WebRequest &request);

// The answer to one request. Never throws; any input is answered.
WebAnswer answerRequest(RouteContext &context, const WebRequest &request);

// An error answer: the JSON error document with its status.
WebAnswer errorAnswer(int status, const std::string &message);

// Whether a host (a numeric address or "localhost") is this machine's loopback.
bool isLoopback(const std::string &host);

// Whether two secrets are equal, in a time that does not depend on where
// they first differ.
bool sameSecret(const std::string &given, const std::string &expected);

// The token of the rules that `given` is (each compared in constant time),
// null when none.
const OperatorToken *tokenMatch(const RouteRules &rules, const std::string &given);

// A request header by its lower-case name, "" when absent.
std::string header(const WebRequest &request, const char *name);

// A JSON answer.
WebAnswer jsonAnswer(int status, const json &document);

// Whether a POST may change anything: JSON, from this server's own origin,
// with the token where one is required; false with the refusal otherwise.
bool postAllowed(const RouteContext &context, const WebRequest &request, WebAnswer &refusal);

}  // namespace web
