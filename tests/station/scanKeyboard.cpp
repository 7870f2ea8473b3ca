// scan-keyboard: a keyboard-mode barcode scanner made of a real input
// device (uinput), for the station's test in the kernel guest.
//
//   scan-keyboard             the guest's program (the bench's guest starts
//                             one ELF program): runs keyboard-test, the
//                             test's script, found on PATH
//   scan-keyboard --keyboard  makes the keyboard, says its event device on
//                             the first line of standard output, then takes
//                             one command a line on standard input and
//                             answers each with one line:
//
//   grabbed           whether another program holds the device's grab (its
//                     own is refused with EBUSY): "grabbed" or "not
//                     grabbed"; from then on it reads the device as any
//                     other program would
//   type TEXT         types TEXT on a US layout (Shift for capitals and
//                     the shifted signs), then Enter: "typed N" (keys)
//   heard             how many key presses its own reading of the device
//                     got since the last "heard": "heard N"
//   replug            the keyboard unplugged and, half a second later,
//                     plugged in again: its event device
//
// Its typing knows only the characters the test types (its own table, not
// the station's: a fault in the one must not hide in the other).
#include <errno.h>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

namespace {

struct Key {
  char byte;
  unsigned code;
  bool shift;
};

// The letters' keys in the order of the alphabet; capitals take Shift.
const unsigned LETTERS[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                              KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                              KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
const unsigned DIGITS[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
const Key SIGNS[] = {
    {'-', KEY_MINUS, false}, {'_', KEY_MINUS, true}, {'#', KEY_3, true}, {':', KEY_SEMICOLON, true}};

// The key that types `c`; false for a character the test does not type.
bool keyFor(char c, Key *key) {
  if (c >= 'a' && c <= 'z') {
    *key = {c, LETTERS[c - 'a'], false};
    return true;
  }
  if (c >= 'A' && c <= 'Z') {
    *key = {c, LETTERS[c - 'A'], true};
    return true;
  }
  if (c >= '0' && c <= '9') {
    *key = {c, DIGITS[c - '0'], false};
    return true;
  }
  for (const Key &k : SIGNS) {
    if (k.byte == c) {
      *key = k;
      return true;
    }
  }
  return false;
}

const unsigned OTHER_KEYS[] = {KEY_LEFTSHIFT, KEY_ENTER, KEY_TAB};

void emit(libevdev_uinput *ui, unsigned type, unsigned code, int value) {
  if (libevdev_uinput_write_event(ui, type, code, value) != 0) {
    fprintf(stderr, "scan-keyboard: write: %s\n", strerror(errno));
    exit(1);
  }
}

// One key pressed and let go, as a scanner sends it: a few ms a key (the
// kernel keeps a reader's events in a small buffer; an emulated guest that
// gives the reader its CPU late would drop some at a scanner's full speed).
void press(libevdev_uinput *ui, unsigned code, bool shift) {
  if (shift) {
    emit(ui, EV_KEY, KEY_LEFTSHIFT, 1);
    emit(ui, EV_SYN, SYN_REPORT, 0);
  }
  emit(ui, EV_KEY, code, 1);
  emit(ui, EV_SYN, SYN_REPORT, 0);
  emit(ui, EV_KEY, code, 0);
  emit(ui, EV_SYN, SYN_REPORT, 0);
  if (shift) {
    emit(ui, EV_KEY, KEY_LEFTSHIFT, 0);
    emit(ui, EV_SYN, SYN_REPORT, 0);
  }
  poll(nullptr, 0, 8);
}

int type(libevdev_uinput *ui, const std::string &text) {
  int keys = 0;
  for (char c : text) {
    Key key;
    if (!keyFor(c, &key)) {
      fprintf(stderr, "scan-keyboard: no key for '%c'\n", c);
      exit(2);
    }
    press(ui, key.code, key.shift);
    keys++;
  }
  press(ui, KEY_ENTER, false);
  return keys + 1;
}

// Whether another program holds the device's grab (this one's is refused).
bool grabbed(int fd) {
  if (ioctl(fd, EVIOCGRAB, 1) != 0) {
    return errno == EBUSY;
  }
  ioctl(fd, EVIOCGRAB, 0);
  return false;
}

// Key presses read from `fd` since the last call.
int heard(int fd) {
  int presses = 0;
  struct input_event ev;
  while (read(fd, &ev, sizeof ev) == (ssize_t)sizeof ev) {
    presses += ev.type == EV_KEY && ev.value == 1;
  }
  return presses;
}

// The keyboard `dev` describes, plugged in (made through uinput).
libevdev_uinput *plugIn(libevdev *dev) {
  libevdev_uinput *ui = nullptr;
  int rc = libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &ui);
  if (rc != 0) {
    fprintf(stderr, "scan-keyboard: uinput: %s\n", strerror(-rc));
    exit(1);
  }
  if (libevdev_uinput_get_devnode(ui) == nullptr) {
    fprintf(stderr, "scan-keyboard: the keyboard has no event device\n");
    exit(1);
  }
  return ui;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1) {
    execl("/bin/sh", "sh", "-c", "exec keyboard-test", (char *)nullptr);
    fprintf(stderr, "scan-keyboard: /bin/sh: %s\n", strerror(errno));
    return 1;
  }
  if (argc != 2 || strcmp(argv[1], "--keyboard") != 0) {
    fprintf(stderr, "usage: scan-keyboard [--keyboard]\n");
    return 2;
  }
  libevdev *dev = libevdev_new();
  libevdev_set_name(dev, "scan-keyboard");
  libevdev_enable_event_type(dev, EV_KEY);
  for (unsigned code : LETTERS) {
    libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
  }
  for (unsigned code : DIGITS) {
    libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
  }
  for (const Key &k : SIGNS) {
    libevdev_enable_event_code(dev, EV_KEY, k.code, nullptr);
  }
  for (unsigned code : OTHER_KEYS) {
    libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
  }
  libevdev_uinput *ui = plugIn(dev);
  std::string node = libevdev_uinput_get_devnode(ui);
  printf("%s\n", node.c_str());
  fflush(stdout);
  int reader = -1;
  char line[4096];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    std::string command(line, strcspn(line, "\n"));
    if (command == "grabbed") {
      if (reader >= 0) {
        close(reader);
      }
      reader = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      bool held = reader >= 0 && grabbed(reader);
      printf("%s\n", held ? "grabbed" : "not grabbed");
    } else if (command.compare(0, 5, "type ") == 0) {
      printf("typed %d\n", type(ui, command.substr(5)));
    } else if (command == "heard") {
      printf("heard %d\n", reader >= 0 ? heard(reader) : -1);
    } else if (command == "replug") {
      if (reader >= 0) {
        close(reader);
        reader = -1;
      }
      libevdev_uinput_destroy(ui);
      poll(nullptr, 0, 500);
      ui = plugIn(dev);
      node = libevdev_uinput_get_devnode(ui);
      printf("%s\n", node.c_str());
    } else {
      printf("unknown command\n");
    }
    fflush(stdout);
  }
  libevdev_uinput_destroy(ui);
  libevdev_free(dev);
  return 0;
}
