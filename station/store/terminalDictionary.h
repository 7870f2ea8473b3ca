// The zstd dictionary the station compresses the tester's terminal bytes
// with: made by station-dictionary from the firmware's own scenario streams
// and kept in station/store/terminal.zdict. A dictionary in use is never
// changed: every database keeps a copy of each one its runs were stored
// with, so a newer dictionary (a new file, a new id) is only ever added.
#pragma once

#include <stddef.h>

extern const unsigned char TERMINAL_DICTIONARY[];
extern const size_t TERMINAL_DICTIONARY_SIZE;
