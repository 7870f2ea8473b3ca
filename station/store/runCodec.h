// A run as the database keeps it: the terminal bytes the tester sent,
// compressed, and the few facts that cannot be read back from them (the
// steps' times, the work order, where the bytes came from). Lines, colours,
// steps, verdict and diagnosis are the station's reader's, read again from
// the bytes when a run is read.
//
// A run whose bytes do not give its record back (bytes cut at the reader's
// cap, a record made elsewhere and stored as it is) keeps its steps and
// diagnosis too, as the record's JSON, compressed: a record read back is the
// record stored, byte for byte, either way.
#pragma once

#include <stdint.h>

#include <string>

#include "stationRecord.h"

namespace station {

struct CodecState;  // compressor and the dictionaries seen, one thread's

CodecState *codecNew();
void codecFree(CodecState *codec);

// The dictionary this station compresses with (zstd format; its id is in
// every frame made with it).
uint32_t codecDictionaryId();
std::string codecDictionary();

// Gives the codec a dictionary read from the database, for frames made with
// it (by this station or an earlier one). False when it is no dictionary.
bool codecAddDictionary(CodecState *codec, const std::string &dictionary);

// The ids of the dictionaries a frame needs that the codec lacks are found
// by this: 0 for none needed.
uint32_t codecFrameDictionary(const std::string &frame);

// What a stored run holds beyond its plain columns.
struct EncodedRun {
  std::string terminal;       // zstd frame of the run's bytes
  std::string stepTimes;      // the steps' start and end times, varints
  std::string detail;         // empty, or a zstd frame of steps and diagnosis JSON
  bool modelNameOwn = false;  // the model's name is not the catalogue's
};

bool encodeRun(CodecState *codec, const RunRecord &run, EncodedRun *out, std::string *error);

// `run` holds the plain columns (station, source, range, times, model,
// work order, serial number, verdict, unexplained bytes); its steps and
// diagnosis are filled in from `stored` (and raw from the terminal bytes).
bool decodeRun(CodecState *codec, const EncodedRun &stored, RunRecord *run, std::string *error);

// Only the run's bytes, uncompressed.
bool decodeTerminal(CodecState *codec, const std::string &frame, std::string *raw, std::string *error);

// The names of a run's failed steps and its faults ("KIND PIN,PIN"), one a
// line, as the database keeps them for listings and statistics ("" for none).
std::string failedStepsText(const RunRecord &run);
std::string faultsText(const RunRecord &run);

}  // namespace station
