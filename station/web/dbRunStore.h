// The page's store over the station's database: the history, a run and the
// statistics of every station that writes to it (SQLite or the line's
// PostgreSQL), read through connections of the store's own so that the
// server's threads never share one with the station's writer.
#pragma once

#include <memory>
#include <string>

#include "webApi.h"

namespace web {

// Opens the first connection at once (an unreachable database is an error
// here, not on the first request); up to `connections` are opened as the
// server's threads need them. A filter without a line gets `ownLine` (the
// station's, "" for none); a filter's line "*" is every line.
std::unique_ptr<RunStore> openDbRunStore(const std::string &url, int connections, const std::string &ownLine,
                                         std::string &error);

}  // namespace web
