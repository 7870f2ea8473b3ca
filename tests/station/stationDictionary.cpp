// station-dictionary: makes the zstd dictionary of the station's terminal
// bytes from the firmware's scenario streams (station-streams --all DIR).
//   station-dictionary STREAMS-DIR OUT-FILE
// Its content is the streams themselves, the good runs last (nearest the
// data, so the commonest runs cost the shortest offsets), with entropy
// tables fitted to them and a fixed id: made again from the same streams,
// it is the same file. Run by hand when the terminal's wording changes; the
// new file gets the next id and goes beside the old one (see
// terminalDictionary.h).
#include <stdio.h>
#include <stdlib.h>
#include <zdict.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "streamFiles.h"

namespace {

const unsigned DICTIONARY_ID = 0x53540001;  // "ST", first dictionary
const size_t MAX_DICTIONARY = 64 * 1024;

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: station-dictionary STREAMS-DIR OUT-FILE\n");
    return 64;
  }
  std::vector<std::string> names = streamFiles(argv[1]);
  // Good runs last, each group by name.
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    bool goodA = a.compare(0, 4, "good") == 0, goodB = b.compare(0, 4, "good") == 0;
    return goodA != goodB ? goodB : a < b;
  });
  std::string content;
  std::vector<size_t> sizes;
  for (const std::string &name : names) {
    std::string stream = readFile(std::string(argv[1]) + "/" + name);
    content += stream;
    sizes.push_back(stream.size());
  }
  if (names.empty()) {
    fprintf(stderr, "station-dictionary: no streams in %s\n", argv[1]);
    return 1;
  }
  std::vector<char> dictionary(MAX_DICTIONARY);
  ZDICT_params_t params = {};
  params.compressionLevel = 9;
  params.dictID = DICTIONARY_ID;
  size_t n = ZDICT_finalizeDictionary(dictionary.data(), dictionary.size(), content.data(), content.size(),
                                      content.data(), sizes.data(), (unsigned)sizes.size(), params);
  if (ZDICT_isError(n)) {
    fprintf(stderr, "station-dictionary: %s\n", ZDICT_getErrorName(n));
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary);
  out.write(dictionary.data(), (std::streamsize)n);
  if (!out) {
    fprintf(stderr, "station-dictionary: cannot write %s\n", argv[2]);
    return 1;
  }
  printf("station-dictionary: %zu bytes from %zu streams, id %u\n", n, names.size(), DICTIONARY_ID);
  return 0;
}
