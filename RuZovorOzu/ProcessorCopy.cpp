// SPDX-License-Identifier: BSD-2-Clause-Patent
// Processor copies between host memory and video memory, through PCI I/O
// on BAR 0: the way for a buffer the DMA engine cannot reach (the platform
// maps it into device addresses the chip decodes as its own video memory).
#include "RuZovorOzu/BltCommands.h"
#include "RuZovorOzu/BltEngines.h"
#include "RuZovorOzu/VxRegisters.h"

// One Mem call a row, of 32-bit elements. A DMA transfer to the screen that
// outlived its wait, or a fill or copy of the drawing engine, could still
// land on the rectangle (or change it once read): until each is seen
// finished nothing is moved. A gone device drops writes without a word and
// reads as all ones, which are pixels too: its vendor ID tells, after the
// last row.
EFI_STATUS ProcessorTransferRectangle(DeviceContext* Ctx, bool ToHost, UINTN ScreenX, UINTN ScreenY,
                                      UINT64 HostRows, UINTN Width, UINTN Height, UINT64 Delta) {
  if (!VideoMemoryQuiet(Ctx)) {
    return EFI_DEVICE_ERROR;
  }
  EFI_PCI_IO_PROTOCOL* PciIo = Ctx->PciIo;
  const EFI_PCI_IO_PROTOCOL_IO_MEM Move = ToHost ? PciIo->Mem.Read : PciIo->Mem.Write;
  for (UINTN Row = 0; Row < Height; Row++) {
    const UINT64 Video =
        blt::VideoLineAddress(mBltLibScreenWidth, mBltLibBytesPerPixel, ScreenX, ScreenY + Row) -
        vxreg::kVideoDeviceBase;
    // A row that starts off a 4-byte boundary (3-byte pixels) goes byte by byte.
    const bool Bytes = (Video & 3) != 0;
    if (EFI_ERROR(Move(PciIo, Bytes ? EfiPciIoWidthUint8 : EfiPciIoWidthUint32, 0, Video,
                       Bytes ? 4 * Width : Width,
                       reinterpret_cast<VOID*>(static_cast<UINTN>(HostRows + Row * Delta))))) {
      return EFI_DEVICE_ERROR;
    }
  }
  return VxDevicePresent(Ctx) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}
