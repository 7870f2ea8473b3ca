// The page's requests about the line rather than the runs: the golden set
// (GET and POST /api/golden), the fixtures (GET /api/fixtures, POST
// /api/fixtures/ID/serviced), the audit of every change (GET /api/audit),
// and the station's attention as /api/stats and /metrics show it. Who made
// a change is the name of the token it carried (the token file's
// "TOKEN NAME" lines) or, without tokens, the name the page sends in
// X-Station-Operator; with the client's address, each change is audited in
// the transaction that makes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "webRoutes.h"

namespace web {

// Who made a change.
struct ChangeBy {
  std::string address;
  std::string name;
};

// The header that carries the operator's name when no token names one, and
// its bound in bytes.
extern const char *const operatorHeader;
constexpr size_t operatorNameMax = 64;

// Audit entries a page of GET /api/audit holds by default and at most.
constexpr int auditPageDefault = 50;
constexpr int auditPageMax = 500;

// What the routes read and change of the line. Safe to call from any of
// the server's threads.
class LineStore {
 public:
  virtual ~LineStore() = default;
  // The attention in force: [{"kind", "message", "since"}].
  virtual json attention() = 0;
  // {"golden": [{"serial_number", "added"}]}
  virtual StoreStatus golden(json &document, std::string &error) = 0;
  // Adds or removes a golden unit, audited: {"serial_number", "golden",
  // "changed"}. A refusal of the set (full, a bad serial number) is
  // notFound with its reason.
  virtual StoreStatus setGolden(const ChangeBy &by, const std::string &serial, bool golden, json &answer,
                                std::string &error) = 0;
  // {"fixtures": [{"id", "cycles", "last_cycle", "limit_reached", "serviced"}]}
  virtual StoreStatus fixtures(json &document, std::string &error) = 0;
  // Resets a fixture's count, audited: {"fixture", "cycles_before",
  // "cycles"}; notFound for a fixture the database does not know.
  virtual StoreStatus fixtureServiced(const ChangeBy &by, const std::string &fixture, json &answer,
                                      std::string &error) = 0;
  // Audits the next run's work order before it is set (`order`: the fields
  // of POST /api/expect), with the order in force as the old value.
  virtual StoreStatus auditWorkOrder(const ChangeBy &by, const json &order, std::string &error) = 0;
  // {"entries": [{"id", "time", "station", "address", "operator", "change",
  // "subject", "old", "new"}], "next": ID | null}, newest first, ids below
  // `beforeId` (0: from the newest).
  virtual StoreStatus audit(int64_t beforeId, int limit, json &document, std::string &error) = 0;
};

// Reads the token file: a token a line, optionally followed by white space
// and its operator's name (a line without one is named "token N", N its
// place among the tokens); empty lines and lines starting with '#' are
// skipped. False when there is no token.
bool readTokens(const std::string &path, std::vector<OperatorToken> &tokens, std::string &error);

// Who a request comes from (its token's name, else the page's header,
// bounded and made printable).
ChangeBy changeBy(const RouteContext &context, const WebRequest &request);

// Whether the request is one of the line's that reads or writes the store.
bool lineReadsStore(const std::string &method, const std::string &path);

// Answers the line's requests: false when the path is none of them.
bool answerLine(RouteContext &context, const WebRequest &request, const std::string &path,
                const std::multimap<std::string, std::string> &params, WebAnswer &answer);

// POST /api/expect's audit, once its body is known good (`order`, its
// fields): false with the refusal when the audit cannot be written (then
// the order must not be set). A model the catalogue lacks is no change.
bool auditExpect(RouteContext &context, const WebRequest &request, const json &order, WebAnswer &refusal);

// The attention entries, [] without a line store.
json attentionOf(RouteContext &context);

}  // namespace web
