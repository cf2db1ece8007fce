// SPDX-License-Identifier: BSD-2-Clause-Patent
// Block transfers behind GOP Blt: frame-buffer geometry, dispatch and the
// bounds checks; the engines that move the pixels are in DmaEngine.cpp and
// DrawEngine.cpp.
#include "RuZovorOzu/BltCommands.h"
#include "RuZovorOzu/BltEngines.h"
#include "RuZovorOzu/VxRegisters.h"

// Checks each Blt request against the current screen size and hands it to an engine: buffer
// transfers go to the DMA engine, or to the processor when that engine cannot reach the rows,
// while fills and screen copies go to the drawing engine. SetBltContext and SetBltFrameBuffer have
// to run before a request, because the request paths read the context and geometry from the
// globals below. The file also holds the task-priority scope for engine work and the yield that
// lets pending events run during a long wait. Both keep their state in the DeviceContext, so
// nested calls see it.
DeviceContext* gBltContext = nullptr;
UINT64 mBltLibScreenWidth = 0;
UINT64 mBltLibScreenHeight = 0;
UINT64 mBltLibBytesPerPixel = 0;
UINT64 mBltLibWidthInBytes = 0;

namespace {

// Exclusive limit in bytes, 16384: at 4 bytes per pixel a 3840-pixel line takes 15360 and fits,
// while a 4096-pixel line just reaches the limit and trips the assertion.
constexpr UINT64 kLineLengthLimit = 0x4000;

// Fields are in the order red, green, blue, reserved, so red is the lowest byte here and blue is
// the lowest in the next table.
constexpr EFI_PIXEL_BITMASK kRgbReservedMasks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
constexpr EFI_PIXEL_BITMASK kBgrReservedMasks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};

// Index of the highest set bit, found by shifting until the mask is empty; an empty mask gives -1.
// Being constexpr, it is checked at build time below.
constexpr INT32 HighBit(UINT32 Mask) {
  INT32 Bit = -1;
  while (Mask != 0) {
    Mask >>= 1;
    Bit++;
  }
  return Bit;
}
static_assert(HighBit(0) == -1 && HighBit(1) == 0 && HighBit(0xFF000000) == 31);

// A rectangle of at least one pixel that lies on the screen.
bool RectangleOnScreen(UINTN X, UINTN Y, UINTN Width, UINTN Height) {
  return blt::FitsScreen(Y, Height, mBltLibScreenHeight) && blt::FitsScreen(X, Width, mBltLibScreenWidth) &&
         Width != 0 && Height != 0;
}

// Validates the rectangle against the screen and the caller's buffer, then
// lets the DMA engine map the caller's rows and move them; rows the engine
// cannot reach the processor moves.
EFI_STATUS DmaRectangle(bool ToHost, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, UINTN ScreenX, UINTN ScreenY,
                        UINTN BufferX, UINTN BufferY, UINTN Width, UINTN Height, UINTN Delta) {
  // This test comes before the default for Delta, so Width is already bounded by the screen when
  // it is multiplied.
  if (BltBuffer == nullptr || !RectangleOnScreen(ScreenX, ScreenY, Width, Height)) {
    return EFI_INVALID_PARAMETER;
  }
  // A Delta of zero means tightly packed rows, exactly Width pixels long.
  if (Delta == 0) {
    Delta = Width * blt::kBltPixelBytes;
  }
  const UINT64 BufferAddress = reinterpret_cast<UINTN>(BltBuffer);
  blt::BufferSpan Span = {};
  if (!blt::ComputeBufferSpan(BufferAddress, BufferX, BufferY, Width, Height, Delta, &Span)) {
    return EFI_INVALID_PARAMETER;
  }
  // Rows is the address of the rectangle's first pixel, with BufferX and BufferY already applied,
  // so neither transfer function takes them.
  const UINT64 Rows = BufferAddress + Span.firstByte;
  const EFI_STATUS Status =
      DmaTransferRectangle(gBltContext, ToHost, ScreenX, ScreenY, Rows, Span.bytes, Width, Height, Delta);
  return Status == kDmaUnreachable
             ? ProcessorTransferRectangle(gBltContext, ToHost, ScreenX, ScreenY, Rows, Width, Height, Delta)
             : Status;
}

// The pitch is counted in Blt pixels and does not depend on mBltLibBytesPerPixel.
UINT32 ScreenPitch() { return static_cast<UINT32>(mBltLibScreenWidth * blt::kBltPixelBytes); }

}  // namespace

// A gone device is neither probed nor waited for.
EFI_STATUS VxRecoverEngines(DeviceContext* Ctx) {
  if (Ctx->DeviceGone) {
    return EFI_DEVICE_ERROR;
  }
  // The DMA engine goes first; if its recovery fails, the drawing engine is not tried in this
  // call.
  return RecoverDmaEngine(Ctx) && RecoverDrawEngine(Ctx) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

VOID SetBltContext(DeviceContext* Context) { gBltContext = Context; }

// Raises to TPL_NOTIFY for the lifetime of the scope and saves the yield settings of any enclosing
// scope.
VxEngineTpl::VxEngineTpl(DeviceContext* Context)
    : Ctx(Context),
      Old(gBS->RaiseTPL(TPL_NOTIFY)),
      WasAllowed(Context->WaitMayYield),
      WasTpl(Context->WaitYieldTpl) {
  // Yielding is allowed only if the caller ran below TPL_NOTIFY. A scope nested in another finds
  // Old at TPL_NOTIFY and so turns yielding off until it ends.
  Ctx->WaitMayYield = Old < TPL_NOTIFY;
  Ctx->WaitYieldTpl = Old;
}

VxEngineTpl::~VxEngineTpl() {
  // The settings go back before the priority drops, since RestoreTPL can run pending events at
  // once and these must not see this scope's values.
  Ctx->WaitMayYield = WasAllowed;
  Ctx->WaitYieldTpl = WasTpl;
  gBS->RestoreTPL(Old);
}

VOID VxYieldDuringWait(DeviceContext* Ctx) {
  // WaitYielding stops recursion: an event that runs during the yield and waits for an engine
  // itself does not yield again. The driver's Stop also refuses while it is set.
  if (!Ctx->WaitMayYield || Ctx->WaitYielding) {
    return;
  }
  Ctx->WaitYielding = TRUE;
  // Dropping to the caller's priority dispatches the events that became pending above it; the
  // raise then resumes the wait at TPL_NOTIFY.
  gBS->RestoreTPL(Ctx->WaitYieldTpl);
  gBS->RaiseTPL(TPL_NOTIFY);
  Ctx->WaitYielding = FALSE;
}

// Derives the pixel size from the channel masks, after asserting that each colour mask is nonempty
// and overlaps no earlier one. The shifts are only logged. For the RGB table, red's top bit is 7,
// so its shift is 7 - 23 = -16, a right shift of 16; green gives 0 and blue a left shift of 16.
VOID AnalyzePixelMasks(const EFI_PIXEL_BITMASK* Masks) {
  const UINT32 Channel[4] = {Masks->RedMask, Masks->GreenMask, Masks->BlueMask, Masks->ReservedMask};
  UINT32 MergedMasks = 0;
  for (INT32 Loop = 0; Loop < 3; Loop++) {
    VX_ASSERT_MSG((Loop == 3) || (Channel[Loop] != 0), "(Loop == 3) || (Masks[Loop] != 0)");
    VX_ASSERT_MSG((MergedMasks & Channel[Loop]) == 0, "(MergedMasks & Masks[Loop]) == 0");
    // Distance of the channel's top bit above its top bit in a Blt pixel (23, 15, 7).
    const INT32 Shift = HighBit(Channel[Loop]) - 23 + 8 * Loop;
    const INT32 LeftShift = Shift >= 0 ? Shift : 0;
    const INT32 RightShift = Shift >= 0 ? 0 : -Shift;
    MergedMasks |= Channel[Loop];
    VX_DEBUG(DEBUG_ERROR, "%d: shl:%d shr:%d mask:%x\n", Loop, LeftShift, RightShift, Channel[Loop]);
  }
  MergedMasks |= Channel[3];
  VX_ASSERT_MSG(MergedMasks != 0, "MergedMasks != 0");
  // With a reserved mask of 0xFF000000 the top bit is 31 and (31 + 7) / 8 gives 4 bytes; without
  // one, a top bit of 23 gives 3.
  mBltLibBytesPerPixel = static_cast<UINT64>((HighBit(MergedMasks) + 7) / 8);
  VX_DEBUG(DEBUG_ERROR, "Bytes per pixel: %d\n", static_cast<INT32>(mBltLibBytesPerPixel));
}

EFI_STATUS SetBltFrameBuffer(UINT64 FrameBuffer, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* FrameBufferInfo) {
  (void)FrameBuffer;
  switch (FrameBufferInfo->PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
      AnalyzePixelMasks(&kRgbReservedMasks);
      break;
    case PixelBlueGreenRedReserved8BitPerColor:
      AnalyzePixelMasks(&kBgrReservedMasks);
      break;
    case PixelBitMask:
      AnalyzePixelMasks(&FrameBufferInfo->PixelInformation);
      break;
    case PixelBltOnly:
      VX_ASSERT_MSG(FrameBufferInfo->PixelFormat != PixelBltOnly,
                    "FrameBufferInfo->PixelFormat != PixelBltOnly");
      // Returns before the geometry is touched, so the previous screen size stays in force.
      return EFI_UNSUPPORTED;
    default:
      break;
  }
  mBltLibScreenHeight = FrameBufferInfo->VerticalResolution;
  mBltLibScreenWidth = FrameBufferInfo->HorizontalResolution;
  mBltLibWidthInBytes = mBltLibScreenWidth * mBltLibBytesPerPixel;
  VX_ASSERT_MSG(mBltLibWidthInBytes < kLineLengthLimit, "mBltLibWidthInBytes < 0x4000");
  return EFI_SUCCESS;
}

EFI_STATUS BltDispatch(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                       EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                       UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  // Cast to an integer so that a caller's value outside the enumeration reaches the default case.
  switch (static_cast<UINT32>(BltOperation)) {
    case EfiBltVideoFill:
      return VideoFill(BltBuffer, DestinationX, DestinationY, Width, Height);
    case EfiBltVideoToBltBuffer:
    case EfiBltBufferToVideo: {
      // VideoToBltBuffer and BufferToVideo in one call: the screen's corner
      // and the buffer's change places with the direction.
      const bool ToHost = BltOperation == EfiBltVideoToBltBuffer;
      return DmaRectangle(ToHost, BltBuffer, ToHost ? SourceX : DestinationX, ToHost ? SourceY : DestinationY,
                          ToHost ? DestinationX : SourceX, ToHost ? DestinationY : SourceY, Width, Height,
                          Delta);
    }
    case EfiBltVideoToVideo:
      return VideoToVideo(SourceX, SourceY, DestinationX, DestinationY, Width, Height);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS VideoToBltBuffer(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, UINTN SourceX, UINTN SourceY,
                            UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  // For a read the source is the screen and the destination the buffer, so the corners pass in
  // order; BufferToVideo swaps them.
  return DmaRectangle(true, BltBuffer, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
}

EFI_STATUS BufferToVideo(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, UINTN SourceX, UINTN SourceY,
                         UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  return DmaRectangle(false, BltBuffer, DestinationX, DestinationY, SourceX, SourceY, Width, Height, Delta);
}

EFI_STATUS VideoFill(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, UINTN DestinationX, UINTN DestinationY,
                     UINTN Width, UINTN Height) {
  // The one screen check of every rectangle; the log names the first test it failed.
  if (!RectangleOnScreen(DestinationX, DestinationY, Width, Height)) {
    VX_DEBUG(DEBUG_ERROR, "%s",
             !blt::FitsScreen(DestinationY, Height, mBltLibScreenHeight) ? "VideoFill: Past screen (Y)\n"
             : !blt::FitsScreen(DestinationX, Width, mBltLibScreenWidth)
                 ? "VideoFill: Past screen (X)\n"
                 : "VideoFill: Width or Height is 0\n");
    return EFI_INVALID_PARAMETER;
  }
  if (BltBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixel = BltBuffer[0];
  // Packs blue into the lowest byte: red 0x12, green 0x34, blue 0x56 and reserved 0 make
  // 0x00123456. Only the first pixel of the buffer is read.
  const UINT32 Color = static_cast<UINT32>(Pixel.Blue) | (static_cast<UINT32>(Pixel.Green) << 8) |
                       (static_cast<UINT32>(Pixel.Red) << 16) | (static_cast<UINT32>(Pixel.Reserved) << 24);
  return EngineFillRectangle(gBltContext, static_cast<UINT32>(DestinationX),
                             static_cast<UINT32>(DestinationY), static_cast<UINT32>(Width),
                             static_cast<UINT32>(Height), ScreenPitch(), Color);
}

EFI_STATUS VideoToVideo(UINTN SourceX, UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                        UINTN Height) {
  // Both rectangles share one size and must each lie on the screen before the engine is started.
  if (!RectangleOnScreen(SourceX, SourceY, Width, Height) ||
      !RectangleOnScreen(DestinationX, DestinationY, Width, Height)) {
    return EFI_INVALID_PARAMETER;
  }
  return EngineCopyRectangle(gBltContext, static_cast<UINT32>(SourceX), static_cast<UINT32>(SourceY),
                             static_cast<UINT32>(DestinationX), static_cast<UINT32>(DestinationY),
                             static_cast<UINT32>(Width), static_cast<UINT32>(Height), ScreenPitch());
}
