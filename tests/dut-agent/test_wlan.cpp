// The NetworkManager queries against python-dbusmock's NetworkManager
// template on a private bus. The process gets one dbus-daemon (libdbus reads
// the system-bus address once per process); each test starts its own mock
// service on it and configures it through the mock's control interface.
#include <dbus/dbus.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "wlan.h"

namespace {

// The mock owns this bus name once it is up. The waits test for it, and the helper calls that add
// devices, access points and probe methods are addressed to it.
const char *const kService = "org.freedesktop.NetworkManager";
const char *const kManagerPath = "/org/freedesktop/NetworkManager";
const char *const kMockInterface = "org.freedesktop.DBus.Mock";
const char *const kWireless = "org.freedesktop.NetworkManager.Device.Wireless";
const char *const kAccessPoint = "org.freedesktop.NetworkManager.AccessPoint";
// The search tables build near misses from this name: one character longer, one shorter, all lower
// case, and the name followed by a zero byte.
const char *const kSsid = "Brenvik-WLAN-test";
// Bounds the wait for the daemon's address line and for the mock's name to appear or vanish. A
// process that is ready sooner ends the wait at once, so the large value costs time only on
// failure.
const int kStartTimeoutMs = 20000;

// Reads the monotonic clock, so setting the wall clock during a run neither shortens nor stretches
// a deadline.
int64_t nowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Reads one line from fd, waiting at most timeoutMs in total.
bool readLine(int fd, int timeoutMs, std::string *line) {
  // The deadline is fixed once and each poll gets only what is left of it, so a writer that
  // trickles single bytes cannot extend the wait.
  int64_t deadline = nowMs() + timeoutMs;
  char c;
  while (true) {
    pollfd p = {fd, POLLIN, 0};
    int left = static_cast<int>(deadline - nowMs());
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    // Reading one byte at a time consumes nothing beyond the newline. End of file gives 0 and
    // returns false, which is how a daemon that exits early is noticed; the characters read so far
    // stay in *line.
    if (read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
}

// Sends SIGTERM and reaps the child, blocking until it has exited. The guard matters because
// kill() with 0 or -1 would signal a whole group of processes. Resetting the pid to -1 makes a
// second call harmless, as when a test stops the mock itself and TearDown follows.
void stopProcess(pid_t *pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  waitpid(*pid, nullptr, 0);
  *pid = -1;
}

// One dbus-daemon for the whole process with an allow-everything policy.
class PrivateBus : public testing::Environment {
 public:
  // googletest runs this before the first test, so the bus address is in the environment before
  // the queries under test first ask libdbus for the system bus. A fatal assertion leaves the
  // members as they are, and TearDown copes with the partly built state.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dirTemplate[] = "/tmp/test_wlan.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    dir_ = dirTemplate;
    std::string config = dir_ + "/bus.conf";
    FILE *f = fopen(config.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f,
            "<busconfig><type>system</type><listen>unix:path=%s/bus</listen>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
            dir_.c_str());
    // Closing flushes the text to disk before the fork. The daemon would otherwise read an
    // incomplete file, and the child would inherit the unwritten buffer.
    fclose(f);

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // The daemon goes with this process even when it crashes; its own
      // complaints (it cannot raise the fd limit in a container) go to a log.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The daemon is told to print its address on descriptor 1, which is now the write end of the
      // pipe that the parent reads.
      dup2(out[1], 1);
      int log = open((dir_ + "/bus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log >= 0) dup2(log, 2);
      close(out[0]);
      std::string arg = "--config-file=" + config;
      execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--print-address=1", arg.c_str(),
            static_cast<char *>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
      // the parent; the pipe then closes, so readLine fails right away instead of after its
      // timeout.
      _exit(127);
    }
    // The parent must drop its own write end. While it stayed open, a daemon that died early would
    // not produce end of file, and readLine would wait the full 20 seconds.
    close(out[1]);
    std::string address;
    bool got = readLine(out[0], kStartTimeoutMs, &address);
    close(out[0]);
    ASSERT_TRUE(got) << "dbus-daemon printed no address";
    // This also reaches the mock: startMock's child inherits the variable, and its --system option
    // then leads to this bus and not the machine's own.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    address_ = address;

    DBusError error;
    dbus_error_init(&error);
    // A private connection is not shared with other users of libdbus in this process, so
    // waitForService can pop and drop its messages without taking anyone else's. It must be
    // registered by hand before other bus calls, and closed explicitly before the last unref.
    control_ = dbus_connection_open_private(address.c_str(), &error);
    ASSERT_NE(control_, nullptr) << error.message;
    ASSERT_TRUE(dbus_bus_register(control_, &error)) << error.message;
    // Wakes the waits for the mock service to come and go.
    dbus_bus_add_match(control_,
                       "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                       "arg0='org.freedesktop.NetworkManager'",
                       &error);
    ASSERT_FALSE(dbus_error_is_set(&error)) << error.message;
  }

  // Runs after the last test. The connection is closed while the daemon is still running, then the
  // daemon is reaped, and only then is the directory with its socket and logs removed. An empty
  // dir_ means mkdtemp failed and there is nothing to delete.
  void TearDown() override {
    if (control_ != nullptr) {
      dbus_connection_close(control_);
      dbus_connection_unref(control_);
      control_ = nullptr;
    }
    stopProcess(&pid_);
    std::string cleanup = "rm -rf " + dir_;
    if (!dir_.empty() && system(cleanup.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }

  DBusConnection *control() const { return control_; }
  const std::string &dir() const { return dir_; }

 private:
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
  DBusConnection *control_ = nullptr;
};

// Registered during static initialisation, ahead of the test run. googletest takes ownership and
// deletes the object, so nothing here may free it; the fixture and helpers use the pointer only
// while tests run.
PrivateBus *bus = static_cast<PrivateBus *>(testing::AddGlobalTestEnvironment(new PrivateBus));

// Asks the bus daemon itself, so it works whether or not the mock is running. A failed or
// timed-out call leaves owned at FALSE and counts as not owned.
bool serviceOwned() {
  const char *name = kService;
  DBusMessage *call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner");
  dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
  DBusMessage *reply = dbus_connection_send_with_reply_and_block(bus->control(), call, 5000, nullptr);
  dbus_message_unref(call);
  dbus_bool_t owned = FALSE;
  if (reply != nullptr) {
    dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &owned, DBUS_TYPE_INVALID);
    dbus_message_unref(reply);
  }
  return owned;
}

// Waits until the service name is owned (or released), woken by
// NameOwnerChanged; false after timeoutMs.
bool waitForService(bool owned, int timeoutMs) {
  int64_t deadline = nowMs() + timeoutMs;
  while (true) {
    while (DBusMessage *m = dbus_connection_pop_message(bus->control())) dbus_message_unref(m);
    // The queue is emptied before the question is asked, not after. A change of owner that comes
    // later is therefore either seen in this answer or leaves a signal behind that wakes the next
    // round.
    if (serviceOwned() == owned) return true;
    int left = static_cast<int>(deadline - nowMs());
    if (left <= 0) return false;
    // The blocking call in serviceOwned may have read a NameOwnerChanged signal off the socket
    // while waiting for its reply. That signal now sits in the queue, where a wait on the socket
    // would not notice it, so the loop starts over instead of sleeping until the deadline.
    if (dbus_connection_get_dispatch_status(bus->control()) == DBUS_DISPATCH_DATA_REMAINS) continue;
    // Returns on any traffic or after the remaining time. Either way the loop asks again, so an
    // unrelated message costs one extra round and nothing more.
    dbus_connection_read_write(bus->control(), left);
  }
}

// Sends a prepared call on the control connection; the reply or null with a
// test failure naming the D-Bus error.
DBusMessage *callMock(DBusMessage *call) {
  // Takes over the caller's reference to the call and hands the caller a reference to the reply.
  // An error reply from the mock also comes back as null. ADD_FAILURE does not end the test, so
  // callers must be ready for null.
  DBusError error;
  dbus_error_init(&error);
  DBusMessage *reply = dbus_connection_send_with_reply_and_block(bus->control(), call, 10000, &error);
  dbus_message_unref(call);
  if (reply == nullptr) {
    ADD_FAILURE() << "mock call failed: " << error.name << ": " << error.message;
    dbus_error_free(&error);
  }
  return reply;
}

// Consumes the reply. Null gives an empty string, so it can wrap callMock directly, which has
// already recorded the failure.
std::string replyString(DBusMessage *reply) {
  const char *text = "";
  if (reply == nullptr) return "";
  dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  // The text points into the message's own memory, so it has to be copied before the unref.
  std::string copy = text;
  dbus_message_unref(reply);
  return copy;
}

// libdbus wants the address of the value even for strings, hence the pointer to the loop variable.
// The order of the texts is the order of the arguments.
void appendStrings(DBusMessageIter *it, std::initializer_list<const char *> texts) {
  for (const char *t : texts) dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &t);
}

struct AccessPoint {
  std::string ssid;  // raw bytes; may hold a zero byte
  uint8_t strength;
};

// Copies the items and then frees the list, so callers pass the result of dbusQuery straight in
// and keep no copy of it. An item with no characters stays an entry of its own, which lets the
// tests tell {""} from {}.
std::vector<std::string> toVector(StringList list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.count; ++i) out.emplace_back(list.items[i]);
  stringListFree(&list);
  return out;
}

// Each test: a fresh NetworkManager mock, stopped again afterwards.
class Wlan : public testing::Test {
 protected:
  // If startMock fails fatally, googletest skips the test body but still runs TearDown, which
  // reaps the child.
  void SetUp() override { startMock(); }

  void TearDown() override {
    stopProcess(&mock_);
    // The process is gone by now, but the bus may not have handled its disconnect yet. Without
    // this wait the next startMock could take the old owner's name for its new mock and return too
    // early.
    EXPECT_TRUE(waitForService(false, kStartTimeoutMs)) << "mock did not release its name";
  }

  void startMock() {
    std::string log = bus->dir() + "/mock.log";
    mock_ = fork();
    ASSERT_GE(mock_, 0);
    if (mock_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      execl("/usr/bin/python3", "python3", "-m", "dbusmock", "--system", "-t", "networkmanager", "-l", log.c_str(),
            static_cast<char *>(nullptr));
      _exit(127);
    }
    // Only the name on the bus is watched, not the child. A mock that cannot start therefore shows
    // up as a failure after the full timeout.
    ASSERT_TRUE(waitForService(true, kStartTimeoutMs)) << "NetworkManager mock did not start";
  }

  // Leaves mock_ at -1, so TearDown has nothing more to kill. The table tests pair it with
  // startMock to give each row a service without the devices of the row before.
  void stopMock() {
    stopProcess(&mock_);
    ASSERT_TRUE(waitForService(false, kStartTimeoutMs));
  }

  // A WiFi device with the given interface name; its RequestScan accepts
  // only the options the agent is meant to send ({"": <"">}).
  std::string addWifi(const char *name, const char *interfaceName) {
    DBusMessage *call = dbus_message_new_method_call(kService, kManagerPath, kMockInterface, "AddWiFiDevice");
    int32_t state = 100;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &interfaceName, DBUS_TYPE_INT32,
                             &state, DBUS_TYPE_INVALID);
    std::string path = replyString(callMock(call));
    // Other options raise a D-Bus error, and a search gives up when its scan is refused. A search
    // that finds its access point therefore also shows that its scan options were accepted.
    setScan(path,
            "if len(args[0]) != 1 or not isinstance(args[0].get(''), dbus.String) or args[0][''] != '':\n"
            "    raise dbus.exceptions.DBusException('unexpected scan options %r' % (args[0],),"
            " name='org.freedesktop.NetworkManager.Device.InvalidArgument')\n");
    return path;
  }

  // Adds a device that is not WiFi, so that the interface lookup has something to pass over. The
  // returned path is not needed; replyString is used here to release the reply.
  void addEthernet(const char *name, const char *interfaceName) {
    DBusMessage *call = dbus_message_new_method_call(kService, kManagerPath, kMockInterface, "AddEthernetDevice");
    int32_t state = 100;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &interfaceName, DBUS_TYPE_INT32,
                             &state, DBUS_TYPE_INVALID);
    replyString(callMock(call));
  }

  // Replaces the device's RequestScan with the given Python body.
  void setScan(const std::string &device, const char *code) {
    // The call goes to the device's own path, so other devices keep their RequestScan. The strings
    // are interface, method name, input signature, output signature and body; adding a name that
    // exists replaces it.
    DBusMessage *call = dbus_message_new_method_call(kService, device.c_str(), kMockInterface, "AddMethod");
    DBusMessageIter it;
    dbus_message_iter_init_append(call, &it);
    appendStrings(&it, {kWireless, "RequestScan", "a{sv}", "", code});
    DBusMessage *reply = callMock(call);
    if (reply != nullptr) dbus_message_unref(reply);
  }

  // Adds an access point; an SSID with bytes a D-Bus string cannot carry is
  // written afterwards as the raw byte array.
  std::string addAccessPoint(const std::string &device, const AccessPoint &ap) {
    // The counter runs on for the whole test, across devices and mock restarts, so names do not
    // collide: ap0, ap1 and so on. googletest builds a new fixture object for each test, which
    // starts it at 0 again.
    std::string name = "ap" + std::to_string(apCount_++);
    // Going through c_str() cuts the SSID at its first zero byte. The 17 characters of kSsid
    // followed by a zero byte and "junk" make 22 bytes, of which 17 remain here.
    std::string printable = ap.ssid.c_str();
    DBusMessage *call = dbus_message_new_method_call(kService, kManagerPath, kMockInterface, "AddAccessPoint");
    const char *dev = device.c_str(), *apName = name.c_str(), *ssid = printable.c_str(), *hw = "00:11:22:33:44:55";
    uint32_t mode = 2, frequency = 2437, rate = 54000, security = 0;
    uint8_t strength = ap.strength;
    dbus_message_append_args(call, DBUS_TYPE_STRING, &dev, DBUS_TYPE_STRING, &apName, DBUS_TYPE_STRING, &ssid,
                             DBUS_TYPE_STRING, &hw, DBUS_TYPE_UINT32, &mode, DBUS_TYPE_UINT32, &frequency,
                             DBUS_TYPE_UINT32, &rate, DBUS_TYPE_BYTE, &strength, DBUS_TYPE_UINT32, &security,
                             DBUS_TYPE_INVALID);
    std::string path = replyString(callMock(call));
    // A difference in length means a zero byte cut the name short, 17 against 22 in that example,
    // and the full bytes are then written over the property.
    if (printable.size() != ap.ssid.size()) setSsidBytes(path, ap.ssid);
    return path;
  }

  void setSsidBytes(const std::string &apPath, const std::string &bytes) {
    DBusMessage *call = dbus_message_new_method_call(kService, apPath.c_str(), "org.freedesktop.DBus.Properties",
                                                     "Set");
    DBusMessageIter it, variant, array;
    dbus_message_iter_init_append(call, &it);
    appendStrings(&it, {kAccessPoint, "Ssid"});
    // Set takes its value as a variant, here one holding an array of bytes. The containers nest,
    // so the inner array must be closed before the variant.
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "ay", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "y", &array);
    const char *data = bytes.data();
    // The length is passed explicitly, so zero bytes go through like the others. libdbus expects
    // the address of the data pointer, not the pointer itself.
    dbus_message_iter_append_fixed_array(&array, DBUS_TYPE_BYTE, &data, static_cast<int>(bytes.size()));
    dbus_message_iter_close_container(&variant, &array);
    dbus_message_iter_close_container(&it, &variant);
    DBusMessage *reply = callMock(call);
    if (reply != nullptr) dbus_message_unref(reply);
  }

  // An extra object on the service whose methods (no arguments unless the
  // signature says so) return what the Python expressions give.
  void addProbe(const std::vector<std::vector<std::string>> &methods) {
    // Each row must hold four strings: method name, input signature, output signature and Python
    // body. The rows go out as an array of structs, so one call sets up the whole object.
    DBusMessage *call = dbus_message_new_method_call(kService, kManagerPath, kMockInterface, "AddObject");
    DBusMessageIter it, props, list, entry;
    dbus_message_iter_init_append(call, &it);
    appendStrings(&it, {"/probe", "test.Probe"});
    // The property dictionary is empty but still has to be opened and closed, because the argument
    // must be present with its type.
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &props);
    dbus_message_iter_close_container(&it, &props);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "(ssss)", &list);
    for (const auto &m : methods) {
      dbus_message_iter_open_container(&list, DBUS_TYPE_STRUCT, nullptr, &entry);
      appendStrings(&entry, {m[0].c_str(), m[1].c_str(), m[2].c_str(), m[3].c_str()});
      dbus_message_iter_close_container(&list, &entry);
    }
    dbus_message_iter_close_container(&it, &list);
    DBusMessage *reply = callMock(call);
    if (reply != nullptr) dbus_message_unref(reply);
  }

  pid_t mock_ = -1;
  int apCount_ = 0;
};

// --- dbusQuery: reply conversion and argument passing ---

struct Conversion {
  const char *method;
  const char *outSignature;
  const char *python;  // the method body
  std::vector<std::string> expected;
};

// A byte becomes a one-character string, so 65 gives "A" and 200 gives "\xc8". A byte array gives
// one entry per byte, and object paths keep their order. Integer arrays, string arrays, plain
// numbers and empty replies give no entries.
TEST_F(Wlan, QueryConvertsEachReplyShape) {
  const std::vector<Conversion> table = {
      {"Text", "v", "ret = dbus.String('mlan0')", {"mlan0"}},
      {"Byte", "v", "ret = dbus.Byte(65)", {"A"}},
      {"ZeroByte", "v", "ret = dbus.Byte(0)", {""}},
      {"HighByte", "v", "ret = dbus.Byte(200)", {"\xc8"}},
      {"Paths",
       "v",
       "ret = dbus.Array([dbus.ObjectPath('/b'), dbus.ObjectPath('/a/c')], signature='o')",
       {"/b", "/a/c"}},
      {"Bytes", "v", "ret = dbus.ByteArray(b'ab\\x00\\xfe')", {"a", "b", "", "\xfe"}},
      {"EmptyPaths", "v", "ret = dbus.Array([], signature='o')", {}},
      {"Integers", "v", "ret = dbus.Array([1, 2], signature='i')", {}},
      {"Strings", "v", "ret = dbus.Array(['x', 'y'], signature='s')", {}},
      {"Number", "v", "ret = dbus.UInt32(7)", {}},
      {"Nothing", "", "", {}},
  };
  std::vector<std::vector<std::string>> methods;
  // The input signature is left empty because these methods are called without arguments. An
  // output signature of "v" makes the mock wrap the value in a variant, the shape a property read
  // returns.
  for (const auto &row : table) methods.push_back({row.method, "", row.outSignature, row.python});
  addProbe(methods);

  for (const auto &row : table) {
    // Capturing row by row ties stray output to the method that caused it.
    testing::internal::CaptureStderr();
    std::vector<std::string> got = toVector(
        dbusQuery(kService, "/probe", "test.Probe", row.method, nullptr, nullptr));
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, row.expected) << row.method;
    // An unsupported shape is not treated as an error: it gives an empty list and prints nothing,
    // unlike an error reply.
    EXPECT_EQ(errors, "") << row.method;
  }
}

struct Arguments {
  const char *arg1;
  const char *arg2;
  const char *method;  // the probe method whose signature the call must match
  std::vector<std::string> expected;
};

TEST_F(Wlan, QuerySendsOnlyTheGivenArgumentsInOrder) {
  // The bodies echo what they received, so "two:a,b" proves both the number and the order of the
  // arguments. A call that does not fit the method's signature would not produce the expected
  // text.
  addProbe({{"None", "", "v", "ret = dbus.String('none')"},
            {"One", "s", "v", "ret = dbus.String('one:' + args[0])"},
            {"Two", "ss", "v", "ret = dbus.String('two:' + args[0] + ',' + args[1])"}});
  const std::vector<Arguments> table = {
      {nullptr, nullptr, "None", {"none"}},
      {"a", nullptr, "One", {"one:a"}},
      {"a", "b", "Two", {"two:a,b"}},
      {nullptr, "b", "None", {"none"}},  // a second argument alone is not sent
  };
  for (const auto &row : table) {
    EXPECT_EQ(toVector(dbusQuery(kService, "/probe", "test.Probe", row.method, row.arg1, row.arg2)), row.expected)
        << row.method;
  }
}

TEST_F(Wlan, QueryErrorIsReportedOnStandardErrorAndGivesNothing) {
  testing::internal::CaptureStderr();
  // The two trailing strings become the interface and property name of a standard Get call, so the
  // error comes from the mock's own property lookup.
  std::vector<std::string> got = toVector(dbusQuery(kService, kManagerPath, "org.freedesktop.DBus.Properties",
                                                    "Get", "org.freedesktop.NetworkManager", "NoSuchProperty"));
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(got.empty());
  // perror form: the error's name, then its message, each with ": " and errno's text.
  EXPECT_NE(errors.find("org.freedesktop.NetworkManager.UnknownProperty: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("no such property NoSuchProperty: "), std::string::npos) << errors;
}

TEST_F(Wlan, ZeroStrengthPropertyIsOneEmptyEntry) {
  std::string device = addWifi("wlan", "mlan0");
  std::string ap = addAccessPoint(device, {kSsid, 0});
  // Strength 0 arrives as a zero byte and turns into a single entry without characters. The count
  // of 1 is what separates a real strength of 0 from a property that could not be read.
  EXPECT_EQ(toVector(dbusQuery(kService, ap.c_str(), "org.freedesktop.DBus.Properties", "Get", kAccessPoint,
                               "Strength")),
            std::vector<std::string>{""});
}

// --- wlanInterfaceExists ---

TEST_F(Wlan, InterfaceMatchesOnlyTheExactName) {
  struct Case {
    std::vector<const char *> wifi;
    bool expected;
  };
  // The rows try a longer name, a shorter one, other letter case, no WiFi device at all, and a
  // match that is not the first device added.
  const std::vector<Case> table = {
      {{"mlan0"}, true},  {{"mlan0x"}, false}, {{"mlan"}, false},
      {{"MLAN0"}, false}, {{}, false},         {{"wlan1", "mlan0"}, true},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    stopMock();
    startMock();
    // Present in each row, so even the row without WiFi devices has a device to list.
    addEthernet("eth", "eth0");
    int n = 0;
    for (const char *name : table[i].wifi) addWifi(("w" + std::to_string(n++)).c_str(), name);
    EXPECT_EQ(wlanInterfaceExists("mlan0"), table[i].expected) << "case " << i;
  }
}

TEST_F(Wlan, NetworkManagerAbsentIsReportedAndAnswersFalse) {
  stopMock();
  testing::internal::CaptureStderr();
  bool exists = wlanInterfaceExists("mlan0");
  // 55 is a marker: finding it unchanged afterwards shows that the search did not write its
  // output.
  int32_t strength = 55;
  bool found = wlanFindAccessPoint("mlan0", kSsid, &strength);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(exists);
  EXPECT_FALSE(found);
  EXPECT_EQ(strength, 55);
  // The bus configuration names no service directory, so the daemon cannot start a service on
  // demand and answers a call to the absent name with this error.
  EXPECT_NE(errors.find("org.freedesktop.DBus.Error.ServiceUnknown: "), std::string::npos) << errors;
}

// --- wlanFindAccessPoint ---

struct Search {
  const char *what;
  std::vector<AccessPoint> aps;
  bool expected;
  // Three outcomes are told apart: the best strength on a match, -1 when access points were read
  // but none matched, and the untouched 55 when there were none to read.
  int32_t strength;  // afterwards; the caller passes 55
};

TEST_F(Wlan, FindsTheStrongestAccessPointWithTheSsid) {
  const std::string ssid = kSsid;
  // With strengths 40 and 70 the answer is 70 in either order, so neither the first nor the last
  // entry simply wins. 200 must stay 200; read as a signed byte it would be -56. Among Guest at
  // 99, the right name at 86 and a longer name at 95, only the 86 counts.
  const std::vector<Search> table = {
      {"weaker first", {{ssid, 40}, {ssid, 70}}, true, 70},
      {"stronger first", {{ssid, 70}, {ssid, 40}}, true, 70},
      {"strength zero", {{ssid, 0}}, true, 0},
      {"strength above 127 stays unsigned", {{ssid, 200}}, true, 200},
      {"others ignored", {{"Guest", 99}, {ssid, 86}, {"Brenvik-WLAN-test2", 95}}, true, 86},
      {"hidden ssid never matches", {{"", 90}}, false, -1},
      {"no ssid matches", {{"Guest", 90}, {"brenvik-wlan-test", 91}, {"Brenvik-WLAN-tes", 92}}, false, -1},
      {"ssid ends at a zero byte", {{ssid + std::string("\0junk", 5), 77}}, true, 77},
      {"no access points", {}, false, 55},
  };
  for (const auto &row : table) {
    stopMock();
    startMock();
    std::string device = addWifi("wlan", "mlan0");
    for (const auto &ap : row.aps) addAccessPoint(device, ap);
    int32_t strength = 55;
    EXPECT_EQ(wlanFindAccessPoint("mlan0", kSsid, &strength), row.expected) << row.what;
    EXPECT_EQ(strength, row.strength) << row.what;
  }
}

TEST_F(Wlan, SearchUsesTheDeviceOfTheInterface) {
  std::string other = addWifi("other", "mlan1");
  std::string device = addWifi("wlan", "mlan0");
  // The wrong device is added first and has the stronger access point under the same name. A
  // search that ignored the interface would report 99 instead of 50.
  addAccessPoint(other, {kSsid, 99});
  addAccessPoint(device, {kSsid, 50});
  int32_t strength = 0;
  EXPECT_TRUE(wlanFindAccessPoint("mlan0", kSsid, &strength));
  EXPECT_EQ(strength, 50);

  // Set back to the marker, since the search above left 50 here. An unknown interface must leave
  // it alone.
  strength = 55;
  EXPECT_FALSE(wlanFindAccessPoint("mlan2", kSsid, &strength));
  EXPECT_EQ(strength, 55);
}

TEST_F(Wlan, RefusedScanIsReportedAndAccessPointsAreNotRead) {
  std::string device = addWifi("wlan", "mlan0");
  addAccessPoint(device, {kSsid, 90});
  // Replaces the body installed by addWifi. The access point stays in place, so only the refusal
  // can explain an unsuccessful search.
  setScan(device,
          "raise dbus.exceptions.DBusException('scan refused', "
          "name='org.freedesktop.NetworkManager.Device.NotAllowed')");
  int32_t strength = 55;
  testing::internal::CaptureStderr();
  bool found = wlanFindAccessPoint("mlan0", kSsid, &strength);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(found);
  EXPECT_EQ(strength, 55);  // the matching access point at 90 was never read
  EXPECT_NE(errors.find("org.freedesktop.NetworkManager.Device.NotAllowed: "), std::string::npos) << errors;
  EXPECT_NE(errors.find("scan refused: "), std::string::npos) << errors;
}

TEST_F(Wlan, EachSearchScansAgainAndSeesNewAccessPoints) {
  std::string device = addWifi("wlan", "mlan0");
  addAccessPoint(device, {"Guest", 80});
  int32_t strength = 55;
  EXPECT_FALSE(wlanFindAccessPoint("mlan0", kSsid, &strength));
  // One access point was read and did not match, hence -1 and not the untouched 55.
  EXPECT_EQ(strength, -1);
  // Added while the same mock and device keep running, so the second search succeeds only if it
  // reads the list again instead of reusing its first result.
  addAccessPoint(device, {kSsid, 86});
  EXPECT_TRUE(wlanFindAccessPoint("mlan0", kSsid, &strength));
  EXPECT_EQ(strength, 86);
}

}  // namespace
