/*
 * Reads whole files and lists a folder's .log names; both functions return an empty result when
 * the path cannot be opened.
 */
#include "streamFiles.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

std::string readFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> streamFiles(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  for (struct dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
    std::string name = e->d_name;
    // Requiring more than 4 characters keeps size() - 4 from wrapping on names such as "..", where
    // compare would throw.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
      names.push_back(name);
    }
  }
  if (d != nullptr) {
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}
