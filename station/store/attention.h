// What takes a station out of use until someone looks: its golden units
// (known-good units whose runs check the station itself) and the wear of
// its fixture. Both are kept in the database, shared by every station of
// the line and surviving restarts:
//   - golden_units: the serial numbers of the line's golden units; a run of
//     one, from the time it was added on, is a golden run;
//   - fixtures: each fixture's mating cycles since it was last serviced,
//     counted in the transaction that stores the runs made on it.
// A station is in attention while its last golden run (passed or failed)
// failed, while it has had no golden pass for the period asked for, or
// while its fixture has reached its cycle limit.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "audit.h"
#include "database.h"

namespace station {

// Golden units a line may keep (a set beyond is refused), and the bounds of
// a serial number and of a fixture's id.
const size_t GOLDEN_MAX = 100;
const size_t GOLDEN_SERIAL_MAX = 200;
const size_t FIXTURE_ID_MAX = 64;

struct GoldenUnit {
  std::string serialNumber;
  int64_t addedMs = 0;
};

// The golden set, by serial number.
bool goldenList(Database *db, std::vector<GoldenUnit> *units, std::string *error);

// Adds (golden true) or removes a serial number, and writes `audit` (its
// change, subject and values filled here) in the same transaction; *changed
// false when the set was so already, and then nothing is written.
bool goldenSet(Database *db, const std::string &serial, bool golden, AuditEntry audit, bool *changed,
               std::string *error);

// A serial number or a fixture's id as the set takes it: 1 to `max`
// printable bytes (no control bytes).
bool goldenName(const std::string &text, size_t max);

struct FixtureState {
  std::string id;
  int64_t cycles = 0;
  int64_t lastMs = -1;      // the end of the last run counted; -1: none
  int64_t reachedMs = -1;   // when the cycles reached the limit; -1: not yet
  int64_t servicedMs = -1;  // -1: never serviced
};

// Every run this connection stores from now on counts a cycle of `fixture`
// (in the transaction that stores it); `limit` > 0 marks when the count
// reaches it.
void fixtureAttach(Database *db, const std::string &fixture, int64_t limit);

bool fixtureList(Database *db, std::vector<FixtureState> *fixtures, std::string *error);

// The fixture was serviced: its count starts again from 0, and `audit` is
// written in the same transaction (old and new count). *found false when the
// database knows no such fixture (nothing written).
bool fixtureServiced(Database *db, const std::string &fixture, AuditEntry audit, FixtureState *before, bool *found,
                     std::string *error);

// What one station watches.
struct AttentionRules {
  std::string station;
  int64_t goldenEveryMs = 0;  // 0: no period
  std::string fixture;        // "": none
  int64_t fixtureLimit = 0;   // 0: no limit
};

extern const char ATTENTION_GOLDEN_FAILED[];
extern const char ATTENTION_GOLDEN_DUE[];
extern const char ATTENTION_FIXTURE[];

struct AttentionEntry {
  std::string kind;  // ATTENTION_GOLDEN_FAILED ...
  std::string message;
  int64_t sinceMs = 0;
  bool operator==(const AttentionEntry &o) const {
    return kind == o.kind && message == o.message && sinceMs == o.sinceMs;
  }
};

// The entries in force at `nowMs`, and when the next one falls due if
// nothing else changes (*dueMs -1: none).
bool attentionRead(Database *db, const AttentionRules &rules, int64_t nowMs, std::vector<AttentionEntry> *entries,
                   int64_t *dueMs, std::string *error);

// A thread of its own that keeps a station's entries: read at its start,
// at each attentionNotify() (a run stored, the golden set changed, a fixture
// serviced), when an entry falls due, and every pollMs for what the line's
// other stations change. It has its own connection, so that the terminal's
// reader never waits on it. Each change of the entries is said on standard
// error and handed to `report` (on the watch's thread).
struct AttentionWatch;
using AttentionReport = std::function<void(const std::vector<AttentionEntry> &entries)>;
AttentionWatch *attentionStart(const std::string &dbUrl, const AttentionRules &rules, AttentionReport report,
                               int64_t pollMs = 10000);
void attentionNotify(AttentionWatch *watch);
// The entries last read.
std::vector<AttentionEntry> attentionNow(AttentionWatch *watch);
void attentionStop(AttentionWatch *watch);

}  // namespace station
