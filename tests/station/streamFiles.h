// The scenario streams on disk (station-streams --all DIR) for the station's
// suites and tools.
#pragma once

#include <string>
#include <vector>

// A file's bytes; empty when it cannot be read.
std::string readFile(const std::string &path);

// The names of the streams in `dir` (NAME.log), sorted.
std::vector<std::string> streamFiles(const std::string &dir);
