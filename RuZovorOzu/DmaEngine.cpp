// SPDX-License-Identifier: BSD-2-Clause-Patent
// The DMA engine between host memory and video memory: the caller's rows
// staged in a buffer of the driver's, single-block transfers line by line,
// descriptor lists in video memory, the fast profile's resident lists, the
// recovery of a direction presumed hung.
#include "RuZovorOzu/BltCommands.h"
#include "RuZovorOzu/BltEngines.h"
#include "RuZovorOzu/VxRegisters.h"

// The fast profile's list transfer is called from one place and kept out of
// line there: taken into its caller's loop, its registers spill.
#if VX_FAST_PATHS
#define VX_OUT_OF_LINE_IN_FAST VX_OUT_OF_LINE
#else
#define VX_OUT_OF_LINE_IN_FAST
#endif

namespace {

// Bytes a probe of a DMA engine presumed hung moves inside video memory: from
// the end of the mode set's clear, past the screen of every mode and inside
// the smallest BAR 0 the driver serves, to just behind.
constexpr UINT32 kDmaProbeWords = 4;
constexpr UINT32 kDmaProbeBytes = 4 * kDmaProbeWords;
constexpr UINT64 kDmaProbeBar0Offset = blt::kModeSetClearBytes - 2 * kDmaProbeBytes;
constexpr UINT32 kDmaProbePattern = 0x5AA50FF0;

struct DmaDirection {
  UINT32 Enable;
  UINT32 Doorbell;
  UINT32 Status;
  UINT32 Mask;
  UINT32 Clear;
  UINT32 ChannelSelect;
  EFI_PCI_IO_PROTOCOL_OPERATION MapOperation;
  bool ToHost;
};

constexpr DmaDirection kToHost = {vxreg::PCIE_DMA_TOHOST_ENABLE,   vxreg::PCIE_DMA_TOHOST_DOORBELL,
                                  vxreg::PCIE_DMA_TOHOST_STATUS,   vxreg::PCIE_DMA_TOHOST_MASK,
                                  vxreg::PCIE_DMA_TOHOST_CLEAR,    vxreg::PCIE_DMA_CH_SELECT_TOHOST,
                                  EfiPciIoOperationBusMasterWrite, true};
constexpr DmaDirection kFromHost = {vxreg::PCIE_DMA_FROMHOST_ENABLE, vxreg::PCIE_DMA_FROMHOST_DOORBELL,
                                    vxreg::PCIE_DMA_FROMHOST_STATUS, vxreg::PCIE_DMA_FROMHOST_MASK,
                                    vxreg::PCIE_DMA_FROMHOST_CLEAR,  vxreg::PCIE_DMA_CH_SELECT_FROMHOST,
                                    EfiPciIoOperationBusMasterRead,  false};

// The DMA status has no bit but done: a status of all ones is a device that has gone.
[[nodiscard]] bool DmaStatusDone(DeviceContext* Ctx, const DmaDirection& Dir) {
  UINT32 Status = 0;
  return !EFI_ERROR(ReadPcieRegister(Ctx, Dir.Status, &Status)) && !VxDeviceGone(Ctx, Status) &&
         (Status & vxreg::PCIE_DMA_STATUS_DONE) != 0;
}

// No transfer is done before its first fetch has crossed the link and come
// back, about a microsecond on the part's Gen2 x4 link, and its payload has
// followed: the fast profile stalls that long before the first poll, which
// would only miss. A glyph's transfer is then seen done by the second poll,
// whatever a read costs.
constexpr UINTN kDmaFirstFetchMicroseconds = 1;

// A failed status read counts as "not done yet"; a gone device ends the wait.
[[nodiscard]] bool WaitForDmaDone(DeviceContext* Ctx, const DmaDirection& Dir) {
  if (kFastPaths) {
    gBS->Stall(kDmaFirstFetchMicroseconds);
  }
  for (UINT32 Poll = 0; Poll < kEnginePollLimit && !Ctx->DeviceGone; Poll++) {
    if (DmaStatusDone(Ctx, Dir)) {
      return true;
    }
    EnginePollPause(Ctx, Poll);
  }
  return false;
}

// Completion of one transfer: wait for the done bit, then clear it. A wait
// that runs out, or a done bit that stays, leaves the engine presumed hung;
// EFI_TIMEOUT says the transfer may still be running. After a timeout the
// done bit is left alone: the transfer may finish between the last poll and
// a clear, and its done bit is what tells the next call the engine is free
// (the hung mark keeps every transfer from starting until it is seen).
EFI_STATUS FinishDmaTransfer(DeviceContext* Ctx, const DmaDirection& Dir) {
  if (!WaitForDmaDone(Ctx, Dir)) {
    Ctx->DmaEngineHung = TRUE;
    Ctx->HungDmaToHost = Dir.ToHost;
    return EFI_TIMEOUT;
  }
  // A done bit left standing would pass the next transfer's wait at once,
  // while that transfer still runs into a mapping about to be released.
  if (EFI_ERROR(WritePcieRegister(Ctx, Dir.Clear, 1))) {
    Ctx->DmaEngineHung = TRUE;
    Ctx->HungDmaToHost = Dir.ToHost;
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// One bus-master attribute change, tried once more when refused.
[[nodiscard]] bool ChangeBusMastering(DeviceContext* Ctx, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation) {
  for (UINT32 Attempt = 0; Attempt < 2; Attempt++) {
    if (!EFI_ERROR(Ctx->PciIo->Attributes(Ctx->PciIo, Operation, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr))) {
      return true;
    }
  }
  return false;
}

// The engine of a transfer that did not finish may still move its line
// whenever it gets to it: without bus mastering it can no longer reach host
// memory, so the mapping may go back.
[[nodiscard]] bool StopBusMastering(DeviceContext* Ctx) {
  if (Ctx->BusMasterStopped) {
    return true;
  }
  if (!ChangeBusMastering(Ctx, EfiPciIoAttributeOperationDisable)) {
    return false;
  }
  Ctx->BusMasterStopped = TRUE;
  return true;
}

}  // namespace

// A hung DMA engine costs one status read per call: the transfer that timed
// out must have finished (its done bit set) before the engine is used again.
bool DmaEngineUsable(DeviceContext* Ctx) {
  if (!Ctx->DmaEngineHung) {
    return true;
  }
  const DmaDirection& Hung = Ctx->HungDmaToHost ? kToHost : kFromHost;
  if (!DmaStatusDone(Ctx, Hung)) {
    return false;
  }
  // Bus mastering first: a refusal keeps the done bit for the next call.
  if (!VxRestoreBusMastering(Ctx) || EFI_ERROR(WritePcieRegister(Ctx, Hung.Clear, 1))) {
    return false;
  }
  Ctx->DmaEngineHung = FALSE;
  return true;
}

bool DmaLateWorkReachesVideo(const DeviceContext* Ctx) { return Ctx->DmaEngineHung && !Ctx->HungDmaToHost; }

namespace {

// ---- Fast profile: resident descriptor lists ---------------------------------
// A from-host rectangle of a few lines (a glyph) is moved by one of
// kResidentLists descriptor lists that stay in video memory, chosen by the
// rectangle's screen position. A glyph drawn from the same buffer where one
// of its shape was drawn before finds its list ready and writes no list word;
// one at a new position writes only the destinations of its lines.
}  // namespace

struct ResidentLists {
  // What each resident list in video memory was built for, in 64-bit words
  // that each compare at once.
  struct ListKey {
    UINT64 SourceAddress;  // device address of the first row; the rows lie packed
    UINT64 Position;       // x, and y in the upper half
    UINT64 Shape;          // the line size, and the line count in the upper half; 0: nothing
    UINT64 ScreenPitch;    // the screen line the destinations were worked out with
  } Lists[blt::kResidentLists];
  static_assert(sizeof(ListKey) == 32);
  // The direction (by its doorbell) whose bank holds the list control,
  // enable and mask of the last list transfer, with ListAddress as its list:
  // then only a new list address and the doorbell are written. 0: none; any
  // other DMA programming clears it.
  UINT32 ChannelDoorbell;
  UINT32 ListAddress;
  // BAR 0 offset of the list area, the resident lists kResidentAreaDistance
  // above it; 0: video memory has no room for them above the mode set's
  // clear, and every rectangle goes line by line.
  UINT32 ListOffset;
  // The glyph cache: what each cell holds (width, and lines in the upper
  // half; 0: nothing), the cell the next entry takes, and each entry's pixels
  // as the caller gave them, rows packed.
  UINT32 NextGlyph;
  UINT32 GlyphShapes[kGlyphCache ? blt::kGlyphCacheEntries : 1];
  UINT8 GlyphPixels[kGlyphCache ? blt::kGlyphCacheEntries : 1][blt::kGlyphCellBytes];
};

namespace {

UINT64 ScreenBytes() { return mBltLibScreenHeight * mBltLibScreenWidth * mBltLibBytesPerPixel; }

// The fast profile's list area, when video memory holds it above the screen; else 0.
UINT32 FastListOffset(DeviceContext* Ctx) {
  if (!kFastPaths || Ctx->Resident == nullptr) {
    return 0;
  }
  const UINT32 Offset = Ctx->Resident->ListOffset;
  return ScreenBytes() <= Offset ? Offset : 0;
}

// ---- Fast profile: the glyph cache ---------------------------------------------
// A glyph drawn again is copied by the drawing engine from its cell in video
// memory (one command list and its wait) instead of fetched from host memory.
// An entry is known by its pixels, compared byte for byte with the caller's;
// a glyph not known goes by DMA, and the drawing engine then copies it from
// the screen into the next cell, round robin (a console draws one glyph size,
// so cells shared by every size serve it all). The cell is claimed before
// the copy and its pixels recorded only once the copy has finished, so a
// client writing the screen afterwards cannot spoil it; a failed copy forgets
// every entry.

// Whether the cache serves a rectangle of Width x Height pixels to the
// screen: a glyph, a key table, 4-byte pixels, a screen that ends above the
// cells, and a line pitch that puts them past the mode set's clear and ends
// them below the list area.
bool GlyphCacheServes(DeviceContext* Ctx, bool ToHost, UINTN Width, UINTN Height) {
  const UINT64 Pitch = mBltLibWidthInBytes;
  return kGlyphCache && !ToHost && Width <= blt::kGlyphCellPixels &&
         Height - 2 <= blt::kGlyphCellPixels - 2 && mBltLibBytesPerPixel == blt::kBltPixelBytes &&
         mBltLibScreenHeight <= blt::kGlyphCacheLine &&
         Pitch * blt::kGlyphCacheLine >= blt::kModeSetClearBytes &&
         Pitch * blt::kGlyphCacheEndLine <= FastListOffset(Ctx);
}

VOID ForgetGlyphs(ResidentLists* Cache) { ZeroMem(Cache->GlyphShapes, sizeof(Cache->GlyphShapes)); }

VOID ForgetResidentChannel(DeviceContext* Ctx) {
  if (kFastPaths && Ctx->Resident != nullptr) {
    Ctx->Resident->ChannelDoorbell = 0;
  }
}

// Register programming of one transfer. A write the bus refused leaves the
// channel half set up: the transfer is then not started at all.
struct DmaProgram {
  DeviceContext* Ctx;
  bool Failed = false;
  VOID Write(UINT32 Offset, UINT32 Value) {
    if (EFI_ERROR(WritePcieRegister(Ctx, Offset, Value))) {
      Failed = true;
    }
  }
  // The channel of the direction enabled, unmasked, selected and set to one
  // of its transfer kinds.
  VOID Begin(const DmaDirection& Dir, UINT32 ChannelControl) {
    ForgetResidentChannel(Ctx);
    Write(Dir.Enable, 1);
    Write(Dir.Mask, 0);
    Write(vxreg::PCIE_DMA_CH_SELECT, Dir.ChannelSelect);
    Write(vxreg::PCIE_DMA_CH_CTRL, ChannelControl);
  }
  // A 64-bit address as its two halves, the low register first.
  VOID WriteAddress(UINT32 LowOffset, UINT32 HighOffset, UINT64 Address) {
    Write(LowOffset, blt::Low32(Address));
    Write(HighOffset, blt::High32(Address));
  }
  // Rings the doorbell when every write went through.
  [[nodiscard]] EFI_STATUS Start(const DmaDirection& Dir) {
    if (Failed || EFI_ERROR(WritePcieRegister(Ctx, Dir.Doorbell, 0))) {
      return EFI_DEVICE_ERROR;
    }
    return FinishDmaTransfer(Ctx, Dir);
  }
};

struct DmaLine {
  UINT64 Source;
  UINT64 Destination;
};

DmaLine LineAddresses(const DmaDirection& Dir, UINT64 VideoAddress, UINT64 HostAddress) {
  return Dir.ToHost ? DmaLine{VideoAddress, HostAddress} : DmaLine{HostAddress, VideoAddress};
}

// A DMA rectangle after validation. The host side is the staging buffer,
// counted in bytes from its start ("span offsets"): the rows lie packed, row
// r covers [r x LineBytes, (r + 1) x LineBytes).
struct DmaRect {
  UINTN ScreenX;
  UINTN ScreenY;
  UINT32 LineBytes;
  UINTN Rows;
};

// Span offsets [Offset, Offset + Bytes) that one mapping makes reachable at DeviceAddress.
struct MappedSpan {
  UINT64 Offset;
  UINT64 Bytes;
  UINT64 DeviceAddress;
};

// A rectangle's transfer through one mapping of its staging rows
// (DmaThroughMappings moves Map on from one mapping to the next).
struct DmaJob {
  DeviceContext* Ctx;
  const DmaDirection& Dir;
  DmaRect Rect;
  MappedSpan Map;
};

// What the engine moves in one go: a line, or the part of it that one mapping holds.
struct DmaPiece {
  DmaLine Addr;
  UINT32 Bytes;
};

// Rows of the rectangle that a mapping holds a part of: [*First, *First + *Count).
VOID RowsInMapping(const DmaJob& Job, UINTN* First, UINTN* Count) {
  const DmaRect& Rect = Job.Rect;
  const MappedSpan& Map = Job.Map;
  const UINT64 FirstRow = Map.Offset / Rect.LineBytes;
  UINT64 RowLimit = (Map.Offset + Map.Bytes - 1) / Rect.LineBytes + 1;
  if (RowLimit > Rect.Rows) {
    RowLimit = Rect.Rows;
  }
  *First = static_cast<UINTN>(FirstRow);
  *Count = FirstRow >= RowLimit ? 0 : static_cast<UINTN>(RowLimit - FirstRow);
}

// The part of row Row inside the mapping, with its video and device addresses.
DmaPiece PieceOfRow(const DmaJob& Job, UINTN Row) {
  const DmaRect& Rect = Job.Rect;
  const MappedSpan& Map = Job.Map;
  const UINT64 RowStart = Row * Rect.LineBytes;
  const UINT64 RowEnd = RowStart + Rect.LineBytes;
  const UINT64 Start = RowStart > Map.Offset ? RowStart : Map.Offset;
  const UINT64 End = RowEnd < Map.Offset + Map.Bytes ? RowEnd : Map.Offset + Map.Bytes;
  const UINT64 Video =
      blt::VideoLineAddress(mBltLibScreenWidth, mBltLibBytesPerPixel, Rect.ScreenX, Rect.ScreenY + Row) +
      (Start - RowStart);
  return DmaPiece{LineAddresses(Job.Dir, Video, Map.DeviceAddress + (Start - Map.Offset)),
                  static_cast<UINT32>(End - Start)};
}

// One single-block transfer: the channel, the size and both addresses, then
// the doorbell and the wait.
EFI_STATUS DmaSingleBlock(DeviceContext* Ctx, const DmaDirection& Dir, const DmaPiece& Piece) {
  DmaProgram Program{Ctx};
  Program.Begin(Dir, vxreg::PCIE_DMA_CH_CTRL_SINGLE);
  Program.Write(vxreg::PCIE_DMA_SIZE, Piece.Bytes);
  Program.WriteAddress(vxreg::PCIE_DMA_SRCADDR_L, vxreg::PCIE_DMA_SRCADDR_H, Piece.Addr.Source);
  Program.WriteAddress(vxreg::PCIE_DMA_DSTADDR_L, vxreg::PCIE_DMA_DSTADDR_H, Piece.Addr.Destination);
  return Program.Start(Dir);
}

// One single-block transfer per piece; every piece reprograms enable and mask too.
EFI_STATUS DmaPerLine(const DmaJob& Job, UINTN FirstRow, UINTN Rows) {
  for (UINTN Row = FirstRow; Row < FirstRow + Rows; Row++) {
    const EFI_STATUS Status = DmaSingleBlock(Job.Ctx, Job.Dir, PieceOfRow(Job, Row));
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// The data element of element `Index` of a list of `Rows` rows from `FirstRow`.
blt::DmaDescriptor PieceDescriptor(const DmaJob& Job, UINTN FirstRow, UINTN Index, UINTN Rows) {
  const DmaPiece Piece = PieceOfRow(Job, FirstRow + Index);
  return blt::MakeDmaDescriptor(Index == Rows - 1, Piece.Bytes, Piece.Addr.Source, Piece.Addr.Destination);
}

// The list one field at a time, one 32-bit write per field, fields and
// elements in ascending order; false when a field did not get there.
bool WriteListByFields(const DmaJob& Job, UINTN FirstRow, UINTN Rows, UINT32 ListOffset) {
  EFI_PCI_IO_PROTOCOL* PciIo = Job.Ctx->PciIo;
  bool Written = true;
  for (UINTN Index = 0; Index <= Rows; Index++) {
    // The link goes behind the last element, as the first words of one more.
    const bool Link = Index == Rows;
    UINT32 Words[blt::kDmaDescriptorWords];
    if (Link) {
      const blt::DmaLinkDescriptor Element = blt::MakeDmaLinkDescriptor(ListOffset);
      __builtin_memcpy(Words, &Element, sizeof(Element));
    } else {
      const blt::DmaDescriptor Element = PieceDescriptor(Job, FirstRow, Index, Rows);
      __builtin_memcpy(Words, &Element, sizeof(Element));
    }
    for (UINT32 Word = 0; Word < (Link ? blt::kDmaLinkWords : blt::kDmaDescriptorWords); Word++) {
      UINT32 Value = Words[Word];
      if (EFI_ERROR(PciIo->Mem.Write(PciIo, EfiPciIoWidthFillUint32, 0,
                                     blt::DmaDescriptorOffset(Index, ListOffset) + 4 * Word, 1, &Value))) {
        Written = false;
      }
    }
  }
  return Written;
}

// What the fast profile writes of a list: all of it, or (a resident list
// built for the same rows at another position) each element's destination.
enum class ListWrite { Whole, Destinations, Nothing };

// The fast profile's list of up to kDmaListMaxLines elements (the fast profile
// lists no more at a time: DmaByListParts), built on the stack and written with one
// Mem.Write (or one a destination); false when a word did not get there.
static_assert(blt::kResidentMaxLines <= blt::kDmaListMaxLines);
bool WriteListPart(const DmaJob& Job, UINTN FirstRow, UINTN Rows, UINT32 ListOffset, ListWrite What) {
  EFI_PCI_IO_PROTOCOL* PciIo = Job.Ctx->PciIo;
  constexpr UINT32 kDestinationWord = offsetof(blt::DmaDescriptor, DstAddrLow) / 4;
  UINT32 Words[blt::kDmaDescriptorWords * blt::kDmaListMaxLines + blt::kDmaLinkWords];
  for (UINTN Index = 0; Index < Rows; Index++) {
    const blt::DmaDescriptor Element = PieceDescriptor(Job, FirstRow, Index, Rows);
    __builtin_memcpy(&Words[blt::kDmaDescriptorWords * Index], &Element, sizeof(Element));
  }
  const UINTN Count = blt::kDmaDescriptorWords * Rows;
  const blt::DmaLinkDescriptor Link = blt::MakeDmaLinkDescriptor(ListOffset);
  __builtin_memcpy(&Words[Count], &Link, sizeof(Link));
  const bool Destinations = What == ListWrite::Destinations;
  for (UINTN Piece = 0; Piece < (What == ListWrite::Nothing ? 0 : Destinations ? Rows : 1); Piece++) {
    const UINTN Word = Destinations ? blt::kDmaDescriptorWords * Piece + kDestinationWord : 0;
    if (EFI_ERROR(PciIo->Mem.Write(PciIo, EfiPciIoWidthUint32, 0, ListOffset + 4 * Word,
                                   Destinations ? 1 : Count + blt::kDmaLinkWords, &Words[Word]))) {
      return false;
    }
  }
  return true;
}

// One transfer of the list at BAR 0 offset ListOffset. The fast profile
// programs a direction's channel only when another transfer has used it
// since, the list address only when it changed.
EFI_STATUS RunList(DeviceContext* Ctx, const DmaDirection& Dir, UINT32 ListOffset) {
  ResidentLists* Resident = kFastPaths ? Ctx->Resident : nullptr;
  const UINT32 ListAddress = static_cast<UINT32>(vxreg::kVideoDeviceBase + ListOffset);
  DmaProgram Program{Ctx};
  if (Resident == nullptr || Resident->ChannelDoorbell != Dir.Doorbell) {
    Program.Begin(Dir, vxreg::PCIE_DMA_CH_CTRL_LIST);
    Program.Write(vxreg::PCIE_DMA_LISTADDR_L, ListAddress);
    Program.Write(vxreg::PCIE_DMA_LISTADDR_H, 0);
  } else if (Resident->ListAddress != ListAddress) {
    Program.Write(vxreg::PCIE_DMA_LISTADDR_L, ListAddress);
  }
  ForgetResidentChannel(Ctx);
  const EFI_STATUS Status = Program.Start(Dir);
  if (Resident != nullptr && !EFI_ERROR(Status)) {
    Resident->ChannelDoorbell = Dir.Doorbell;
    Resident->ListAddress = ListAddress;
  }
  return Status;
}

// Descriptor list in video memory at BAR 0 offset ListOffset, one element per
// piece and a link, then one list transfer; a list that did not get there is
// not started. The fast profile writes of a resident list What its key asks for.
VX_OUT_OF_LINE_IN_FAST EFI_STATUS DmaByList(const DmaJob& Job, UINTN FirstRow, UINTN Rows, UINT32 ListOffset,
                                            ListWrite What = ListWrite::Whole) {
  const bool Written = kFastPaths ? WriteListPart(Job, FirstRow, Rows, ListOffset, What)
                                  : WriteListByFields(Job, FirstRow, Rows, ListOffset);
  return Written ? RunList(Job.Ctx, Job.Dir, ListOffset) : EFI_DEVICE_ERROR;
}

// Lines of LineBytes one resident list holds.
UINTN ResidentListLines(UINT32 LineBytes) {
  const UINTN Lines = blt::kResidentMaxBytes / LineBytes;
  return Lines < blt::kResidentMaxLines ? Lines : blt::kResidentMaxLines;
}

// Resident lists serve a from-host rectangle that one mapping holds whole and
// that kResidentListsPerRectangle lists of two lines or more hold (the screen
// ends below the list areas).
bool ResidentListsFit(const DmaJob& Job) {
  const DmaRect& Rect = Job.Rect;
  const MappedSpan& Map = Job.Map;
  const UINTN PerList = ResidentListLines(Rect.LineBytes);
  return !Job.Dir.ToHost && Map.Offset == 0 && Map.Bytes >= Rect.Rows * Rect.LineBytes && Rect.Rows >= 2 &&
         PerList >= 2 && Rect.Rows <= PerList * blt::kResidentListsPerRectangle;
}

// The fast profile's rows of a mapping as lists of kDmaListMaxLines rows or
// fewer, shared out evenly, one transfer each: a glyph-sized rectangle to the
// screen by resident lists, any other at the list area. A resident list is
// written only where it differs from what its key says it was built for
// (every glyph comes from the staging buffer: the source moves only between
// the parts of a taller rectangle), and is known again only once its
// transfer has finished.
EFI_STATUS DmaByListParts(const DmaJob& Job, UINTN FirstRow, UINTN Rows, UINT32 ListOffset) {
  DeviceContext* Ctx = Job.Ctx;
  const DmaRect& Rect = Job.Rect;
  const bool Resident = ResidentListsFit(Job);
  const UINTN PerList = Resident ? ResidentListLines(Rect.LineBytes) : blt::kDmaListMaxLines;
  const UINTN Lists = (Rows + PerList - 1) / PerList;
  const UINT32 Area = ListOffset + blt::kResidentAreaDistance;
  UINTN Row = FirstRow;
  for (UINTN List = 0; List < Lists; List++) {
    const UINTN Lines = Rows / Lists + (List < Rows % Lists ? 1 : 0);
    UINT32 Offset = ListOffset;
    ResidentLists::ListKey* Known = nullptr;
    // Screen positions and the pitch are below 2^16: a rectangle on the screen.
    const ResidentLists::ListKey Key = {
        Job.Map.DeviceAddress + Row * Rect.LineBytes, Rect.ScreenX | (UINT64{Rect.ScreenY + Row} << 32),
        Rect.LineBytes | (UINT64{Lines} << 32), mBltLibScreenWidth * mBltLibBytesPerPixel};
    ListWrite What = ListWrite::Whole;
    if (Resident) {
      const UINT32 Entry = blt::ResidentListEntry(
          Rect.ScreenX, Rect.ScreenY + Row, Rect.LineBytes / blt::kBltPixelBytes, Lines, mBltLibScreenWidth);
      Offset = blt::ResidentListBar0Offset(Entry, Area);
      Known = &Ctx->Resident->Lists[Entry];
      const bool SameFrame = Known->Shape == Key.Shape && Known->ScreenPitch == Key.ScreenPitch &&
                             Known->SourceAddress == Key.SourceAddress;
      const bool SamePosition = Known->Position == Key.Position;
      What = !SameFrame ? ListWrite::Whole : SamePosition ? ListWrite::Nothing : ListWrite::Destinations;
      Known->Shape = 0;
    }
    const EFI_STATUS Status = DmaByList(Job, Row, Lines, Offset, What);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Known != nullptr) {
      *Known = Key;  // known again once its transfer has finished
    }
    Row += Lines;
  }
  return EFI_SUCCESS;
}

// Moves what one mapping holds: from kDmaListMinLines rows on as lists, else
// line by line. Without room for its list areas the fast profile moves line
// by line (today's profile: as one list from 2,048 rows on).
VX_OUT_OF_LINE_ON_X64_OR_FAST EFI_STATUS DmaMapped(const DmaJob& Job) {
  UINTN FirstRow = 0;
  UINTN Rows = 0;
  RowsInMapping(Job, &FirstRow, &Rows);
  if (Rows == 0) {
    return EFI_SUCCESS;
  }
  const UINT32 FastList = FastListOffset(Job.Ctx);
  if (FastList != 0 && Rows >= blt::kDmaListMinLines) {
    return DmaByListParts(Job, FirstRow, Rows, FastList);
  }
  if (kFastPaths || Rows < blt::kDmaListMinLinesReference) {
    return DmaPerLine(Job, FirstRow, Rows);
  }
  return DmaByList(Job, FirstRow, Rows, vxreg::kDmaListBar0Offset);
}

// Whether [DeviceAddress, +Bytes) meets the device addresses the chip
// decodes as its own video memory: it starts inside them, or below and
// reaches them (both differences wrap to huge values otherwise).
VX_OUT_OF_LINE_ON_X64 bool OverlapsVideoWindow(UINT64 DeviceAddress, UINT64 Bytes) {
  return DeviceAddress - vxreg::kVideoDeviceBase < vxreg::kVideoDeviceWindowBytes ||
         vxreg::kVideoDeviceBase - DeviceAddress < Bytes;
}

// A mapping must not outlive the call (it may hold a bounce buffer): one
// retry covers a transient failure.
EFI_STATUS ReleaseMapping(EFI_PCI_IO_PROTOCOL* PciIo, VOID* Mapping) {
  const EFI_STATUS Status = PciIo->Unmap(PciIo, Mapping);
  return EFI_ERROR(Status) ? PciIo->Unmap(PciIo, Mapping) : Status;
}

// A mapping that cannot go back now is kept, with the staging buffer it maps,
// for a later release. A call holds one at most, and starts only with room
// for it (DmaTransferRectangle).
VOID HoldMapping(DeviceContext* Ctx, VOID* Mapping, VOID* Staging, bool EngineMayRun) {
  Ctx->HeldMappings[Ctx->HeldMappingCount++] = {Mapping, Staging, static_cast<BOOLEAN>(EngineMayRun)};
}

// Runs the rectangle's transfer through the staging buffer: the one kept
// mapped, or pool memory (Staging) mapped here in as many mappings as the
// platform makes (one may map less than asked for; each is released before
// the next is made). A failed Map or a final Unmap failure is a device error:
// with a bounce buffer, data that is not unmapped never reached the staging
// buffer. A transfer that did not finish may still run: through the kept
// buffer it can reach only that buffer, which no transfer uses again until
// the engine is seen finished; a mapping made here that cannot go back (bus
// mastering could not be stopped, or the Unmap was refused) is held with the
// pool memory it maps.
EFI_STATUS DmaThroughMappings(DeviceContext* Ctx, const DmaDirection& Dir, const DmaRect& Rect, VOID* Staging,
                              bool Kept) {
  EFI_PCI_IO_PROTOCOL* PciIo = Ctx->PciIo;
  DmaJob Job = {Ctx, Dir, Rect, {}};
  MappedSpan& Map = Job.Map;
  UINT64 Bytes = Rect.Rows * Rect.LineBytes;
  while (Bytes > 0) {
    UINTN Mapped = Bytes;
    Map.DeviceAddress = Ctx->StagingDeviceAddress;
    VOID* Mapping = nullptr;
    if (!Kept && EFI_ERROR(PciIo->Map(PciIo, Dir.MapOperation, static_cast<UINT8*>(Staging) + Map.Offset,
                                      &Mapped, &Map.DeviceAddress, &Mapping))) {
      return EFI_DEVICE_ERROR;
    }
    if (Mapped > Bytes) {
      Mapped = Bytes;
    }
    Map.Bytes = Mapped;
    // A mapping of nothing would never end; one that overlaps the chip's video
    // window would reach video memory instead of the staging buffer, so
    // those rows are the processor's (kDmaUnreachable).
    EFI_STATUS Status = Mapped > 0 ? kDmaUnreachable : EFI_DEVICE_ERROR;
    if (Mapped > 0 && !OverlapsVideoWindow(Map.DeviceAddress, Mapped)) {
      Status = DmaMapped(Job);
    }
    const bool MayRun = Status == EFI_TIMEOUT && !StopBusMastering(Ctx);
    if (!Kept && (MayRun || EFI_ERROR(ReleaseMapping(PciIo, Mapping)))) {
      HoldMapping(Ctx, Mapping, Staging, MayRun);
      return EFI_DEVICE_ERROR;
    }
    if (EFI_ERROR(Status)) {
      return Status == kDmaUnreachable ? Status : EFI_DEVICE_ERROR;
    }
    Map.Offset += Mapped;
    Bytes -= Mapped;
  }
  return EFI_SUCCESS;
}

// The staging buffer of the controller, allocated and mapped as a common
// buffer once (a platform that refuses, such as one that bounces, or maps too
// little for a rectangle, leaves each transfer to stage in pool memory). A
// short mapping is used as far as it reaches (one of nothing serves no
// rectangle and goes back at Stop); one that overlaps the video window goes
// back at once.
VX_OUT_OF_LINE_ON_X64 VOID PrepareStagingBuffer(DeviceContext* Ctx) {
  if (Ctx->StagingTried) {
    return;
  }
  Ctx->StagingTried = TRUE;
  EFI_PCI_IO_PROTOCOL* PciIo = Ctx->PciIo;
  VOID* Buffer = nullptr;
  if (EFI_ERROR(PciIo->AllocateBuffer(PciIo, AllocateAnyPages, EfiBootServicesData, blt::kStagingPages,
                                      &Buffer, 0))) {
    return;
  }
  UINTN Bytes = blt::kStagingBytes;
  EFI_PHYSICAL_ADDRESS DeviceAddress = 0;
  VOID* Mapping = nullptr;
  Ctx->StagingBuffer = Buffer;
  if (!EFI_ERROR(PciIo->Map(PciIo, EfiPciIoOperationBusMasterCommonBuffer, Buffer, &Bytes, &DeviceAddress,
                            &Mapping))) {
    Ctx->StagingMapping = Mapping;
    Ctx->StagingDeviceAddress = DeviceAddress;
    if (Bytes > blt::kStagingBytes) {
      Bytes = blt::kStagingBytes;
    }
    if (!OverlapsVideoWindow(DeviceAddress, Bytes)) {
      Ctx->StagingBytes = Bytes;
      return;
    }
  }
  ReleaseStagingBuffer(Ctx);
}

// A probe of a DMA direction presumed hung: its done status cleared, then one
// single-block transfer that stays inside video memory and so needs no bus
// mastering, with the bounded wait. The chip tells no fault: the probe's
// source holds a pattern and its destination the pattern's complement, and
// the probe counts only when all of its bytes arrived: a doorbell rung while
// an old transfer still ran is lost, and that transfer's done bit is not the
// probe's.
[[nodiscard]] bool ProbeDmaEngine(DeviceContext* Ctx, const DmaDirection& Dir) {
  EFI_PCI_IO_PROTOCOL* PciIo = Ctx->PciIo;
  UINT32 Words[kDmaProbeWords] = {kDmaProbePattern, ~kDmaProbePattern};
  if (EFI_ERROR(PciIo->Mem.Write(PciIo, EfiPciIoWidthFillUint32, 0, kDmaProbeBar0Offset, kDmaProbeWords,
                                 &Words[0])) ||
      EFI_ERROR(PciIo->Mem.Write(PciIo, EfiPciIoWidthFillUint32, 0, kDmaProbeBar0Offset + kDmaProbeBytes,
                                 kDmaProbeWords, &Words[1])) ||
      EFI_ERROR(WritePcieRegister(Ctx, Dir.Clear, 1))) {
    return false;
  }
  constexpr UINT64 kSource = vxreg::kVideoDeviceBase + kDmaProbeBar0Offset;
  if (EFI_ERROR(DmaSingleBlock(Ctx, Dir, DmaPiece{{kSource, kSource + kDmaProbeBytes}, kDmaProbeBytes})) ||
      EFI_ERROR(PciIo->Mem.Read(PciIo, EfiPciIoWidthUint32, 0, kDmaProbeBar0Offset + kDmaProbeBytes,
                                kDmaProbeWords, Words))) {
    return false;
  }
  bool Moved = true;
  for (UINT32 Word : Words) {
    Moved = Moved && Word == kDmaProbePattern;
  }
  return Moved;
}

}  // namespace

// The engine reaches host memory only through a staging buffer of the
// driver's, never the caller's memory: a transfer that outlives its wait (and
// whose bus mastering the platform would not take away) can then read or
// write only memory the driver keeps until the transfer is seen finished.
// The rows are packed in it, so gaps between the caller's rows cost nothing;
// they are copied in before the doorbell and out after a finished transfer,
// and the gaps stay the caller's. A rectangle the buffer kept mapped does not
// hold goes through pool memory mapped for this call alone.
EFI_STATUS DmaTransferRectangle(DeviceContext* Ctx, bool ToHost, UINTN ScreenX, UINTN ScreenY,
                                UINT64 SpanAddress, UINT64 SpanBytes, UINTN Width, UINTN Height,
                                UINT64 Delta) {
  (void)SpanBytes;
  ReleaseHeldMappings(Ctx);
  if (Ctx->HeldMappingCount >= kHeldMappings) {
    return EFI_DEVICE_ERROR;
  }
  const UINT32 Held = Ctx->HeldMappingCount;
  PrepareStagingBuffer(Ctx);
  const DmaDirection& Dir = ToHost ? kToHost : kFromHost;
  const UINT32 LineBytes = blt::DmaLineBytes(Width);
  const UINTN Bytes = Height * LineBytes;
  const bool Kept = Bytes <= Ctx->StagingBytes;
  auto* Staging = static_cast<UINT8*>(Kept ? Ctx->StagingBuffer : AllocatePool(Bytes));
  if (Staging == nullptr) {
    return EFI_DEVICE_ERROR;
  }
  auto* Caller = reinterpret_cast<UINT8*>(SpanAddress);
  ResidentLists* Glyphs = Ctx->Resident;
  const bool Cached = GlyphCacheServes(Ctx, ToHost, Width, Height);
  const auto Shape = static_cast<UINT32>(Width | (Height << 16));
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  // An engine that hung on an earlier call is asked once whether it has come
  // back, before its buffer is written again; so is the drawing engine, whose
  // late fill or copy would land on (or change after it was read) the
  // rectangle this transfer moves. (Blt refuses a device known gone, and
  // nothing since has reached the device.)
  if (DmaEngineUsable(Ctx) && DrawEngineUsable(Ctx)) {
    for (UINTN Row = 0; Row < Height && !ToHost; Row++) {
      CopyMem(Staging + Row * LineBytes, Caller + Row * Delta, LineBytes);
    }
    // A glyph the cache holds, known by its pixels, comes from its cell.
    UINT32 Entry = Cached ? 0 : blt::kGlyphCacheEntries;
    while (Entry < blt::kGlyphCacheEntries && (Glyphs->GlyphShapes[Entry] != Shape ||
                                               CompareMem(Glyphs->GlyphPixels[Entry], Staging, Bytes) != 0)) {
      Entry++;
    }
    const bool Hit = Entry < blt::kGlyphCacheEntries;
    if (!Hit) {
      const DmaRect Rect = {ScreenX, ScreenY, LineBytes, Height};
      Status = DmaThroughMappings(Ctx, Dir, Rect, Staging, Kept);
      for (UINTN Row = 0; Row < Height && ToHost && !EFI_ERROR(Status); Row++) {
        CopyMem(Caller + Row * Delta, Staging + Row * LineBytes, LineBytes);
      }
      // A glyph on the screen then goes into the next cell, claimed now.
      if (Cached && !EFI_ERROR(Status)) {
        Entry = Glyphs->NextGlyph++ % blt::kGlyphCacheEntries;
        Glyphs->GlyphShapes[Entry] = 0;
      }
    }
    if (Entry < blt::kGlyphCacheEntries) {
      const auto X = static_cast<UINT32>(ScreenX);
      const auto Y = static_cast<UINT32>(ScreenY);
      const UINT32 CellX = blt::GlyphCellX(Entry);
      const UINT32 CellY = blt::GlyphCellY(Entry);
      Status = EngineCopyRectangle(Ctx, Hit ? CellX : X, Hit ? CellY : Y, Hit ? X : CellX, Hit ? Y : CellY,
                                   static_cast<UINT32>(Width), static_cast<UINT32>(Height),
                                   static_cast<UINT32>(mBltLibWidthInBytes));
      if (EFI_ERROR(Status)) {
        ForgetGlyphs(Glyphs);  // a list gone wrong may have reached any cell
      } else if (!Hit) {
        CopyMem(Glyphs->GlyphPixels[Entry], Staging, Bytes);  // the cell is known good
        Glyphs->GlyphShapes[Entry] = Shape;
      }
    }
  }
  // Pool memory a held mapping maps goes with that mapping.
  if (!Kept && Ctx->HeldMappingCount == Held) {
    FreePool(Staging);
  }
  if (!EFI_ERROR(Status)) {
    ReleaseHeldMappings(Ctx);  // the engine was seen finished since
  }
  return Status;
}

bool RecoverDmaEngine(DeviceContext* Ctx) {
  if (!Ctx->DmaEngineHung) {
    return true;
  }
  const DmaDirection& Dir = Ctx->HungDmaToHost ? kToHost : kFromHost;
  // The transfer that outlived its wait gets one more before the probe: a
  // doorbell rung while it still runs would be lost (the probe then sees its
  // bytes not moved). A done bit that never came is re-armed by the probe.
  (void)WaitForDmaDone(Ctx, Dir);
  if (!ProbeDmaEngine(Ctx, Dir) || !VxRestoreBusMastering(Ctx)) {
    return false;
  }
  Ctx->DmaEngineHung = FALSE;
  return true;
}

// A call holds at most one mapping (it returns on the first that cannot go
// back), so each staging buffer belongs to one held mapping alone.
VOID ReleaseHeldMappings(DeviceContext* Ctx) {
  const bool EngineIdle = !Ctx->DmaEngineHung || Ctx->BusMasterStopped;
  UINT32 Kept = 0;
  for (UINT32 Index = 0; Index < Ctx->HeldMappingCount; Index++) {
    const DeviceContext::HeldMapping& Held = Ctx->HeldMappings[Index];
    if ((Held.EngineMayRun && !EngineIdle) || EFI_ERROR(ReleaseMapping(Ctx->PciIo, Held.Mapping))) {
      Ctx->HeldMappings[Kept++] = Held;
    } else if (Held.Staging != nullptr) {
      FreePool(Held.Staging);
    }
  }
  Ctx->HeldMappingCount = Kept;
}

// A buffer the Map refused has no mapping: its pages go at once. Each
// refused release is tried once more.
VOID ReleaseStagingBuffer(DeviceContext* Ctx) {
  EFI_PCI_IO_PROTOCOL* PciIo = Ctx->PciIo;
  if (Ctx->StagingBuffer == nullptr || (Ctx->DmaEngineHung && !Ctx->BusMasterStopped) ||
      (Ctx->StagingMapping != nullptr && EFI_ERROR(ReleaseMapping(PciIo, Ctx->StagingMapping)))) {
    return;
  }
  Ctx->StagingMapping = nullptr;
  if (EFI_ERROR(PciIo->FreeBuffer(PciIo, blt::kStagingPages, Ctx->StagingBuffer))) {
    (void)PciIo->FreeBuffer(PciIo, blt::kStagingPages, Ctx->StagingBuffer);
  }
  Ctx->StagingBuffer = nullptr;
}

bool VxRestoreBusMastering(DeviceContext* Ctx) {
  if (!Ctx->BusMasterStopped) {
    return true;
  }
  if (!ChangeBusMastering(Ctx, EfiPciIoAttributeOperationEnable)) {
    return false;
  }
  Ctx->BusMasterStopped = FALSE;
  return true;
}

// The list areas go where the length of BAR 0 (video memory) leaves room.
VOID BltPrepareController(DeviceContext* Ctx) {
  if (!kFastPaths) {
    return;
  }
  if (Ctx->Resident == nullptr) {
    Ctx->Resident = static_cast<ResidentLists*>(AllocateZeroPool(sizeof(ResidentLists)));
  }
  if (Ctx->Resident != nullptr) {
    Ctx->Resident->ListOffset =
        static_cast<UINT32>(blt::ListAreaOffset(Ctx->VideoBarBytes, blt::kModeSetClearBytes));
    if (kGlyphCache) {
      ForgetGlyphs(Ctx->Resident);  // the screen of a new mode may cover the cells
    }
  }
}

VOID BltReleaseController(DeviceContext* Ctx) {
  if (!kFastPaths || Ctx->Resident == nullptr) {
    return;
  }
  FreePool(Ctx->Resident);
  Ctx->Resident = nullptr;
}
