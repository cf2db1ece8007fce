// SPDX-License-Identifier: BSD-2-Clause-Patent
// The drawing engine: fill and copy command lists written to its command
// register, the bounded wait for idle, the mode set's clear of video memory.
#include "RuZovorOzu/BltCommands.h"
#include "RuZovorOzu/BltEngines.h"
#include "RuZovorOzu/VxRegisters.h"

namespace {

// One read of the drawing engine's busy register; a failed read counts as "still busy".
[[nodiscard]] bool DrawEngineReadsIdle(DeviceContext* Ctx) {
  UINT32 Busy = 1;
  return !EFI_ERROR(VxBarAccess32(Ctx, false, Ctx->RegisterBarIndex, vxreg::DRAW_ENGINE_BUSY_REG, &Busy)) &&
         !VxDeviceGone(Ctx, Busy) && Busy == 0;
}

// No list is done before the engine has moved its pixels (a glyph's copy
// reads and writes 4,864 bytes): the fast profile stalls a microsecond
// before the first poll, which would only miss.
constexpr UINTN kDrawFirstPollMicroseconds = 1;

// A gone device ends the wait, and so does a register window stuck open:
// the busy register cannot be reached then (a read would land 16 MiB higher).
[[nodiscard]] bool WaitForEngineIdle(DeviceContext* Ctx) {
  if (kFastPaths) {
    gBS->Stall(kDrawFirstPollMicroseconds);
  }
  for (UINT32 Poll = 0; Poll < kEnginePollLimit && !Ctx->DeviceGone && !Ctx->RegisterWindowFailed; Poll++) {
    if (DrawEngineReadsIdle(Ctx)) {
      return true;
    }
    EnginePollPause(Ctx, Poll);
  }
  return false;
}

// The mode set's clear, started and not yet waited for, is waited for here;
// the mark stays until the wait has ended, so that a Blt from an event during
// the wait waits too. The caller is at TPL_NOTIFY.
[[nodiscard]] bool WaitForClear(DeviceContext* Ctx) {
  if (!kFastPaths || !Ctx->DrawEngineClearing) {
    return true;
  }
  const bool Idle = WaitForEngineIdle(Ctx);
  Ctx->DrawEngineClearing = FALSE;
  if (!Idle) {
    Ctx->DrawEngineHung = TRUE;
  }
  return Idle;
}

}  // namespace

// A hung drawing engine costs one busy read per call until it reads idle.
bool DrawEngineUsable(DeviceContext* Ctx) {
  if (!WaitForClear(Ctx)) {
    return false;
  }
  if (!Ctx->DrawEngineHung) {
    return true;
  }
  if (!DrawEngineReadsIdle(Ctx)) {
    return false;
  }
  Ctx->DrawEngineHung = FALSE;
  return true;
}

namespace {

// The engine takes a list as consecutive writes to one command register, then
// reports busy until done. Every word is written, whatever the bus answers,
// so that the engine stays in step; the answer is the status of the last
// word the bus refused, EFI_SUCCESS when none was.
EFI_STATUS WriteEngineWords(DeviceContext* Ctx, const UINT32* Words, INT32 Count) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (INT32 Index = 0; Index < Count; Index++) {
    UINT32 Word = Words[Index];
    const EFI_STATUS WriteStatus =
        VxBarAccess32(Ctx, true, Ctx->RegisterBarIndex, vxreg::DRAW_ENGINE_COMMAND_REG, &Word);
    if (EFI_ERROR(WriteStatus)) {
      Status = WriteStatus;
    }
  }
  return Status;
}

// The list, then the wait: one that runs out leaves the engine presumed hung.
EFI_STATUS WriteEngineList(DeviceContext* Ctx, const UINT32* Words, INT32 Count) {
  const EFI_STATUS Status = WriteEngineWords(Ctx, Words, Count);
  if (!WaitForEngineIdle(Ctx)) {
    Ctx->DrawEngineHung = TRUE;
    return EFI_DEVICE_ERROR;
  }
  return Status;
}

}  // namespace

// A DMA transfer to the screen that outlived its wait may still land on a
// rectangle, and a fill or copy change it: until each is seen finished,
// nothing else draws.
bool VideoMemoryQuiet(DeviceContext* Ctx) {
  return !Ctx->DeviceGone && (!DmaLateWorkReachesVideo(Ctx) || DmaEngineUsable(Ctx)) && DrawEngineUsable(Ctx);
}

namespace {

// A word the bus refused leaves a list the engine draws wrongly or not at all.
EFI_STATUS SubmitEngineCommands(DeviceContext* Ctx, const UINT32* Words, INT32 Count) {
  if (!VideoMemoryQuiet(Ctx)) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_ERROR(WriteEngineList(Ctx, Words, Count)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// The mode set's clear, started: every word written, then the mark.
EFI_STATUS StartFill(DeviceContext* Ctx, const UINT32* Words) {
  if (Ctx->RegisterWindowFailed || Ctx->DeviceGone || !DrawEngineUsable(Ctx)) {
    return EFI_DEVICE_ERROR;
  }
  const EFI_STATUS Status = WriteEngineWords(Ctx, Words, blt::kFillCommandCount);
  // A Blt from an event before the mode set's wait waits for the clear first.
  Ctx->DrawEngineClearing = TRUE;
  return EFI_ERROR(Status) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EngineFillRectangle(DeviceContext* Ctx, UINT32 DestinationX, UINT32 DestinationY, UINT32 Width,
                               UINT32 Height, UINT32 Pitch, UINT32 Color) {
  const blt::FillCommands List =
      blt::BuildFillCommands(DestinationX, DestinationY, Width, Height, Pitch, Color);
  return SubmitEngineCommands(Ctx, List.words, blt::kFillCommandCount);
}

EFI_STATUS EngineCopyRectangle(DeviceContext* Ctx, UINT32 SourceX, UINT32 SourceY, UINT32 DestinationX,
                               UINT32 DestinationY, UINT32 Width, UINT32 Height, UINT32 Pitch) {
  const blt::CopyCommands List =
      blt::BuildCopyCommands(SourceX, SourceY, DestinationX, DestinationY, Width, Height, Pitch);
  return SubmitEngineCommands(Ctx, List.words, blt::kCopyCommandCount);
}

bool RecoverDrawEngine(DeviceContext* Ctx) {
  if (!Ctx->DrawEngineHung) {
    return true;
  }
  if (!WaitForEngineIdle(Ctx)) {
    return false;
  }
  Ctx->DrawEngineHung = FALSE;
  return true;
}

EFI_STATUS EngineFillVideoMemory(DeviceContext* Ctx, UINT32 Width, UINT32 Height, UINT32 Pitch,
                                 UINT32 Color) {
  if (Ctx->RegisterWindowFailed || Ctx->DeviceGone || !DrawEngineUsable(Ctx)) {
    return EFI_DEVICE_ERROR;
  }
  const blt::FillCommands List = blt::BuildFillCommands(0, 0, Width, Height, Pitch, Color);
  // A lost word leaves the engine idle with nothing drawn, so every write counts here.
  return WriteEngineList(Ctx, List.words, blt::kFillCommandCount);
}

// The fill's words go to the engine at TPL_NOTIFY, as Blt's lists do: a Blt
// from an event between two of them would break the list. From the mark on,
// a Blt from an event waits for the fill.
EFI_STATUS EngineStartFillVideoMemory(DeviceContext* Ctx, const UINT32* Words) {
  if (!kFastPaths) {
    return EFI_DEVICE_ERROR;
  }
  const EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  const EFI_STATUS Status = StartFill(Ctx, Words);
  gBS->RestoreTPL(OldTpl);
  return Status;
}

// The wait at TPL_NOTIFY: the mark goes only once the engine is idle.
EFI_STATUS EngineWaitVideoMemory(DeviceContext* Ctx) {
  if (!kFastPaths) {
    return Ctx->DrawEngineHung ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
  const EFI_TPL OldTpl = gBS->RaiseTPL(TPL_NOTIFY);
  const bool Idle = WaitForClear(Ctx) && !Ctx->DrawEngineHung;
  gBS->RestoreTPL(OldTpl);
  return Idle ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
