// Barcode scanners' codes: the byte stream cut into codes (ends, CR LF
// pairs, reads split anywhere, the length bound, control bytes and bytes
// that are no UTF-8), what a code sets, the keyboard layout, and the
// --scanner argument.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <string>
#include <vector>

#include "scanCode.h"
#include "scanner.h"
#include "tempDir.h"

using namespace station;

namespace {

// One code as scanFeed hands it over, copied so that it outlives the callback. The length counts
// every byte received before the end, so it can exceed code.size(): 129 bytes arrive as length 129
// with only the first 128 kept.
struct Ended {
  ScanCut cut;
  std::string code;
  size_t length;
};

// Feeds the reads one after the other into one line.
std::vector<Ended> cut(const std::vector<std::string> &reads, ScanLine *line) {
  std::vector<Ended> out;
  for (const std::string &read : reads) {
    // What has been received of an unfinished code stays in the line between calls, so "QM", "-00"
    // and "01\r" in three reads still give one QM-0001. The callback runs once for each ended
    // code, and not at all for a read without an end.
    scanFeed(line, (const uint8_t *)read.data(), read.size(), [&](ScanPiece &&piece) {
      out.push_back({piece.cut, piece.code, piece.length});
    });
    // Checked after each read, since a run without an end gives no piece in which its growth would
    // show. It is an EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    EXPECT_LE(line->code.size(), SCAN_CODE_MAX) << "the code being received outgrew its bound";
  }
  return out;
}

const std::string LONGEST(SCAN_CODE_MAX, 'A');

TEST(ScanCode, CutsTheStreamIntoCodes) {
  struct Case {
    const char *what;
    std::vector<std::string> reads;
    // The expected pieces in stream order; an empty list means the callback must not be called at
    // all.
    std::vector<Ended> codes;
  };
  // Lengths are in bytes, so the UTF-8 text of eight characters counts 12. When a code is both too
  // long and holds a control byte, the length decides: a BEL and 128 letters are 129 bytes, of
  // which the BEL and 127 letters are kept. The NUL case gives its size because a plain C string
  // would stop at the NUL, and the UTF-8 literal is split before the "e" because a hex escape
  // would take that letter as another digit.
  const Case cases[] = {
      {"a code ended by CR", {"QM-0001\r"}, {{SCAN_CODE, "QM-0001", 7}}},
      {"a code ended by LF", {"QM-0001\n"}, {{SCAN_CODE, "QM-0001", 7}}},
      {"CR LF pairs end one code each", {"A1\r\nB2\r\n"}, {{SCAN_CODE, "A1", 2}, {SCAN_CODE, "B2", 2}}},
      {"empty codes are none", {"\r\n\n\r\r\n"}, {}},
      {"a code without its end is not taken yet", {"QM-00"}, {}},
      {"a read split inside a code", {"QM", "-00", "01\r"}, {{SCAN_CODE, "QM-0001", 7}}},
      {"a CR LF pair split across reads", {"A1\r", "\nB2\r", "\n"}, {{SCAN_CODE, "A1", 2}, {SCAN_CODE, "B2", 2}}},
      {"one byte a read", {"M", "O", "D", "E", "L", ":", "1", "2", "\r"}, {{SCAN_CODE, "MODEL:12", 8}}},
      {"spaces are text", {" S N \r"}, {{SCAN_CODE, " S N ", 5}}},
      {"the longest code", {LONGEST + "\r"}, {{SCAN_CODE, LONGEST, SCAN_CODE_MAX}}},
      {"one byte over", {LONGEST + "B\r"}, {{SCAN_TOO_LONG, LONGEST, SCAN_CODE_MAX + 1}}},
      {"a long run without an end is dropped whole up to its end",
       {std::string(70000, 'Z'), std::string(70000, 'Z'), "\rOK\r"},
       {{SCAN_TOO_LONG, std::string(SCAN_CODE_MAX, 'Z'), 140000}, {SCAN_CODE, "OK", 2}}},
      {"a BEL", {"A\aB\r"}, {{SCAN_CONTROL, "A\aB", 3}}},
      {"a tab", {"A\tB\n"}, {{SCAN_CONTROL, "A\tB", 3}}},
      {"an escape sequence", {"\x1b[A\r"}, {{SCAN_CONTROL, "\x1b[A", 3}}},
      {"a DEL", {"AB\x7f\r"}, {{SCAN_CONTROL, "AB\x7f", 3}}},
      {"a NUL", {std::string("A\0B\r", 4)}, {{SCAN_CONTROL, std::string("A\0B", 3), 3}}},
      {"too long and a control byte: too long",
       {"\a" + LONGEST + "\r"},
       {{SCAN_TOO_LONG, "\a" + LONGEST.substr(1), 129}}},
      {"a refused code leaves the next one whole",
       {"A\aB\rC\r"},
       {{SCAN_CONTROL, "A\aB", 3}, {SCAN_CODE, "C", 1}}},
      {"UTF-8 text",
       {"Gr\xc3\xbc\xc3\x9f"
        "e-\xf0\x9f\x98\x80\r"},
       {{SCAN_CODE,
         "Gr\xc3\xbc\xc3\x9f"
         "e-\xf0\x9f\x98\x80",
         12}}},
      {"a byte that is no UTF-8", {"A\xff\r"}, {{SCAN_NOT_TEXT, "A\xff", 2}}},
      {"a sequence cut short", {"\xe2\x82\r"}, {{SCAN_NOT_TEXT, "\xe2\x82", 2}}},
      {"a sequence cut short by the code's end", {"AB\xc3\r"}, {{SCAN_NOT_TEXT, "AB\xc3", 3}}},
      {"an overlong form", {"\xc0\xaf\r"}, {{SCAN_NOT_TEXT, "\xc0\xaf", 2}}},
      {"a surrogate", {"\xed\xa0\x80\r"}, {{SCAN_NOT_TEXT, "\xed\xa0\x80", 3}}},
      {"beyond U+10FFFF", {"\xf4\x90\x80\x80\r"}, {{SCAN_NOT_TEXT, "\xf4\x90\x80\x80", 4}}},
      {"a lone continuation byte", {"\x80\r"}, {{SCAN_NOT_TEXT, "\x80", 1}}},
  };
  for (const Case &c : cases) {
    ScanLine line;
    std::vector<Ended> got = cut(c.reads, &line);
    // Both lists are indexed together below, so a difference in size has to end the test here.
    ASSERT_EQ(got.size(), c.codes.size()) << c.what;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].cut, c.codes[i].cut) << c.what << ", code " << i;
      EXPECT_EQ(got[i].code, c.codes[i].code) << c.what << ", code " << i;
      EXPECT_EQ(got[i].length, c.codes[i].length) << c.what << ", code " << i;
    }
  }
}

// scanDrop forgets the unfinished code. Without it the second read would complete the first and
// give QM-00QM-0002.
TEST(ScanCode, ACodeCutByItsScannerGoingIsDropped) {
  ScanLine line;
  EXPECT_TRUE(cut({"QM-00"}, &line).empty());
  scanDrop(&line);
  std::vector<Ended> got = cut({"QM-0002\r"}, &line);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, "QM-0002");
  // A long code cut off: the next one is not counted into it.
  cut({std::string(500, 'Z')}, &line);
  // The drop must clear the byte count and not just the kept text: if the 500 bytes stayed
  // counted, OK would end as a code of 502 bytes and be refused as too long.
  scanDrop(&line);
  got = cut({"OK\r"}, &line);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].cut, SCAN_CODE);
  EXPECT_EQ(got[0].length, 2u);
}

// Unlike scanDrop, scanLose keeps what was received and marks the line, so the code that ends next
// comes out as SCAN_LOST with the bytes that are left. That end also clears the mark, and the code
// after it is taken normally.
TEST(ScanCode, ACodeWithLostBytesIsRefusedWhole) {
  struct Case {
    const char *what;
    std::string before, after;  // the bytes on either side of the loss
    std::vector<Ended> codes;
  };
  // A loss between two codes refuses the next one even if it looks whole, as its first bytes may
  // be the missing ones. In the last case a bare CR, which otherwise gives nothing, delivers an
  // empty lost piece, so the loss is still reported.
  const Case cases[] = {
      {"lost inside a code", "QM-0", "001\rQM-2\r", {{SCAN_LOST, "QM-0001", 7}, {SCAN_CODE, "QM-2", 4}}},
      {"lost between two codes: the next is refused",
       "QM-1\r",
       "QM-2\rQM-3\r",
       {{SCAN_CODE, "QM-1", 4}, {SCAN_LOST, "QM-2", 4}, {SCAN_CODE, "QM-3", 4}}},
      {"lost before an end", "QM-1", "\rQM-2\r", {{SCAN_LOST, "QM-1", 4}, {SCAN_CODE, "QM-2", 4}}},
      {"nothing left of the code but its end", "", "\rQM-2\r", {{SCAN_LOST, "", 0}, {SCAN_CODE, "QM-2", 4}}},
  };
  for (const Case &c : cases) {
    ScanLine line;
    std::vector<Ended> got = cut({c.before}, &line);
    scanLose(&line);
    std::vector<Ended> after = cut({c.after}, &line);
    got.insert(got.end(), after.begin(), after.end());
    ASSERT_EQ(got.size(), c.codes.size()) << c.what;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].cut, c.codes[i].cut) << c.what << ", code " << i;
      EXPECT_EQ(got[i].code, c.codes[i].code) << c.what << ", code " << i;
    }
  }
  ScanPiece lost;
  lost.cut = SCAN_LOST;
  lost.code = "QM-0001";
  // The text alone would be a good serial number; the cut has to be looked at before the text.
  EXPECT_EQ(scanMeaning(lost).kind, SCAN_REFUSED);
}

TEST(ScanCode, WhatACodeSets) {
  struct Case {
    std::string code;
    ScanKind kind;
    int model;
    const char *value;   // the serial number or run type
    // Searched for within the reason, so an empty string matches whatever the reason is.
    const char *reason;  // a part of the refusal
  };
  // Prefixes count only at the very start and in capitals; anything else, such as model:12, is a
  // serial number. Catalogue and run type names must match in case too. 4294967300 is 2^32 + 4:
  // cut to 32 bits it would become 4, which is a real model, so the number's range has to be
  // checked before it is narrowed.
  const Case cases[] = {
      {"QM-0001", SCAN_SERIAL_NUMBER, -1, "QM-0001", ""},
      {"MODEL:12", SCAN_MODEL, 12, "", ""},
      {"MODEL:0", SCAN_MODEL, 0, "", ""},
      {"MODEL:Quenmark-8MP-WLAN", SCAN_MODEL, 13, "", ""},
      {"MODEL:Toravel-6ULL", SCAN_MODEL, 4, "", ""},
      {"MODEL:14", SCAN_REFUSED, -1, "", "no catalogue model 14"},
      {"MODEL:-1", SCAN_REFUSED, -1, "", "no catalogue model -1"},
      {"MODEL:4294967300", SCAN_REFUSED, -1, "", "no catalogue model"},
      {"MODEL:quenmark-8mp", SCAN_REFUSED, -1, "", "no catalogue model quenmark-8mp"},
      {"MODEL:", SCAN_REFUSED, -1, "", "no catalogue model"},
      {"model:12", SCAN_SERIAL_NUMBER, -1, "model:12", ""},
      {"XMODEL:12", SCAN_SERIAL_NUMBER, -1, "XMODEL:12", ""},
      {"TYPE:production", SCAN_RUN_TYPE, -1, "production", ""},
      {"TYPE:engineering", SCAN_RUN_TYPE, -1, "engineering", ""},
      {"TYPE:golden", SCAN_RUN_TYPE, -1, "golden", ""},
      {"TYPE:rework", SCAN_RUN_TYPE, -1, "rework", ""},
      {"TYPE:Production", SCAN_REFUSED, -1, "", "no run type Production"},
      {"TYPE:", SCAN_REFUSED, -1, "", "no run type"},
      {"TYPE:scrap", SCAN_REFUSED, -1, "", "no run type scrap"},
  };
  for (const Case &c : cases) {
    ScanPiece piece;
    piece.code = c.code;
    piece.length = c.code.size();
    ScanMeaning meaning = scanMeaning(piece);
    EXPECT_EQ(meaning.kind, c.kind) << c.code;
    if (c.kind == SCAN_MODEL) {
      EXPECT_EQ(meaning.model, c.model) << c.code;
    }
    if (c.kind == SCAN_SERIAL_NUMBER || c.kind == SCAN_RUN_TYPE) {
      EXPECT_EQ(meaning.value, c.value) << c.code;
    }
    EXPECT_NE(meaning.reason.find(c.reason), std::string::npos) << c.code << ": " << meaning.reason;
  }
}

TEST(ScanCode, RefusedCodesSayWhy) {
  struct Case {
    std::vector<std::string> reads;
    const char *reason;
  };
  // The 200 in the first reason must come from the piece's length, since its kept text stops at
  // 128 bytes. In the last case the bad byte is reported and not an unknown model, because a
  // refused cut is never read for its prefix.
  const Case cases[] = {
      {{std::string(200, 'A') + "\r"}, "a code of 200 bytes, over 128"},
      {{"A\aB\r"}, "control bytes"},
      {{"A\xff\r"}, "not UTF-8"},
      {{"MODEL:A\xff\r"}, "not UTF-8"},
  };
  for (const Case &c : cases) {
    ScanLine line;
    std::vector<ScanMeaning> meanings;
    for (const std::string &read : c.reads) {
      scanFeed(&line, (const uint8_t *)read.data(), read.size(),
               [&](ScanPiece &&piece) { meanings.push_back(scanMeaning(piece)); });
    }
    ASSERT_EQ(meanings.size(), 1u) << c.reason;
    EXPECT_EQ(meanings[0].kind, SCAN_REFUSED) << c.reason;
    EXPECT_NE(meanings[0].reason.find(c.reason), std::string::npos) << meanings[0].reason;
  }
}

TEST(ScanCode, ShownAsALogLineCanCarryIt) {
  struct Case {
    std::string code;
    size_t most;
    const char *shown;
  };
  // The backslash is escaped as well, so that a code holding the four characters \x07 cannot be
  // mistaken in the log for one holding a BEL. The dots come on top of the given bound.
  const Case cases[] = {
      {"QM-0001", 40, "QM-0001"},
      {"A\aB", 40, "A\\x07B"},
      {"A\\B", 40, "A\\x5cB"},
      {"\x1b[2J\r\n", 40, "\\x1b[2J\\x0d\\x0a"},
      {"Gr\xc3\xbc", 40, "Gr\\xc3\\xbc"},
      {"ABCDEFGH", 4, "ABCD..."},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(scanShown(c.code, c.most), c.shown);
  }
}

TEST(ScanKeys, AUsLayoutWithShift) {
  struct Case {
    unsigned key;
    bool shift;
    // 0 for a key that types nothing. Both Enter keys give CR, the byte that ends a code in
    // scanFeed.
    char byte;
  };
  const Case cases[] = {
      {KEY_A, false, 'a'},      {KEY_A, true, 'A'},         {KEY_Q, true, 'Q'},         {KEY_Z, false, 'z'},
      {KEY_M, true, 'M'},       {KEY_1, false, '1'},        {KEY_2, true, '@'},         {KEY_0, true, ')'},
      {KEY_MINUS, false, '-'},  {KEY_MINUS, true, '_'},     {KEY_SEMICOLON, true, ':'}, {KEY_SLASH, false, '/'},
      {KEY_DOT, false, '.'},    {KEY_SPACE, false, ' '},    {KEY_KP7, false, '7'},      {KEY_KPMINUS, false, '-'},
      {KEY_ENTER, false, '\r'}, {KEY_KPENTER, false, '\r'}, {KEY_LEFTSHIFT, true, 0},   {KEY_RIGHTSHIFT, false, 0},
      {KEY_TAB, false, 0},      {KEY_BACKSPACE, false, 0},  {KEY_F1, false, 0},         {KEY_CAPSLOCK, false, 0},
      {KEY_ESC, false, 0},      {KEY_LEFTCTRL, false, 0},   {KEY_UP, false, 0},         {0, false, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(scanKeyByte(c.key, c.shift), c.byte) << "key " << c.key << (c.shift ? " with Shift" : "");
  }
  // Every printable ASCII byte can be typed, and only by keys that give
  // no control byte.
  for (int byte = 0x20; byte < 0x7f; byte++) {
    bool typed = false;
    for (unsigned key = 0; key < KEY_MAX && !typed; key++) {
      // Either Shift state will do, and the search stops at the first key found.
      typed = scanKeyByte(key, false) == byte || scanKeyByte(key, true) == byte;
    }
    EXPECT_TRUE(typed) << "no key types '" << (char)byte << "'";
  }
  for (unsigned key = 0; key < KEY_MAX; key++) {
    for (bool shift : {false, true}) {
      char byte = scanKeyByte(key, shift);
      // Holds whether char is signed or not: a byte from 0x80 up is either negative or above 0x7e,
      // and fails both ways.
      EXPECT_TRUE(byte == 0 || byte == '\r' || (byte >= 0x20 && byte < 0x7f)) << "key " << key;
    }
  }
}

TEST(ScannerSpec, PathAndSpeed) {
  TempDir dir;
  // A path with colons of its own. Its tail after the last colon, 1.0-port0, is no speed, yet the
  // argument must be taken whole, so the file is really created; nothing needs to be written to
  // it.
  std::string colonPath = dir.path + "/usb-0:1.2:1.0-port0";
  FILE *f = fopen(colonPath.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  struct Case {
    std::string arg;
    bool ok;
    std::string path;
    long baud;
  };
  // Without a speed the answer is 9600. A number is not enough to be a speed: 12345 is refused
  // just like a word or nothing after the colon.
  const Case cases[] = {
      {"/dev/ttyACM0", true, "/dev/ttyACM0", 9600},
      {"/dev/ttyACM0:115200", true, "/dev/ttyACM0", 115200},
      {"/dev/ttyUSB1:19200", true, "/dev/ttyUSB1", 19200},
      {"/dev/input/event5", true, "/dev/input/event5", 9600},
      {colonPath, true, colonPath, 9600},
      {colonPath + ":57600", true, colonPath, 57600},
      {"/dev/ttyACM0:12345", false, "", 0},
      {"/dev/ttyACM0:fast", false, "", 0},
      {"/dev/ttyACM0:", false, "", 0},
      {":9600", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case &c : cases) {
    ScannerSpec spec;
    std::string error;
    bool ok = scannerSpec(c.arg, &spec, &error);
    EXPECT_EQ(ok, c.ok) << c.arg;
    // The fields are compared only when success was expected, as the refused cases hold mere
    // fillers for path and baud.
    if (ok && c.ok) {
      EXPECT_EQ(spec.path, c.path) << c.arg;
      EXPECT_EQ(spec.baud, c.baud) << c.arg;
    } else if (!ok) {
      EXPECT_FALSE(error.empty()) << c.arg;
    }
  }
}

}  // namespace
