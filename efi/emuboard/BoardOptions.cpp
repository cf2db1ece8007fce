// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "efi/emuboard/BoardOptions.h"

#include "sim/board/FaultWords.h"
#include "uefi/Library/DebugLib.h"

namespace {

// Splits UCS-2 option text into words and turns key=value words into board settings. A word is a
// pointer and a length into the caller's text, so the helpers here compare and parse by length and
// do not expect a NUL at the end of a word. VxApplySetting matches the key by prefix and then
// reads the rest as the value; fault lists go to the shared fault-word parser. When it refuses a
// word, VxWhySettingRefused goes over the same prefixes again to find the reason. Letters compare
// without regard to ASCII case.
CHAR16 Lower(CHAR16 c) { return (c >= u'A' && c <= u'Z') ? static_cast<CHAR16>(c + 32) : c; }

// NUL is not a blank; VxSplitWords tests for it separately, as the end of the text.
bool IsBlank(CHAR16 c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

// True only when both run out together. "set" against "settings" leaves the loop with ascii[3] at
// 't' and fails on the last line; "settings" against "set" meets the NUL inside the loop.
bool Equals(const CHAR16* text, UINTN length, const CHAR8* ascii) {
  UINTN i = 0;
  for (; i < length; ++i) {
    if (ascii[i] == '\0' || Lower(text[i]) != Lower(static_cast<CHAR16>(ascii[i]))) return false;
  }
  return ascii[i] == '\0';
}

// On a match, stores where the value begins: 6 for "board=64bit". On a mismatch *prefix is left
// alone.
bool StartsWith(const CHAR16* text, UINTN length, const CHAR8* ascii, UINTN* prefix) {
  UINTN i = 0;
  for (; ascii[i] != '\0'; ++i) {
    if (i >= length || Lower(text[i]) != Lower(static_cast<CHAR16>(ascii[i]))) return false;
  }
  *prefix = i;
  return true;
}

// Reads decimal, or hexadecimal after 0x, and takes the whole text or nothing; *value is written
// only on success.
bool ParseNumber(const CHAR16* text, UINTN length, UINT64* value) {
  UINT64 base = 10;
  // More than two characters are required, so a bare "0x" stays decimal and fails at the x.
  if (length > 2 && text[0] == u'0' && Lower(text[1]) == u'x') {
    base = 16;
    text += 2;
    length -= 2;
  }
  // Refuses an empty value, as in "regbar=" with nothing after it.
  if (length == 0 || length > 18) return false;
  UINT64 result = 0;
  for (UINTN i = 0; i < length; ++i) {
    CHAR16 c = Lower(text[i]);
    UINT64 digit;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (base == 16 && c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else {
      return false;
    }
    // For "32" the result goes from 0 to 3, then to 3 * 10 + 2 = 32.
    result = result * base + digit;
  }
  *value = result;
  return true;
}

}  // namespace

// Copies no text: the words point into Options, which has to outlive them.
UINTN VxSplitWords(const VOID* Options, UINT32 OptionsBytes, VxWord* Words, UINTN Max) {
  const CHAR16* text = static_cast<const CHAR16*>(Options);
  // The size is in bytes; an odd last byte is dropped, so 11 bytes give 5 characters.
  UINTN length = text == nullptr ? 0 : OptionsBytes / sizeof(CHAR16);
  UINTN count = 0;
  UINTN i = 0;
  while (count < Max) {
    while (i < length && text[i] != u'\0' && IsBlank(text[i])) ++i;
    if (i >= length || text[i] == u'\0') break;
    UINTN start = i;
    while (i < length && text[i] != u'\0' && !IsBlank(text[i])) ++i;
    // A word here has at least one character, because start stands on a non-blank.
    Words[count++] = VxWord{text + start, i - start};
  }
  return count;
}

bool VxWordIs(const VxWord& Word, const CHAR8* Ascii) { return Equals(Word.Text, Word.Length, Ascii); }

bool VxWordIsSetting(const VxWord& Word) {
  for (UINTN i = 0; i < Word.Length; ++i) {
    if (Word.Text[i] == u'=') return true;
  }
  return false;
}

// For board= and regbar=, a refused value leaves *Settings unchanged.
bool VxApplySetting(const VxWord& Word, VxBoardSettings* Settings) {
  UINTN prefix = 0;
  const CHAR16* value;
  UINTN length;
  if (StartsWith(Word.Text, Word.Length, "board=", &prefix)) {
    value = Word.Text + prefix;
    length = Word.Length - prefix;
    if (Equals(value, length, "64bit")) {
      Settings->Variant = vx::Board::Bar64;
    } else if (Equals(value, length, "32bit")) {
      Settings->Variant = vx::Board::Bar32;
    } else if (Equals(value, length, "embedded")) {
      Settings->Variant = vx::Board::Embedded;
    } else {
      return false;
    }
    return true;
  }
  if (StartsWith(Word.Text, Word.Length, "regbar=", &prefix)) {
    UINT64 mib = 0;
    // The range is tested on the 64-bit number, before it is narrowed. "0x20" passes as 32.
    if (!ParseNumber(Word.Text + prefix, Word.Length - prefix, &mib) || (mib != 16 && mib != 32))
      return false;
    Settings->RegisterBarMiB = static_cast<UINT32>(mib);
    return true;
  }
  if (StartsWith(Word.Text, Word.Length, "fault=", &prefix)) {
    return vx::ApplyFaultList(Word.Text + prefix, Word.Length - prefix, &Settings->ChipFaults,
                              &Settings->BoardFaults);
  }
  return false;
}

void VxWordToAscii(const VxWord& Word, CHAR8* Buffer, UINTN Size) {
  if (Size == 0) return;
  UINTN i = 0;
  // Stops one short of Size to keep room for the NUL: a 64-byte buffer holds 63 characters.
  for (; i < Word.Length && i + 1 < Size; ++i) {
    CHAR16 c = Word.Text[i];
    // Anything outside printable ASCII becomes '?', so control characters do not reach the
    // console.
    Buffer[i] = (c >= 0x20 && c < 0x7F) ? static_cast<CHAR8>(c) : '?';
  }
  Buffer[i] = '\0';
}

const CHAR8* VxBoardName(vx::Board Board) { return vx::BoardWord(Board); }

void VxFormatFaults(const VxBoardSettings& Settings, CHAR8* Buffer, UINTN Size) {
  vx::FormatFaultWords(Settings.ChipFaults, Settings.BoardFaults, Buffer, Size);
}

void VxWhySettingRefused(const VxWord& Word, CHAR8* Buffer, UINTN Size) {
  UINTN prefix = 0;
  if (StartsWith(Word.Text, Word.Length, "board=", &prefix)) {
    VxFormat(Buffer, Size, "board= takes 64bit, 32bit or embedded");
  } else if (StartsWith(Word.Text, Word.Length, "regbar=", &prefix)) {
    VxFormat(Buffer, Size, "regbar= takes 16 or 32 (the register BAR's size in MiB)");
  } else if (StartsWith(Word.Text, Word.Length, "fault=", &prefix)) {
    // Scratch fault sets: the list is parsed again only to locate the bad word, and the result is
    // thrown away.
    vx::ChipFaults chip;
    vx::BoardFaults board;
    size_t bad = 0, badLength = 0;
    const CHAR16* list = Word.Text + prefix;
    // An empty list, or one that parses after all, has no bad word to quote, so the general hint
    // is given.
    if (Word.Length == prefix ||
        vx::ApplyFaultList(list, Word.Length - prefix, &chip, &board, &bad, &badLength)) {
      VxFormat(Buffer, Size, "fault= takes a comma-separated list of fault words");
      return;
    }
    CHAR8 word[64];
    VxWordToAscii(VxWord{list + bad, badLength}, word, sizeof(word));
    size_t name = 0;
    // The length is capped at 63, what the word buffer holds after truncation.
    const CHAR8* values =
        vx::FaultWordValues(word, badLength < sizeof(word) ? badLength : sizeof(word) - 1, &name);
    if (values != nullptr && name > 0) {
      // For "draw-busy:x" with name at 10, word[9] is the colon; overwriting it leaves "draw-busy"
      // at word and "x" at word + 10.
      word[name - 1] = '\0';  // the colon: the name before it, the value after it
      VxFormat(Buffer, Size, "bad value for %a: '%a' (takes %a)", word, word + name, values);
    } else {
      VxFormat(Buffer, Size, "unknown fault word '%a'", word);
    }
  } else {
    VxFormat(Buffer, Size, "unknown setting (board=, regbar= or fault=)");
  }
}
