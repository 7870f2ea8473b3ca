/*
 * Connects the station's reader to the page: takes the web options out of argv, starts the server
 * over the database, and turns the reader's progress into live events. stationWebStart() builds
 * the StationWeb handle that the later calls share; without a running server they return at once.
 * Lines and feeds go through settle(), which compares the reader with what was already published
 * and sends the difference. Work orders set on the page come back through the handler given to
 * webStart().
 */
#include "stationWeb.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "catalogue.h"
#include "dbLineStore.h"
#include "dbRunStore.h"
#include "liveHub.h"
#include "recordJson.h"
#include "webServer.h"

namespace web {

// What the live view has been told of the run being read.
struct LiveTrack {
  // settle() reads and changes this without a lock, so lines and feeds have to come from one
  // thread.
  bool inRun = false;
  int64_t startedMs = 0;
  std::vector<std::string> stepStates;  // "running", "ok", "failed", "incomplete"
};

struct StationWeb {
  std::string station;
  std::unique_ptr<RunStore> store;
  std::unique_ptr<DbLineStore> line;
  LiveHub hub;
  // Declared after the stores and the hub it is started with, so that it is destroyed before them.
  std::unique_ptr<WebServer, void (*)(WebServer *)> server{nullptr, nullptr};
  LiveTrack track;
  station::WorkOrderBox *workOrder = nullptr;
  station::RunType defaultType = station::RUN_PRODUCTION;  // --run-type
  std::mutex statusMutex;
  json status = json::object();
  StationGauges gauges;
};

namespace {

// A named function, so that the header can hand out the handle while StationWeb stays incomplete
// there.
void destroy(StationWeb *web) { delete web; }

// The live view's work order: the model (null when none) and the serial
// number (null when none).
json expectEvent(const station::WorkOrder &order) {
  return {{"model", order.model >= 0 ? json(order.model) : json()},
          {"serial_number", order.serialNumber ? json(*order.serialNumber) : json()},
          {"run_type", station::runTypeName(order.runType)}};
}

json lineEvent(const station::TerminalLine &line) {
  return {{"color", station::lineColorName(line.color)}, {"text", line.text}};
}

// Brings the live view up to the reader's state: a run that started since
// (its lines so far are sent again after the run-start, which clears the
// page: the reader takes a run's first lines in before it knows they open
// one), and every step whose state changed.
void settle(StationWeb &web, const station::Reader &reader) {
  LiveTrack &track = web.track;
  bool inRun = station::readerInRun(&reader);
  // The start time tells two runs apart when the reader went from one to the next between two
  // calls.
  if (inRun && (!track.inRun || reader.run.startedMs != track.startedMs)) {
    track = LiveTrack{true, reader.run.startedMs, {}};
    web.hub.publish(liveRunStart,
                    {{"station", web.station}, {"started", station::isoTimeMs(reader.run.startedMs)}});
    for (const station::RunStep &step : reader.run.steps) {
      for (const station::TerminalLine &line : step.lines) {
        web.hub.publish(liveLine, lineEvent(line));
      }
    }
  }
  if (!inRun) {
    track.inRun = false;
    return;
  }
  const std::vector<station::RunStep> &steps = reader.run.steps;
  // A new step gets an empty state, which differs from its real one, so its first state is
  // published below.
  track.stepStates.resize(steps.size());
  for (size_t i = 0; i < steps.size(); i++) {
    bool open = static_cast<int>(i) == reader.openStep;
    std::string state = open ? "running" : station::stepResultName(steps[i].result);
    if (state == track.stepStates[i]) {
      continue;
    }
    track.stepStates[i] = state;
    web.hub.publish(liveStep, {{"name", steps[i].name}, {"result", state}});
  }
}

// Leaves i on the last argument it used, so that the caller's loop goes on after the path.
bool parseTokenOption(int &argc, char **argv, int &i, StationWebOptions &options, std::string &error) {
  const char *arg = argv[i];
  if (std::strncmp(arg, "--token-file=", 13) == 0) {
    options.tokenFile = arg + 13;
  } else if (i + 1 < argc) {
    options.tokenFile = argv[++i];
  }
  if (options.tokenFile.empty()) {
    error = "--token-file wants a path";
    return false;
  }
  (void)argc;
  return true;
}

}  // namespace

// Arguments not meant for the page are moved down over the ones taken: {station, --http,
// --token-file, t, x} becomes {station, x} with argc 2.
bool stationWebOptions(int &argc, char **argv, StationWebOptions &options, std::string &error) {
  int kept = 1;
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (std::strcmp(arg, "--http") == 0) {
      options.enabled = true;
      // The next argument counts as the address only if it also has a colon, so in "--http
      // run.log" the file name stays for the program.
      if (i + 1 < argc && argv[i + 1][0] != '-' && std::strchr(argv[i + 1], ':') != nullptr) {
        options.address = argv[++i];
      }
    } else if (std::strncmp(arg, "--http=", 7) == 0) {
      options.enabled = true;
      options.address = arg + 7;
    } else if (std::strcmp(arg, "--token-reads") == 0) {
      options.tokenReads = true;
    } else if (std::strcmp(arg, "--token-file") == 0 || std::strncmp(arg, "--token-file=", 13) == 0) {
      if (!parseTokenOption(argc, argv, i, options, error)) {
        return false;
      }
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  // Checked after the loop, so that the options may come in any order.
  if (!options.tokenFile.empty() && !options.enabled) {
    error = "--token-file goes with --http";
    return false;
  }
  if (options.tokenReads && options.tokenFile.empty()) {
    error = "--token-reads goes with --token-file";
    return false;
  }
  std::string host;
  int port = 0;
  // Only a check, so that a bad address is reported while the options are read; stationWebStart()
  // parses it again for use.
  return !options.enabled || parseHttpAddress(options.address, host, port, error);
}

json catalogueDocument() {
  json models = json::array();
  // Numbers may have gaps, so an entry's place in the array need not be its model number; the
  // number field tells it.
  for (int number = 0; number < DEVICE_COUNT; number++) {
    const Device_t *device = station::catalogueModel(number);
    if (device == nullptr) {
      continue;
    }
    json wiring = json::array();
    const TestConfig_t &conf = device->testConfig;
    for (uint32_t row = 0; row < conf.pinCount; row++) {
      const TestPin_t &pin = conf.pins[row];
      wiring.push_back({{"tester_pin", pin.testerPinName},
                        {"dut_pin", pin.dutPinName},
                        {"dut_number", pin.dutPin},
                        {"dut_gpio", pin.dutGpio}});
    }
    models.push_back({{"number", number}, {"name", device->name}, {"wiring", wiring}});
  }
  return models;
}

// Each step that can fail returns null with error set, and what was built until then goes with the
// handle. The line store and the gauges have to be in place before webStart(), which gets pointers
// to them.
std::unique_ptr<StationWeb, void (*)(StationWeb *)> stationWebStart(
    const StationWebOptions &options, const std::string &programPath, const std::string &dbUrl,
    const station::ReaderOptions &reader, station::WorkOrderBox *workOrder, std::string &error) {
  std::unique_ptr<StationWeb, void (*)(StationWeb *)> web(new StationWeb, destroy);
  web->station = reader.station;
  web->workOrder = workOrder;
  // A handle without a server is what the later calls test for to do nothing.
  if (!options.enabled) {
    return web;
  }
  WebOptions server;
  if (!parseHttpAddress(options.address, server.host, server.port, error)) {
    return {nullptr, destroy};
  }
  if (!options.tokenFile.empty()) {
    if (!readTokens(options.tokenFile, server.tokens, error)) {
      return {nullptr, destroy};
    }
    server.token = server.tokens[0].token;
  }
  server.tokenReads = options.tokenReads;
  web->gauges.station = reader.station;
  server.gauges = &web->gauges;
  server.pageDir = defaultPageDir(programPath);
  server.chartJs = defaultChartJs;
  web->store = openDbRunStore(dbUrl, 4, reader.line, error);
  if (!web->store) {
    error = "the page cannot read the database: " + error;
    return {nullptr, destroy};
  }
  web->line = std::make_unique<DbLineStore>(dbUrl, reader.station, workOrder);
  server.line = web->line.get();
  // The handler keeps the bare pointer, because the handle is moved out to the caller while the
  // object stays in place.
  StationWeb *w = web.get();
  web->defaultType = reader.runType;
  ExpectHandler onExpect = [w](int model, const std::optional<std::string> &serial,
                               const std::optional<station::RunType> &type, std::string &why) {
    // Refused before the work order is touched, so the one in force stays.
    if (station::catalogueModel(model) == nullptr) {
      why = "model: no model " + std::to_string(model) + " in the catalogue";
      return false;
    }
    station::WorkOrder order = station::workOrderUpdate(w->workOrder, [&](station::WorkOrder *o) {
      o->model = model;
      o->serialNumber = serial;
      o->serialForOneRun = false;
      // Without a type the order goes back to the station's --run-type, not to the type of the
      // order before.
      o->runType = type.value_or(w->defaultType);
    });
    w->hub.publish(liveExpect, expectEvent(order));
    return true;
  };
  web->server = webStart(server, *web->store, web->hub, onExpect, catalogueDocument(), error);
  if (!web->server) {
    return {nullptr, destroy};
  }
  bool v6 = server.host.find(':') != std::string::npos;
  std::fprintf(stderr, "station: page at http://%s%s%s:%d/\n", v6 ? "[" : "", server.host.c_str(), v6 ? "]" : "",
               webPort(*web->server));
  if (reader.expectedModel >= 0) {
    web->hub.publish(liveExpect, expectEvent(station::workOrderOf(reader)));
  }
  if (!isLoopback(server.host) && server.token.empty()) {
    std::fprintf(stderr, "station: the page is bound beyond loopback without --token-file: POST is refused\n");
  }
  if (!isLoopback(server.host) && !server.tokenReads) {
    std::fprintf(stderr,
                 "station: the page's history and live view are open to the network (--token-reads keeps "
                 "them to the token)\n");
  }
  return web;
}

void stationWebLine(StationWeb *web, const station::Reader &reader, const station::TerminalLine &line) {
  if (web == nullptr || !web->server) {
    return;
  }
  // Before the line, because a run-start clears the page: sent after it, it would wipe this line,
  // and the lines sent again would lack it, as the reader has not taken it in yet.
  settle(*web, reader);
  web->hub.publish(liveLine, lineEvent(line));
}

void stationWebSettle(StationWeb *web, const station::Reader &reader) {
  if (web == nullptr || !web->server) {
    return;
  }
  settle(*web, reader);
  gaugesRead(web->gauges, reader.options.source, reader.offset, reader.spanStart);
}

void stationWebRunStored(StationWeb *web, const station::RunRecord &run) {
  if (web == nullptr || !web->server) {
    return;
  }
  gaugesStored(web->gauges, run.source, run.sourceEnd);
  // Exceptions are off: text that does not parse gives a discarded value instead of throwing out
  // of this call.
  json record = json::parse(station::recordToJson(run), nullptr, false);
  web->hub.publish(liveRunEnd, {{"record", record}});
}

void stationWebScan(StationWeb *web, const std::string &scanner, const std::string &code, bool taken,
                    const std::string &message, const station::WorkOrder &order) {
  if (web == nullptr || !web->server) {
    return;
  }
  // The order goes out first, ahead of the scan's message. A refused code sends the scan alone.
  if (taken) {
    web->hub.publish(liveExpect, expectEvent(order));
  }
  web->hub.publish(liveScan, {{"scanner", scanner}, {"code", code}, {"taken", taken}, {"message", message}});
}

void stationWebWorkOrder(StationWeb *web, const station::WorkOrder &order) {
  if (web == nullptr || !web->server) {
    return;
  }
  web->hub.publish(liveExpect, expectEvent(order));
}

void stationWebStatus(StationWeb *web, const std::string &kind, const std::string &message) {
  if (web == nullptr || !web->server) {
    return;
  }
  // Held over the publish as well, so that changes from two threads go out in the order they were
  // made and the last event matches status.
  std::lock_guard<std::mutex> lock(web->statusMutex);
  // A condition that is over stays as a null under its kind, and the whole object is sent each
  // time: {"database": null} shows that this one has ended.
  web->status[kind] = message.empty() ? json() : json(message);
  web->hub.publish(liveStatus, web->status);
}

void stationWebAttention(StationWeb *web, const json &entries) {
  if (web == nullptr || !web->server) {
    return;
  }
  // Set before the event goes out, so that a request made on seeing it can find the new entries.
  web->line->setAttention(entries);
  web->hub.publish(liveAttention, {{"attention", entries}});
}

void stationWebOnLineChange(StationWeb *web, std::function<void()> changed) {
  if (web == nullptr || !web->server) {
    return;
  }
  web->line->onChange(std::move(changed));
}

}  // namespace web
