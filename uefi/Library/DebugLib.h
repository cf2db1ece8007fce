// SPDX-License-Identifier: BSD-2-Clause-Patent
// Debug print with levels, and the assertion hook. Release images link the
// null library and compile every message out, so no log string reaches them.
#pragma once

#include <stdarg.h>

#include "uefi/Uefi.h"

#define DEBUG_INFO 0x00000040U
#define DEBUG_ERROR 0x80000000U

// Formats: %d %u %x %X %lx %llx %ld %lld %s (ASCII) %a (ASCII) %c %p %r
// (an EFI_STATUS by name), with optional '0', '-' and a width.
void DebugPrint(UINTN ErrorLevel, const CHAR8* Format, ...);
void DebugAssert(const CHAR8* FileName, UINTN LineNumber, const CHAR8* Description);

// Formats into Buffer (always NUL-terminated when Size > 0); returns the
// length written, without the NUL.
UINTN VxFormatV(CHAR8* Buffer, UINTN Size, const CHAR8* Format, va_list Args);
UINTN VxFormat(CHAR8* Buffer, UINTN Size, const CHAR8* Format, ...);

#if defined(VX_NO_DEBUG)
#define VX_DEBUG(Level, ...)                 \
  do {                                       \
    if (false) DebugPrint(Level, __VA_ARGS__); \
  } while (0)
#define VX_ASSERT_MSG(Expr, Text) \
  do {                            \
    (void)sizeof(!(Expr));        \
  } while (0)
#define VX_ASSERT_EFI_ERROR(Status) \
  do {                              \
    (void)(Status);                 \
  } while (0)
#else
#define VX_DEBUG(Level, ...) DebugPrint(Level, __VA_ARGS__)
#define VX_ASSERT_MSG(Expr, Text)                               \
  do {                                                          \
    if (!(Expr)) DebugAssert(__FILE__, __LINE__, Text);         \
  } while (0)
#define VX_ASSERT_EFI_ERROR(Status)                                           \
  do {                                                                        \
    if (EFI_ERROR(Status)) {                                                  \
      DebugPrint(DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", (Status)); \
      DebugAssert(__FILE__, __LINE__, "!EFI_ERROR (Status)");                 \
    }                                                                         \
  } while (0)
#endif
#define VX_ASSERT(Expr) VX_ASSERT_MSG(Expr, #Expr)

// Host and debug builds: where formatted lines go. Each call receives one
// complete DebugPrint output (it may hold several "\n"-ended lines).
typedef void (*VX_DEBUG_SINK)(UINTN ErrorLevel, const CHAR8* Text);
extern VX_DEBUG_SINK gVxDebugSink;
typedef void (*VX_ASSERT_SINK)(const CHAR8* FileName, UINTN LineNumber, const CHAR8* Description);
extern VX_ASSERT_SINK gVxAssertSink;

// Trace images (VX_ACCESS_TRACE): writes one complete "\n"-ended line to the
// serial port, the rest of a line again when the port took only part of it.
void VxTraceWriteLine(const CHAR8* Line);
