/*
 * Writes and pages the audit table. Entries pass through auditText on their way in, so stored
 * texts are bounded and hold no control bytes. auditAppend joins a transaction the caller has
 * open, whereas auditRecord opens one for a lone entry.
 */
#include "audit.h"

#include <stdlib.h>

#include "clocks.h"
#include "outbox.h"

namespace station {

const char AUDIT_WORK_ORDER[] = "work_order";
const char AUDIT_GOLDEN[] = "golden";
const char AUDIT_FIXTURE_SERVICED[] = "fixture_serviced";

std::string auditText(const std::string &text, size_t max) {
  std::string valid = outboxText(text);
  std::string out;
  for (size_t at = 0; at < valid.size();) {
    unsigned char c = (unsigned char)valid[at];
    // The lead byte gives the character's length, 0xC3 meaning 2 and 0xE2 meaning 3, which relies
    // on outboxText having returned valid UTF-8.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    // Stops before a character that would not fit whole: with max 4, "abcé" is 5 bytes and becomes
    // "abc".
    if (out.size() + n > max) {
      break;
    }
    if (n == 1 && (c < 0x20 || c == 0x7F)) {
      out += ' ';
    } else {
      out.append(valid, at, n);
    }
    at += n;
  }
  return out;
}

bool auditAppend(Database *db, const AuditEntry &e, std::string *error) {
  return dbExec(db,
                "INSERT INTO audit (at_ms, station, address, operator, change, subject, old_value, new_value)"
                " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
                {dbInt(e.atMs != 0 ? e.atMs : wallMs()), dbText(auditText(e.station, AUDIT_TEXT_MAX)),
                 dbText(auditText(e.address, AUDIT_TEXT_MAX)), dbText(auditText(e.operatorName, AUDIT_NAME_MAX)),
                 dbText(auditText(e.change, AUDIT_TEXT_MAX)), dbText(auditText(e.subject, AUDIT_TEXT_MAX)),
                 dbText(auditText(e.oldValue, AUDIT_VALUE_MAX)), dbText(auditText(e.newValue, AUDIT_VALUE_MAX))},
                nullptr, error);
}

bool auditRecord(Database *db, const AuditEntry &entry, std::string *error) {
  return dbWrite(
      db, [&](std::string *e) { return auditAppend(db, entry, e); }, error);
}

bool auditPage(Database *db, int64_t beforeId, int limit, std::vector<AuditEntry> *entries, std::string *error) {
  entries->clear();
  // Both forms use $1, so one parameter list serves either. Without a cursor $1 is 0 and the
  // condition holds for every row. Paging by id keeps pages steady while new entries arrive.
  std::string where = beforeId > 0 ? " WHERE id < $1" : " WHERE $1 = 0";
  return dbExec(
      db,
      "SELECT id, at_ms, station, address, operator, change, subject, old_value, new_value FROM audit" + where +
          " ORDER BY id DESC LIMIT " + std::to_string(limit < 1 ? 1 : limit),
      {dbInt(beforeId > 0 ? beforeId : 0)},
      [&](const std::vector<std::string> &v, const std::vector<bool> &) {
        AuditEntry e;
        e.id = strtoll(v[0].c_str(), nullptr, 10);
        e.atMs = strtoll(v[1].c_str(), nullptr, 10);
        e.station = v[2];
        e.address = v[3];
        e.operatorName = v[4];
        e.change = v[5];
        e.subject = v[6];
        e.oldValue = v[7];
        e.newValue = v[8];
        entries->push_back(std::move(e));
      },
      error);
}

}  // namespace station
