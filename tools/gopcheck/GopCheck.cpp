// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "tools/gopcheck/GopCheck.h"

#include <stdarg.h>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "efi/emuboard/BoardReading.h"
#include "uefi/Guids.h"
#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// Mode 0 is held to exactly this size, and the coordinates in the checks below are written for it:
// 785 + 16 = 801 is past the edge only because the width is 800.
constexpr UINT32 kScreenWidth = 800;
constexpr UINT32 kScreenHeight = 600;
// Nine 32-bit fields: version, two resolutions, pixel format, four channel masks and pixels per
// scan line, so 9 * 4 = 36 bytes.
constexpr UINTN kModeInfoSize = 36;
// 800 * 600 pixels of 4 bytes are 1,920,000 bytes, with no padding at the end of a line.
constexpr UINTN kFrameBufferSize = kScreenWidth * kScreenHeight * 4;
// _ADR of the display output node on the driver's child handle.
constexpr UINT32 kChildAdr = 0x80010100;
// Its top byte is 0xA5, while Pattern and the colours drawn by the Blt checks leave that byte 0,
// so a pixel still holding the sentinel cannot pass for a drawn one.
constexpr UINT32 kSentinel = 0xA5A5A5A5;
// The first value after EfiBltVideoToVideo (3) and the largest 32-bit value.
constexpr UINT32 kBadOperations[] = {4, 0xFFFFFFFF};
// ExpectRefused needs all four: the drawn pattern, the caller's buffer, the read-back and the
// expected pixels. A check that allocates a fifth buffer fails through PoolFailed.
constexpr UINTN kMaxHeld = 4;

// State of one run, passed by reference to almost every function. VxGopCheckMain starts it zeroed,
// so the statuses begin as EFI_SUCCESS, no buffer is held and no board reading counts as printed.
struct App {
  EFI_SYSTEM_TABLE* St;
  EFI_BOOT_SERVICES* Bs;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop;
  UINTN Passed;
  UINTN Failed;
  // Pool buffers of the running check, released after it whatever its outcome.
  VOID* Held[kMaxHeld];
  // Entries of Held below this index are owned and still to be freed; those at or above it are
  // stale.
  UINTN HeldCount;
  // A GOP with the child's _ADR whose controller's IDs could not be read.
  EFI_STATUS ParentReadStatus;
  // The emulated board's reading last printed: a later failure with the same
  // reading says "as above" (the console may be drawn by the engines that fail).
  CHAR8 LastReading[400];
  // What the last AllocatePool of pixels returned (EFI_SUCCESS: the check held too many buffers).
  EFI_STATUS PoolStatus;
};

// Text of a failed check, filled by Fail. It stays empty when the check passes, and it has no
// final full stop because Report adds one.
struct Detail {
  CHAR8 Text[240];
};

// Formats into 8-bit text, then widens it for the console and ends the line with CR LF. Without a
// console the line is dropped, while the counters and the returned status still work.
void PrintLine(App& A, const CHAR8* Format, ...) {
  CHAR8 Text[1024];
  va_list Args;
  va_start(Args, Format);
  VxFormatV(Text, sizeof(Text), Format, Args);
  va_end(Args);
  // At most 1023 characters plus CR, LF and the terminator make 1026, which is exactly
  // sizeof(Text) + 2.
  CHAR16 Wide[sizeof(Text) + 2];
  UINTN Length = 0;
  // Going through UINT8 keeps a byte of 0x80 or more from being sign-extended into another 16-bit
  // character.
  for (; Text[Length] != 0; Length++) Wide[Length] = static_cast<UINT8>(Text[Length]);
  Wide[Length++] = u'\r';
  Wide[Length++] = u'\n';
  Wide[Length] = 0;
  if (A.St->ConOut != nullptr) A.St->ConOut->OutputString(A.St->ConOut, Wide);
}

// Returns false whatever the text, so a check can record its reason and leave in one statement:
// return Fail(D, ...).
bool Fail(Detail& D, const CHAR8* Format, ...) {
  va_list Args;
  va_start(Args, Format);
  VxFormatV(D.Text, sizeof(D.Text), Format, Args);
  va_end(Args);
  return false;
}

// Gives room for Count pixels of 4 bytes with undefined contents. The buffer goes into Held, so
// callers must not free it; it lives until ReleaseHeld runs after the check. On nullptr, return
// PoolFailed straight away, because the next call overwrites PoolStatus.
UINT32* AllocPixels(App& A, UINTN Count) {
  // Cleared before the limit test, so that nullptr with EFI_SUCCESS can only mean a full Held and
  // not an error left by an earlier call.
  A.PoolStatus = EFI_SUCCESS;
  if (A.HeldCount == kMaxHeld) return nullptr;
  VOID* Buffer = nullptr;
  A.PoolStatus = A.Bs->AllocatePool(EfiBootServicesData, Count * 4, &Buffer);
  if (EFI_ERROR(A.PoolStatus)) return nullptr;
  A.Held[A.HeldCount++] = Buffer;
  return static_cast<UINT32*>(Buffer);
}

// Turns the nullptr of the latest AllocPixels into a failure text, telling a full Held (PoolStatus
// is a success) from a refusal by AllocatePool.
bool PoolFailed(App& A, Detail& D) {
  if (!EFI_ERROR(A.PoolStatus))
    return Fail(D, "the check asked for more than %ld pixel buffers at once", kMaxHeld);
  return Fail(D, "AllocatePool for the check's pixels returned %r", A.PoolStatus);
}

void ReleaseHeld(App& A) {
  while (A.HeldCount > 0) A.Bs->FreePool(A.Held[--A.HeldCount]);
}

// Takes the operation as a plain UINT32 so that checks can pass values outside the enumeration.
// Coordinates and sizes are in pixels, but Delta is the length of a buffer row in bytes, with 0
// for rows of exactly Width pixels starting at the buffer's first column.
EFI_STATUS Blt(App& A, UINT32* Buffer, UINT32 Operation, UINTN SourceX, UINTN SourceY, UINTN DestinationX,
               UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  return A.Gop->Blt(A.Gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(Buffer),
                    static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(Operation), SourceX, SourceY, DestinationX,
                    DestinationY, Width, Height, Delta);
}

// Splits a 0x00RRGGBB colour into the pixel's bytes: 0x00204060 becomes Blue 0x60, Green 0x40, Red
// 0x20. Read back as a little-endian UINT32 the pixel gives the same number again, so checks
// compare colours directly.
EFI_STATUS FillRect(App& A, UINT32 Color, UINTN X, UINTN Y, UINTN Width, UINTN Height) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixel;
  Pixel.Blue = static_cast<UINT8>(Color);
  Pixel.Green = static_cast<UINT8>(Color >> 8);
  Pixel.Red = static_cast<UINT8>(Color >> 16);
  Pixel.Reserved = static_cast<UINT8>(Color >> 24);
  return A.Gop->Blt(A.Gop, &Pixel, EfiBltVideoFill, 0, 0, X, Y, Width, Height, 0);
}

// Unique per position, so a shifted or misplaced copy shows.
UINT32 Pattern(UINTN X, UINTN Y, UINT32 Seed) {
  // Column in bits 0-9, line in bits 10-19, seed in bits 20-23: Pattern(530, 140, 1) is 0x212 |
  // 0x23000 | 0x100000 = 0x123212. Ten bits reach 1023, enough for 800x600 without repeats. Only
  // the low four bits of the seed count, so 16 would give the same pixels as 0.
  return static_cast<UINT32>((X & 0x3FF) | ((Y & 0x3FF) << 10) | ((Seed & 0xF) << 20));
}

// Writes rows of Width pixels without gaps, as a Blt with Delta 0 expects them. The origin is the
// coordinate encoded in the first pixel, not an offset into Buffer.
void FillPattern(UINT32* Buffer, UINTN Width, UINTN Height, UINTN OriginX, UINTN OriginY, UINT32 Seed) {
  for (UINTN Y = 0; Y < Height; Y++)
    for (UINTN X = 0; X < Width; X++) Buffer[Y * Width + X] = Pattern(OriginX + X, OriginY + Y, Seed);
}

void FillValue(UINT32* Buffer, UINTN Count, UINT32 Value) {
  for (UINTN I = 0; I < Count; I++) Buffer[I] = Value;
}

// Puts Pattern(X + i, Y + j, Seed) on the screen rectangle at (X, Y).
bool DrawPattern(App& A, Detail& D, UINTN X, UINTN Y, UINTN Width, UINTN Height, UINT32 Seed) {
  // Stays held after this function returns, so each DrawPattern costs the calling check one of its
  // kMaxHeld places.
  UINT32* Source = AllocPixels(A, Width * Height);
  if (Source == nullptr) return PoolFailed(A, D);
  FillPattern(Source, Width, Height, X, Y, Seed);
  EFI_STATUS Status = Blt(A, Source, EfiBltBufferToVideo, 0, 0, X, Y, Width, Height, 0);
  // Compared with EFI_SUCCESS rather than tested with EFI_ERROR, so a warning status fails the
  // check too.
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltBufferToVideo, %ldx%ld at (%ld,%ld)) returned %r", Width, Height, X, Y, Status);
  return true;
}

// Copies a screen rectangle into a new held buffer with rows of Width pixels. On failure D already
// has its text and the caller only returns false, even if *Pixels is set.
bool ReadRect(App& A, Detail& D, UINTN X, UINTN Y, UINTN Width, UINTN Height, UINT32** Pixels) {
  *Pixels = AllocPixels(A, Width * Height);
  if (*Pixels == nullptr) return PoolFailed(A, D);
  // A driver that reports success but skips pixels leaves the sentinel there, and the later
  // comparison shows it.
  FillValue(*Pixels, Width * Height, kSentinel);
  EFI_STATUS Status = Blt(A, *Pixels, EfiBltVideoToBltBuffer, X, Y, 0, 0, Width, Height, 0);
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltVideoToBltBuffer, %ldx%ld from (%ld,%ld)) returned %r", Width, Height, X, Y,
                Status);
  return true;
}

// The read-back in words: the first pixel that differs, what it holds and
// what was drawn there, and how many of the rectangle's pixels differ.
bool Differs(Detail& D, UINTN X, UINTN Y, UINT32 Seen, UINT32 Expected, UINTN Count, UINTN Total) {
  return Fail(D,
              "the calls returned EFI_SUCCESS, but pixel (%ld,%ld) read back as 0x%08x, expected 0x%08x "
              "(%ld of %ld pixels differ)",
              X, Y, Seen, Expected, Count, Total);
}

// Got and Want are Width x Height; (OriginX, OriginY) places them for the message.
bool Compare(Detail& D, const UINT32* Got, const UINT32* Want, UINTN Width, UINTN Height, UINTN OriginX,
             UINTN OriginY) {
  UINTN First = Width * Height, Count = 0;
  for (UINTN I = 0; I < Width * Height; I++) {
    // All 32 bits count, so the reserved byte has to come back as it was drawn as well.
    if (Got[I] == Want[I]) continue;
    if (Count++ == 0) First = I;
  }
  if (Count == 0) return true;
  return Differs(D, OriginX + First % Width, OriginY + First / Width, Got[First], Want[First], Count,
                 Width * Height);
}

// Compare against one colour. It needs no buffer of expected pixels, which for the whole screen
// saves an allocation of 1,920,000 bytes.
bool CompareValue(Detail& D, const UINT32* Got, UINTN Width, UINTN Height, UINTN OriginX, UINTN OriginY,
                  UINT32 Want) {
  UINTN First = Width * Height, Count = 0;
  for (UINTN I = 0; I < Width * Height; I++) {
    if (Got[I] == Want) continue;
    if (Count++ == 0) First = I;
  }
  if (Count == 0) return true;
  return Differs(D, OriginX + First % Width, OriginY + First / Width, Got[First], Want, Count,
                 Width * Height);
}

// ---- Modes ----

bool CheckQueryModeZero(App& A, Detail& D, UINTN) {
  UINTN Size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = nullptr;
  EFI_STATUS Status = A.Gop->QueryMode(A.Gop, 0, &Size, &Info);
  if (Status != EFI_SUCCESS) return Fail(D, "QueryMode(0) returned %r, expected EFI_SUCCESS", Status);
  if (Info == nullptr) return Fail(D, "QueryMode(0) returned EFI_SUCCESS but no information block");
  // The block comes from pool and is the caller's to free. Copying it first lets every return
  // below leave without freeing anything.
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Copy = *Info;
  A.Bs->FreePool(Info);
  if (Size != kModeInfoSize)
    return Fail(D, "QueryMode(0) gave SizeOfInfo %ld, expected %ld", Size, kModeInfoSize);
  if (Copy.Version != 0) return Fail(D, "QueryMode(0) gave Version %d, expected 0", Copy.Version);
  if (Copy.HorizontalResolution != kScreenWidth || Copy.VerticalResolution != kScreenHeight)
    return Fail(D, "QueryMode(0) gave %dx%d, expected %dx%d", Copy.HorizontalResolution,
                Copy.VerticalResolution, kScreenWidth, kScreenHeight);
  if (Copy.PixelFormat != PixelBlueGreenRedReserved8BitPerColor)
    return Fail(D, "QueryMode(0) gave PixelFormat %d, expected PixelBlueGreenRedReserved8BitPerColor (1)",
                static_cast<UINT32>(Copy.PixelFormat));
  // Width and line length must agree; kFrameBufferSize counts on lines without padding too.
  if (Copy.PixelsPerScanLine != kScreenWidth)
    return Fail(D, "QueryMode(0) gave PixelsPerScanLine %d, expected %d", Copy.PixelsPerScanLine,
                kScreenWidth);
  return true;
}

// Valid modes run from 0 to MaxMode - 1, so MaxMode itself is the lowest number that has to be
// refused.
bool CheckQueryModeMax(App& A, Detail& D, UINTN) {
  UINTN Size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = nullptr;
  const UINT32 MaxMode = A.Gop->Mode->MaxMode;
  EFI_STATUS Status = A.Gop->QueryMode(A.Gop, MaxMode, &Size, &Info);
  // Runs only if the call wrongly succeeds: the block it handed out is freed before the failure is
  // reported.
  if (Status == EFI_SUCCESS && Info != nullptr) A.Bs->FreePool(Info);
  if (Status != EFI_INVALID_PARAMETER)
    return Fail(D, "QueryMode(%d) past the last mode returned %r, expected EFI_INVALID_PARAMETER", MaxMode,
                Status);
  return true;
}

// Leaves out one output pointer at a time, with mode 0 and the other pointer valid, so the NULL is
// the only ground for refusal.
bool CheckQueryModeNull(App& A, Detail& D, UINTN) {
  UINTN Size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = nullptr;
  EFI_STATUS Status = A.Gop->QueryMode(A.Gop, 0, nullptr, &Info);
  if (Status == EFI_SUCCESS && Info != nullptr) A.Bs->FreePool(Info);
  if (Status != EFI_INVALID_PARAMETER)
    return Fail(D, "QueryMode(0) with a NULL SizeOfInfo returned %r, expected EFI_INVALID_PARAMETER", Status);
  Status = A.Gop->QueryMode(A.Gop, 0, &Size, nullptr);
  if (Status != EFI_INVALID_PARAMETER)
    return Fail(D, "QueryMode(0) with a NULL Info returned %r, expected EFI_INVALID_PARAMETER", Status);
  return true;
}

// Success alone is not enough: the Mode structure must also show mode 0, the expected frame buffer
// size and the expected resolution afterwards.
bool CheckSetModeZero(App& A, Detail& D, UINTN) {
  EFI_STATUS Status = A.Gop->SetMode(A.Gop, 0);
  if (Status != EFI_SUCCESS) return Fail(D, "SetMode(0) returned %r, expected EFI_SUCCESS", Status);
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode = A.Gop->Mode;
  if (Mode->Mode != 0) return Fail(D, "SetMode(0) returned EFI_SUCCESS but left Mode->Mode %d", Mode->Mode);
  if (Mode->FrameBufferSize != kFrameBufferSize)
    return Fail(D, "SetMode(0) left FrameBufferSize %ld, expected %ld", Mode->FrameBufferSize,
                kFrameBufferSize);
  if (Mode->Info == nullptr) return Fail(D, "SetMode(0) left no Mode->Info");
  if (Mode->Info->HorizontalResolution != kScreenWidth || Mode->Info->VerticalResolution != kScreenHeight)
    return Fail(D, "SetMode(0) left Mode->Info at %dx%d, expected %dx%d", Mode->Info->HorizontalResolution,
                Mode->Info->VerticalResolution, kScreenWidth, kScreenHeight);
  return true;
}

bool CheckSetModeMax(App& A, Detail& D, UINTN) {
  const UINT32 MaxMode = A.Gop->Mode->MaxMode;
  EFI_STATUS Status = A.Gop->SetMode(A.Gop, MaxMode);
  // SetMode has to answer EFI_UNSUPPORTED for the same number that QueryMode refuses with
  // EFI_INVALID_PARAMETER.
  if (Status != EFI_UNSUPPORTED)
    return Fail(D, "SetMode(%d) past the last mode returned %r, expected EFI_UNSUPPORTED", MaxMode, Status);
  // Relies on set-mode-0 having run just before in kChecks: mode 0 must still be the current one
  // after the refusal.
  if (A.Gop->Mode->Mode != 0)
    return Fail(D, "SetMode(%d) was refused but left Mode->Mode %d", MaxMode, A.Gop->Mode->Mode);
  return true;
}

// ---- Blt ----

bool CheckFillReadBack(App& A, Detail& D, UINTN) {
  // The inner fill starts 23 columns and 21 lines inside the outer one and has odd sides. The
  // outer colour surrounds it on all four sides, so a fill that is one pixel too wide, too short
  // or shifted changes a pixel that the read-back covers.
  constexpr UINTN OuterX = 540, OuterY = 40, OuterW = 120, OuterH = 80;
  constexpr UINTN InnerX = 563, InnerY = 61, InnerW = 61, InnerH = 29;
  constexpr UINT32 OuterColor = 0x00204060, InnerColor = 0x00C0A080;
  EFI_STATUS Status = FillRect(A, OuterColor, OuterX, OuterY, OuterW, OuterH);
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltVideoFill, %ldx%ld at (%ld,%ld)) returned %r", OuterW, OuterH, OuterX, OuterY,
                Status);
  Status = FillRect(A, InnerColor, InnerX, InnerY, InnerW, InnerH);
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltVideoFill, %ldx%ld at (%ld,%ld)) returned %r", InnerW, InnerH, InnerX, InnerY,
                Status);
  UINT32* Got = nullptr;
  if (!ReadRect(A, D, OuterX, OuterY, OuterW, OuterH, &Got)) return false;
  UINT32* Want = AllocPixels(A, OuterW * OuterH);
  if (Want == nullptr) return PoolFailed(A, D);
  for (UINTN Y = 0; Y < OuterH; Y++) {
    for (UINTN X = 0; X < OuterW; X++) {
      const bool Inside = OuterX + X >= InnerX && OuterX + X < InnerX + InnerW && OuterY + Y >= InnerY &&
                          OuterY + Y < InnerY + InnerH;
      Want[Y * OuterW + X] = Inside ? InnerColor : OuterColor;
    }
  }
  return Compare(D, Got, Want, OuterW, OuterH, OuterX, OuterY);
}

// With Delta 0 the driver must step the source by Width pixels per line, 70 here. Any other step
// would put the wrong column or line number into the pixels read back.
bool CheckBufferToVideoDeltaZero(App& A, Detail& D, UINTN) {
  constexpr UINTN X = 530, Y = 140, W = 70, H = 25;
  if (!DrawPattern(A, D, X, Y, W, H, 1)) return false;
  UINT32* Got = nullptr;
  if (!ReadRect(A, D, X, Y, W, H, &Got)) return false;
  UINT32* Want = AllocPixels(A, W * H);
  if (Want == nullptr) return PoolFailed(A, D);
  FillPattern(Want, W, H, X, Y, 1);
  return Compare(D, Got, Want, W, H, X, Y);
}

// Draws a 50x20 part from the middle of a 100x40 buffer. Source coordinates count in pixels while
// Delta is 400 bytes, so a driver that mixes the two, or ignores the source offset, draws other
// pixels.
bool CheckBufferToVideoDelta(App& A, Detail& D, UINTN) {
  constexpr UINTN BufferW = 100, BufferH = 40, SourceX = 13, SourceY = 7;
  constexpr UINTN X = 610, Y = 170, W = 50, H = 20;
  UINT32* Source = AllocPixels(A, BufferW * BufferH);
  if (Source == nullptr) return PoolFailed(A, D);
  FillPattern(Source, BufferW, BufferH, 0, 0, 2);
  EFI_STATUS Status = Blt(A, Source, EfiBltBufferToVideo, SourceX, SourceY, X, Y, W, H, BufferW * 4);
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltBufferToVideo, %ldx%ld at (%ld,%ld), Delta %ld) returned %r", W, H, X, Y,
                BufferW * 4, Status);
  UINT32* Got = nullptr;
  if (!ReadRect(A, D, X, Y, W, H, &Got)) return false;
  UINT32* Want = AllocPixels(A, W * H);
  if (Want == nullptr) return PoolFailed(A, D);
  // The buffer's pattern began at (0,0), so the screen must show the pattern of the source
  // position, not of the screen position: its first pixel is Pattern(13, 7, 2) = 0x201C0D.
  FillPattern(Want, W, H, SourceX, SourceY, 2);
  return Compare(D, Got, Want, W, H, X, Y);
}

bool CheckVideoToBufferOffset(App& A, Detail& D, UINTN) {
  constexpr UINTN X = 550, Y = 200, W = 40, H = 30;
  constexpr UINTN BufferW = 64, BufferH = 48, DestX = 9, DestY = 5;
  if (!DrawPattern(A, D, X, Y, W, H, 3)) return false;
  UINT32* Got = AllocPixels(A, BufferW * BufferH);
  if (Got == nullptr) return PoolFailed(A, D);
  FillValue(Got, BufferW * BufferH, kSentinel);
  EFI_STATUS Status = Blt(A, Got, EfiBltVideoToBltBuffer, X, Y, DestX, DestY, W, H, BufferW * 4);
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltVideoToBltBuffer, %ldx%ld from (%ld,%ld), Delta %ld) returned %r", W, H, X, Y,
                BufferW * 4, Status);
  for (UINTN BY = 0; BY < BufferH; BY++) {
    for (UINTN BX = 0; BX < BufferW; BX++) {
      const bool Inside = BX >= DestX && BX < DestX + W && BY >= DestY && BY < DestY + H;
      // Moves the buffer position back to the screen: buffer pixel (9,5) must hold screen pixel
      // (550,200).
      const UINT32 Want = Inside ? Pattern(X + BX - DestX, Y + BY - DestY, 3) : kSentinel;
      const UINT32 Value = Got[BY * BufferW + BX];
      if (Value != Want)
        return Fail(D,
                    "Blt(EfiBltVideoToBltBuffer) returned EFI_SUCCESS, but buffer pixel (%ld,%ld) holds "
                    "0x%08x, expected 0x%08x%a",
                    BX, BY, Value, Want, Inside ? "" : " (outside the copied rectangle)");
    }
  }
  return true;
}

// Signed offset from source to destination, in pixels; positive values go right and down.
struct Shift {
  INTN X;
  INTN Y;
};
// Right, left, down, up, in the order in which the table rows of kChecks index it. Each shift is
// smaller than the 64x32 block, so source and destination overlap, and opposite directions need
// opposite copy orders: going right, copying the left columns first would overwrite source columns
// not yet read.
constexpr Shift kCopyShifts[] = {{7, 0}, {-7, 0}, {0, 5}, {0, -5}};

// Overlapping copy by kCopyShifts[Which]: the destination must get the source as it was before the copy.
bool CheckVideoToVideoOverlap(App& A, Detail& D, UINTN Which) {
  // The source lies 10 pixels inside the region at the left and top, with 16 columns free on the
  // right and 8 lines below. Shifts of up to 7 columns or 5 lines therefore stay inside, and the
  // margin left over shows stray writes. Larger shifts need a larger region.
  constexpr UINTN RegionX = 570, RegionY = 270, RegionW = 90, RegionH = 50;
  constexpr UINTN SourceX = 580, SourceY = 280, W = 64, H = 32;
  const Shift S = kCopyShifts[Which];
  // The sum is made in signed numbers because a shift may be negative: 580 - 7 = 573.
  const UINTN DestX = static_cast<UINTN>(static_cast<INTN>(SourceX) + S.X);
  const UINTN DestY = static_cast<UINTN>(static_cast<INTN>(SourceY) + S.Y);
  // Seeds 4 to 7, one for each direction. All four draw in the same region, so pixels left by the
  // previous direction cannot match.
  const UINT32 Seed = static_cast<UINT32>(4 + Which);
  if (!DrawPattern(A, D, RegionX, RegionY, RegionW, RegionH, Seed)) return false;
  EFI_STATUS Status = Blt(A, nullptr, EfiBltVideoToVideo, SourceX, SourceY, DestX, DestY, W, H, 0);
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltVideoToVideo, %ldx%ld from (%ld,%ld) to (%ld,%ld)) returned %r", W, H, SourceX,
                SourceY, DestX, DestY, Status);
  UINT32* Got = nullptr;
  if (!ReadRect(A, D, RegionX, RegionY, RegionW, RegionH, &Got)) return false;
  UINT32* Want = AllocPixels(A, RegionW * RegionH);
  if (Want == nullptr) return PoolFailed(A, D);
  FillPattern(Want, RegionW, RegionH, RegionX, RegionY, Seed);
  // Want starts as the untouched region, then the destination is replaced by the source's pattern.
  // For the shift (7,0), column 587 must hold the pattern of column 580, while columns 580 to 586
  // keep their own.
  for (UINTN Y = 0; Y < H; Y++)
    for (UINTN X = 0; X < W; X++)
      Want[(DestY + Y - RegionY) * RegionW + (DestX + X - RegionX)] = Pattern(SourceX + X, SourceY + Y, Seed);
  return Compare(D, Got, Want, RegionW, RegionH, RegionX, RegionY);
}

// Every operation with a rectangle whose last column is 799 and last line 599.
bool CheckEdgeAccepted(App& A, Detail& D, UINTN) {
  // The corner square begins at (784,584), and 784 + 16 = 800 makes 799 its last column. The
  // parking square is well away from it, so these copies do not overlap.
  constexpr UINTN N = 16, X = kScreenWidth - N, Y = kScreenHeight - N;
  constexpr UINTN ParkX = 700, ParkY = 500;
  constexpr UINT32 Color = 0x0011AA55;
  EFI_STATUS Status = FillRect(A, Color, X, Y, N, N);
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltVideoFill, %ldx%ld at the corner (%ld,%ld)) returned %r", N, N, X, Y, Status);
  UINT32* Got = nullptr;
  if (!ReadRect(A, D, X, Y, N, N, &Got)) return false;
  if (!CompareValue(D, Got, N, N, X, Y, Color)) return false;
  // The pattern travels from the corner to the parking square and back, so the final comparison
  // covers the corner both as source and as destination of a copy.
  if (!DrawPattern(A, D, X, Y, N, N, 9)) return false;
  Status = Blt(A, nullptr, EfiBltVideoToVideo, X, Y, ParkX, ParkY, N, N, 0);
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltVideoToVideo, %ldx%ld from the corner (%ld,%ld) to (%ld,%ld)) returned %r", N,
                N, X, Y, ParkX, ParkY, Status);
  // Wipes the pattern from the corner; otherwise a copy back that did nothing would still leave
  // the expected pixels there.
  Status = FillRect(A, Color, X, Y, N, N);
  if (Status != EFI_SUCCESS)
    return Fail(D, "the second Blt(EfiBltVideoFill, %ldx%ld at the corner (%ld,%ld)) returned %r", N, N, X, Y,
                Status);
  Status = Blt(A, nullptr, EfiBltVideoToVideo, ParkX, ParkY, X, Y, N, N, 0);
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltVideoToVideo, %ldx%ld from (%ld,%ld) to the corner (%ld,%ld)) returned %r", N,
                N, ParkX, ParkY, X, Y, Status);
  // The buffer of the first read-back is used again, so the old pixels must go: otherwise a read
  // that wrote nothing would leave the fill colour instead of the sentinel.
  FillValue(Got, N * N, kSentinel);
  Status = Blt(A, Got, EfiBltVideoToBltBuffer, X, Y, 0, 0, N, N, 0);
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltVideoToBltBuffer, %ldx%ld from the corner (%ld,%ld)) returned %r", N, N, X, Y,
                Status);
  UINT32* Want = AllocPixels(A, N * N);
  if (Want == nullptr) return PoolFailed(A, D);
  FillPattern(Want, N, N, X, Y, 9);
  return Compare(D, Got, Want, N, N, X, Y);
}

// Names an operation for failure texts. The default serves the values of kBadOperations, which is
// why it is worded as a description.
const CHAR8* OperationName(UINT32 Operation) {
  switch (Operation) {
    case EfiBltVideoFill:
      return "EfiBltVideoFill";
    case EfiBltVideoToBltBuffer:
      return "EfiBltVideoToBltBuffer";
    case EfiBltBufferToVideo:
      return "EfiBltBufferToVideo";
    case EfiBltVideoToVideo:
      return "EfiBltVideoToVideo";
    default:
      return "an operation past EfiBltVideoToVideo";
  }
}

// One Blt call that has to be refused. What is printed after the word "a", so it is worded to
// follow that. Whether a coordinate pair means the screen or the buffer depends on the operation.
struct BltCall {
  const CHAR8* What;
  UINT32 Operation;
  UINTN SourceX, SourceY, DestinationX, DestinationY, Width, Height;
};

// Runs each call with a sentinel buffer, expecting EFI_INVALID_PARAMETER, an
// untouched buffer and an untouched screen rectangle (X, Y, W, H).
bool ExpectRefused(App& A, Detail& D, const BltCall* Calls, UINTN Count, UINTN X, UINTN Y, UINTN W, UINTN H,
                   UINT32 Seed) {
  // Enough for 16x16 pixels at Delta 0. Calls in the tables must not ask for more, so that a
  // driver which wrongly accepts one still stays inside the buffer.
  constexpr UINTN BufferPixels = 16 * 16;
  if (!DrawPattern(A, D, X, Y, W, H, Seed)) return false;
  UINT32* Buffer = AllocPixels(A, BufferPixels);
  if (Buffer == nullptr) return PoolFailed(A, D);
  for (UINTN I = 0; I < Count; I++) {
    const BltCall& C = Calls[I];
    // Filled anew for each call, so a changed pixel found below was written by this call.
    FillValue(Buffer, BufferPixels, kSentinel);
    EFI_STATUS Status = Blt(A, Buffer, C.Operation, C.SourceX, C.SourceY, C.DestinationX, C.DestinationY,
                            C.Width, C.Height, 0);
    if (Status != EFI_INVALID_PARAMETER)
      return Fail(D,
                  "Blt(%a, %ldx%ld, source (%ld,%ld), destination (%ld,%ld)), a %a, returned %r, expected "
                  "EFI_INVALID_PARAMETER",
                  OperationName(C.Operation), C.Width, C.Height, C.SourceX, C.SourceY, C.DestinationX,
                  C.DestinationY, C.What, Status);
    // Only this operation has the buffer as its destination; the others could do their damage on
    // the screen, which is compared after the loop.
    if (C.Operation == EfiBltVideoToBltBuffer) {
      for (UINTN P = 0; P < BufferPixels; P++)
        if (Buffer[P] != kSentinel)
          return Fail(D, "Blt(%a), a %a, was refused but wrote the caller's buffer at its pixel %ld",
                      OperationName(C.Operation), C.What, P);
    }
  }
  UINT32* Got = nullptr;
  // The screen is read once for the whole table, so a mismatch here tells that some call drew, but
  // not which one.
  if (!ReadRect(A, D, X, Y, W, H, &Got)) return false;
  UINT32* Want = AllocPixels(A, W * H);
  if (Want == nullptr) return PoolFailed(A, D);
  FillPattern(Want, W, H, X, Y, Seed);
  return Compare(D, Got, Want, W, H, X, Y);
}

// Each row breaks one limit by one pixel and keeps the other exactly: x = 785 + 16 = 801 with y =
// 584 + 16 = 600, or the reverse. The watched 32x32 corner at (768,568) holds the on-screen part
// of all these rectangles as well as the valid partner squares of the copies.
bool CheckPastEdgeRefused(App& A, Detail& D, UINTN) {
  static constexpr BltCall kCalls[] = {
      {"rectangle ending at x=801", EfiBltVideoFill, 0, 0, 785, 584, 16, 16},
      {"rectangle ending at y=601", EfiBltVideoFill, 0, 0, 784, 585, 16, 16},
      {"rectangle ending at x=801", EfiBltBufferToVideo, 0, 0, 785, 584, 16, 16},
      {"rectangle ending at y=601", EfiBltBufferToVideo, 0, 0, 784, 585, 16, 16},
      {"source ending at x=801", EfiBltVideoToBltBuffer, 785, 584, 0, 0, 16, 16},
      {"source ending at y=601", EfiBltVideoToBltBuffer, 784, 585, 0, 0, 16, 16},
      {"source ending at x=801", EfiBltVideoToVideo, 785, 584, 768, 568, 16, 16},
      {"source ending at y=601", EfiBltVideoToVideo, 784, 585, 768, 568, 16, 16},
      {"destination ending at x=801", EfiBltVideoToVideo, 768, 568, 785, 584, 16, 16},
      {"destination ending at y=601", EfiBltVideoToVideo, 768, 568, 784, 585, 16, 16},
  };
  return ExpectRefused(A, D, kCalls, sizeof(kCalls) / sizeof(kCalls[0]), 768, 568, 32, 32, 10);
}

// One side is 0 and the other 16, for each of the four operations. Where the screen is the
// destination, the rectangle begins at the watched square, so anything drawn from there shows.
bool CheckZeroSizeRefused(App& A, Detail& D, UINTN) {
  static constexpr BltCall kCalls[] = {
      {"Width of 0", EfiBltVideoFill, 0, 0, 600, 400, 0, 16},
      {"Height of 0", EfiBltVideoFill, 0, 0, 600, 400, 16, 0},
      {"Width of 0", EfiBltBufferToVideo, 0, 0, 600, 400, 0, 16},
      {"Height of 0", EfiBltBufferToVideo, 0, 0, 600, 400, 16, 0},
      {"Width of 0", EfiBltVideoToBltBuffer, 600, 400, 0, 0, 0, 16},
      {"Height of 0", EfiBltVideoToBltBuffer, 600, 400, 0, 0, 16, 0},
      {"Width of 0", EfiBltVideoToVideo, 616, 400, 600, 400, 0, 16},
      {"Height of 0", EfiBltVideoToVideo, 616, 400, 600, 400, 16, 0},
  };
  return ExpectRefused(A, D, kCalls, sizeof(kCalls) / sizeof(kCalls[0]), 600, 400, 16, 16, 11);
}

// Position, size and buffer are all valid here, which leaves the operation number as the only
// reason to refuse.
bool CheckBadOperationRefused(App& A, Detail& D, UINTN) {
  static constexpr BltCall kCalls[] = {
      {"operation of 4", kBadOperations[0], 0, 0, 600, 400, 16, 16},
      {"operation of 0xFFFFFFFF", kBadOperations[1], 0, 0, 600, 400, 16, 16},
  };
  return ExpectRefused(A, D, kCalls, sizeof(kCalls) / sizeof(kCalls[0]), 600, 400, 16, 16, 12);
}

// Does not use ExpectRefused because that passes a real buffer. EfiBltVideoToVideo has no row, as
// it takes no buffer: other checks pass nullptr to it and expect success.
bool CheckNullBufferRefused(App& A, Detail& D, UINTN) {
  static constexpr BltCall kCalls[] = {
      {"fill", EfiBltVideoFill, 0, 0, 600, 400, 16, 16},
      {"BufferToVideo", EfiBltBufferToVideo, 0, 0, 600, 400, 16, 16},
      {"VideoToBltBuffer", EfiBltVideoToBltBuffer, 600, 400, 0, 0, 16, 16},
  };
  if (!DrawPattern(A, D, 600, 400, 16, 16, 13)) return false;
  for (const BltCall& C : kCalls) {
    EFI_STATUS Status = Blt(A, nullptr, C.Operation, C.SourceX, C.SourceY, C.DestinationX, C.DestinationY,
                            C.Width, C.Height, 0);
    if (Status != EFI_INVALID_PARAMETER)
      return Fail(D, "Blt(%a, 16x16) with a NULL BltBuffer returned %r, expected EFI_INVALID_PARAMETER",
                  OperationName(C.Operation), Status);
  }
  UINT32* Got = nullptr;
  if (!ReadRect(A, D, 600, 400, 16, 16, &Got)) return false;
  UINT32* Want = AllocPixels(A, 16 * 16);
  if (Want == nullptr) return PoolFailed(A, D);
  FillPattern(Want, 16, 16, 600, 400, 13);
  return Compare(D, Got, Want, 16, 16, 600, 400);
}

// One fill of the whole screen, so screendumps after the run show only the marker and console text.
bool CheckClearScreen(App& A, Detail& D, UINTN) {
  EFI_STATUS Status = FillRect(A, 0, 0, 0, kScreenWidth, kScreenHeight);
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltVideoFill, the whole %dx%d screen) returned %r", kScreenWidth, kScreenHeight,
                Status);
  UINT32* Got = nullptr;
  // Needs a pool buffer for the full screen, by far the largest allocation of the run. If memory
  // is short, the check fails with the text of PoolFailed and not with a pixel difference.
  if (!ReadRect(A, D, 0, 0, kScreenWidth, kScreenHeight, &Got)) return false;
  return CompareValue(D, Got, kScreenWidth, kScreenHeight, 0, 0, 0);
}

// Reads one pixel more on every side than the marker, to show that the fill stopped at its
// borders. This needs clear-screen to have run first, since the ring is expected to be 0, and a
// marker position at least one pixel away from each screen edge.
bool CheckMarker(App& A, Detail& D, UINTN) {
  constexpr UINTN X = kGopCheckMarkerX, Y = kGopCheckMarkerY, N = kGopCheckMarkerSize;
  EFI_STATUS Status = FillRect(A, kGopCheckMarkerColor, X, Y, N, N);
  if (Status != EFI_SUCCESS)
    return Fail(D, "Blt(EfiBltVideoFill, the %ldx%ld marker at (%ld,%ld)) returned %r", N, N, X, Y, Status);
  UINT32* Got = nullptr;
  if (!ReadRect(A, D, X - 1, Y - 1, N + 2, N + 2, &Got)) return false;
  UINT32* Want = AllocPixels(A, (N + 2) * (N + 2));
  if (Want == nullptr) return PoolFailed(A, D);
  // Indexes 1 to N in both directions are the marker; 0 and N + 1 are the black ring.
  for (UINTN WY = 0; WY < N + 2; WY++)
    for (UINTN WX = 0; WX < N + 2; WX++)
      Want[WY * (N + 2) + WX] = (WX >= 1 && WX <= N && WY >= 1 && WY <= N) ? kGopCheckMarkerColor : 0;
  return Compare(D, Got, Want, N + 2, N + 2, X - 1, Y - 1);
}

// One row of the run. Arg is handed to Run, which lets several rows share a function; checks that
// do not need it leave the parameter unnamed.
struct Check {
  const CHAR8* Name;
  bool (*Run)(App& A, Detail& D, UINTN Arg);
  UINTN Arg;
};

// The rows run from top to bottom, and a failure does not stop the rest. Some rely on their place:
// set-mode-max expects the mode chosen by set-mode-0, and marker expects the black screen left by
// clear-screen. The Arg of the four overlap rows is an index into kCopyShifts, so both tables must
// change together.
constexpr Check kChecks[] = {
    {"query-mode-0", CheckQueryModeZero, 0},
    {"query-mode-max", CheckQueryModeMax, 0},
    {"query-mode-null", CheckQueryModeNull, 0},
    {"set-mode-0", CheckSetModeZero, 0},
    {"set-mode-max", CheckSetModeMax, 0},
    {"blt-fill-readback", CheckFillReadBack, 0},
    {"blt-buffer-to-video-delta-0", CheckBufferToVideoDeltaZero, 0},
    {"blt-buffer-to-video-delta", CheckBufferToVideoDelta, 0},
    {"blt-video-to-buffer-offset", CheckVideoToBufferOffset, 0},
    {"blt-video-to-video-right", CheckVideoToVideoOverlap, 0},
    {"blt-video-to-video-left", CheckVideoToVideoOverlap, 1},
    {"blt-video-to-video-down", CheckVideoToVideoOverlap, 2},
    {"blt-video-to-video-up", CheckVideoToVideoOverlap, 3},
    {"blt-edge-accepted", CheckEdgeAccepted, 0},
    {"blt-past-edge-refused", CheckPastEdgeRefused, 0},
    {"blt-zero-size-refused", CheckZeroSizeRefused, 0},
    {"blt-bad-operation-refused", CheckBadOperationRefused, 0},
    {"blt-null-buffer-refused", CheckNullBufferRefused, 0},
    {"clear-screen", CheckClearScreen, 0},
    {"marker", CheckMarker, 0},
};

// The loop stops at the first difference or at the end of X. The last test is true only if both
// texts ended there, so "ab" and "abc" differ.
bool SameText(const CHAR8* X, const CHAR8* Y) {
  for (; *X != 0 && *X == *Y; X++, Y++) {
  }
  return *X == *Y;
}

// Prints the result line and counts it. An empty Board means there is no board reading to add, and
// D is used only for failures.
void Report(App& A, const CHAR8* Name, bool Passed, const Detail& D, const CHAR8* Board) {
  if (Passed) {
    A.Passed++;
    PrintLine(A, "PASS %a", Name);
  } else if (Board[0] != 0 && SameText(Board, A.LastReading)) {
    A.Failed++;
    PrintLine(A, "FAIL %a %a. The emulated board: as above.", Name, D.Text);
  } else if (Board[0] != 0) {
    A.Failed++;
    PrintLine(A, "FAIL %a %a. The emulated board: %a", Name, D.Text, Board);
    // Stored only when a reading is printed in full, so "as above" points to the last one on the
    // console even if passed checks came in between.
    VxFormat(A.LastReading, sizeof(A.LastReading), "%a", Board);
  } else {
    A.Failed++;
    PrintLine(A, "FAIL %a %a.", Name, D.Text);
  }
}

// Walks to the end of the device path and looks at the last node before the end marker. An empty
// path, another node type or another _ADR value gives false.
bool EndsWithChildAdr(const EFI_DEVICE_PATH_PROTOCOL* Path) {
  const EFI_DEVICE_PATH_PROTOCOL* Last = nullptr;
  for (UINTN Nodes = 0; !IsDevicePathEnd(Path); Nodes++) {
    // Keeps a malformed path from trapping the loop: a node length of 0 would not move forward at
    // all. Paths of more than 64 nodes are rejected.
    if (Nodes == 64 || DevicePathNodeLength(Path) < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return false;
    Last = Path;
    Path = NextDevicePathNode(Path);
  }
  // The exact length admits only a node with a single _ADR; such nodes may list several.
  if (Last == nullptr || Last->Type != ACPI_DEVICE_PATH || Last->SubType != ACPI_ADR_DP ||
      DevicePathNodeLength(Last) != sizeof(ACPI_ADR_DEVICE_PATH))
    return false;
  // Put together byte by byte, lowest first, because nodes in a device path need not be aligned
  // for a 32-bit read.
  const UINT8* Adr = reinterpret_cast<const UINT8*>(Last) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
  const UINT32 Value = static_cast<UINT32>(Adr[0]) | static_cast<UINT32>(Adr[1]) << 8 |
                       static_cast<UINT32>(Adr[2]) << 16 | static_cast<UINT32>(Adr[3]) << 24;
  return Value == kChildAdr;
}

// Other display drivers use the same _ADR for their child (OVMF's QEMU video
// does): the parent must be a PCI function with the chip's IDs.
bool ParentIsVx5310(App& A, EFI_DEVICE_PATH_PROTOCOL* Path) {
  EFI_HANDLE Controller = nullptr;
  // Finds the nearest handle on the path that has PCI I/O, which for a GOP child is its
  // controller. The call moves Path forward, but Path is this function's own copy of the pointer.
  if (EFI_ERROR(A.Bs->LocateDevicePath(&gEfiPciIoProtocolGuid, &Path, &Controller))) return false;
  VOID* Interface = nullptr;
  if (EFI_ERROR(A.Bs->HandleProtocol(Controller, &gEfiPciIoProtocolGuid, &Interface))) return false;
  EFI_PCI_IO_PROTOCOL* PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(Interface);
  UINT32 Ids = 0;
  // One 32-bit read at configuration offset 0 gives both IDs: the vendor in the low 16 bits, the
  // device in the high 16.
  EFI_STATUS Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, 1, &Ids);
  if (EFI_ERROR(Status)) {
    // Kept so that VxGopCheckMain can tell IDs that could not be read from IDs that belong to
    // another chip. With several unreadable candidates the last status remains.
    A.ParentReadStatus = Status;
    return false;
  }
  return Ids == (static_cast<UINT32>(SupportedDeviceId) << 16 | SupportedVendorId);
}

// Returns the first GOP whose path ends in the child's _ADR and whose controller has the right
// IDs, or nullptr. GopHandles receives the number of all GOP handles, fitting or not, for the
// failure line; it is 0 if the lookup fails.
EFI_GRAPHICS_OUTPUT_PROTOCOL* FindChildGop(App& A, UINTN* GopHandles) {
  EFI_HANDLE* Handles = nullptr;
  UINTN Count = 0;
  *GopHandles = 0;
  if (EFI_ERROR(
          A.Bs->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr, &Count, &Handles)))
    return nullptr;
  *GopHandles = Count;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; I++) {
    VOID* Path = nullptr;
    if (EFI_ERROR(A.Bs->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid, &Path)) || Path == nullptr)
      continue;
    if (!EndsWithChildAdr(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path))) continue;
    if (!ParentIsVx5310(A, static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path))) continue;
    VOID* Gop = nullptr;
    if (!EFI_ERROR(A.Bs->HandleProtocol(Handles[I], &gEfiGraphicsOutputProtocolGuid, &Gop)))
      Found = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(Gop);
  }
  // Only the handle array is the caller's to free; the protocol interfaces found through it stay
  // with their drivers.
  A.Bs->FreePool(Handles);
  return Found;
}

// find-gop is counted as well, so a full run adds up to 21: the 20 rows of kChecks and the search.
void PrintSummary(App& A) { PrintLine(A, "VXGOPCHECK SUMMARY passed=%ld failed=%ld", A.Passed, A.Failed); }

// A driver that manages the controller holds its PCI I/O open with the BY_DRIVER attribute. If the
// list of openers cannot be had, the controller counts as not bound.
bool OpenedByDriver(App& A, EFI_HANDLE Controller) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(A.Bs->OpenProtocolInformation(Controller, &gEfiPciIoProtocolGuid, &Entries, &Count)))
    return false;
  bool Bound = false;
  for (UINTN I = 0; I < Count; I++)
    Bound = Bound || (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  A.Bs->FreePool(Entries);
  return Bound;
}

// Why no GOP of a VX5310 was found, in words: no PCI function with its IDs,
// one that no driver took, or one whose driver made no GOP child.
void WhyNoGop(App& A, CHAR8* Why, UINTN Size) {
  // Goes through all PCI functions, not only the parents of GOPs, and narrows the cause down: no
  // PCI I/O at all, no function with the IDs, one without a driver, one with a driver but no
  // child.
  EFI_HANDLE* Handles = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(A.Bs->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, &Handles))) {
    VxFormat(Why, Size, "no PCI function at all: the platform's PCI bus driver made no PCI I/O");
    return;
  }
  EFI_HANDLE Vx = nullptr;
  UINTN Found = 0;
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  for (UINTN I = 0; I < Count; I++) {
    VOID* Interface = nullptr;
    if (EFI_ERROR(A.Bs->HandleProtocol(Handles[I], &gEfiPciIoProtocolGuid, &Interface))) continue;
    EFI_PCI_IO_PROTOCOL* PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(Interface);
    UINT32 Ids = 0;
    // A function whose IDs cannot be read is passed over like one with other IDs.
    if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, 1, &Ids)) ||
        Ids != (static_cast<UINT32>(SupportedDeviceId) << 16 | SupportedVendorId))
      continue;
    // With several matching functions only the first is examined and reported.
    if (Found++ == 0) {
      Vx = Handles[I];
      // If the location cannot be had, all four parts are set to 0 so that no half-filled address
      // is printed.
      if (EFI_ERROR(PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function)))
        Segment = Bus = Device = Function = 0;
    }
  }
  A.Bs->FreePool(Handles);
  if (Vx == nullptr) {
    VxFormat(Why, Size,
             "no PCI function reads the VX5310's IDs %04x:%04x (of %ld): the card is not there or has left "
             "the bus",
             SupportedVendorId, SupportedDeviceId, Count);
  } else if (!OpenedByDriver(A, Vx)) {
    VxFormat(
        Why, Size,
        "the VX5310 at PCI %lx:%lx:%lx.%lx is bound to no driver: none was connected, or its Start failed "
        "(RuZovorOzuDebug.efi logs which step)",
        Segment, Bus, Device, Function);
  } else {
    VxFormat(Why, Size,
             "the VX5310 at PCI %lx:%lx:%lx.%lx is bound, but its driver made no GOP child (connect it again "
             "without a child device path)",
             Segment, Bus, Device, Function);
  }
}

}  // namespace

// Finds the GOP, runs the checks and prints one line for each plus a summary. Returns EFI_SUCCESS
// only if nothing failed, EFI_DEVICE_ERROR if a check failed, EFI_NOT_FOUND if there was no GOP to
// check, and EFI_INVALID_PARAMETER without a system table or boot services.
EFI_STATUS EFIAPI VxGopCheckMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (void)ImageHandle;
  if (SystemTable == nullptr || SystemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  App A = {};
  A.St = SystemTable;
  A.Bs = SystemTable->BootServices;

  UINTN GopHandles = 0;
  A.Gop = FindChildGop(A, &GopHandles);
  // A GOP without a Mode structure counts as not found, because the mode checks read through that
  // pointer without testing it.
  if (A.Gop == nullptr || A.Gop->Mode == nullptr) {
    A.Failed++;
    CHAR8 Why[200];
    if (EFI_ERROR(A.ParentReadStatus)) {
      VxFormat(Why, sizeof(Why),
               "the PCI I/O read of the IDs of a candidate GOP's controller returned %r, so it could not be "
               "told for a VX5310",
               A.ParentReadStatus);
    } else {
      WhyNoGop(A, Why, sizeof(Why));
    }
    // Against a board set afresh: what it counted since it was set.
    VxBoardStatus Board;
    CHAR8 Reading[400] = {};
    if (VxBoardSnapshot(A.Bs, &Board)) {
      VxBoardStatus Fresh = {};
      VxBoardReading(Fresh, Board, Reading, sizeof(Reading));
    }
    PrintLine(A, "FAIL find-gop no GOP with _ADR 0x%08x below a VX5310 among %ld GOP handles: %a%a%a",
              kChildAdr, GopHandles, Why, Reading[0] != 0 ? ". The emulated board: " : "", Reading);
    PrintSummary(A);
    return EFI_NOT_FOUND;
  }
  Detail D = {};
  // The search is not a row of kChecks, so its pass is reported by hand; the empty texts are not
  // used for a pass.
  Report(A, "find-gop", true, D, "");

  // Where the platform is the emulated board, a failed check adds what the
  // board was set to do and what it saw during the check.
  VxBoardStatus Before, After;
  for (const Check& C : kChecks) {
    Detail Result = {};
    // The snapshot must be taken before the check, as the reading is made from the state before
    // and after. If either snapshot fails, Reading stays empty and the FAIL line has no board
    // part.
    const bool Board = VxBoardSnapshot(A.Bs, &Before);
    const bool Passed = C.Run(A, Result, C.Arg);
    // Safe to do before the report because Result holds its own text and no pointer into the
    // buffers. It also empties Held for the next check.
    ReleaseHeld(A);
    // As large as LastReading, so a stored reading can be compared in full with the next one.
    CHAR8 Reading[400] = {};
    if (!Passed && Board && VxBoardSnapshot(A.Bs, &After))
      VxBoardReading(Before, After, Reading, sizeof(Reading));
    Report(A, C.Name, Passed, Result, Reading);
  }
  // Gives position, size and colour of the marker in a fixed form, from the same constants that
  // drew it, so a screendump can be matched against this output.
  PrintLine(A, "VXGOPCHECK MARKER x=%d y=%d w=%d h=%d color=0x%06X", kGopCheckMarkerX, kGopCheckMarkerY,
            kGopCheckMarkerSize, kGopCheckMarkerSize, kGopCheckMarkerColor);
  PrintSummary(A);
  // The console may have scrolled the marker away while printing the last lines.
  FillRect(A, kGopCheckMarkerColor, kGopCheckMarkerX, kGopCheckMarkerY, kGopCheckMarkerSize,
           kGopCheckMarkerSize);
  return A.Failed == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
