// SPDX-License-Identifier: BSD-2-Clause-Patent
// The parser of the fault words shared by the simulated board, the emulated board
// and vxsim.
#include "sim/board/FaultWords.h"

#include "uefi/Library/DebugLib.h"

namespace vx {
namespace {

// Turns fault words into settings in the chip's and the board's fault sets, and writes the
// settings in force back as words. Text comes as a pointer and a length and need not end in a NUL;
// the templates let char and char16_t share one parser. ApplyList splits a list at its commas and
// hands the words to ApplyWord, which matches plain words with Equals and name-and-number words
// with NumberWord. FormatFaultWords goes the other way through Appender. A new word belongs in
// ApplyWord and FormatFaultWords, and in the table of FaultWordValues if it takes a value.
template <typename Char>
Char Lower(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c + 32) : c;
}

// The length bounds text and the NUL bounds ascii, and both must end together: "gon" runs out
// before "gone" and fails at the final test, "gone1" meets the NUL inside the loop.
template <typename Char>
bool Equals(const Char* text, size_t length, const char* ascii) {
  size_t i = 0;
  for (; i < length; ++i) {
    if (ascii[i] == '\0' || Lower(text[i]) != Lower(static_cast<Char>(ascii[i]))) return false;
  }
  return ascii[i] == '\0';
}

// True when text starts with the ASCII prefix; *prefix is its length.
template <typename Char>
bool StartsWith(const Char* text, size_t length, const char* ascii, size_t* prefix) {
  size_t i = 0;
  for (; ascii[i] != '\0'; ++i) {
    // The length is tested first, so a text shorter than the prefix is not read past its end.
    // *prefix stays unset on this path.
    if (i >= length || Lower(text[i]) != Lower(static_cast<Char>(ascii[i]))) return false;
  }
  *prefix = i;
  return true;
}

// The whole text must be digits, so a sign, a space or a trailing character refuses it, and *value
// is written only on success. "0x3F" loses its first two characters and gives 3 * 16 + 15 = 63.
template <typename Char>
bool ParseNumber(const Char* text, size_t length, uint64_t* value) {
  uint64_t base = 10;
  if (length > 2 && text[0] == '0' && Lower(text[1]) == 'x') {
    base = 16;
    text += 2;
    length -= 2;
  }
  // The digit count replaces an overflow check: 16 hex digits fill 64 bits exactly, and 19 decimal
  // digits reach at most 10^19 - 1, below 2^64 (about 1.8 * 10^19). Leading zeros count as digits,
  // and a value of 20 decimal digits has to be given in hex.
  if (length == 0 || length > (base == 16 ? 16u : 19u)) return false;
  uint64_t result = 0;
  for (size_t i = 0; i < length; ++i) {
    const Char c = Lower(text[i]);
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else {
      return false;
    }
    result = result * base + digit;
  }
  *value = result;
  return true;
}

// A word "name:N" with its number; false when the name differs or N is no number.
template <typename Char>
bool NumberWord(const Char* text, size_t length, const char* name, uint64_t* n) {
  size_t prefix = 0;
  return StartsWith(text, length, name, &prefix) && ParseNumber(text + prefix, length - prefix, n);
}

// A branch writes to c or b only once its word and its range have matched, so a false return
// leaves both as they were. A number out of range falls through the rest of the chain, where no
// other name fits, and ends like an unknown word.
template <typename Char>
bool ApplyWord(const Char* text, size_t length, ChipFaults* c, BoardFaults* b) {
  uint64_t n = 0;
  // Resets both sets whole, including the board faults that have no word. In a list it cancels the
  // words before it, while those after it still count.
  if (Equals(text, length, "none")) {
    *c = ChipFaults{};
    *b = BoardFaults{};
  } else if (Equals(text, length, "phy-never")) {
    c->phyLock = PhyLockFault::Never;
  } else if (NumberWord(text, length, "phy-from:", &n) && n >= 1 && n <= 0xFFFFFFFF) {
    c->phyLock = PhyLockFault::FromAttempt;
    c->phyLockFromAttempt = static_cast<uint32_t>(n);
  } else if (NumberWord(text, length, "phy-settle:", &n)) {
    c->phyLock = PhyLockFault::AfterSettle;
    c->phyLockSettleNs = n;
  } else if (Equals(text, length, "readback-never")) {
    c->inboundReadbackNeverMatches = true;
  } else if (Equals(text, length, "dma-never")) {
    c->dmaDoneNeverComes = true;
  } else if (Equals(text, length, "draw-never")) {
    c->drawBusyNeverClears = true;
  } else if (NumberWord(text, length, "draw-busy:", &n) && n <= 0xFFFFFFFF) {
    c->drawBusyReads = static_cast<uint32_t>(n);
  } else if (NumberWord(text, length, "engine-slow:", &n)) {
    c->engineExtraNs = n;
  } else if (NumberWord(text, length, "pcio-fail:", &n)) {
    b->failPciIoCall = n;
  } else if (Equals(text, length, "attr-enable")) {
    b->failAttributeEnable = true;
  } else if (NumberWord(text, length, "bar-fail:", &n) && n <= 0x3F) {
    // Six mask bits, for BAR slots 0 to 5; 0x40 would name a seventh and is refused.
    b->failGetBarAttributesMask = static_cast<uint32_t>(n);
  } else if (Equals(text, length, "map-fail")) {
    b->mapMode = MapMode::Fail;
  } else if (NumberWord(text, length, "map-offset:", &n)) {
    b->mapMode = MapMode::Offset;
    b->mapOffset = n;
  } else if (Equals(text, length, "bounce")) {
    b->mapMode = MapMode::Bounce;
  } else if (Equals(text, length, "map-window")) {
    b->mapMode = MapMode::Window;
  } else if (NumberWord(text, length, "map-short:", &n) && n >= 1) {
    // Zero is refused because a mapLimit of 0 means no limit.
    b->mapLimit = n;
  } else if (Equals(text, length, "gone")) {
    b->gone = true;
    b->goneAfter = 0;
  } else if (NumberWord(text, length, "gone-after:", &n)) {
    // The number is how many calls the device still answers, so 0 means gone at once. A larger
    // number also brings back a device that an earlier word had made gone.
    b->gone = n == 0;
    b->goneAfter = n;
  } else {
    return false;
  }
  return true;
}

// Words act from left to right on top of the faults already in force. An empty text succeeds and
// changes nothing, and one comma after the last word is accepted. An empty word elsewhere is
// refused: "gone,,bounce" gives *badWord 5 and *badLength 0.
template <typename Char>
bool ApplyList(const Char* text, size_t length, ChipFaults* chip, BoardFaults* board, size_t* badWord,
               size_t* badLength) {
  // Parsed into copies so that a bad list changes nothing.
  ChipFaults c = *chip;
  BoardFaults b = *board;
  size_t start = 0;
  while (start < length) {
    size_t end = start;
    while (end < length && text[end] != ',') ++end;
    if (!ApplyWord(text + start, end - start, &c, &b)) {
      if (badWord != nullptr) *badWord = start;
      if (badLength != nullptr) *badLength = end - start;
      return false;
    }
    start = end + 1;
  }
  *chip = c;
  *board = b;
  return true;
}

struct Appender {
  char* buffer;
  size_t size;
  size_t used = 0;
  void Add(const char* format, uint64_t value = 0) {
    // Stops unless one character and the NUL still fit, which also makes every later Add a no-op
    // once the buffer is full.
    if (used + 1 >= size) return;
    if (used > 0) buffer[used++] = ',';
    used += VxFormat(buffer + used, size - used, format, value);
    // Keeps used at or below size - 1, whatever length VxFormat returns, so the next size - used
    // cannot wrap.
    if (used >= size) used = size - 1;
  }
};

}  // namespace

// Lets a caller tell a bad value from an unknown name, since ApplyWord answers false to both. Only
// the name is compared; the ranges are plain text and must be kept in step with the conditions in
// ApplyWord.
const char* FaultWordValues(const char* text, size_t length, size_t* nameLength) {
  struct ValueWord {
    const char* name;
    const char* values;
  };
  static constexpr ValueWord kValueWords[] = {
      {"phy-from:", "1 to 4294967295"},  {"phy-settle:", "0 to 2^64-1 (ns)"},
      {"draw-busy:", "0 to 4294967295"}, {"engine-slow:", "0 to 2^64-1 (ns)"},
      {"pcio-fail:", "0 to 2^64-1"},     {"bar-fail:", "0 to 0x3F"},
      {"map-offset:", "0 to 2^64-1"},    {"map-short:", "1 to 2^64-1"},
      {"gone-after:", "0 to 2^64-1"},
  };
  for (const ValueWord& word : kValueWords) {
    size_t prefix = 0;
    if (StartsWith(text, length, word.name, &prefix)) {
      if (nameLength != nullptr) *nameLength = prefix;
      return word.values;
    }
  }
  return nullptr;
}

bool ApplyFaultWord(const char* text, size_t length, ChipFaults* chip, BoardFaults* board) {
  return ApplyWord(text, length, chip, board);
}

bool ApplyFaultWord(const char16_t* text, size_t length, ChipFaults* chip, BoardFaults* board) {
  return ApplyWord(text, length, chip, board);
}

bool ApplyFaultList(const char* text, size_t length, ChipFaults* chip, BoardFaults* board, size_t* badWord,
                    size_t* badLength) {
  return ApplyList(text, length, chip, board, badWord, badLength);
}

bool ApplyFaultList(const char16_t* text, size_t length, ChipFaults* chip, BoardFaults* board,
                    size_t* badWord, size_t* badLength) {
  return ApplyList(text, length, chip, board, badWord, badLength);
}

// Faults without a word are left out, so a board with only refuseCommonBuffer set reads as "none".
size_t FormatFaultWords(const ChipFaults& c, const BoardFaults& b, char* buffer, size_t size) {
  if (size == 0) return 0;
  buffer[0] = '\0';
  Appender out{buffer, size};
  switch (c.phyLock) {
    case PhyLockFault::None:
      break;
    case PhyLockFault::Never:
      out.Add("phy-never");
      break;
    case PhyLockFault::FromAttempt:
      out.Add("phy-from:%lu", c.phyLockFromAttempt);
      break;
    case PhyLockFault::AfterSettle:
      out.Add("phy-settle:%lu", c.phyLockSettleNs);
      break;
  }
  if (c.inboundReadbackNeverMatches) out.Add("readback-never");
  if (c.dmaDoneNeverComes) out.Add("dma-never");
  if (c.drawBusyNeverClears) out.Add("draw-never");
  if (c.drawBusyReads != 0) out.Add("draw-busy:%lu", c.drawBusyReads);
  if (c.engineExtraNs != 0) out.Add("engine-slow:%lu", c.engineExtraNs);
  // This count and that of gone-after run down as calls are made, so the text shows what is left,
  // not what was first given.
  if (b.failPciIoCall != 0) out.Add("pcio-fail:%lu", b.failPciIoCall);
  if (b.failAttributeEnable) out.Add("attr-enable");
  if (b.failGetBarAttributesMask != 0) out.Add("bar-fail:0x%lx", b.failGetBarAttributesMask);
  switch (b.mapMode) {
    case MapMode::Identity:
      break;
    case MapMode::Offset:
      out.Add("map-offset:0x%lx", b.mapOffset);
      break;
    case MapMode::Fail:
      out.Add("map-fail");
      break;
    case MapMode::Bounce:
      out.Add("bounce");
      break;
    case MapMode::Window:
      out.Add("map-window");
      break;
  }
  if (b.mapLimit != 0) out.Add("map-short:%lu", b.mapLimit);
  if (b.gone) {
    out.Add("gone");
  } else if (b.goneAfter != 0) {
    out.Add("gone-after:%lu", b.goneAfter);
  }
  if (out.used == 0) return VxFormat(buffer, size, "none");
  return out.used;
}

const char* BoardWord(Board board) {
  switch (board) {
    case Board::Bar64:
      return "64bit";
    case Board::Bar32:
      return "32bit";
    case Board::Embedded:
      return "embedded";
  }
  return "unknown";
}

}  // namespace vx
