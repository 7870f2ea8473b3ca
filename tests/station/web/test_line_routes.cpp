// The line's routes over a line store of the test's own: the token file's
// operators, who a change is made by (a token's name, else the page's
// header, cleaned), which requests go to a worker, and what each route
// hands the store or refuses; the attention in /api/stats and /metrics.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "lineRoutes.h"

namespace {

// Drives the line's routes in one process, without a socket. The token test writes small files and
// reads them back through web::readTokens. The other tests use a fixture whose send() builds a
// request and passes it to web::answerRequest, with a FakeLine as the line store; the fake notes
// each call as text and answers with a status that the test sets beforehand. A test therefore
// checks both the HTTP status and what reached the store. The fake's notes and status last for the
// whole test, so tests reset them between cases where it matters.
std::string tokenFile(const std::string &text) {
  // mkstemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/station-tokens-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  // The temporary stream is flushed and closed at the end of this statement, so the text is on
  // disk before the path is returned. The caller unlinks the file.
  std::ofstream(path) << text;
  return path;
}

TEST(LineTokens, EachLineATokenAndItsOperator) {
  struct Case {
    const char *text;
    bool ok;
    std::vector<std::pair<std::string, std::string>> tokens;
  };
  // A token without a name is numbered by its place among the tokens, not by its line: t-3 stands
  // on the fifth line but is the third token, so it becomes "token 3". Blanks at the ends go,
  // blanks inside a name stay, and control bytes are dropped without a space in their place. A
  // file that yields no token is refused.
  const Case cases[] = {
      {"s3cret\n", true, {{"s3cret", "token 1"}}},
      {"  s3cret  \r\n", true, {{"s3cret", "token 1"}}},
      {"# operators\n\nt-ana ana\nt-bo\tBo  Lindqvist \r\nt-3\n",
       true,
       {{"t-ana", "ana"}, {"t-bo", "Bo  Lindqvist"}, {"t-3", "token 3"}}},
      {"t-x name\x01with\x1b control\n", true, {{"t-x", "namewith control"}}},
      {"", false, {}},
      {"\n# nothing\n   \n", false, {}},
  };
  for (const Case &c : cases) {
    std::string path = tokenFile(c.text), error;
    std::vector<web::OperatorToken> tokens;
    EXPECT_EQ(web::readTokens(path, tokens, error), c.ok) << c.text;
    std::vector<std::pair<std::string, std::string>> got;
    for (const web::OperatorToken &t : tokens) {
      got.push_back({t.token, t.name});
    }
    EXPECT_EQ(got, c.tokens) << c.text;
    unlink(path.c_str());
  }
  std::string path = tokenFile("t-long " + std::string(100, 'n') + "\n"), error;
  std::vector<web::OperatorToken> tokens;
  // Must stop the test on failure, because the next line reads tokens[0].
  ASSERT_TRUE(web::readTokens(path, tokens, error));
  EXPECT_EQ(tokens[0].name, std::string(web::operatorNameMax, 'n'));
  unlink(path.c_str());
  EXPECT_FALSE(web::readTokens("/nonexistent/tokens", tokens, error));
}

// What the routes handed the store.
struct FakeLine : web::LineStore {
  // One text per call, the method's short name followed by its arguments, so that a case can state
  // the expected call as a single string.
  std::vector<std::string> calls;
  web::ChangeBy by;
  // Returned by each method below except attention(). The documents and error texts are filled in
  // whatever it is, so a route has to go by the status.
  web::StoreStatus status = web::StoreStatus::ok;
  web::json entries = web::json::array();

  web::json attention() override { return entries; }
  web::StoreStatus golden(web::json &document, std::string &) override {
    calls.push_back("golden");
    document = {{"golden", web::json::array()}};
    return status;
  }
  web::StoreStatus setGolden(const web::ChangeBy &b, const std::string &serial, bool golden, web::json &answer,
                             std::string &error) override {
    calls.push_back("setGolden " + serial + (golden ? " true" : " false"));
    by = b;
    answer = {{"changed", true}};
    error = "refused";
    return status;
  }
  web::StoreStatus fixtures(web::json &document, std::string &) override {
    calls.push_back("fixtures");
    document = {{"fixtures", web::json::array()}};
    return status;
  }
  web::StoreStatus fixtureServiced(const web::ChangeBy &b, const std::string &fixture, web::json &answer,
                                   std::string &error) override {
    calls.push_back("serviced " + fixture);
    by = b;
    answer = web::json::object();
    error = "no such fixture";
    return status;
  }
  web::StoreStatus auditWorkOrder(const web::ChangeBy &b, const web::json &order, std::string &error) override {
    // dump() writes the keys sorted, so the expected text has "model" before "serial_number"
    // whatever order the request used.
    calls.push_back("order " + order.dump());
    by = b;
    error = "disk full";
    return status;
  }
  web::StoreStatus audit(int64_t beforeId, int limit, web::json &document, std::string &) override {
    calls.push_back("audit " + std::to_string(beforeId) + " " + std::to_string(limit));
    document = {{"entries", web::json::array()}, {"next", nullptr}};
    return status;
  }
};

struct LineRoutes : ::testing::Test {
  FakeLine line;
  web::RouteContext context;
  // Set when the work order callback runs; it shows whether an order was really passed on or
  // stopped before that.
  bool expected = false;

  void SetUp() override {
    context.rules.host = "127.0.0.1";
    context.line = &line;
    // The assignment is also the return value: the callback accepts any model it is given.
    context.expect = [this](int, const std::optional<std::string> &, const std::optional<station::RunType> &,
                            std::string &) { return expected = true; };
  }

  web::WebAnswer send(const std::string &method, const std::string &target, const std::string &body,
                      std::map<std::string, std::string> headers = {}) {
    web::WebRequest r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.peer = "127.0.0.1";
    r.headers = std::move(headers);
    // Set after the caller's headers are taken over, so these two win over whatever a case passes.
    // The loopback host and the JSON type keep a request from being refused for reasons the test
    // is not about.
    r.headers["host"] = "127.0.0.1:8080";
    r.headers["content-type"] = "application/json";
    return web::answerRequest(context, r);
  }
};

TEST_F(LineRoutes, EachRouteReachesTheStoreOrIsRefused) {
  struct Case {
    const char *method, *target, *body;
    int status;
    const char *call;  // "" for none
  };
  // A refused request must leave the store untouched, hence the empty call beside each 400 and
  // 405. The fixture's name is decoded before it reaches the store (F%2F1 arrives as F/1). The
  // audit's `after` is handed on as beforeId, with 0 and a limit of 50 when the query names
  // neither; 500 is the highest limit taken here.
  const Case cases[] = {
      {"GET", "/api/golden", "", 200, "golden"},
      {"POST", "/api/golden", R"({"serial_number": "G1", "golden": true})", 200, "setGolden G1 true"},
      {"POST", "/api/golden", R"({"serial_number": "G1", "golden": false})", 200, "setGolden G1 false"},
      {"POST", "/api/golden", R"({"serial_number": "G1"})", 400, ""},
      {"POST", "/api/golden", R"({"serial_number": "", "golden": true})", 400, ""},
      {"POST", "/api/golden", R"({"serial_number": "G\u0001", "golden": true})", 400, ""},
      {"POST", "/api/golden", R"({"serial_number": 7, "golden": true})", 400, ""},
      {"POST", "/api/golden", R"({"serial_number": "G1", "golden": 1})", 400, ""},
      {"POST", "/api/golden", R"({"serial_number": "G1", "golden": true, "why": "x"})", 400, ""},
      {"POST", "/api/golden", "[1]", 400, ""},
      {"DELETE", "/api/golden", "", 405, ""},
      {"GET", "/api/fixtures", "", 200, "fixtures"},
      {"POST", "/api/fixtures/F%2F1/serviced", "", 200, "serviced F/1"},
      {"POST", "/api/fixtures/F1/serviced", "{}", 200, "serviced F1"},
      {"POST", "/api/fixtures/F1/serviced", R"({"cycles": 0})", 400, ""},
      {"POST", "/api/fixtures//serviced", "", 405, ""},
      {"GET", "/api/fixtures/F1/serviced", "", 405, ""},
      {"GET", "/api/audit", "", 200, "audit 0 50"},
      {"GET", "/api/audit?limit=500&after=17", "", 200, "audit 17 500"},
      {"GET", "/api/audit?limit=501", "", 400, ""},
      {"GET", "/api/audit?after=0", "", 400, ""},
      {"GET", "/api/audit?limit=2&limit=3", "", 400, ""},
      {"GET", "/api/audit?page=2", "", 400, ""},
      {"POST", "/api/expect", R"({"model": 12, "serial_number": "G1"})", 200,
       R"(order {"model":12,"serial_number":"G1"})"},
      {"POST", "/api/expect", R"({"model": 200})", 200, ""},  // no such model: no change, not audited
  };
  for (const Case &c : cases) {
    line.calls.clear();
    web::WebAnswer answer = send(c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << answer.body;
    EXPECT_EQ(line.calls, c.call[0] == '\0' ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.method << " " << c.target << " " << c.body;
  }
}

// A store that cannot write refuses the change: the work order is not set
// when its audit cannot be written.
TEST_F(LineRoutes, AChangeThatCannotBeAuditedIsNotMade) {
  // The same status gives different answers by route: notFound is 400 for a golden unit, whose
  // serial number came in the body, and 404 for a fixture, which is named in the path.
  line.status = web::StoreStatus::unavailable;
  EXPECT_EQ(send("POST", "/api/expect", R"({"model": 12})").status, 503);
  EXPECT_FALSE(expected);
  EXPECT_EQ(send("POST", "/api/golden", R"({"serial_number": "G1", "golden": true})").status, 503);
  line.status = web::StoreStatus::notFound;
  EXPECT_EQ(send("POST", "/api/golden", R"({"serial_number": "G1", "golden": true})").status, 400);
  EXPECT_EQ(send("POST", "/api/fixtures/F1/serviced", "").status, 404);
  line.status = web::StoreStatus::ok;
  EXPECT_EQ(send("POST", "/api/expect", R"({"model": 12})").status, 200);
  EXPECT_TRUE(expected);
}

// With tokens, a change is made by the token's operator (the page's header
// does not rename it); without, by the header's name, cleaned.
TEST_F(LineRoutes, AChangeIsMadeByTheTokensOperator) {
  struct Case {
    std::vector<web::OperatorToken> tokens;
    std::map<std::string, std::string> headers;
    int status;
    std::string name;
  };
  const std::vector<web::OperatorToken> named = {{"t-ana", "ana"}, {"t-bo", "Bo"}};
  // "  Carl\x01 Berg " loses its outer blanks and the control byte and keeps the one inner space.
  // Once there are tokens, the page's header alone is not enough: naming "ana" there without a
  // token gives 401.
  const Case cases[] = {
      {{}, {{"x-station-operator", "  Carl\x01 Berg "}}, 200, "Carl Berg"},
      {{}, {{"x-station-operator", std::string(100, 'c')}}, 200, std::string(web::operatorNameMax, 'c')},
      {{}, {}, 200, ""},
      {named, {{"authorization", "Bearer t-bo"}, {"x-station-operator", "mallory"}}, 200, "Bo"},
      {named, {{"authorization", "Bearer t-ana"}}, 200, "ana"},
      {named, {{"authorization", "Bearer t-eve"}}, 401, ""},
      {named, {{"x-station-operator", "ana"}}, 401, ""},
  };
  for (const Case &c : cases) {
    context.rules.tokens = c.tokens;
    // The single token is set to the first of the list, so the case with t-bo shows that a later
    // token in the list is accepted too, and under its own name.
    context.rules.token = c.tokens.empty() ? "" : c.tokens[0].token;
    // Clears what the case before left behind; otherwise a refused request would seem to have
    // reached the store with the earlier name and address.
    line.by = web::ChangeBy();
    web::WebAnswer answer = send("POST", "/api/golden", R"({"serial_number": "G1", "golden": true})", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(line.by.name, c.name);
    EXPECT_EQ(line.by.address, c.status == 200 ? "127.0.0.1" : "");
  }
}

// The line's requests that read or write the store go to a worker thread;
// the attention is the line store's, none without one.
TEST_F(LineRoutes, WhichRequestsGoToAWorker) {
  struct Case {
    const char *method, *target;
    bool worker;
  };
  const Case cases[] = {
      {"GET", "/api/golden", true},        {"POST", "/api/golden", true},
      {"GET", "/api/fixtures", true},      {"POST", "/api/fixtures/F1/serviced", true},
      {"GET", "/api/audit?limit=5", true}, {"POST", "/api/expect", true},
      {"GET", "/api/verdicts", false},     {"POST", "/api/fixtures/F1", false},
      {"GET", "/api/live", false},
  };
  // Only the method and the path are set: the choice is made before a body or headers matter. The
  // same path can differ by what follows it, as F1/serviced does from F1.
  for (const Case &c : cases) {
    web::WebRequest r;
    r.method = c.method;
    r.target = c.target;
    EXPECT_EQ(web::readsStore(r), c.worker) << c.method << " " << c.target;
  }
  line.entries = {{{"kind", "fixture"}, {"message", "fixture F1: 3 cycles, service it"}, {"since", "x"}}};
  // One entry, not three: the braces above make a list holding one object, whose three keys are
  // not counted.
  EXPECT_EQ(web::attentionOf(context).size(), 1u);
  context.line = nullptr;
  EXPECT_EQ(web::attentionOf(context), web::json::array());
  EXPECT_EQ(send("GET", "/api/golden", "").status, 404);
}

}  // namespace
