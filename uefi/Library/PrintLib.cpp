// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"

namespace {

// Bounded output cursor. Put counts each character but stores it only while a byte remains for the
// NUL, so length may run past size, and a size of 0 writes nothing.
struct Out {
  CHAR8* buffer;
  UINTN size;
  UINTN length;
  void Put(CHAR8 c) {
    if (length + 1 < size) buffer[length] = c;
    length++;
  }
};

// Padding is computed before the sign is split off, so the total width holds: "-5" with width 4
// and pad '0' becomes "-005". Left alignment ignores pad and fills with spaces, since trailing
// zeros would change the number.
void PutPadded(Out& out, const CHAR8* text, UINTN textLength, UINTN width, bool leftAlign, CHAR8 pad) {
  UINTN padding = width > textLength ? width - textLength : 0;
  if (!leftAlign) {
    // A zero pad goes after the sign.
    if (pad == '0' && textLength > 0 && text[0] == '-') {
      out.Put('-');
      text++;
      textLength--;
    }
    for (UINTN i = 0; i < padding; i++) out.Put(pad);
  }
  for (UINTN i = 0; i < textLength; i++) out.Put(text[i]);
  if (leftAlign) {
    for (UINTN i = 0; i < padding; i++) out.Put(' ');
  }
}

UINTN FormatUnsigned(CHAR8* digits, UINT64 value, unsigned base, bool upper) {
  const CHAR8* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  CHAR8 reversed[24];
  UINTN n = 0;
  // Division yields the lowest digit first, hence the reversal below. The test comes last so that
  // 0 still gives one digit. A 64-bit value needs at most 20 decimal digits, and no NUL is added.
  do {
    reversed[n++] = set[value % base];
    value /= base;
  } while (value != 0);
  for (UINTN i = 0; i < n; i++) digits[i] = reversed[n - 1 - i];
  return n;
}

}  // namespace

UINTN VxFormatV(CHAR8* Buffer, UINTN Size, const CHAR8* Format, va_list Args) {
  Out out{Buffer, Size, 0};
  for (const CHAR8* p = Format; *p != 0; p++) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    p++;
    bool leftAlign = false;
    CHAR8 pad = ' ';
    // Flags may come in any order. A '0' is a flag only before the width starts: "%010d" sets pad
    // '0' and width 10, while "%10d" keeps the space pad.
    for (;; p++) {
      if (*p == '-') {
        leftAlign = true;
      } else if (*p == '0') {
        pad = '0';
      } else {
        break;
      }
    }
    UINTN width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + static_cast<UINTN>(*p++ - '0');
    int longs = 0;
    while (*p == 'l') {
      longs++;
      p++;
    }
    CHAR8 digits[24];
    switch (*p) {
      case 'd':
      case 'i': {
        INT64 v = longs > 0 ? va_arg(Args, INT64) : static_cast<INT64>(va_arg(Args, int));
        // Negating as unsigned keeps the smallest INT64 well defined; its magnitude, 2^63, does
        // not fit in an INT64.
        UINT64 magnitude = v < 0 ? 0 - static_cast<UINT64>(v) : static_cast<UINT64>(v);
        UINTN n = 0;
        if (v < 0) digits[n++] = '-';
        n += FormatUnsigned(digits + n, magnitude, 10, false);
        PutPadded(out, digits, n, width, leftAlign, pad);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        UINT64 v = longs > 0 ? va_arg(Args, UINT64) : static_cast<UINT64>(va_arg(Args, unsigned int));
        UINTN n = FormatUnsigned(digits, v, *p == 'u' ? 10 : 16, *p == 'X');
        PutPadded(out, digits, n, width, leftAlign, pad);
        break;
      }
      case 'p': {
        UINT64 v = reinterpret_cast<UINT64>(va_arg(Args, void*));
        UINTN n = FormatUnsigned(digits, v, 16, false);
        // Pointers ignore the parsed flags and width: they print as 16 zero-padded hex digits
        // without a "0x".
        PutPadded(out, digits, n, 16, false, '0');
        break;
      }
      case 'c': {
        CHAR8 c = static_cast<CHAR8>(va_arg(Args, int));
        PutPadded(out, &c, 1, width, leftAlign, ' ');
        break;
      }
      case 's':
      case 'a': {
        const CHAR8* s = va_arg(Args, const CHAR8*);
        if (s == nullptr) s = "(null)";
        PutPadded(out, s, AsciiStrLen(s), width, leftAlign, ' ');
        break;
      }
      case 'r': {
        EFI_STATUS status = va_arg(Args, EFI_STATUS);
        const CHAR8* name = EfiStatusName(status);
        if (name != nullptr) {
          PutPadded(out, name, AsciiStrLen(name), width, leftAlign, ' ');
        } else {
          // Digits start at index 2 to leave room for "0x"; at most 2 + 16 characters fit the
          // 24-byte array.
          UINTN n = FormatUnsigned(digits + 2, status, 16, false);
          digits[0] = '0';
          digits[1] = 'x';
          PutPadded(out, digits, n + 2, width, leftAlign, ' ');
        }
        break;
      }
      case '%':
        out.Put('%');
        break;
      case 0:
        // The format ended inside a conversion. Stepping back lets the loop's p++ land on the NUL
        // again and stop; otherwise it would read past the string.
        p--;
        break;
      default:
        out.Put('%');
        out.Put(*p);
        break;
    }
  }
  // On truncation the NUL takes the last byte: 10 characters into Size 8 put it at index 7, and 7
  // is returned.
  if (Size > 0) Buffer[out.length < Size ? out.length : Size - 1] = 0;
  return out.length < Size ? out.length : (Size > 0 ? Size - 1 : 0);
}

UINTN VxFormat(CHAR8* Buffer, UINTN Size, const CHAR8* Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Length = VxFormatV(Buffer, Size, Format, Args);
  va_end(Args);
  return Length;
}
