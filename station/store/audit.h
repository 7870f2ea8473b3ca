// The audit of the line's changes: every change made through the page or
// the API (a work order, the golden set, a fixture serviced) with when,
// from which address, by whom, and the value before and after, kept in the
// database (table audit) in the transaction that makes the change.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "database.h"

namespace station {

// Bounds of what an entry keeps (in bytes): longer texts are cut.
const size_t AUDIT_NAME_MAX = 64;
const size_t AUDIT_TEXT_MAX = 256;
const size_t AUDIT_VALUE_MAX = 4096;

// The kinds of change.
extern const char AUDIT_WORK_ORDER[];
extern const char AUDIT_GOLDEN[];
extern const char AUDIT_FIXTURE_SERVICED[];

struct AuditEntry {
  int64_t id = 0;
  int64_t atMs = 0;
  std::string station;
  std::string address;  // the client's address ("" when the station itself made the change)
  std::string operatorName;
  std::string change;    // AUDIT_WORK_ORDER ...
  std::string subject;   // what changed: a serial number, a fixture's id ("" for the work order)
  std::string oldValue;  // JSON documents
  std::string newValue;
};

// Writes the entry: to be called inside the transaction of the change it
// describes (dbWrite's body). Its texts are made valid UTF-8 without control
// bytes and cut to the bounds above; atMs 0 is now.
bool auditAppend(Database *db, const AuditEntry &entry, std::string *error);

// A change that is not in the database itself (the next run's work order):
// the entry alone, in a transaction of its own.
bool auditRecord(Database *db, const AuditEntry &entry, std::string *error);

// Newest first: at most `limit` entries with ids below `beforeId` (0: from
// the newest on).
bool auditPage(Database *db, int64_t beforeId, int limit, std::vector<AuditEntry> *entries, std::string *error);

// Text as an entry keeps it: valid UTF-8, each control byte a space, at most
// `max` bytes (cut before a whole character).
std::string auditText(const std::string &text, size_t max);

}  // namespace station
