// station-schema-v1: a database of the station's first schema, for the
// migration's end-to-end case: makes the schema at URL (version 1), writes
// the SQL that stores the scenario runs as that station stored them, and
// what its export printed of them.
//   station-schema-v1 URL STREAMS-DIR OUT-SQL OUT-EXPORT
#include <stdio.h>

#include <fstream>
#include <string>

#include "database.h"
#include "storeFixtures.h"

int main(int argc, char **argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: station-schema-v1 URL STREAMS-DIR OUT-SQL OUT-EXPORT\n");
    return 64;
  }
  std::string url = argv[1], error;
  station::Database *db = station::dbOpen(url, &error, 1);
  if (db == nullptr) {
    fprintf(stderr, "station-schema-v1: %s\n", error.c_str());
    return 1;
  }
  station::dbClose(db);
  std::vector<station::RunRecord> runs = scenarioRuns(argv[2]);
  std::ofstream sql(argv[3], std::ios::binary), out(argv[4], std::ios::binary);
  sql << schemaV1Inserts(runs, url.compare(0, 7, "sqlite:") != 0);
  out << schemaV1Export(runs);
  return sql && out ? 0 : 1;
}
