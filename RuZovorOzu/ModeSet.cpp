// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "RuZovorOzu/BltCommands.h"
#include "RuZovorOzu/HdmiTransmitter.h"
#include "RuZovorOzu/VxRegisters.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"

namespace {

constexpr INT32 kNoRow = -1;
constexpr UINT32 kModeSetChannel = 0;
constexpr UINT8 kFrameBufferBar = 0;
constexpr UINTN kClearDwords = 0x100000;  // the first 4 MiB of video memory
// The same 4 MiB as one drawing-engine rectangle: 1024 lines of 1024 pixels at a
// 4096-byte pitch, whatever the mode's own pitch.
constexpr UINT32 kClearPitchBytes = 4096;
constexpr UINT32 kClearLinePixels = kClearPitchBytes / 4;
constexpr UINT32 kClearLines = static_cast<UINT32>(kClearDwords / kClearLinePixels);
static_assert(UINTN{kClearLines} * kClearPitchBytes == kClearDwords * 4);
// The fast profile's fill of those 4 MiB, colour 0.
constexpr blt::FillCommands kClearCommands =
    blt::BuildFillCommands(0, 0, kClearLinePixels, kClearLines, kClearPitchBytes, 0);

// Timing row of a requested width; the height plays no part.
constexpr INT32 TimingRowForWidth(UINT16 Width) {
  if (Width == 800) return 1;
  if (Width == 1024) return 2;
  return kNoRow;
}

}  // namespace

EFI_STATUS vbeSetMode(DeviceContext* Ctx, const VX_VIDEO_MODE_RECORD* Mode) {
  VX_DEBUG(DEBUG_INFO, "[HINFO]vbeSetMode %d x %d %d.\n", Mode->Width, Mode->Height, Mode->ColorDepth);
  if (kFastPaths) {
    return FastSetMode(Ctx, Mode);
  }
  const EFI_STATUS Status =
      ConfigDisplayMode(Ctx, static_cast<UINT16>(Mode->Width), static_cast<UINT16>(Mode->Height));
  // A register window stuck open, or a device gone: nothing more goes to the chip.
  if (Ctx->RegisterWindowFailed || Ctx->DeviceGone) {
    return EFI_DEVICE_ERROR;
  }
  const EFI_STATUS ClearStatus = ClearFrameBuffer(Ctx);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return EFI_ERROR(ClearStatus) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// The fast profile starts the clear before the display programming and waits
// for it after: the drawing engine fills video memory while the PHYs settle.
// A fill that could not be started or did not finish leaves the clear to the
// processor's writes.
EFI_STATUS FastSetMode(DeviceContext* Ctx, const VX_VIDEO_MODE_RECORD* Mode) {
  if (!kFastPaths) {
    return EFI_UNSUPPORTED;
  }
  BltPrepareController(Ctx);
  const bool Started = !EFI_ERROR(EngineStartFillVideoMemory(Ctx, kClearCommands.words));
  const EFI_STATUS Status =
      ConfigDisplayMode(Ctx, static_cast<UINT16>(Mode->Width), static_cast<UINT16>(Mode->Height));
  if (Ctx->RegisterWindowFailed || Ctx->DeviceGone) {
    return EFI_DEVICE_ERROR;
  }
  // Waited for also when a word was lost: the processor's writes must not race the engine.
  const bool Filling = !EFI_ERROR(EngineWaitVideoMemory(Ctx)) && Started;
  if (Ctx->DeviceGone) {
    return EFI_DEVICE_ERROR;
  }
  EFI_STATUS ClearStatus = EFI_SUCCESS;
  if (!Filling) {
    VX_DEBUG(DEBUG_ERROR, "ClearFrameBuffer: drawing engine did not finish, clearing by writes\n");
    ClearStatus = ClearFrameBufferByWrites(Ctx);
  }
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return EFI_ERROR(ClearStatus) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// What the board leaves alone (the zoom strap, 800 x 600 on the 32-bit BAR
// board, an HDMI block out of reach) is no failure. The display fails when
// channel 0 could not be programmed or no reachable HDMI port came up; one
// port failing among working ones is logged by the port and nothing more.
EFI_STATUS ConfigDisplayMode(DeviceContext* Ctx, UINT16 Width, UINT16 Height) {
  VX_DEBUG(DEBUG_INFO, "vbeSetMode x = %d, y = %d\n", Width, Height);
  if (Ctx->ZoomFlag) return EFI_SUCCESS;
  const INT32 row = TimingRowForWidth(Width);
  if (row == kNoRow) {
    VX_DEBUG(DEBUG_ERROR, "displaymode error\n");
    return EFI_UNSUPPORTED;
  }
  if (Ctx->BoardVariant == kBoard32BitBar && row == 1) {
    VX_DEBUG(DEBUG_ERROR, "32bit card 800x600 res will not config displaymode\n");
    return EFI_SUCCESS;
  }

  // Pixel clock and channel 0 timing first, then every HDMI port with the same row.
  const UINT32 FailuresBefore = Ctx->RegisterAccessFailures;
  const INT32 channel = SetDisplayTiming(Ctx, kModeSetChannel, static_cast<UINT32>(row));
  INT32 portsUp = 0;
  for (INT32 port = 0; port < kHdmiPortCount; ++port) {
    if (sethdmimodeEx(Ctx, port, row) == 0) ++portsUp;
  }
  if (Ctx->BoardVariant == kBoard64BitBar) {
    WriteRegister(Ctx, vxreg::BOARD_DISPLAY_ENABLE_REG, 1);
    WriteRegister(Ctx, vxreg::DISPLAY_UPDATE_REG, 1);
    WriteRegister(Ctx, vxreg::DISPLAY_CTRL_38_REG, 0);
  }
  // An access the bus refused twice left a register as it was: the mode is not set.
  if (Ctx->RegisterWindowFailed || Ctx->DeviceGone || channel != 0 ||
      Ctx->RegisterAccessFailures != FailuresBefore) {
    return EFI_DEVICE_ERROR;
  }
  if (portsUp == 0 && UpperRegistersReachable(Ctx)) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

// The fast profile hands the clear to the drawing engine; an engine that
// does not finish in the bounded wait leaves it to the processor's writes.
// The engine work runs at TPL_NOTIFY, as Blt's does: a Blt from an event
// must not write its list to the engine while the clear keeps it busy.
EFI_STATUS ClearFrameBuffer(DeviceContext* Ctx) {
  if (kFastPaths) {
    EFI_STATUS Status;
    {
      VxEngineTpl Tpl(Ctx);
      Status = EngineFillVideoMemory(Ctx, kClearLinePixels, kClearLines, kClearPitchBytes, 0);
    }
    if (!EFI_ERROR(Status)) {
      return EFI_SUCCESS;
    }
    VX_DEBUG(DEBUG_ERROR, "ClearFrameBuffer: drawing engine did not finish, clearing by writes\n");
  }
  return ClearFrameBufferByWrites(Ctx);
}

EFI_STATUS ClearFrameBufferByWrites(DeviceContext* Ctx) {
  // A fill the bus refused is made once more.
  UINT32 zero = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINT32 Attempt = 0; Attempt < 2; Attempt++) {
    Status =
        Ctx->PciIo->Mem.Write(Ctx->PciIo, EfiPciIoWidthFillUint32, kFrameBufferBar, 0, kClearDwords, &zero);
    if (!EFI_ERROR(Status)) {
      break;
    }
  }
  return Status;
}
