/*
 * Cuts a stream of scanner bytes into codes and decides what each finished code asks for. Bytes
 * arrive through scanFeed, which gathers them in a ScanLine that lives across calls, so a code may
 * come in several parts; keyboard events are first turned into bytes by scanKeyByte. At CR or LF
 * the line becomes a ScanPiece carrying its verdict, and the line is reset for the next code.
 * scanMeaning then turns the piece into a model, a run type, a serial number or a refusal with its
 * reason.
 */
#include "scanCode.h"

#include <linux/input-event-codes.h>
#include <stdio.h>

#include "catalogue.h"
#include "stationRecord.h"

namespace station {

namespace {

const char MODEL_PREFIX[] = "MODEL:";
const char TYPE_PREFIX[] = "TYPE:";

bool controlByte(uint8_t c) { return c < 0x20 || c == 0x7f; }

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool utf8(const std::string &text) {
  size_t i = 0;
  while (i < text.size()) {
    uint8_t c = (uint8_t)text[i];
    // The lead byte tells how many bytes follow; 4 marks one that cannot start a character, such
    // as a stray continuation byte.
    size_t extra = c < 0x80 ? 0 : (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : 4;
    // The second test catches a character cut off by the end of the text, so the reads below stay
    // inside it.
    if (extra == 4 || text.size() - i <= extra) {
      return false;
    }
    // The mask keeps the lead byte's payload, 5, 4 or 3 bits. For C3 A9 that is 3, and the next
    // byte's 0x29 makes it 0xE9.
    uint32_t point = extra == 0 ? c : c & (0x3f >> extra);
    for (size_t k = 1; k <= extra; k++) {
      uint8_t next = (uint8_t)text[i + k];
      if ((next & 0xc0) != 0x80) {
        return false;
      }
      point = point << 6 | (next & 0x3f);
    }
    // The smallest code point that needs each length. C0 AF decodes to 0x2F, below 0x80, and is
    // refused as overlong.
    const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (point < least[extra] || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

ScanPiece endCode(ScanLine *line) {
  ScanPiece piece;
  piece.length = line->length;
  piece.code = std::move(line->code);
  // The order decides which reason is reported. Length is tested before UTF-8 because an overlong
  // code was cut at SCAN_CODE_MAX bytes, perhaps in the middle of a character.
  piece.cut = line->lost                     ? SCAN_LOST
              : line->length > SCAN_CODE_MAX ? SCAN_TOO_LONG
              : line->control                ? SCAN_CONTROL
              : !utf8(piece.code)            ? SCAN_NOT_TEXT
                                             : SCAN_CODE;
  // Resets the flags and the moved-from string, so the next code starts clean.
  scanDrop(line);
  return piece;
}

// A text shorter than the prefix compares unequal, so no length check is needed. `prefixLen` must
// be the prefix's full length without its NUL.
bool startsWith(const std::string &text, const char *prefix, size_t prefixLen) {
  return text.compare(0, prefixLen, prefix) == 0;
}

// The kind is left at its default, SCAN_REFUSED.
ScanMeaning refused(const std::string &reason) {
  ScanMeaning meaning;
  meaning.reason = reason;
  return meaning;
}

// The run types a work order may name.

// The US layout: each key's byte without and with Shift.
struct KeyBytes {
  uint16_t key;
  char plain;
  char shifted;
};
// Keypad keys give the same byte with or without Shift. Both Enter keys give CR, which is what
// makes scanFeed end the code.
const KeyBytes US_KEYS[] = {
    {KEY_1, '1', '!'},          {KEY_2, '2', '@'},           {KEY_3, '3', '#'},
    {KEY_4, '4', '$'},          {KEY_5, '5', '%'},           {KEY_6, '6', '^'},
    {KEY_7, '7', '&'},          {KEY_8, '8', '*'},           {KEY_9, '9', '('},
    {KEY_0, '0', ')'},          {KEY_MINUS, '-', '_'},       {KEY_EQUAL, '=', '+'},
    {KEY_Q, 'q', 'Q'},          {KEY_W, 'w', 'W'},           {KEY_E, 'e', 'E'},
    {KEY_R, 'r', 'R'},          {KEY_T, 't', 'T'},           {KEY_Y, 'y', 'Y'},
    {KEY_U, 'u', 'U'},          {KEY_I, 'i', 'I'},           {KEY_O, 'o', 'O'},
    {KEY_P, 'p', 'P'},          {KEY_LEFTBRACE, '[', '{'},   {KEY_RIGHTBRACE, ']', '}'},
    {KEY_A, 'a', 'A'},          {KEY_S, 's', 'S'},           {KEY_D, 'd', 'D'},
    {KEY_F, 'f', 'F'},          {KEY_G, 'g', 'G'},           {KEY_H, 'h', 'H'},
    {KEY_J, 'j', 'J'},          {KEY_K, 'k', 'K'},           {KEY_L, 'l', 'L'},
    {KEY_SEMICOLON, ';', ':'},  {KEY_APOSTROPHE, '\'', '"'}, {KEY_GRAVE, '`', '~'},
    {KEY_BACKSLASH, '\\', '|'}, {KEY_Z, 'z', 'Z'},           {KEY_X, 'x', 'X'},
    {KEY_C, 'c', 'C'},          {KEY_V, 'v', 'V'},           {KEY_B, 'b', 'B'},
    {KEY_N, 'n', 'N'},          {KEY_M, 'm', 'M'},           {KEY_COMMA, ',', '<'},
    {KEY_DOT, '.', '>'},        {KEY_SLASH, '/', '?'},       {KEY_SPACE, ' ', ' '},
    {KEY_KP1, '1', '1'},        {KEY_KP2, '2', '2'},         {KEY_KP3, '3', '3'},
    {KEY_KP4, '4', '4'},        {KEY_KP5, '5', '5'},         {KEY_KP6, '6', '6'},
    {KEY_KP7, '7', '7'},        {KEY_KP8, '8', '8'},         {KEY_KP9, '9', '9'},
    {KEY_KP0, '0', '0'},        {KEY_KPDOT, '.', '.'},       {KEY_KPMINUS, '-', '-'},
    {KEY_KPPLUS, '+', '+'},     {KEY_KPASTERISK, '*', '*'},  {KEY_KPSLASH, '/', '/'},
    {KEY_ENTER, '\r', '\r'},    {KEY_KPENTER, '\r', '\r'},
};

}  // namespace

char scanKeyByte(unsigned keyCode, bool shift) {
  for (const KeyBytes &k : US_KEYS) {
    if (k.key == keyCode) {
      return shift ? k.shifted : k.plain;
    }
  }
  return 0;
}

void scanFeed(ScanLine *line, const uint8_t *data, size_t len, const std::function<void(ScanPiece &&)> &ended) {
  for (size_t i = 0; i < len; i++) {
    uint8_t c = data[i];
    if (c == '\r' || c == '\n') {
      // After CR LF, the CR has already reset the line, so the LF finds nothing to end. A line
      // marked lost is reported even with no bytes, so the loss does not pass unnoticed.
      if (line->length > 0 || line->lost) {
        // endCode resets the line before the callback runs, so the callback sees it ready for the
        // next code.
        ended(endCode(line));
      }
      continue;
    }
    // Counts past the limit while the stored bytes stop there: a code of 200 bytes keeps 128 and
    // is reported with its real length.
    line->length++;
    if (line->code.size() < SCAN_CODE_MAX) {
      line->code.push_back((char)c);
    }
    line->control = line->control || controlByte(c);
  }
}

void scanDrop(ScanLine *line) {
  line->code.clear();
  line->length = 0;
  line->control = false;
  line->lost = false;
}

void scanLose(ScanLine *line) { line->lost = true; }

std::string scanShown(const std::string &code, size_t most) {
  std::string shown;
  for (size_t i = 0; i < code.size() && i < most; i++) {
    uint8_t c = (uint8_t)code[i];
    // The backslash is escaped too, as \x5c, so that a shown \x1b can only stand for the byte
    // itself. `most` counts bytes of the code, so the result can be up to four times as long.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown.push_back((char)c);
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  return code.size() > most ? shown + "..." : shown;
}

ScanMeaning scanMeaning(const ScanPiece &piece) {
  switch (piece.cut) {
    case SCAN_TOO_LONG:
      return refused("a code of " + std::to_string(piece.length) + " bytes, over " +
                     std::to_string(SCAN_CODE_MAX));
    case SCAN_CONTROL:
      return refused("a code with control bytes");
    case SCAN_NOT_TEXT:
      return refused("a code that is not UTF-8 text");
    case SCAN_LOST:
      return refused("keys of it were lost on the way; scan it again");
    case SCAN_CODE:
      break;
  }
  const std::string &code = piece.code;
  ScanMeaning meaning;
  if (startsWith(code, MODEL_PREFIX, sizeof MODEL_PREFIX - 1)) {
    std::string name = code.substr(sizeof MODEL_PREFIX - 1);
    meaning.model = catalogueModelByText(name);
    // A fresh refusal is returned rather than `meaning`, so no half-filled result gets out.
    if (meaning.model < 0) {
      return refused("no catalogue model " + scanShown(name));
    }
    meaning.kind = SCAN_MODEL;
    return meaning;
  }
  if (startsWith(code, TYPE_PREFIX, sizeof TYPE_PREFIX - 1)) {
    meaning.value = code.substr(sizeof TYPE_PREFIX - 1);
    RunType type;
    if (runTypeFromName(meaning.value, &type)) {
      meaning.kind = SCAN_RUN_TYPE;
      return meaning;
    }
    return refused("no run type " + scanShown(meaning.value) + " (production, engineering, golden or rework)");
  }
  // Prefixes are matched exactly, case included, so "model:5" ends up here as a serial number.
  meaning.kind = SCAN_SERIAL_NUMBER;
  meaning.value = code;
  return meaning;
}

}  // namespace station
