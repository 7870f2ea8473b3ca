/*
 * Writes stored runs to a text archive, one JSON object a line after a header line, and reads such
 * an archive back into the database. archiveWrite turns each run the database lists into a line
 * with runLine; archiveRead takes lines from a LineReader, rebuilds runs with runOfLine and stores
 * them in batches. Both directions and archiveIsFile depend on the same header prefix.
 */
#include "archive.h"

#include <string.h>
#include <time.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "recordJson.h"

namespace station {

namespace {

using nlohmann::json;

// An unfinished object: archiveWrite adds the "before" field and the closing brace. Changing a
// byte of it makes existing archives unrecognisable.
const char HEAD[] = "{\"station_archive\":1,";
// Runs stored again in one transaction.
const size_t ARCHIVE_BATCH = 500;
// A line longer than this is no line of an archive (a run keeps at most
// the reader's 1 MiB of bytes: base64 and its record's JSON stay below).
const size_t MAX_LINE = 16u << 20;

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters, with = for the missing ones: the single byte "M" (0x4D)
// gives the indices 19 and 16, so "TQ==". The casts to uint8_t keep bytes above 127 from spreading
// their sign bit over the group.
std::string base64(const std::string &in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t k = 0; k < in.size(); k += 3) {
    uint32_t v = (uint32_t)(uint8_t)in[k] << 16;
    v |= k + 1 < in.size() ? (uint32_t)(uint8_t)in[k + 1] << 8 : 0;
    v |= k + 2 < in.size() ? (uint32_t)(uint8_t)in[k + 2] : 0;
    out.push_back(B64[v >> 18 & 63]);
    out.push_back(B64[v >> 12 & 63]);
    out.push_back(k + 1 < in.size() ? B64[v >> 6 & 63] : '=');
    out.push_back(k + 2 < in.size() ? B64[v & 63] : '=');
  }
  return out;
}

// Strict: the length must be a multiple of 4, and = may stand only in the last two places of the
// last group with nothing after it, so "TQ=A" is refused. Each = drops one byte: "TQ==" gives one
// byte back.
bool unbase64(const std::string &in, std::string *out) {
  out->clear();
  if (in.size() % 4 != 0) {
    return false;
  }
  for (size_t k = 0; k < in.size(); k += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; j++) {
      const char *at = strchr(B64, in[k + j]);
      if (in[k + j] == '=' && k + 4 == in.size() && j >= 2) {
        pad++;
        v <<= 6;
        continue;
      }
      // strchr also finds the string's terminating zero, so a zero byte in the input needs its own
      // test.
      if (at == nullptr || in[k + j] == '\0' || pad > 0) {
        return false;
      }
      v = v << 6 | (uint32_t)(at - B64);
    }
    out->push_back((char)(v >> 16));
    if (pad < 2) out->push_back((char)(v >> 8 & 255));
    if (pad < 1) out->push_back((char)(v & 255));
  }
  return true;
}

std::string runLine(const RunRecord &run) {
  json line = {{"line", run.line},
               {"source", run.source},
               {"source_start", run.sourceStart},
               {"source_end", run.sourceEnd},
               {"raw", base64(run.raw)}};
  // The record goes in as its own text, so that it is read back as written.
  std::string text = line.dump();
  // substr(1) cuts the opening brace of the second object, so its fields follow the record inside
  // one object.
  return "{\"record\":" + recordToJson(run) + "," + text.substr(1);
}

bool runOfLine(const std::string &text, RunRecord *run) {
  // Parsing without exceptions gives a discarded value for bad text, which is no object and fails
  // the next test. There, [] on a missing key yields null, so an absent field fails its type check
  // too.
  json j = json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("record") || !j["line"].is_string() || !j["source"].is_string() ||
      !j["source_start"].is_number_unsigned() || !j["source_end"].is_number_unsigned() || !j["raw"].is_string()) {
    return false;
  }
  if (!recordFromJson(j["record"].dump(), run) || !unbase64(j["raw"].get<std::string>(), &run->raw)) {
    return false;
  }
  run->line = j["line"].get<std::string>();
  run->source = j["source"].get<std::string>();
  run->sourceStart = j["source_start"].get<uint64_t>();
  run->sourceEnd = j["source_end"].get<uint64_t>();
  return true;
}

// Lines of a file, read in pieces; false at its end.
struct LineReader {
  int fd;
  std::string buffer;
  size_t at = 0;
  bool end = false;
};

// False means the end or a failure; the two differ only in whether `error` was filled, so it must
// be empty on entry.
bool nextLine(LineReader *r, std::string *line, std::string *error) {
  for (;;) {
    size_t nl = r->buffer.find('\n', r->at);
    if (nl != std::string::npos) {
      *line = r->buffer.substr(r->at, nl - r->at);
      r->at = nl + 1;
      return true;
    }
    if (r->end || r->buffer.size() - r->at > MAX_LINE) {
      if (r->buffer.size() - r->at > MAX_LINE) *error = "an archive line is too long";
      return false;
    }
    // Lines already handed out are dropped just before more is read, so the buffer holds no more
    // than an unfinished line and one new chunk.
    r->buffer.erase(0, r->at);
    r->at = 0;
    char chunk[1 << 16];
    ssize_t n = read(r->fd, chunk, sizeof chunk);
    if (n < 0) {
      *error = strerror(errno);
      return false;
    }
    r->end = n == 0;
    r->buffer.append(chunk, (size_t)n);
  }
}

}  // namespace

// Works in UTC: 1710505800000 (15 March 2024, 12:30) gives 1709251200000 (1 March, 00:00).
int64_t archiveMonthStart(int64_t utcMs) {
  time_t seconds = (time_t)(utcMs / 1000);
  struct tm tm;
  gmtime_r(&seconds, &tm);
  tm.tm_mday = 1;
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return (int64_t)timegm(&tm) * 1000;
}

// `count` and `maxId` describe a complete archive only when this returns true. An output that
// cannot be synced, such as a pipe, is accepted.
bool archiveWrite(Database *db, int64_t beforeMs, FILE *out, uint64_t *count, int64_t *maxId, std::string *error) {
  *count = 0;
  *maxId = 0;
  RunFilter filter;
  filter.until = isoTimeMs(beforeMs);
  fprintf(out, "%s\"before\":\"%s\"}\n", HEAD, isoTimeMs(beforeMs).c_str());
  // A run at a time: the database reads them in batches.
  bool ok = dbListRuns(
      db, filter,
      [&](RunRecord &&run) {
        (*count)++;
        *maxId = std::max(*maxId, run.id);
        fputs(runLine(run).c_str(), out);
        fputc('\n', out);
      },
      error);
  if (!ok) {
    return false;
  }
  // The writes above are not checked one by one; the stream's error flag keeps a failure until
  // here.
  if (fflush(out) != 0 || ferror(out)) {
    *error = std::string("cannot write the archive: ") + strerror(errno);
    return false;
  }
  // A file must be on the disk before its runs leave the database.
  if (fsync(fileno(out)) != 0 && errno != EINVAL && errno != EROFS) {
    *error = std::string("cannot sync the archive: ") + strerror(errno);
    return false;
  }
  return true;
}

// pread leaves the file offset alone, so archiveRead can still start at the header on the same
// descriptor.
bool archiveIsFile(int fd) {
  char head[sizeof HEAD - 1];
  return pread(fd, head, sizeof head, 0) == (ssize_t)sizeof head && memcmp(head, HEAD, sizeof head) == 0;
}

// Expects `error` to be empty. Runs are stored as they are read, so after a failure the batches
// before it stay stored and counted.
bool archiveRead(Database *db, int fd, uint64_t *stored, uint64_t *duplicates, std::string *error) {
  *stored = *duplicates = 0;
  LineReader reader{fd, {}, 0, false};
  std::string line;
  if (!nextLine(&reader, &line, error) || line.compare(0, sizeof HEAD - 1, HEAD) != 0) {
    *error = error->empty() ? "not an archive of the station" : *error;
    return false;
  }
  std::vector<RunRecord> batch;
  // Stores and counts what has gathered. 1200 runs go in as 500, 500 and, from the last return,
  // 200; an empty batch does not reach the database.
  auto flush = [&]() {
    std::vector<DbStore> results(batch.size());
    if (!batch.empty() && dbStoreKept(db, batch.data(), batch.size(), results.data(), error) == DB_FAILED) {
      return false;
    }
    for (DbStore r : results) {
      (r == DB_STORED ? *stored : *duplicates)++;
    }
    batch.clear();
    return true;
  };
  while (nextLine(&reader, &line, error)) {
    RunRecord run;
    if (!runOfLine(line, &run)) {
      *error = "a run of the archive is malformed";
      return false;
    }
    batch.push_back(std::move(run));
    if (batch.size() >= ARCHIVE_BATCH && !flush()) {
      return false;
    }
  }
  // The loop also ends on a read error or an overlong line; the runs still waiting are then not
  // stored.
  return error->empty() && flush();
}

}  // namespace station
