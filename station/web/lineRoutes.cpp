/*
 * Turns the page's requests about the golden set, the fixtures and the audit into calls on the
 * context's LineStore, and the store's status into an HTTP answer. answerLine picks the route; the
 * two POST handlers pass postAllowed first, then check the body and the names, and only then call
 * the store with the identity changeBy worked out. auditExpect stands apart: it writes the audit
 * of a work order that is set elsewhere, and its result decides whether that may go on. Nothing
 * here keeps state between requests.
 */
#include "lineRoutes.h"

#include <cstdlib>
#include <fstream>

#include "catalogue.h"

namespace web {

const char *const operatorHeader = "x-station-operator";

namespace {

const std::string goldenPath = "/api/golden";
const std::string fixturesPath = "/api/fixtures";
const std::string auditPath = "/api/audit";
const std::string servicedSuffix = "/serviced";

// Text an operator typed, as the audit keeps it: control bytes dropped,
// white space at the ends trimmed, at most `max` bytes (not cut inside a
// UTF-8 sequence).
std::string printableName(const std::string &text, size_t max) {
  std::string out;
  // The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass the test; as a signed char
  // they would be negative and be dropped as control bytes.
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
    }
  }
  size_t first = out.find_first_not_of(' ');
  out = first == std::string::npos ? "" : out.substr(first, out.find_last_not_of(' ') - first + 1);
  if (out.size() > max) {
    size_t cut = max;
    // Looks at the first byte to be dropped: while it is a UTF-8 continuation byte, the cut would
    // split a character, so it moves back. With max 64 and a two-byte letter at bytes 63 and 64,
    // byte 64 is a continuation, the cut becomes 63 and the whole letter goes.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) {
      cut--;
    }
    out.resize(cut);
  }
  return out;
}

// A name of the line (a serial number, a fixture's id): 1 to max bytes,
// none of them a control byte.
bool plainName(const std::string &text, size_t max) {
  // Comparing with the cleaned text also refuses a space at either end, since printableName would
  // trim it. The name is refused rather than repaired, so the store is never asked about a
  // different unit than the one sent.
  return !text.empty() && text.size() <= max && printableName(text, max) == text;
}

// Maps a store's failure to an answer. The caller chooses what notFound means: 400 for a golden
// unit the set refuses, 404 for a fixture that is unknown. Callers handle ok themselves; if it did
// arrive here it would end as a 500.
WebAnswer lineError(StoreStatus status, int refusedStatus, const std::string &error) {
  switch (status) {
    case StoreStatus::ok:
      break;
    case StoreStatus::notFound:
      return errorAnswer(refusedStatus, error);
    case StoreStatus::unavailable:
      return errorAnswer(503, "database unavailable: " + error);
  }
  return errorAnswer(500, error);
}

// A POST's body: a JSON object with no other fields than `known` (an empty
// body is an empty object).
bool bodyObject(const WebRequest &request, const std::vector<std::string> &known, json &body, WebAnswer &refusal) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // test turns into a 400 instead of a throw.
  body = request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    refusal = errorAnswer(400, "the body is not a JSON object");
    return false;
  }
  for (const auto &item : body.items()) {
    bool ok = false;
    for (const std::string &k : known) {
      ok = ok || item.key() == k;
    }
    if (!ok) {
      // The echoed field name is cut to 40 bytes, so a huge key does not come back in the answer.
      refusal = errorAnswer(400, "unknown field " + item.key().substr(0, 40));
      return false;
    }
  }
  return true;
}

WebAnswer postGolden(RouteContext &context, const WebRequest &request) {
  WebAnswer refusal;
  json body;
  // The order matters: postAllowed runs first, so a request it refuses never has its body parsed.
  // Whichever check fails has filled in the refusal.
  if (!postAllowed(context, request, refusal) ||
      !bodyObject(request, {"serial_number", "golden"}, body, refusal)) {
    return refusal;
  }
  auto serial = body.find("serial_number");
  if (serial == body.end() || !serial->is_string() || !plainName(serial->get<std::string>(), 200)) {
    return errorAnswer(400, "serial_number: 1 to 200 printable characters");
  }
  auto golden = body.find("golden");
  if (golden == body.end() || !golden->is_boolean()) {
    return errorAnswer(400, "golden: true (add the unit to the golden set) or false (remove it)");
  }
  json answer;
  std::string error;
  StoreStatus status = context.line->setGolden(changeBy(context, request), serial->get<std::string>(),
                                               golden->get<bool>(), answer, error);
  return status == StoreStatus::ok ? jsonAnswer(200, answer) : lineError(status, 400, error);
}

WebAnswer postServiced(RouteContext &context, const WebRequest &request, const std::string &fixture) {
  WebAnswer refusal;
  json body;
  // The empty list of known fields means that only an empty body or {} is accepted; the fixture
  // comes from the path alone.
  if (!postAllowed(context, request, refusal) || !bodyObject(request, {}, body, refusal)) {
    return refusal;
  }
  if (!plainName(fixture, 64)) {
    return errorAnswer(400, "a fixture's id is 1 to 64 printable characters");
  }
  json answer;
  std::string error;
  StoreStatus status = context.line->fixtureServiced(changeBy(context, request), fixture, answer, error);
  return status == StoreStatus::ok ? jsonAnswer(200, answer) : lineError(status, 404, error);
}

// Parses a whole decimal number from 1 to high, and leaves out untouched on failure, so the
// caller's default survives.
bool positive(const std::string &text, int64_t high, int64_t &out) {
  char *end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  // strtoll would skip leading white space and take a sign, so the first character must be a
  // digit: "+5" and " 5" are refused, and "5x" fails on the end pointer. At most 18 digits always
  // fit in 64 bits, so a saturated result is never accepted.
  if (text.empty() || text.size() > 18 || *end != '\0' || text[0] < '0' || text[0] > '9' || value < 1 ||
      value > high) {
    return false;
  }
  out = value;
  return true;
}

WebAnswer getAudit(RouteContext &context, const std::multimap<std::string, std::string> &params) {
  // An after of 0 asks for the newest entries, and only leaving the parameter out gives it:
  // positive refuses an explicit 0.
  int64_t limit = auditPageDefault, after = 0;
  for (const auto &[name, value] : params) {
    bool ok = (name == "limit" && positive(value, auditPageMax, limit)) ||
              (name == "after" && positive(value, INT64_MAX / 2, after));
    // An unknown name leaves ok false and gets the same 400 as a bad value. The count catches a
    // parameter given twice, which a multimap would otherwise let through with the last one
    // winning.
    if (!ok || params.count(name) > 1) {
      return errorAnswer(400, "bad parameter " + name.substr(0, 40) + ": limit is 1.." +
                                  std::to_string(auditPageMax) + ", after an entry's id (each given once)");
    }
  }
  json document;
  std::string error;
  StoreStatus status = context.line->audit(after, static_cast<int>(limit), document, error);
  return status == StoreStatus::ok ? jsonAnswer(200, document) : lineError(status, 404, error);
}

bool isRead(const std::string &method) { return method == "GET" || method == "HEAD"; }

// The fixture a path of POST /api/fixtures/ID/serviced names; "" when it is
// none.
std::string servicedFixture(const std::string &path) {
  std::string prefix = fixturesPath + "/";
  // The length must exceed prefix and suffix together, which leaves at least one byte for the id
  // and keeps the two from overlapping: "/api/fixtures/serviced" (22 bytes, against 14 + 9) names
  // no fixture, while "/api/fixtures/F1/serviced" (25) leaves the 2 bytes of "F1".
  if (path.size() <= prefix.size() + servicedSuffix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
      path.compare(path.size() - servicedSuffix.size(), servicedSuffix.size(), servicedSuffix) != 0) {
    return "";
  }
  return path.substr(prefix.size(), path.size() - prefix.size() - servicedSuffix.size());
}

}  // namespace

bool readTokens(const std::string &path, std::vector<OperatorToken> &tokens, std::string &error) {
  tokens.clear();
  std::ifstream in(path);
  if (!in) {
    error = "cannot read the token file " + path;
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') {
      continue;
    }
    // The token ends at the first white space and the rest of the line is the name, which may hold
    // spaces itself. A carriage return from a CRLF file ends the token too, or is dropped from the
    // name as a control byte.
    size_t end = line.find_first_of(" \t\r", first);
    OperatorToken t;
    t.token = line.substr(first, end == std::string::npos ? std::string::npos : end - first);
    t.name = end == std::string::npos ? "" : printableName(line.substr(end), operatorNameMax);
    if (t.name.empty()) {
      // Counts the tokens kept so far, not the lines: after one token and two comment lines, the
      // next unnamed one is "token 2".
      t.name = "token " + std::to_string(tokens.size() + 1);
    }
    tokens.push_back(t);
  }
  if (tokens.empty()) {
    error = "the token file " + path + " holds no token";
    return false;
  }
  return true;
}

// A matched token's name wins over the header, which the client can set to anything. A request
// without a matching named token falls back to the header, and the name stays empty if that holds
// nothing printable.
ChangeBy changeBy(const RouteContext &context, const WebRequest &request) {
  ChangeBy by;
  by.address = request.peer;
  const RouteRules &rules = context.rules;
  const std::string authorization = header(request, "authorization");
  if (!rules.token.empty() && authorization.compare(0, 7, "Bearer ") == 0) {
    const OperatorToken *t = tokenMatch(rules, authorization.substr(7));
    if (t != nullptr && !t->name.empty()) {
      by.name = t->name;
      return by;
    }
  }
  by.name = printableName(header(request, operatorHeader), operatorNameMax);
  return by;
}

// POST /api/expect counts although answerLine does not serve it, because auditExpect writes to the
// store for it. A method that answerLine would refuse with 405 does not count, as no store is
// touched.
bool lineReadsStore(const std::string &method, const std::string &path) {
  if (isRead(method)) {
    return path == goldenPath || path == fixturesPath || path == auditPath;
  }
  return method == "POST" && (path == goldenPath || path == "/api/expect" || !servicedFixture(path).empty());
}

// True means that answer is filled in, with an error as well as with a document; false leaves
// answer untouched for the caller to try elsewhere. Without a line store these paths are treated
// as not the line's at all.
bool answerLine(RouteContext &context, const WebRequest &request, const std::string &path,
                const std::multimap<std::string, std::string> &params, WebAnswer &answer) {
  std::string fixture = servicedFixture(path);
  if (context.line == nullptr ||
      (path != goldenPath && path != fixturesPath && path != auditPath && fixture.empty())) {
    return false;
  }
  std::string error;
  json document;
  StoreStatus status = StoreStatus::ok;
  if (isRead(request.method) && path == goldenPath) {
    status = context.line->golden(document, error);
  } else if (isRead(request.method) && path == fixturesPath) {
    status = context.line->fixtures(document, error);
  } else if (isRead(request.method) && path == auditPath) {
    answer = getAudit(context, params);
    return true;
  } else if (request.method == "POST" && path == goldenPath) {
    answer = postGolden(context, request);
    return true;
  } else if (request.method == "POST" && !fixture.empty()) {
    answer = postServiced(context, request, fixture);
    return true;
  } else {
    // The path is known but the method does not fit it, as with POST /api/audit or GET on a
    // fixture's serviced path.
    answer = errorAnswer(405, "method not allowed");
    return true;
  }
  answer = status == StoreStatus::ok ? jsonAnswer(200, document) : lineError(status, 404, error);
  return true;
}

// Must be called before the order is set, since the store records the order in force as the old
// value. True means go on, which includes the cases where there is nothing to audit: no line
// store, or no integer model that the catalogue holds.
bool auditExpect(RouteContext &context, const WebRequest &request, const json &order, WebAnswer &refusal) {
  auto model = order.find("model");
  if (context.line == nullptr || model == order.end() || !model->is_number_integer() ||
      station::catalogueModel(model->get<int>()) == nullptr) {
    return true;
  }
  std::string error;
  StoreStatus status = context.line->auditWorkOrder(changeBy(context, request), order, error);
  if (status != StoreStatus::ok) {
    // Any failure of the store, whatever its status, blocks the change, so no work order takes
    // effect without its audit entry.
    refusal = errorAnswer(503, "the change cannot be audited, so it is not made: " + error);
    return false;
  }
  return true;
}

json attentionOf(RouteContext &context) {
  return context.line != nullptr ? context.line->attention() : json::array();
}

}  // namespace web
