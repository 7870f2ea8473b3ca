// dut-agent: the program on the module under test. It opens its serial port
// to the tester, decides by a WLAN probe which catalogue model it is, claims
// its GPIO lines, announces itself and then serves the tester's commands one
// at a time until the finish command. All settings are built in.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "checks.h"
#include "deviceQuenmark8mp.h"
#include "deviceQuenmark8mpWlan.h"
#include "gpio.h"
#include "serial.h"
#include "stepTable.h"
#include "wlan.h"

#define SERIAL_DEVICE "/dev/ttymxc2"
#define WLAN_INTERFACE "mlan0"
#define WLAN_TEST_SSID "Brenvik-WLAN-test"

static const int AP_SEARCH_TRIES = 5;
static const useconds_t AP_SEARCH_PAUSE_US = 1000000;
static const int32_t WLAN_PASS_STRENGTH = 86;
static const int64_t MEMTEST_RESERVE_BYTES = 1000000000;
static const uint8_t MODEL_QUENMARK8MP = 12;
static const uint8_t MODEL_QUENMARK8MP_WLAN = 13;
static const uint8_t MESSAGE_BUFFER_LEN = 16;

struct Agent {
  int port;
  Device_t device;
  uint8_t model;
  int32_t apStrength;
  // Null when it could not be allocated; the GPIO lines are then left alone.
  struct gpiohandle_request *lineRequests;
};

// Looks for the tester's access point; the strength of the last successful
// try is what the WLAN command is answered from.
static void searchAccessPoint(Agent *agent) {
  for (int attempt = 0; attempt < AP_SEARCH_TRIES; attempt++) {
    if (wlanFindAccessPoint(WLAN_INTERFACE, WLAN_TEST_SSID, &agent->apStrength)) {
      printf("AP " WLAN_TEST_SSID " found %d%%\n", (int)agent->apStrength);
      return;
    }
    printf("AP " WLAN_TEST_SSID " NOT found...retry\n");
    usleep(AP_SEARCH_PAUSE_US);
  }
}

// The WLAN links stay down for the rest of the run so that they do not
// disturb the other checks. Stops at the first command that fails.
static bool disableWlanLinks(void) {
  static const char *const commands[] = {
      "ip link set mlan0 down",
      "ip link set uap0 down",
      "ip link set wfd0 down",
  };
  for (const char *command : commands) {
    if (system(command) != 0) {
      printf("Disabling wlan link failed\n");
      return false;
    }
  }
  return true;
}

// Chooses the model: the WLAN model when NetworkManager knows mlan0.
static bool chooseModel(Agent *agent) {
  bool wlanPresent = wlanInterfaceExists(WLAN_INTERFACE);
  agent->apStrength = 0;
  if (!wlanPresent) {
    printf("Wlan " WLAN_INTERFACE " NOT found\n");
    fflush(stdout);
    agent->device = deviceQuenmark8mp;
    agent->model = MODEL_QUENMARK8MP;
    return true;
  }
  printf("Wlan " WLAN_INTERFACE " found\n");
  searchAccessPoint(agent);
  if (!disableWlanLinks()) {
    return false;
  }
  fflush(stdout);
  agent->device = deviceQuenmark8mpWlan;
  agent->model = MODEL_QUENMARK8MP_WLAN;
  return true;
}

static void claimLines(Agent *agent) {
  const TestConfig_t *conf = &agent->device.testConfig;
  agent->lineRequests = (struct gpiohandle_request *)calloc(conf->pinCount, sizeof *agent->lineRequests);
  if (agent->lineRequests == nullptr) {
    printf("Init output: Failed to allocate line requests\n");
    return;
  }
  (void)initGpioOutputs(conf, agent->lineRequests);
}

static void handleGpio(Agent *agent, const uint8_t *buffer) {
  if (agent->lineRequests == nullptr) {
    return;
  }
  uint32_t gpio = (uint32_t)buffer[1] * 256u + buffer[2];
  if (buffer[3] != 0) {
    (void)setGpioSingleHigh(&agent->device.testConfig, gpio, agent->lineRequests);
  } else {
    (void)setGpioSingleLow(&agent->device.testConfig, gpio, agent->lineRequests);
  }
}

// Serves one command in place in the buffer. Returns the reply length, 0 for
// no reply; *finished is set by the finish command.
static uint8_t serveCommand(Agent *agent, uint8_t *buffer, uint8_t *length, bool *finished) {
  switch (buffer[0]) {
    case TEST_STEP_SERIAL_PING:
      return testStepReplyLength(TEST_STEP_SERIAL_PING);
    case TEST_STEP_GPIO:
      handleGpio(agent, buffer);
      return testStepReplyLength(TEST_STEP_GPIO);
    case TEST_STEP_WLAN:
      buffer[1] = agent->apStrength < WLAN_PASS_STRENGTH ? TEST_RESULT_FAILED : TEST_RESULT_OK;
      return testStepReplyLength(TEST_STEP_WLAN);
    case TEST_STEP_BLUETOOTH:
      testBluetoothAdapter(&buffer[1]);
      return testStepReplyLength(TEST_STEP_BLUETOOTH);
    case TEST_STEP_USB:
      // The code, then one result byte per port.
      testUsbPorts(&buffer[1], length);
      return (uint8_t)(*length + 1);
    case TEST_STEP_SDRAM:
      memTest(MEMTEST_RESERVE_BYTES, &buffer[1]);
      return testStepReplyLength(TEST_STEP_SDRAM);
    case TEST_STEP_PCIE:
      testPcieDisk(&buffer[1]);
      return testStepReplyLength(TEST_STEP_PCIE);
    case TEST_STEP_FINISH:
      *finished = true;
      return testStepReplyLength(TEST_STEP_FINISH);
    default:
      printf("Unknown command %d\n", buffer[0]);
      return 0;
  }
}

static void serveCommands(Agent *agent) {
  uint8_t buffer[MESSAGE_BUFFER_LEN];
  uint8_t length = 0;
  bool finished = false;
  while (!finished) {
    length = 0;
    receiveMessage(agent->port, buffer, MESSAGE_BUFFER_LEN, &length);
    uint8_t replyLength = serveCommand(agent, buffer, &length, &finished);
    if (replyLength != 0) {
      sendMessage(agent->port, buffer, replyLength);
    }
  }
}

int main(void) {
  // Static: the port, the line handles and their request array live until
  // the process ends, and stay reachable until then.
  static Agent agent;
  printf("Starting test app\n");
  // Close-on-exec: the commands the checks run (mount, ip, the BlueZ tools)
  // must not hold the port, nor keep it once a daemonising helper outlives them.
  agent.port = open(SERIAL_DEVICE, O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
  if (agent.port < 0) {
    printf("Error opening port %s\n", SERIAL_DEVICE);
    fflush(stdout);
    return -1;
  }
  printf("Opened port %s\n", SERIAL_DEVICE);
  if (!configureSerialPort(agent.port, B9600, 0)) {
    printf("Setting serial failed\n");
    return -1;
  }
  if (!chooseModel(&agent)) {
    return -1;
  }
  claimLines(&agent);

  uint8_t announcement[MESSAGE_BUFFER_LEN];
  memset(announcement, 0, sizeof announcement);
  announcement[0] = TEST_STEP_BOOT;
  announcement[1] = agent.model;
  sendMessage(agent.port, announcement, 2);

  serveCommands(&agent);
  close(agent.port);
  return 0;
}
