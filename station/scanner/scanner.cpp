/*
 * Reads barcode scanners on one thread and turns each finished code into a change of the shared
 * work order. scannersOpen opens the ports, scannersStart hands over the work order and hooks and
 * starts the thread, and scannersStop ends the thread before it frees what the thread used. The
 * thread polls the open ports; bytes or key presses go through feed into the port's line, and a
 * code that ends there reaches codeEnded, which updates the work order and calls the hook. A port
 * whose read fails is closed by goneAway and tried again by reopen in the same loop.
 */
#include "scanner.h"

#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/major.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <thread>

#include "catalogue.h"
#include "clocks.h"
#include "tty.h"

namespace station {

namespace {

// A wake reads at most this much of one scanner before it looks at the
// others (a scanner that floods cannot starve them).
const size_t READ_CHUNK = 512;
// A serial port gives up at most 16 x 512 = 8192 bytes in a wake; readKeyboard scales the same
// number to 256 events.
const int READS_PER_WAKE = 16;

enum PortKind : uint8_t { PORT_SERIAL, PORT_KEYBOARD };

enum OpenResult : uint8_t {
  OPEN_DONE,
  OPEN_ABSENT,       // not there (yet, or any more): looked for again
  OPEN_FAILED,       // there but refused (no permission, held by another program)
  OPEN_NOT_SCANNER,  // a path that is no scanner
};

// An fd of -1 marks the port as closed, and the thread's loop goes by that alone: open ports are
// polled, closed ones are retried. dev is set only while fd is open. Once the thread runs, the
// ports belong to it until it is joined.
struct Port {
  ScannerSpec spec;
  PortKind kind = PORT_SERIAL;
  int fd = -1;
  libevdev *dev = nullptr;  // a keyboard-mode scanner
  ScanLine line;
  bool gone = false;  // said so; said again when it is back
  // On the monotonic clock, so setting the wall clock neither delays nor hurries a retry. It stays
  // 0 for a scanner absent at the start, which is therefore due on the thread's first pass.
  int64_t retryAtMs = 0;
};

}  // namespace

struct Scanners {
  std::vector<Port> ports;
  int wakeFd = -1;  // an eventfd: the thread ends when it is readable
  WorkOrderBox *workOrder = nullptr;
  ScannerHooks hooks;
  std::thread thread;
};

namespace {

// The split matters at startup: ENOENT leaves the port waiting for its device, while EACCES makes
// scannersOpen fail as a whole. reopen treats both alike and just tries later.
OpenResult openFailure(int error, std::string *why) {
  *why = strerror(error);
  return error == ENOENT || error == ENODEV || error == ENXIO || error == EIO ? OPEN_ABSENT : OPEN_FAILED;
}

// Works on a port in any state, half opened or already closed, so the failure paths can call it
// freely. The device is released before the descriptor, because the ungrab goes through that
// descriptor and libevdev_free does not close it.
void closePort(Port *p) {
  if (p->dev != nullptr) {
    libevdev_grab(p->dev, LIBEVDEV_UNGRAB);
    libevdev_free(p->dev);
    p->dev = nullptr;
  }
  if (p->fd >= 0) {
    close(p->fd);
    p->fd = -1;
  }
  // Half a code must not be joined to the first bytes read after the port is opened again.
  scanDrop(&p->line);
}

// An input device: read through libevdev, grabbed so that its keys go to
// this program alone.
OpenResult openKeyboard(Port *p, std::string *why) {
  // On failure this returns with fd, and perhaps dev, still set; openPort does the closing for
  // each of the failure returns.
  p->kind = PORT_KEYBOARD;
  p->fd = open(p->spec.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (p->fd < 0) {
    return openFailure(errno, why);
  }
  int rc = libevdev_new_from_fd(p->fd, &p->dev);
  if (rc < 0) {
    // closePort takes a dev that is not null as one to ungrab and free.
    p->dev = nullptr;
    *why = std::string("not an event device (") + strerror(-rc) + ")";
    return rc == -ENODEV ? OPEN_ABSENT : OPEN_NOT_SCANNER;
  }
  if (!libevdev_has_event_type(p->dev, EV_KEY)) {
    *why = "an input device without keys";
    return OPEN_NOT_SCANNER;
  }
  // The grab comes last, so a device that turns out to have no keys is never taken from the other
  // programs.
  rc = libevdev_grab(p->dev, LIBEVDEV_GRAB);
  if (rc < 0) {
    *why = std::string("cannot be grabbed (") + strerror(-rc) + "; another program holds it?)";
    return rc == -ENODEV ? OPEN_ABSENT : OPEN_FAILED;
  }
  return OPEN_DONE;
}

// A tty set raw at its speed, a pty, or a FIFO (opened read-write, so that
// a writer that goes is no end of it, and no writer is no busy wait).
OpenResult openSerial(Port *p, const struct stat &st, std::string *why) {
  p->kind = PORT_SERIAL;
  int flags = (S_ISFIFO(st.st_mode) ? O_RDWR : O_RDONLY) | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  p->fd = open(p->spec.path.c_str(), flags);
  if (p->fd < 0) {
    return openFailure(errno, why);
  }
  if (S_ISFIFO(st.st_mode)) {
    return OPEN_DONE;
  }
  if (!isatty(p->fd)) {
    *why = "a character device that is no tty and no input device";
    return OPEN_NOT_SCANNER;
  }
  speed_t speed = B9600;
  // The speed keeps its B9600 start value when ttySpeed does not know the baud; scannerSpec has
  // already refused such a baud given on the command line.
  ttySpeed(p->spec.baud, &speed);
  if (!ttyRaw(p->fd, speed, why)) {
    return OPEN_FAILED;
  }
  return OPEN_DONE;
}

// Chooses the reader from the file's type and device number, afresh at each opening, so a path may
// come back as another kind of device. After any result but OPEN_DONE the port is closed again,
// which is what makes the thread retry it.
OpenResult openPort(Port *p, std::string *why) {
  struct stat st;
  if (stat(p->spec.path.c_str(), &st) != 0) {
    return openFailure(errno, why);
  }
  OpenResult result = OPEN_NOT_SCANNER;
  // Tested before the general character device case, which would otherwise take input devices for
  // serial ones.
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == INPUT_MAJOR) {
    result = openKeyboard(p, why);
  } else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
    result = openSerial(p, st, why);
  } else {
    *why = S_ISDIR(st.st_mode) ? "a directory" : "not a serial device, FIFO or input device";
  }
  if (result != OPEN_DONE) {
    closePort(p);
  }
  return result;
}

// What a scanner that is open is, for the log.
std::string described(const Port &p) {
  if (p.kind == PORT_KEYBOARD) {
    const char *name = libevdev_get_name(p.dev);
    return std::string("keyboard-mode (") + (name != nullptr ? name : "?") + "), grabbed";
  }
  return isatty(p.fd) ? "serial, " + std::to_string(p.spec.baud) + " baud" : "serial";
}

// With `over` set, the hook gets an empty message, which ends the status shown under `kind`, while
// standard error still gets the full text.
void say(Scanners *s, const std::string &kind, const std::string &message, bool over) {
  fprintf(stderr, "station: %s\n", message.c_str());
  if (s->hooks.status) {
    s->hooks.status(kind, over ? std::string() : message);
  }
}

// The same key is used for gone and back, so that the empty message clears the right entry.
std::string statusKind(const Port &p) { return "scanner " + p.spec.path; }

// The first retry is due 2000 ms from now. `gone` stays set through failed retries, so an absence
// is reported once however long it lasts.
void goneAway(Scanners *s, Port *p, const std::string &why) {
  closePort(p);
  p->retryAtMs = monotonicMs() + SCANNER_RETRY_MS;
  if (!p->gone) {
    p->gone = true;
    say(s, statusKind(*p), "scanner " + p->spec.path + ": " + why + "; it is opened again when it is back", false);
  }
}

// A failed try is silent and its reason is dropped, since the absence has been reported already;
// it just sets the next due time.
void reopen(Scanners *s, Port *p) {
  std::string why;
  if (openPort(p, &why) != OPEN_DONE) {
    p->retryAtMs = monotonicMs() + SCANNER_RETRY_MS;
    return;
  }
  p->gone = false;
  say(s, statusKind(*p), "scanner " + p->spec.path + ": back (" + described(*p) + ")", true);
}

std::string modelText(int model) {
  const Device_t *device = catalogueModel(model);
  return std::string(device != nullptr ? device->name : "?") + " (" + std::to_string(model) + ")";
}

// A code that ended: the work order it sets, said and handed on.
void codeEnded(Scanners *s, const Port &p, ScanPiece &&piece) {
  ScanMeaning meaning = scanMeaning(piece);
  ScanEvent event;
  event.scanner = p.spec.path;
  event.code = scanShown(piece.code);
  event.taken = meaning.kind != SCAN_REFUSED;
  WorkOrder order;
  switch (meaning.kind) {
    case SCAN_SERIAL_NUMBER:
      order = workOrderUpdate(s->workOrder, [&](WorkOrder *o) {
        o->serialNumber = meaning.value;
        // Set in the same update as the number, so that no reader of the work order sees the new
        // number without its one-run mark. A model or run type code leaves both as they are.
        o->serialForOneRun = true;
      });
      event.message = "serial number " + event.code + " for the next run";
      break;
    case SCAN_MODEL:
      order = workOrderUpdate(s->workOrder, [&](WorkOrder *o) { o->model = meaning.model; });
      event.message = "model " + modelText(meaning.model) + " for the next run";
      break;
    case SCAN_RUN_TYPE:
      order = workOrderUpdate(s->workOrder, [&](WorkOrder *o) { runTypeFromName(meaning.value, &o->runType); });
      event.message = "run type " + meaning.value + " for the next run";
      break;
    case SCAN_REFUSED:
      // Nothing changes, but the hook is still given the work order in force, as it is for a code
      // that was taken.
      order = workOrderNow(s->workOrder);
      event.message = "refused: " + meaning.reason + ", not stored";
      break;
  }
  fprintf(stderr, "station: scanner %s: %s: %s\n", p.spec.path.c_str(), event.code.c_str(), event.message.c_str());
  if (s->hooks.scanned) {
    s->hooks.scanned(event, order);
  }
}

// A code may be spread over many calls, one for each key on a keyboard-mode scanner; p->line keeps
// the unfinished part in between.
void feed(Scanners *s, Port *p, const uint8_t *data, size_t len) {
  scanFeed(&p->line, data, len, [s, p](ScanPiece &&piece) { codeEnded(s, *p, std::move(piece)); });
}

// Reads until the port is empty (EAGAIN) or the budget is spent; what is left makes the next poll
// return at once. An end of stream or a read error closes the port.
void readSerial(Scanners *s, Port *p, short revents) {
  uint8_t buf[READ_CHUNK];
  for (int k = 0; k < READS_PER_WAKE; k++) {
    ssize_t n = read(p->fd, buf, sizeof buf);
    if (n > 0) {
      feed(s, p, buf, (size_t)n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      break;
    }
    goneAway(s, p, n == 0 ? "end of stream" : strerror(errno));
    return;
  }
  // A hang-up reported together with POLLIN may still have bytes behind it, so the port is given
  // up here only when there was nothing to read. Otherwise a later wake finds the end.
  if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (revents & POLLIN) == 0) {
    goneAway(s, p, "hung up");
  }
}

// After the kernel dropped events: the device's state is read again, and
// the code the lost keys belonged to is refused when it ends.
void resync(Port *p) {
  struct input_event ev;
  // The events are taken but not fed as keys. Taking them brings libevdev's own key state up to
  // date, which the shift test in readKeyboard relies on.
  while (libevdev_next_event(p->dev, LIBEVDEV_READ_FLAG_SYNC, &ev) == LIBEVDEV_READ_STATUS_SYNC) {
  }
  scanLose(&p->line);
}

void readKeyboard(Scanners *s, Port *p) {
  for (int k = 0; k < READS_PER_WAKE * 16; k++) {
    struct input_event ev;
    int rc = libevdev_next_event(p->dev, LIBEVDEV_READ_FLAG_NORMAL, &ev);
    if (rc == -EAGAIN) {
      return;
    }
    if (rc == LIBEVDEV_READ_STATUS_SYNC) {
      resync(p);
      continue;
    }
    if (rc < 0) {
      goneAway(s, p, strerror(-rc));
      return;
    }
    // A press has value 1, a release 0 and a repeat 2; counting a repeat would double a character.
    if (ev.type != EV_KEY || ev.value != 1) {
      continue;  // releases, repeats, and what is no key
    }
    // libevdev tracks both shift keys as events are taken, so their releases need no handling here
    // although the loop skips them.
    bool shift = libevdev_get_event_value(p->dev, EV_KEY, KEY_LEFTSHIFT) != 0 ||
                 libevdev_get_event_value(p->dev, EV_KEY, KEY_RIGHTSHIFT) != 0;
    uint8_t byte = (uint8_t)scanKeyByte(ev.code, shift);
    // 0 stands for a key that gives no byte; it must not enter the code.
    if (byte != 0) {
      feed(s, p, &byte, 1);
    }
  }
}

// One pass polls, stops if woken, reads the ports that have something, then retries the closed
// ones that are due. The pointers in `polled` stay valid because the ports vector is not resized
// after scannersOpen.
void scannersThread(Scanners *s) {
  std::vector<struct pollfd> fds;
  std::vector<Port *> polled;
  for (;;) {
    // Slot 0 is the wake descriptor and has a null port, so both vectors share their indices. With
    // two ports, the first of them closed, slot 1 is the second port.
    fds.assign(1, {s->wakeFd, POLLIN, 0});
    polled.assign(1, nullptr);
    for (Port &p : s->ports) {
      if (p.fd >= 0) {
        fds.push_back({p.fd, POLLIN, 0});
        polled.push_back(&p);
      }
    }
    // The timeout lets closed ports be retried when nothing is scanned. A retry due at 12000 ms,
    // with a poll begun at 11900, is made by about 13900.
    int n = poll(fds.data(), fds.size(), SCANNER_RETRY_MS);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "station: scanners: poll: %s\n", strerror(errno));
      // Waits without descriptors, so that a poll that keeps failing does not spin or flood the
      // log.
      poll(nullptr, 0, SCANNER_RETRY_MS);
    }
    // Looked at before the ports, so a busy scanner cannot hold up the stop. The eventfd is not
    // read, as the thread ends here.
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      return;
    }
    for (size_t i = 1; n > 0 && i < fds.size(); i++) {
      Port *p = polled[i];
      if (fds[i].revents == 0 || p->fd != fds[i].fd) {
        continue;
      }
      if (p->kind == PORT_KEYBOARD) {
        readKeyboard(s, p);
      } else {
        readSerial(s, p, fds[i].revents);
      }
    }
    int64_t now = monotonicMs();
    for (Port &p : s->ports) {
      if (p.fd < 0 && now >= p.retryAtMs) {
        reopen(s, &p);
      }
    }
  }
}

}  // namespace

// The last colon splits off the speed: /dev/ttyS0:19200 gives /dev/ttyS0 and 19200. If the whole
// argument exists as a path, it is kept whole at the default speed; if it does not, whatever
// follows the last colon must be a known speed, so an absent /dev/a:b is refused.
bool scannerSpec(const std::string &arg, ScannerSpec *spec, std::string *error) {
  spec->path = arg;
  spec->baud = SCANNER_DEFAULT_BAUD;
  size_t colon = arg.rfind(':');
  struct stat st;
  if (arg.empty()) {
    *error = "--scanner wants a path";
    return false;
  }
  if (colon == std::string::npos || stat(arg.c_str(), &st) == 0) {
    return true;
  }
  std::string speed = arg.substr(colon + 1);
  char *end = nullptr;
  long baud = strtol(speed.c_str(), &end, 10);
  speed_t unused;
  // The end test refuses trailing text such as 9600x, which strtol alone would read as 9600.
  if (speed.empty() || *end != '\0' || !ttySpeed(baud, &unused)) {
    *error = "--scanner " + arg + ": no serial speed " + speed + " (e.g. PATH:9600)";
    return false;
  }
  if (colon == 0) {
    *error = "--scanner wants a path before :" + speed;
    return false;
  }
  spec->path = arg.substr(0, colon);
  spec->baud = baud;
  return true;
}

Scanners *scannersOpen(const std::vector<ScannerSpec> &specs, std::string *error) {
  Scanners *s = new Scanners;
  // Sized once, as the thread later keeps pointers to the elements.
  s->ports.resize(specs.size());
  for (size_t i = 0; i < specs.size(); i++) {
    Port &p = s->ports[i];
    p.spec = specs[i];
    std::string why;
    switch (openPort(&p, &why)) {
      case OPEN_DONE:
        fprintf(stderr, "station: scanner %s: %s\n", p.spec.path.c_str(), described(p).c_str());
        break;
      case OPEN_ABSENT:
        // No hooks are set yet, so the flag also tells scannersStart to report this port to the
        // status hook.
        p.gone = true;
        fprintf(stderr, "station: scanner %s: %s; it is opened when it is there\n", p.spec.path.c_str(),
                why.c_str());
        break;
      case OPEN_FAILED:
      case OPEN_NOT_SCANNER:
        *error = "--scanner " + p.spec.path + ": " + why;
        // Works on a half-built object: no thread is joinable, wakeFd may still be -1, and ports
        // not reached yet are closed.
        scannersStop(s);
        return nullptr;
    }
  }
  s->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wakeFd < 0) {
    *error = std::string("eventfd: ") + strerror(errno);
    scannersStop(s);
    return nullptr;
  }
  return s;
}

// The work order and hooks are stored before the thread starts, since it reads them without a
// lock. The status calls made here run on the caller's thread, and are over before the new thread
// can make its own. With no ports there is no thread, and scannersStop copes with that.
void scannersStart(Scanners *s, WorkOrderBox *workOrder, const ScannerHooks &hooks) {
  s->workOrder = workOrder;
  s->hooks = hooks;
  if (s->ports.empty()) {
    return;
  }
  for (Port &p : s->ports) {
    if (p.gone && s->hooks.status) {
      s->hooks.status(statusKind(p), "scanner " + p.spec.path + ": not there; it is opened when it is there");
    }
  }
  s->thread = std::thread(scannersThread, s);
}

void scannersStop(Scanners *s) {
  if (s == nullptr) {
    return;
  }
  if (s->thread.joinable()) {
    uint64_t one = 1;
    // Tried again after a signal, because without the wake the join below would wait for a thread
    // that never ends.
    while (write(s->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    s->thread.join();
  }
  // Only after the join, as the thread uses these descriptors and devices until it returns.
  for (Port &p : s->ports) {
    closePort(&p);
  }
  if (s->wakeFd >= 0) {
    close(s->wakeFd);
  }
  delete s;
}

}  // namespace station
