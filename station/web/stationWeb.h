// The station's page as the station program runs it: options, the server
// over the station's database, and the live view fed from the reader.
//
// The program calls, in this order:
//   stationWebOptions()    takes --http [ADDR:PORT] and --token-file PATH
//   stationWebStart()      once the database is known to open
//   stationWebLine()       from the reader's line sink (before the reader
//                          takes the line in)
//   stationWebSettle()     after each readerFeed()
//   stationWebRunStored()  with each record once it is stored (its id set)
//   stationWebScan()       with each code a scanner gave (from its thread)
//   stationWebStatus()     when a condition the operator should see begins
//                          or ends (from any thread)
// and the handle stops the server when it goes.
// All of these are no-ops while --http is not given.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "reader.h"
#include "stationRecord.h"
#include "workOrder.h"

namespace web {

struct StationWeb;

struct StationWebOptions {
  bool enabled = false;
  std::string address;  // ADDR:PORT as given; "" for the default
  std::string tokenFile;
  bool tokenReads = false;  // --token-reads: the API's GETs need the token too
};

// Takes --http, --token-file and --token-reads out of argv before the
// program parses the rest: `--http` alone, `--http ADDR:PORT` (the next
// argument when it does not start with "-") or `--http=ADDR:PORT`. False
// with a message on a bad use (--token-file without a path, --token-reads
// without --token-file).
bool stationWebOptions(int &argc, char **argv, StationWebOptions &options, std::string &error);

// Binds the page's server and says its address on standard error
// ("station: page at http://HOST:PORT/"); null with a message when the
// address cannot be bound, the token file cannot be read or the database
// cannot be opened; a disabled page gives a non-null handle that does nothing.
// The reader's options give the station's name and the work order it starts
// with; POST /api/expect sets the work order in `workOrder` (the program's,
// which it takes on the reader's thread before each readerFeed()).
std::unique_ptr<StationWeb, void (*)(StationWeb *)> stationWebStart(
    const StationWebOptions &options, const std::string &programPath, const std::string &dbUrl,
    const station::ReaderOptions &reader, station::WorkOrderBox *workOrder, std::string &error);

void stationWebLine(StationWeb *web, const station::Reader &reader, const station::TerminalLine &line);
void stationWebSettle(StationWeb *web, const station::Reader &reader);
void stationWebRunStored(StationWeb *web, const station::RunRecord &run);
// A code a scanner gave: the work order it left in force, and the code
// with what it set or why it was refused (`taken` false), at once in the
// live view.
void stationWebScan(StationWeb *web, const std::string &scanner, const std::string &code, bool taken,
                    const std::string &message, const station::WorkOrder &order);

// The work order now in force, when it changed other than by the page or
// a scan (a run used up a scanned serial number).
void stationWebWorkOrder(StationWeb *web, const station::WorkOrder &order);

// A condition of the station by its kind ("journal", "database"): the
// message, "" when it is over. The page shows those in force in a banner.
void stationWebStatus(StationWeb *web, const std::string &kind, const std::string &message);

// The station's attention entries as the watch read them ([{"kind",
// "message", "since"}]): /api/stats, /metrics and the page's banner show
// them (from any thread).
void stationWebAttention(StationWeb *web, const nlohmann::json &entries);

// Called after each change of the golden set or a fixture that the page
// made, so that the attention is read again.
void stationWebOnLineChange(StationWeb *web, std::function<void()> changed);

// The catalogue as the page shows it: every model with its wiring table.
nlohmann::json catalogueDocument();

}  // namespace web
