#include "journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace station {

namespace {

const char JOURNAL_FILE[] = "/terminal.journal";
const char ID_FILE[] = "/journal.id";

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
  *journal = Journal();
  journal->dir = dir;
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    *error = sysError(dir);
    return false;
  }
  std::string idPath = dir + ID_FILE;
  if (!readId(idPath, &journal->id) && !makeId(idPath, &journal->id, error)) {
    return false;
  }
  std::string path = dir + JOURNAL_FILE;
  journal->fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (journal->fd < 0) {
    *error = sysError(path);
    return false;
  }
  struct stat st;
  if (fstat(journal->fd, &st) != 0) {
    *error = sysError(path);
    journalClose(journal);
    return false;
  }
  journal->size = (uint64_t)st.st_size;
  return true;
}

void journalClose(Journal *journal) {
  if (journal->fd >= 0) {
    close(journal->fd);
  }
  journal->fd = -1;
}

bool journalAppend(Journal *journal, const uint8_t *data, size_t len, std::string *error) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(journal->fd, data + done, len - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      *error = sysError(journal->dir + JOURNAL_FILE);
      return false;
    }
    done += (size_t)n;
    journal->size += (uint64_t)n;
  }
  return true;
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
  uint64_t at = from;
  while (at < journal->size) {
    size_t want = (size_t)std::min<uint64_t>(buf.size(), journal->size - at);
    ssize_t n = pread(journal->fd, buf.data(), want, (off_t)at);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      *error = n < 0 ? sysError(journal->dir + JOURNAL_FILE) : journal->dir + JOURNAL_FILE + ": shorter than expected";
      return false;
    }
    each(ctx, buf.data(), (size_t)n);
    at += (uint64_t)n;
  }
  return true;
}

std::string journalSource(const Journal *journal) { return "journal:" + journal->id; }

}  // namespace station
