// A directory of a test's own under /tmp, removed with everything in it
// when the test's scope ends.
#pragma once

#include <stdlib.h>

#include <string>

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/station-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { (void)!system(("rm -rf " + path).c_str()); }
};
