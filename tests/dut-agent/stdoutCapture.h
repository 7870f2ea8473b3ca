// Captures what the code under test prints on standard output (the agent's
// messages go there), through the file descriptor so that printf, puts and
// child processes are all caught.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

struct StdoutCapture {
  int savedFd = -1;
  FILE *file = nullptr;
};

inline void stdoutCaptureBegin(StdoutCapture *capture) {
  fflush(stdout);
  capture->file = tmpfile();
  capture->savedFd = dup(STDOUT_FILENO);
  dup2(fileno(capture->file), STDOUT_FILENO);
}

inline std::string stdoutCaptureEnd(StdoutCapture *capture) {
  fflush(stdout);
  dup2(capture->savedFd, STDOUT_FILENO);
  close(capture->savedFd);
  std::string text;
  rewind(capture->file);
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, capture->file)) > 0) {
    text.append(chunk, n);
  }
  fclose(capture->file);
  capture->file = nullptr;
  return text;
}
