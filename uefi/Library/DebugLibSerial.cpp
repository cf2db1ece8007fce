// SPDX-License-Identifier: BSD-2-Clause-Patent
// Debug image back end: the log goes to the platform's serial port, never to
// a console. A console may be drawn by the very GOP that is logging (a line
// from inside Blt would scroll the screen under the caller's drawing), so the
// text goes to the first serial I/O protocol instance or, when the platform
// has none, straight to a UART fixed at build time. Lines whose level is not
// in VX_DEBUG_LEVEL_MASK are dropped. Assertions print where they failed and
// execution continues.
#include <stdarg.h>

#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/SerialIo.h"

#ifndef VX_DEBUG_LEVEL_MASK
#define VX_DEBUG_LEVEL_MASK (DEBUG_ERROR | DEBUG_INFO)
#endif
#ifndef VX_DEBUG_UART
#define VX_DEBUG_UART 0
#endif

namespace {

constexpr UINTN kMaxMessage = 256;
// Transmitter polls per character before the UART is given up as absent.
constexpr UINT32 kUartPolls = 100000;

#if defined(__x86_64__) && VX_DEBUG_UART != 0
// A 16550 at an I/O port (COM1 is 0x3F8): line status bit 5, transmitter empty.
inline UINT8 InPort(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline void OutPort(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %0, %1" : : "a"(Value), "Nd"(Port));
}

bool UartPut(UINT8 Byte) {
  constexpr UINT16 kData = VX_DEBUG_UART, kLineStatus = VX_DEBUG_UART + 5;
  for (UINT32 Poll = 0; Poll < kUartPolls; ++Poll) {
    if ((InPort(kLineStatus) & 0x20) != 0) {
      OutPort(kData, Byte);
      return true;
    }
  }
  return false;
}
#elif defined(__aarch64__) && VX_DEBUG_UART != 0
// A PL011 at a fixed address: flag register bit 5, transmit FIFO full.
bool UartPut(UINT8 Byte) {
  auto* Data = reinterpret_cast<volatile UINT32*>(static_cast<UINTN>(VX_DEBUG_UART));
  auto* Flags = reinterpret_cast<volatile UINT32*>(static_cast<UINTN>(VX_DEBUG_UART) + 0x18);
  for (UINT32 Poll = 0; Poll < kUartPolls; ++Poll) {
    if ((*Flags & 0x20) == 0) {
      *Data = Byte;
      return true;
    }
  }
  return false;
}
#else
bool UartPut(UINT8) { return false; }
#endif

// The platform's first serial I/O protocol, or null (then the build-time UART).
EFI_SERIAL_IO_PROTOCOL* FirstSerialPort() {
  EFI_SERIAL_IO_PROTOCOL* Serial = nullptr;
  if (gBS != nullptr &&
      EFI_ERROR(gBS->LocateProtocol(&gEfiSerialIoProtocolGuid, nullptr, reinterpret_cast<VOID**>(&Serial)))) {
    Serial = nullptr;
  }
  return Serial;
}

// Set while a line is written: a line logged from inside the serial path
// (an event that fires in the serial driver) is dropped, not interleaved.
bool gWriting = false;

void SerialWrite(const CHAR8* Text) {
  if (gWriting) return;
  gWriting = true;
  EFI_SERIAL_IO_PROTOCOL* Serial = FirstSerialPort();
  // Terminals want CR LF; chunks keep the stack small.
  CHAR8 Chunk[64];
  UINTN Used = 0;
  bool UartAlive = true;
  for (const CHAR8* P = Text;; ++P) {
    if (*P == '\0' || Used + 2 > sizeof(Chunk)) {
      if (Used > 0) {
        if (Serial != nullptr) {
          UINTN Size = Used;
          Serial->Write(Serial, &Size, Chunk);
        } else {
          for (UINTN I = 0; I < Used && UartAlive; ++I) UartAlive = UartPut(static_cast<UINT8>(Chunk[I]));
        }
      }
      Used = 0;
      if (*P == '\0') break;
    }
    if (*P == '\n') Chunk[Used++] = '\r';
    Chunk[Used++] = *P;
  }
  gWriting = false;
}

#if defined(VX_ACCESS_TRACE)
// A whole line or, after the port stops taking characters, as much as it
// took: a port that accepts part of a buffer (its FIFO full, a flow-control
// timeout) gets the rest again, so that lines are not cut short.
constexpr UINT32 kTraceWriteAttempts = 1000;

void SerialWriteWhole(const CHAR8* Text) {
  if (gWriting) return;
  gWriting = true;
  EFI_SERIAL_IO_PROTOCOL* Serial = FirstSerialPort();
  CHAR8 Line[kMaxMessage + 8];
  UINTN Used = 0;
  for (const CHAR8* P = Text; *P != '\0' && Used + 2 < sizeof(Line); ++P) {
    if (*P == '\n') Line[Used++] = '\r';
    Line[Used++] = *P;
  }
  if (Serial != nullptr) {
    UINTN Sent = 0;
    for (UINT32 Attempt = 0; Sent < Used && Attempt < kTraceWriteAttempts; Attempt++) {
      UINTN Size = Used - Sent;
      Serial->Write(Serial, &Size, Line + Sent);
      Sent += Size <= Used - Sent ? Size : Used - Sent;
    }
  } else {
    bool UartAlive = true;
    for (UINTN I = 0; I < Used && UartAlive; ++I) UartAlive = UartPut(static_cast<UINT8>(Line[I]));
  }
  gWriting = false;
}
#endif

}  // namespace

#if defined(VX_ACCESS_TRACE)
void VxTraceWriteLine(const CHAR8* Line) { SerialWriteWhole(Line); }
#endif

void DebugPrint(UINTN ErrorLevel, const CHAR8* Format, ...) {
  if ((ErrorLevel & static_cast<UINTN>(VX_DEBUG_LEVEL_MASK)) == 0) return;
  CHAR8 Buffer[kMaxMessage];
  va_list Args;
  va_start(Args, Format);
  VxFormatV(Buffer, sizeof(Buffer), Format, Args);
  va_end(Args);
  SerialWrite(Buffer);
}

void DebugAssert(const CHAR8* FileName, UINTN LineNumber, const CHAR8* Description) {
  CHAR8 Buffer[kMaxMessage];
  VxFormat(Buffer, sizeof(Buffer), "ASSERT [RuZovorOzu] %a(%ld): %a\n", FileName, LineNumber, Description);
  SerialWrite(Buffer);
}
