/*
 * Keeps a byte stream in an append-only file, with a tail in memory for what the disk refused.
 * `written` counts the bytes in the file and `size` adds those still waiting, so an offset alone
 * tells journalRead where to look. journalOpen sets both counters from the file's length and has
 * to succeed before the rest is used. An append offers the waiting tail to the disk before its own
 * data, which keeps the file in the order of arrival.
 */
#include "journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace station {

namespace {

const char JOURNAL_FILE[] = "/terminal.journal";
const char ID_FILE[] = "/journal.id";

// Reads errno, so it has to run before any other call that may change it; journalOpen builds its
// message before it calls journalClose.
std::string sysError(const std::string &what) { return what + ": " + strerror(errno); }

bool readId(const std::string &path, std::string *id) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == nullptr) {
    return false;
  }
  char buf[64] = {};
  bool ok = fgets(buf, sizeof buf, f) != nullptr;
  fclose(f);
  *id = buf;
  // fgets keeps the newline. A file with nothing but blanks ends up empty here and counts as
  // having no id, so journalOpen makes one.
  while (!id->empty() && (id->back() == '\n' || id->back() == ' ')) {
    id->pop_back();
  }
  return ok && !id->empty();
}

// A new id, written to a temporary file and renamed, so that a crash never
// leaves a half-written id.
bool makeId(const std::string &path, std::string *id, std::string *error) {
  uint8_t bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) {
    *error = sysError("getrandom");
    return false;
  }
  // 16 bytes give 32 digits and a NUL; each snprintf's NUL is overwritten by the next pair.
  char hex[33];
  for (int i = 0; i < 16; i++) {
    snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  }
  *id = hex;
  std::string tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr) {
    *error = sysError(tmp);
    return false;
  }
  bool ok = fprintf(f, "%s\n", hex) > 0;
  // The content is on the disk before the rename gives it its final name. `ok` stands last so that
  // the flush, and below it the close, run even after a failure.
  ok = fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    *error = sysError(path);
    return false;
  }
  return true;
}

}  // namespace

bool journalOpen(Journal *journal, const std::string &dir, std::string *error) {
  journal->fd = -1;
  journal->dir = dir;
  journal->waiting.clear();
  journal->refusal.clear();
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = sysError(dir);
    return false;
  }
  std::string idPath = dir + ID_FILE;
  // An id already there is kept: records are looked up by the source name made from it, and a new
  // id would cut them off from this journal.
  if (!readId(idPath, &journal->id) && !makeId(idPath, &journal->id, error)) {
    return false;
  }
  std::string path = dir + JOURNAL_FILE;
  // O_APPEND puts each write at the file's end, while pread goes by its own offset. O_CLOEXEC
  // keeps a program started from here from inheriting the descriptor, and the lock with it.
  journal->fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (journal->fd < 0) {
    *error = sysError(path);
    return false;
  }
  // Two stations appending to one journal would interleave their bytes.
  if (flock(journal->fd, LOCK_EX | LOCK_NB) != 0) {
    *error = errno == EWOULDBLOCK ? path + ": in use by another station" : sysError(path);
    journalClose(journal);
    return false;
  }
  struct stat st;
  if (fstat(journal->fd, &st) != 0) {
    *error = sysError(path);
    journalClose(journal);
    return false;
  }
  journal->size = (uint64_t)st.st_size;
  journal->written = journal->size;
  return true;
}

// Closing gives up the lock. Waiting bytes are not written here; recordLive calls journalRetry
// first.
void journalClose(Journal *journal) {
  if (journal->fd >= 0) {
    close(journal->fd);
  }
  journal->fd = -1;
}

namespace {

// Writes what it can of `data`; the count written, and false (with
// journal->refusal) when the disk refused the rest.
bool writeSome(Journal *journal, const uint8_t *data, size_t len, size_t *done) {
  *done = 0;
  while (*done < len) {
    ssize_t n = write(journal->fd, data + *done, len - *done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes counts as a refusal, or the loop would spin.
    if (n <= 0) {
      journal->refusal = n < 0 ? sysError(journal->dir + JOURNAL_FILE)
                               : journal->dir + JOURNAL_FILE + ": no progress";
      return false;
    }
    *done += (size_t)n;
    // Raised only after the write, since the storage thread reads the file up to this count.
    journal->written += (uint64_t)n;
  }
  return true;
}

}  // namespace

bool journalRetry(Journal *journal) {
  if (journal->waiting.empty()) {
    return true;
  }
  size_t done = 0;
  bool all = writeSome(journal, (const uint8_t *)journal->waiting.data(), journal->waiting.size(), &done);
  // `size` stays as it is: these bytes were counted when they were appended.
  journal->waiting.erase(0, done);
  return all;
}

bool journalAppend(Journal *journal, const uint8_t *data, size_t len, std::string *error) {
  size_t done = 0;
  // New data goes to the file only once nothing waits. With 10 bytes waiting, 100 new ones and a
  // disk that takes 4, `done` stays 0 and 106 bytes wait afterwards.
  if (journalRetry(journal) && writeSome(journal, data, len, &done)) {
    journal->size += len;
    return true;
  }
  size_t rest = len - done;
  if (journal->waiting.size() + rest > journal->waitingMax) {
    *error = journal->dir + JOURNAL_FILE + ": " + journal->refusal + "; " +
             std::to_string(journal->waiting.size() + rest) + " bytes that waited for the disk are lost";
    journal->size += done;
    journal->waiting.clear();
    return false;
  }
  journal->waiting.append((const char *)data + done, rest);
  journal->size += len;
  return true;
}

size_t journalWaiting(const Journal *journal) { return journal->waiting.size(); }

ssize_t journalRead(Journal *journal, uint64_t at, uint8_t *buf, size_t len, std::string *error) {
  // Read once, because the appending thread may raise it between the test and the subtractions.
  uint64_t inFile = journal->written;
  if (at >= inFile) {
    size_t from = (size_t)(at - inFile);
    // With 1000 bytes in the file and 50 waiting, a read of 100 at 1010 has `from` 10 and returns
    // 40. At the very end it returns 0.
    size_t n = from < journal->waiting.size() ? std::min(len, journal->waiting.size() - from) : 0;
    memcpy(buf, journal->waiting.data() + from, n);
    return (ssize_t)n;
  }
  // Stops at the file's end, so one call never joins file and waiting bytes; callers go on from
  // the count returned.
  size_t want = (size_t)std::min<uint64_t>(len, inFile - at);
  for (;;) {
    ssize_t n = pread(journal->fd, buf, want, (off_t)at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      *error = n < 0 ? sysError(journal->dir + JOURNAL_FILE)
                     : journal->dir + JOURNAL_FILE + ": shorter than expected";
      return -1;
    }
    return n;
  }
}

bool journalSync(Journal *journal, std::string *error) {
  if (fdatasync(journal->fd) != 0) {
    *error = sysError(journal->dir + JOURNAL_FILE);
    return false;
  }
  return true;
}

bool journalReplay(Journal *journal, uint64_t from, void (*each)(void *ctx, const uint8_t *, size_t), void *ctx,
                   std::string *error) {
  std::vector<uint8_t> buf(1 << 16);
  // The end is fixed at the start, so bytes written during the replay are left out. From 0 to
  // 150000, full reads give chunks of 65536, 65536 and 18928.
  uint64_t end = journal->written;
  for (uint64_t at = from; at < end;) {
    ssize_t n = journalRead(journal, at, buf.data(), (size_t)std::min<uint64_t>(buf.size(), end - at), error);
    if (n <= 0) {
      return false;
    }
    each(ctx, buf.data(), (size_t)n);
    at += (uint64_t)n;
  }
  return true;
}

std::string journalSource(const Journal *journal) { return "journal:" + journal->id; }

}  // namespace station
