// station-streams: writes the terminal streams of the station's scenarios,
// made by the firmware on the simulated board against the scripted DUT.
//   station-streams --list          the scenario names, one a line
//   station-streams --all DIR       DIR/NAME.log and DIR/NAME.expect.json for
//                                   every scenario (one process per board)
//   station-streams NAME DIR        the same for one scenario
//   station-streams --catalogue DIR DIR/NAME.log for the runs of every model
//                                   (catalogueScenarios)
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "stationScenarios.h"

namespace {

bool writeFile(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    perror(path.c_str());
    return false;
  }
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  return fclose(f) == 0 && ok;
}

int writeScenario(const StationScenario &s, const std::string &dir) {
  std::string terminal = runStationScenario(s);
  if (terminal.empty()) {
    fprintf(stderr, "station-streams: %s: no verdict\n", s.name);
    return 1;
  }
  std::string base = dir + "/" + s.name;
  bool ok = writeFile(base + ".log", terminal) &&
            writeFile(base + ".expect.json", stationScenarioExpectation(s) + "\n");
  return ok ? 0 : 1;
}

// Each board in a child of its own: the simulated board is one per process.
int writeAll(const std::vector<StationScenario> &scenarios, const std::string &dir) {
  int failures = 0;
  for (const StationScenario &s : scenarios) {
    pid_t pid = fork();
    if (pid == 0) {
      _exit(writeScenario(s, dir));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "station-streams: %s failed\n", s.name);
      failures++;
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string first = argc > 1 ? argv[1] : "";
  if (argc == 2 && first == "--list") {
    for (const StationScenario &s : stationScenarios()) {
      printf("%s\n", s.name);
    }
    return 0;
  }
  if (argc == 3 && first == "--all") {
    return writeAll(stationScenarios(), argv[2]);
  }
  if (argc == 3 && first == "--catalogue") {
    return writeAll(catalogueScenarios(), argv[2]);
  }
  const StationScenario *s = argc == 3 ? findStationScenario(first) : nullptr;
  if (s == nullptr) {
    fprintf(stderr, "usage: station-streams --list | --all DIR | --catalogue DIR | NAME DIR\n");
    return 64;
  }
  return writeScenario(*s, argv[2]);
}
