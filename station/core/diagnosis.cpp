#include "diagnosis.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "terminalText.h"

namespace station {

namespace {

// Search nodes before the diagnosis settles for the best set found.
const long SEARCH_BUDGET = 200000;

struct Observed {
  int pass;  // 1: walking one, 0: walking zero
  uint32_t row;
  int should;
};

enum CandidateKind : uint8_t {
  CAND_LOW,
  CAND_HIGH,
  CAND_SHORT_LOW,   // tied, the lower level wins
  CAND_SHORT_HIGH,  // tied, the higher level wins
  CAND_SWAP,
};

struct Simulated {
  int passIndex;  // 0: walking one, 1: walking zero
  uint32_t driven;
  uint32_t row;
  int should;
};

struct Candidate {
  CandidateKind kind;
  uint32_t a;
  uint32_t b;  // == a for single-row faults
  std::vector<Simulated> lines;
};

// A cursor over a line's text for the parser below.
struct Cursor {
  const char *at;
  const char *end;
};

bool take(Cursor *c, const char *text, size_t len) {
  if ((size_t)(c->end - c->at) < len || memcmp(c->at, text, len) != 0) {
    return false;
  }
  c->at += len;
  return true;
}

bool takeText(Cursor *c, const char *text) { return take(c, text, strlen(text)); }

bool takeBit(Cursor *c, int *bit) {
  if (c->at == c->end || (*c->at != '0' && *c->at != '1')) {
    return false;
  }
  *bit = *c->at++ - '0';
  return true;
}

// Parses a failed mismatch line (TERMINAL_MISMATCH_FORMAT) against the
// table; false when the line names no row of it.
bool parseMismatch(const TestConfig_t &conf, const std::string &text, Observed *out) {
  Cursor c{text.data(), text.data() + text.size()};
  int pass = 0, should = 0;
  if (!takeText(&c, TERMINAL_MISMATCH_LEAD) || !takeBit(&c, &pass) || !takeText(&c, TERMINAL_MISMATCH_FOR)) {
    return false;
  }
  const char *space = (const char *)memchr(c.at, ' ', (size_t)(c.end - c.at));
  if (space == nullptr) {
    return false;
  }
  size_t pinLen = (size_t)(space - c.at);
  for (uint32_t row = 0; row < conf.pinCount; row++) {
    const TestPin_t &p = conf.pins[row];
    if (strncmp(p.testerPinName, c.at, pinLen) != 0 || p.testerPinName[pinLen] != '\0') {
      continue;
    }
    Cursor rest{space + 1, c.end};
    std::string number = std::to_string(p.dutPin);
    if (!takeText(&rest, p.dutPinName) || !takeText(&rest, " ") || !take(&rest, number.data(), number.size()) ||
        !takeText(&rest, TERMINAL_MISMATCH_SHOULD) || !takeBit(&rest, &should) ||
        !takeText(&rest, TERMINAL_MISMATCH_END) || !takeText(&rest, TERMINAL_FAILED_TAIL) || rest.at != rest.end) {
      return false;
    }
    *out = {pass, row, should};
    return true;
  }
  return false;
}

// Level of row `row`'s DUT line while `driven` is singled out at `level`.
int lineLevel(uint32_t row, uint32_t driven, int level) { return row == driven ? level : !level; }

int inputLevel(const Candidate &c, uint32_t row, uint32_t driven, int level) {
  int la = lineLevel(c.a, driven, level), lb = lineLevel(c.b, driven, level);
  switch (c.kind) {
    case CAND_LOW:
      return 0;
    case CAND_HIGH:
      return 1;
    case CAND_SHORT_LOW:
      return la & lb;
    case CAND_SHORT_HIGH:
      return la | lb;
    case CAND_SWAP:
      return row == c.a ? lb : la;
  }
  return 0;
}

bool sameLine(const Observed &o, const Simulated &sim) {
  return o.pass == (sim.passIndex == 0 ? 1 : 0) && o.row == sim.row && o.should == sim.should;
}

// The mismatch lines the tester prints for fault `c` alone, in order, into
// `lines`, as long as they equal `expected` (the observed lines of the
// fault's rows, in order): true when all of them are printed and no more.
bool simulateFits(const TestConfig_t &conf, const Candidate &c, const std::vector<Observed> &expected,
                  std::vector<Simulated> *lines) {
  lines->clear();
  uint32_t rows[2] = {c.a, c.b};
  int rowCount = c.a == c.b ? 1 : 2;
  // While another row is driven, both rows of a short or a swap read the
  // level they should (the opposite of the driven one): only their own two
  // turns can print a line, in the order of the rows.
  uint32_t turns[2] = {std::min(c.a, c.b), std::max(c.a, c.b)};
  bool pair = rowCount == 2;
  for (int passIndex = 0; passIndex < 2; passIndex++) {
    int level = passIndex == 0 ? 1 : 0;
    bool reported[2] = {false, false};
    int left = rowCount;
    uint32_t count = pair ? 2 : conf.pinCount;
    for (uint32_t t = 0; t < count && left > 0; t++) {
      uint32_t i = pair ? turns[t] : t;
      for (int k = 0; k < rowCount; k++) {
        int desired = lineLevel(rows[k], i, level);
        if (reported[k] || inputLevel(c, rows[k], i, level) == desired) {
          continue;
        }
        reported[k] = true;
        left--;
        Simulated line{passIndex, i, rows[k], desired};
        if (lines->size() == expected.size() || !sameLine(expected[lines->size()], line)) {
          return false;
        }
        lines->push_back(line);
      }
    }
  }
  return lines->size() == expected.size();
}

// The observed lines of the rows in `covered`, in their order.
std::vector<Observed> restrictTo(const std::vector<Observed> &obs, const std::vector<bool> &covered) {
  std::vector<Observed> out;
  for (const Observed &o : obs) {
    if (covered[o.row]) {
      out.push_back(o);
    }
  }
  return out;
}

bool sameLines(const std::vector<Observed> &obs, const std::vector<Simulated> &sim) {
  if (obs.size() != sim.size()) {
    return false;
  }
  for (size_t k = 0; k < obs.size(); k++) {
    if (!sameLine(obs[k], sim[k])) {
      return false;
    }
  }
  return true;
}

struct Search {
  const std::vector<Observed> *observed;
  std::vector<uint32_t> rows;           // observed rows, ascending
  std::vector<std::vector<int>> byRow;  // candidates that fit, per position in rows
  std::vector<Candidate> candidates;
  std::vector<bool> covered;  // by table row
  std::vector<int> chosen;
  std::vector<uint32_t> unexplained;
  long budget = SEARCH_BUDGET;
  bool found = false;
  std::vector<int> bestChosen;
  std::vector<uint32_t> bestUnexplained;
  // Per position in rows: the indexes of its observed lines, ascending.
  std::vector<std::vector<size_t>> observedByRow;
  // Scratch of addCandidate, kept so that a candidate that does not fit
  // costs no allocation.
  std::vector<Observed> expected;
  std::vector<Simulated> lines;
};

bool better(const Search &s) {
  if (!s.found) {
    return true;
  }
  if (s.unexplained.size() != s.bestUnexplained.size()) {
    return s.unexplained.size() < s.bestUnexplained.size();
  }
  return s.chosen.size() < s.bestChosen.size();
}

// The chosen faults together must print the observed lines of their rows.
bool mergedFits(const Search &s) {
  std::vector<Simulated> merged;
  for (int idx : s.chosen) {
    const std::vector<Simulated> &l = s.candidates[idx].lines;
    merged.insert(merged.end(), l.begin(), l.end());
  }
  std::sort(merged.begin(), merged.end(), [](const Simulated &x, const Simulated &y) {
    if (x.passIndex != y.passIndex) return x.passIndex < y.passIndex;
    if (x.driven != y.driven) return x.driven < y.driven;
    return x.row < y.row;
  });
  std::vector<bool> byFault(s.covered.size(), false);
  for (int idx : s.chosen) {
    byFault[s.candidates[idx].a] = byFault[s.candidates[idx].b] = true;
  }
  return sameLines(restrictTo(*s.observed, byFault), merged);
}

void search(Search *s, size_t pos) {
  if (--s->budget < 0) {
    return;
  }
  if (s->found && s->unexplained.size() > s->bestUnexplained.size()) {
    return;
  }
  while (pos < s->rows.size() && s->covered[s->rows[pos]]) {
    pos++;
  }
  if (pos == s->rows.size()) {
    if (better(*s) && mergedFits(*s)) {
      s->found = true;
      s->bestChosen = s->chosen;
      s->bestUnexplained = s->unexplained;
    }
    return;
  }
  uint32_t row = s->rows[pos];
  for (int idx : s->byRow[pos]) {
    const Candidate &c = s->candidates[idx];
    if (s->covered[c.a] || s->covered[c.b]) {
      continue;
    }
    s->covered[c.a] = s->covered[c.b] = true;
    s->chosen.push_back(idx);
    search(s, pos + 1);
    s->chosen.pop_back();
    s->covered[c.a] = s->covered[c.b] = false;
  }
  s->covered[row] = true;
  s->unexplained.push_back(row);
  search(s, pos + 1);
  s->unexplained.pop_back();
  s->covered[row] = false;
}

FaultRow faultRow(const TestConfig_t &conf, uint32_t row) {
  const TestPin_t &p = conf.pins[row];
  return {p.testerPinName, p.dutPinName, p.dutPin};
}

Fault describe(const TestConfig_t &conf, const Candidate &c) {
  Fault f;
  f.rows.push_back(faultRow(conf, c.a));
  if (c.b != c.a) {
    f.rows.push_back(faultRow(conf, c.b));
  }
  bool pulledUp = conf.pins[c.a].pullup;
  switch (c.kind) {
    case CAND_LOW:
      f.kind = FAULT_STUCK_LOW;
      f.cause = pulledUp ? "never reads high: short to ground"
                         : "never reads high: open wire (no pull-up on this row) or short to ground";
      break;
    case CAND_HIGH:
      f.kind = FAULT_STUCK_HIGH;
      f.cause = pulledUp ? "never reads low: open wire (pulled up on this row) or short to supply"
                         : "never reads low: short to supply";
      break;
    case CAND_SHORT_LOW:
      f.kind = FAULT_SHORT;
      f.cause = "rows tied together; the tie resolves to the lower level";
      break;
    case CAND_SHORT_HIGH:
      f.kind = FAULT_SHORT;
      f.cause = "rows tied together; the tie resolves to the higher level";
      break;
    case CAND_SWAP:
      f.kind = FAULT_SWAPPED;
      f.cause = "wires crossed: each tester input sees the other row's line";
      break;
  }
  return f;
}

// The candidate of `kind` on the rows at positions x and y (x == y for a
// single-row fault) joins the search when it prints the observed lines of
// its rows exactly.
void addCandidate(const TestConfig_t &conf, Search *s, CandidateKind kind, size_t x, size_t y) {
  Candidate c{kind, s->rows[x], s->rows[y], {}};
  const std::vector<size_t> &ox = s->observedByRow[x], &oy = s->observedByRow[y];
  s->expected.clear();
  for (size_t i = 0, j = x == y ? oy.size() : 0; i < ox.size() || j < oy.size();) {
    bool takeX = j == oy.size() || (i < ox.size() && ox[i] < oy[j]);
    s->expected.push_back((*s->observed)[takeX ? ox[i++] : oy[j++]]);
  }
  if (!simulateFits(conf, c, s->expected, &s->lines)) {
    return;
  }
  c.lines = s->lines;
  s->candidates.push_back(std::move(c));
  int idx = (int)s->candidates.size() - 1;
  s->byRow[x].push_back(idx);
  if (y != x) {
    s->byRow[y].push_back(idx);
  }
}

}  // namespace

std::vector<Fault> diagnoseGpio(const TestConfig_t &conf, const std::vector<TerminalLine> &lines) {
  std::vector<Observed> observed;
  size_t unreadable = 0;
  for (const TerminalLine &line : lines) {
    Observed o;
    if (parseMismatch(conf, line.text, &o)) {
      observed.push_back(o);
    } else if (line.text.compare(0, strlen(TERMINAL_MISMATCH_LEAD), TERMINAL_MISMATCH_LEAD) == 0) {
      unreadable++;
    }
  }
  std::vector<Fault> faults;
  Search s;
  s.observed = &observed;
  s.covered.assign(conf.pinCount, false);
  for (const Observed &o : observed) {
    s.rows.push_back(o.row);
  }
  std::sort(s.rows.begin(), s.rows.end());
  s.rows.erase(std::unique(s.rows.begin(), s.rows.end()), s.rows.end());
  s.byRow.resize(s.rows.size());
  s.observedByRow.resize(s.rows.size());
  for (size_t k = 0; k < observed.size(); k++) {
    size_t pos = (size_t)(std::lower_bound(s.rows.begin(), s.rows.end(), observed[k].row) - s.rows.begin());
    s.observedByRow[pos].push_back(k);
  }
  for (size_t x = 0; x < s.rows.size(); x++) {
    addCandidate(conf, &s, CAND_LOW, x, x);
    addCandidate(conf, &s, CAND_HIGH, x, x);
    for (size_t y = x + 1; y < s.rows.size(); y++) {
      addCandidate(conf, &s, CAND_SHORT_LOW, x, y);
      addCandidate(conf, &s, CAND_SHORT_HIGH, x, y);
      addCandidate(conf, &s, CAND_SWAP, x, y);
    }
  }
  if (!s.rows.empty()) {
    search(&s, 0);
  }
  for (int idx : s.bestChosen) {
    faults.push_back(describe(conf, s.candidates[idx]));
  }
  if (!s.found && !s.rows.empty()) {
    s.bestUnexplained = s.rows;
  }
  if (!s.bestUnexplained.empty() || unreadable > 0) {
    Fault f;
    f.kind = FAULT_UNEXPLAINED;
    for (uint32_t row : s.bestUnexplained) {
      f.rows.push_back(faultRow(conf, row));
    }
    f.cause = unreadable > 0 ? "mismatch lines that no single fault or pair of rows explains, and " +
                                   std::to_string(unreadable) + " that name no row of the model's table"
                             : "mismatch lines that no single fault or pair of rows explains";
    faults.push_back(std::move(f));
  }
  return faults;
}

}  // namespace station
