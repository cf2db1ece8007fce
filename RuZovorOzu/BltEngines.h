// SPDX-License-Identifier: BSD-2-Clause-Patent
// What the Blt library's own file (dispatch, bounds checks, configuration)
// asks of its two engines: the DMA engine (DmaEngine.cpp) and the drawing
// engine (DrawEngine.cpp). Both take rectangles already checked against the
// screen and the caller's buffer.
#pragma once

#include "RuZovorOzu/vxefiDisplayDriver.h"

// Engine completion polls: the first reads spin, because a line or a command
// list usually finishes within a few bus round trips; after that a short
// stall between reads bounds a hung engine to about one second
// (kEnginePollLimit x kEnginePollStallMicroseconds).
inline constexpr UINT32 kEnginePollSpins = 64;
inline constexpr UINT32 kEnginePollLimit = 200000;
inline constexpr UINTN kEnginePollStallMicroseconds = 5;

// Every so many stalls a wait at TPL_NOTIFY lets the events of its caller's
// level run (a hung engine would hold them off for a second otherwise):
// about every 2 ms, with a poll of about 6 us (the stall and a bus read).
inline constexpr UINT32 kEnginePollYieldEvery = 320;

// A device seen gone by the poll just made is not waited for.
inline VOID EnginePollPause(DeviceContext* Ctx, UINT32 Poll) {
  if (Poll < kEnginePollSpins || Ctx->DeviceGone) {
    return;
  }
  gBS->Stall(kEnginePollStallMicroseconds);
  if ((Poll - kEnginePollSpins) % kEnginePollYieldEvery == kEnginePollYieldEvery - 1) {
    VxYieldDuringWait(Ctx);
  }
}

// ---- DMA engine ----------------------------------------------------------------

// Moves the caller's rows [SpanAddress, SpanAddress + SpanBytes), Width x
// Height pixels Delta bytes apart, to (ToHost false) or from (ToHost true) the
// screen rectangle at ScreenX, ScreenY.
EFI_STATUS DmaTransferRectangle(DeviceContext* Ctx, bool ToHost, UINTN ScreenX, UINTN ScreenY,
                                UINT64 SpanAddress, UINT64 SpanBytes, UINTN Width, UINTN Height,
                                UINT64 Delta);
// A DMA engine presumed hung is probed and, when it answers, used again;
// false leaves it presumed hung.
[[nodiscard]] bool RecoverDmaEngine(DeviceContext* Ctx);
// True when no DMA transfer may still run; a direction presumed hung whose
// done bit now reads set is cleared and used again (one status read).
[[nodiscard]] bool DmaEngineUsable(DeviceContext* Ctx);
// A from-host transfer presumed hung: its late write may still land in video memory.
[[nodiscard]] bool DmaLateWorkReachesVideo(const DeviceContext* Ctx);
// DmaTransferRectangle's answer when a mapping of the caller's rows lies
// where the engine cannot reach host memory (inside the device addresses the
// chip decodes as its video memory): no row reached the caller, and the
// rectangle is for the processor to move.
inline constexpr EFI_STATUS kDmaUnreachable = EFI_UNSUPPORTED;

// ---- Processor copies (ProcessorCopy.cpp) ---------------------------------------

// Moves the caller's rows, Width x Height pixels Delta bytes apart from
// HostRows, to (ToHost false) or from (ToHost true) the screen rectangle at
// ScreenX, ScreenY with PCI I/O Mem calls on video memory.
EFI_STATUS ProcessorTransferRectangle(DeviceContext* Ctx, bool ToHost, UINTN ScreenX, UINTN ScreenY,
                                      UINT64 HostRows, UINTN Width, UINTN Height, UINT64 Delta);

// ---- Drawing engine ------------------------------------------------------------

EFI_STATUS EngineFillRectangle(DeviceContext* Ctx, UINT32 DestinationX, UINT32 DestinationY, UINT32 Width,
                               UINT32 Height, UINT32 Pitch, UINT32 Color);
EFI_STATUS EngineCopyRectangle(DeviceContext* Ctx, UINT32 SourceX, UINT32 SourceY, UINT32 DestinationX,
                               UINT32 DestinationY, UINT32 Width, UINT32 Height, UINT32 Pitch);
// A drawing engine presumed hung is used again once it reads idle.
[[nodiscard]] bool RecoverDrawEngine(DeviceContext* Ctx);
// True when no drawing-engine list may still run (one busy read when it was
// presumed hung; the fast profile's clear is waited for first).
[[nodiscard]] bool DrawEngineUsable(DeviceContext* Ctx);
// True when the device is there and no engine's late work (a fill, a copy,
// a DMA transfer to the screen) may still land in video memory.
[[nodiscard]] bool VideoMemoryQuiet(DeviceContext* Ctx);
