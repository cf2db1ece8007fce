// SPDX-License-Identifier: BSD-2-Clause-Patent
// Block transfers behind GOP Blt: frame-buffer geometry, dispatch, DMA
// between host memory and video memory, drawing-engine fill and copy.
#include "RuZovorOzu/BltCommands.h"
#include "RuZovorOzu/VxRegisters.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"

DeviceContext* gBltContext = nullptr;
UINT64 mBltLibScreenWidth = 0;
UINT64 mBltLibScreenHeight = 0;
UINT64 mBltLibBytesPerPixel = 0;
UINT64 mBltLibWidthInBytes = 0;

namespace {

// Engine completion polls: the first reads spin, because a line or a command
// list usually finishes within a few bus round trips; after that a short
// stall between reads bounds a hung engine to about one second
// (kEnginePollLimit x kEnginePollStallMicroseconds).
constexpr UINT32 kEnginePollSpins = 64;
constexpr UINT32 kEnginePollLimit = 200000;
constexpr UINTN kEnginePollStallMicroseconds = 5;

VOID EnginePollPause(UINT32 Poll) {
  if (Poll >= kEnginePollSpins) {
    gBS->Stall(kEnginePollStallMicroseconds);
  }
}

constexpr UINT64 kLineLengthLimit = 0x4000;

// Bytes a probe of a DMA engine presumed hung moves inside video memory.
constexpr UINT32 kDmaProbeBytes = 16;

constexpr EFI_PIXEL_BITMASK kRgbReservedMasks = {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000};
constexpr EFI_PIXEL_BITMASK kBgrReservedMasks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};

constexpr INT32 HighBit(UINT32 Mask) {
  INT32 Bit = -1;
  while (Mask != 0) {
    Mask >>= 1;
    Bit++;
  }
  return Bit;
}
static_assert(HighBit(0) == -1 && HighBit(1) == 0 && HighBit(0xFF000000) == 31);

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

// A failed status read counts as "not done yet"; a gone device ends the wait.
[[nodiscard]] bool WaitForDmaDone(DeviceContext* Ctx, const DmaDirection& Dir) {
  for (UINT32 Poll = 0; Poll < kEnginePollLimit && !Ctx->DeviceGone; Poll++) {
    if (DmaStatusDone(Ctx, Dir)) {
      return true;
    }
    EnginePollPause(Poll);
  }
  return false;
}

// Completion of one transfer: wait for the done bit, then clear it whatever
// the wait gave. A wait that runs out, or a done bit that stays, leaves the
// engine presumed hung; EFI_TIMEOUT says the transfer may still be running.
EFI_STATUS FinishDmaTransfer(DeviceContext* Ctx, const DmaDirection& Dir) {
  const bool Done = WaitForDmaDone(Ctx, Dir);
  // A done bit left standing would pass the next transfer's wait at once,
  // while that transfer still runs into a mapping about to be released.
  const bool Cleared = !EFI_ERROR(WritePcieRegister(Ctx, Dir.Clear, 1));
  if (!Done || !Cleared) {
    Ctx->DmaEngineHung = TRUE;
    Ctx->HungDmaToHost = Dir.ToHost;
    return Done ? EFI_DEVICE_ERROR : EFI_TIMEOUT;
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

// A hung DMA engine costs one status read per call: the transfer that timed
// out must have finished (its done bit set) before the engine is used again.
[[nodiscard]] bool DmaEngineUsable(DeviceContext* Ctx) {
  if (!Ctx->DmaEngineHung) {
    return true;
  }
  const DmaDirection& Hung = Ctx->HungDmaToHost ? kToHost : kFromHost;
  if (!DmaStatusDone(Ctx, Hung)) {
    return false;
  }
  if (EFI_ERROR(WritePcieRegister(Ctx, Hung.Clear, 1)) || !VxRestoreBusMastering(Ctx)) {
    return false;
  }
  Ctx->DmaEngineHung = FALSE;
  return true;
}

// ---- Fast profile: resident descriptor lists ---------------------------------
// A from-host rectangle of a few lines (a glyph) is moved by one of
// kResidentLists descriptor lists that stay in video memory, chosen by the
// rectangle's screen position. A glyph drawn from the same buffer where one
// of its shape was drawn before finds its list ready and writes no list word;
// one at a new position writes only the destinations of its lines.
}  // namespace

struct ResidentLists {
  // What each resident list in video memory was built for; Lines 0: nothing.
  struct ListKey {
    UINT64 SourceAddress;  // device address of the first row
    UINT64 SourceStride;   // bytes from one row to the next
    UINT64 ScreenX;
    UINT64 ScreenY;
    UINT64 ScreenPitch;  // the screen line the destinations were worked out with
    UINT32 LineBytes;
    UINT32 Lines;
  } Lists[blt::kResidentLists];
  // The from-host bank holds the list control, enable and mask of a resident
  // list's transfer, with ListAddress as its list: then only a new list
  // address and the doorbell are written. Any other DMA programming clears it.
  bool ChannelSet;
  UINT32 ListAddress;
};

namespace {

VOID ForgetResidentChannel(DeviceContext* Ctx) {
  if (kFastPaths && Ctx->Resident != nullptr) {
    Ctx->Resident->ChannelSet = false;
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

// A DMA rectangle after validation. The host side is counted in bytes from
// the first pixel of the first row ("span offsets"): row r covers
// [r x Delta, r x Delta + LineBytes). Rows [RowBegin, RowEnd) are the ones to
// move through the mappings at hand (rows may overlap when Delta is below a line).
struct DmaRect {
  UINTN ScreenX;
  UINTN ScreenY;
  UINT64 Delta;
  UINT32 LineBytes;
  UINTN RowBegin;
  UINTN RowEnd;
};

// Span offsets [Offset, Offset + Bytes) that one mapping makes reachable at DeviceAddress.
struct MappedSpan {
  UINT64 Offset;
  UINT64 Bytes;
  UINT64 DeviceAddress;
};

// What the engine moves in one go: a line, or the part of it that one mapping holds.
struct DmaPiece {
  DmaLine Addr;
  UINT32 Bytes;
};

// Rows of the rectangle that a mapping holds a part of: [*First, *First + *Count).
VOID RowsInMapping(const DmaRect& Rect, const MappedSpan& Map, UINTN* First, UINTN* Count) {
  const UINT64 End = Map.Offset + Map.Bytes;
  UINT64 FirstRow = Map.Offset < Rect.LineBytes ? 0 : (Map.Offset - Rect.LineBytes) / Rect.Delta + 1;
  UINT64 RowLimit = (End - 1) / Rect.Delta + 1;
  if (FirstRow < Rect.RowBegin) {
    FirstRow = Rect.RowBegin;
  }
  if (RowLimit > Rect.RowEnd) {
    RowLimit = Rect.RowEnd;
  }
  *First = static_cast<UINTN>(FirstRow);
  *Count = FirstRow >= RowLimit ? 0 : static_cast<UINTN>(RowLimit - FirstRow);
}

// The part of row Row inside the mapping, with its video and device addresses.
DmaPiece PieceOfRow(const DmaDirection& Dir, const DmaRect& Rect, const MappedSpan& Map, UINTN Row) {
  const UINT64 RowStart = Row * Rect.Delta;
  const UINT64 RowEnd = RowStart + Rect.LineBytes;
  const UINT64 Start = RowStart > Map.Offset ? RowStart : Map.Offset;
  const UINT64 End = RowEnd < Map.Offset + Map.Bytes ? RowEnd : Map.Offset + Map.Bytes;
  const UINT64 Video =
      blt::VideoLineAddress(mBltLibScreenWidth, mBltLibBytesPerPixel, Rect.ScreenX, Rect.ScreenY + Row) +
      (Start - RowStart);
  return DmaPiece{LineAddresses(Dir, Video, Map.DeviceAddress + (Start - Map.Offset)),
                  static_cast<UINT32>(End - Start)};
}

// One single-block transfer per piece; every piece reprograms enable and mask too.
EFI_STATUS DmaPerLine(DeviceContext* Ctx, const DmaDirection& Dir, const DmaRect& Rect, const MappedSpan& Map,
                      UINTN FirstRow, UINTN Rows) {
  for (UINTN Row = FirstRow; Row < FirstRow + Rows; Row++) {
    const DmaPiece Piece = PieceOfRow(Dir, Rect, Map, Row);
    DmaProgram Program{Ctx};
    Program.Begin(Dir, vxreg::PCIE_DMA_CH_CTRL_SINGLE);
    Program.Write(vxreg::PCIE_DMA_SIZE, Piece.Bytes);
    Program.WriteAddress(vxreg::PCIE_DMA_SRCADDR_L, vxreg::PCIE_DMA_SRCADDR_H, Piece.Addr.Source);
    Program.WriteAddress(vxreg::PCIE_DMA_DSTADDR_L, vxreg::PCIE_DMA_DSTADDR_H, Piece.Addr.Destination);
    const EFI_STATUS Status = Program.Start(Dir);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// False when a word did not reach video memory.
bool WriteVideoWords(DeviceContext* Ctx, UINT64 Bar0Offset, const UINT32* Words, UINT32 Count) {
  bool Written = true;
  for (UINT32 Index = 0; Index < Count; Index++) {
    UINT32 Word = Words[Index];
    if (EFI_ERROR(Ctx->PciIo->Mem.Write(Ctx->PciIo, EfiPciIoWidthFillUint32, 0, Bar0Offset + 4 * Index, 1,
                                        &Word))) {
      Written = false;
    }
  }
  return Written;
}

// The data element of element `Index` of a list of `Rows` rows from `FirstRow`.
blt::DmaDescriptor PieceDescriptor(const DmaDirection& Dir, const DmaRect& Rect, const MappedSpan& Map,
                                   UINTN FirstRow, UINTN Index, UINTN Rows) {
  const DmaPiece Piece = PieceOfRow(Dir, Rect, Map, FirstRow + Index);
  return blt::MakeDmaDescriptor(Index == Rows - 1, Piece.Bytes, Piece.Addr.Source, Piece.Addr.Destination);
}

// The list one field at a time, one 32-bit write per field; false when a field did not get there.
bool WriteListByFields(DeviceContext* Ctx, const DmaDirection& Dir, const DmaRect& Rect,
                       const MappedSpan& Map, UINTN FirstRow, UINTN Rows) {
  bool Written = true;
  for (UINTN Index = 0; Index < Rows; Index++) {
    const blt::DmaDescriptor Element = PieceDescriptor(Dir, Rect, Map, FirstRow, Index, Rows);
    const UINT32 Words[] = {Element.Control,     Element.Size,       Element.SrcAddrLow,
                            Element.SrcAddrHigh, Element.DstAddrLow, Element.DstAddrHigh};
    Written =
        WriteVideoWords(Ctx, blt::DmaDescriptorOffset(Index), Words, blt::kDmaDescriptorWords) && Written;
  }
  const blt::DmaLinkDescriptor Link = blt::MakeDmaLinkDescriptor();
  const UINT32 LinkWords[] = {Link.Control, Link.Reserved, Link.ListAddrLow, Link.ListAddrHigh};
  return WriteVideoWords(Ctx, blt::DmaLinkOffset(Rows), LinkWords, blt::kDmaLinkWords) && Written;
}

// The whole list built in pool memory and written with one block Mem.Write.
// Without the pool it goes field by field; a failed write starts nothing.
bool WriteListInOneBlock(DeviceContext* Ctx, const DmaDirection& Dir, const DmaRect& Rect,
                         const MappedSpan& Map, UINTN FirstRow, UINTN Rows) {
  const UINTN Count = blt::DmaListWords(Rows);
  blt::DmaDescriptor* List = static_cast<blt::DmaDescriptor*>(AllocatePool(Count * sizeof(UINT32)));
  if (List == nullptr) {
    return WriteListByFields(Ctx, Dir, Rect, Map, FirstRow, Rows);
  }
  for (UINTN Index = 0; Index < Rows; Index++) {
    List[Index] = PieceDescriptor(Dir, Rect, Map, FirstRow, Index, Rows);
  }
  *reinterpret_cast<blt::DmaLinkDescriptor*>(List + Rows) = blt::MakeDmaLinkDescriptor();
  const EFI_STATUS Status =
      Ctx->PciIo->Mem.Write(Ctx->PciIo, EfiPciIoWidthUint32, 0, vxreg::kDmaListBar0Offset, Count, List);
  FreePool(List);
  return !EFI_ERROR(Status);
}

// Brings the resident list of `Entry` to `Key`: nothing when it holds that
// already; when only the source or the position moved, the source or the
// destination words of each element (one block write per element); else the
// whole list in one block write. A failed write leaves the list unknown.
bool PrepareResidentList(DeviceContext* Ctx, UINT32 Entry, const ResidentLists::ListKey& Key) {
  ResidentLists::ListKey& Known = Ctx->Resident->Lists[Entry];
  const bool SameFrame =
      Known.Lines == Key.Lines && Known.LineBytes == Key.LineBytes && Known.ScreenPitch == Key.ScreenPitch;
  const bool SameSource = Known.SourceAddress == Key.SourceAddress && Known.SourceStride == Key.SourceStride;
  const bool SamePosition = Known.ScreenX == Key.ScreenX && Known.ScreenY == Key.ScreenY;
  if (SameFrame && SameSource && SamePosition) {
    return true;
  }
  UINT32 Words[blt::kResidentListWords];
  const UINT32 Count =
      blt::BuildResidentList(Entry, Key.SourceAddress, Key.SourceStride, Key.LineBytes, Key.Lines,
                             mBltLibScreenWidth, mBltLibBytesPerPixel, Key.ScreenX, Key.ScreenY, Words);
  Known.Lines = 0;
  EFI_PCI_IO_PROTOCOL* PciIo = Ctx->PciIo;
  const UINT64 ListOffset = blt::ResidentListBar0Offset(Entry);
  if (SameFrame) {
    // SrcAddrLow, SrcAddrHigh and DstAddrLow lie side by side in an element.
    constexpr UINT32 kSourceWord = offsetof(blt::DmaDescriptor, SrcAddrLow) / 4;
    constexpr UINT32 kDestinationWord = offsetof(blt::DmaDescriptor, DstAddrLow) / 4;
    static_assert(kDestinationWord == kSourceWord + 2);
    const UINT32 First = SameSource ? kDestinationWord : kSourceWord;
    const UINT32 Last = SamePosition ? kSourceWord + 1 : kDestinationWord;
    for (UINT32 Line = 0; Line < Key.Lines; Line++) {
      const UINT32 Index = Line * blt::kDmaDescriptorWords + First;
      if (EFI_ERROR(PciIo->Mem.Write(PciIo, EfiPciIoWidthUint32, 0, ListOffset + 4 * Index, Last - First + 1,
                                     &Words[Index]))) {
        return false;
      }
    }
  } else if (EFI_ERROR(PciIo->Mem.Write(PciIo, EfiPciIoWidthUint32, 0, ListOffset, Count, Words))) {
    return false;
  }
  Known = Key;
  return true;
}

// One transfer of the resident list of `Entry`: the channel is set up only when
// another transfer has used it since, the list address only when it changed.
EFI_STATUS RunResidentList(DeviceContext* Ctx, UINT32 Entry) {
  ResidentLists* Resident = Ctx->Resident;
  const UINT32 ListAddress = blt::ResidentListDeviceAddress(Entry);
  DmaProgram Program{Ctx};
  if (!Resident->ChannelSet) {
    Program.Begin(kFromHost, vxreg::PCIE_DMA_CH_CTRL_LIST);
    Program.Write(vxreg::PCIE_DMA_LISTADDR_L, ListAddress);
    Program.Write(vxreg::PCIE_DMA_LISTADDR_H, 0);
  } else if (Resident->ListAddress != ListAddress) {
    Program.Write(vxreg::PCIE_DMA_LISTADDR_L, ListAddress);
  }
  // Set only after a finished transfer, so that a failure leaves it clear.
  Resident->ChannelSet = false;
  const EFI_STATUS Status = Program.Start(kFromHost);
  if (!EFI_ERROR(Status)) {
    Resident->ChannelSet = true;
    Resident->ListAddress = ListAddress;
  }
  return Status;
}

// A resident list serves a from-host rectangle of a few lines that one
// mapping holds whole, on a screen that ends below the resident lists.
bool ResidentListFits(const DmaDirection& Dir, const DmaRect& Rect, const MappedSpan& Map, UINTN FirstRow,
                      UINTN Rows) {
  const UINT64 SpanBytes = (Rows - 1) * Rect.Delta + Rect.LineBytes;
  return !Dir.ToHost && FirstRow == 0 && Rows == Rect.RowEnd && Map.Offset == 0 && Map.Bytes >= SpanBytes &&
         blt::ResidentRectangle(Rows, Rect.LineBytes) &&
         mBltLibScreenHeight * mBltLibScreenWidth * mBltLibBytesPerPixel <= blt::kResidentListBar0Offset;
}

EFI_STATUS DmaByResidentList(DeviceContext* Ctx, const DmaRect& Rect, const MappedSpan& Map, UINTN Rows) {
  const UINT32 Entry = blt::ResidentListEntry(Rect.ScreenX, Rect.ScreenY,
                                              Rect.LineBytes / blt::kBltPixelBytes, Rows, mBltLibScreenWidth);
  const ResidentLists::ListKey Key = {Map.DeviceAddress,
                                      Rect.Delta,
                                      Rect.ScreenX,
                                      Rect.ScreenY,
                                      mBltLibScreenWidth * mBltLibBytesPerPixel,
                                      Rect.LineBytes,
                                      static_cast<UINT32>(Rows)};
  const EFI_STATUS Status =
      PrepareResidentList(Ctx, Entry, Key) ? RunResidentList(Ctx, Entry) : EFI_DEVICE_ERROR;
  if (EFI_ERROR(Status)) {
    Ctx->Resident->Lists[Entry].Lines = 0;
  }
  return Status;
}

// Descriptor list in video memory, one element per piece and a link, then one
// list transfer; a list that did not get there is not started.
EFI_STATUS DmaByList(DeviceContext* Ctx, const DmaDirection& Dir, const DmaRect& Rect, const MappedSpan& Map,
                     UINTN FirstRow, UINTN Rows) {
  if (kFastPaths && Ctx->Resident != nullptr) {
    if (ResidentListFits(Dir, Rect, Map, FirstRow, Rows)) {
      return DmaByResidentList(Ctx, Rect, Map, Rows);
    }
    if (blt::DmaDescriptorOffset(Rows) + sizeof(blt::DmaLinkDescriptor) > blt::kResidentListBar0Offset) {
      SetMem(Ctx->Resident->Lists, sizeof(Ctx->Resident->Lists), 0);
    }
  }
  const bool Written = kFastPaths ? WriteListInOneBlock(Ctx, Dir, Rect, Map, FirstRow, Rows)
                                  : WriteListByFields(Ctx, Dir, Rect, Map, FirstRow, Rows);
  if (!Written) {
    return EFI_DEVICE_ERROR;
  }
  DmaProgram Program{Ctx};
  Program.Begin(Dir, vxreg::PCIE_DMA_CH_CTRL_LIST);
  Program.Write(vxreg::PCIE_DMA_LISTADDR_L, vxreg::kDmaListDeviceAddress);
  Program.Write(vxreg::PCIE_DMA_LISTADDR_H, 0);
  return Program.Start(Dir);
}

// Moves what one mapping holds: as one list from kDmaListMinLines rows on, else line by line.
EFI_STATUS DmaMapped(DeviceContext* Ctx, const DmaDirection& Dir, const DmaRect& Rect,
                     const MappedSpan& Map) {
  UINTN FirstRow = 0;
  UINTN Rows = 0;
  RowsInMapping(Rect, Map, &FirstRow, &Rows);
  if (Rows == 0) {
    return EFI_SUCCESS;
  }
  // An engine that hung on an earlier call is asked once whether it has come back.
  if (Ctx->DeviceGone || !DmaEngineUsable(Ctx)) {
    return EFI_DEVICE_ERROR;
  }
  if (Rows < blt::kDmaListMinLines) {
    return DmaPerLine(Ctx, Dir, Rect, Map, FirstRow, Rows);
  }
  return DmaByList(Ctx, Dir, Rect, Map, FirstRow, Rows);
}

// Whether [DeviceAddress, +Bytes) meets the device addresses the chip
// decodes as its own video memory: it starts inside them, or below and
// reaches them (both differences wrap to huge values otherwise).
bool OverlapsVideoWindow(UINT64 DeviceAddress, UINT64 Bytes) {
  return DeviceAddress - vxreg::kVideoDeviceBase < vxreg::kVideoDeviceWindowBytes ||
         vxreg::kVideoDeviceBase - DeviceAddress < Bytes;
}

// A mapping must not outlive the call (it may hold a bounce buffer): one
// retry covers a transient failure.
EFI_STATUS ReleaseMapping(EFI_PCI_IO_PROTOCOL* PciIo, VOID* Mapping) {
  const EFI_STATUS Status = PciIo->Unmap(PciIo, Mapping);
  return EFI_ERROR(Status) ? PciIo->Unmap(PciIo, Mapping) : Status;
}

// Maps span offsets [Offset, Offset + Bytes) of the caller's buffer and runs
// the transfer through them. A platform may map less than asked for: the rest
// is mapped by the next call, each mapping released before the next is made.
// A failed Map or a final Unmap failure is a device error: with a bounce
// buffer, data that is not unmapped never reached the caller.
EFI_STATUS DmaThroughMappings(DeviceContext* Ctx, const DmaDirection& Dir, const DmaRect& Rect,
                              UINT64 SpanAddress, UINT64 Offset, UINT64 Bytes) {
  EFI_PCI_IO_PROTOCOL* PciIo = Ctx->PciIo;
  while (Bytes > 0) {
    UINTN Mapped = Bytes;
    EFI_PHYSICAL_ADDRESS DeviceAddress = 0;
    VOID* Mapping = nullptr;
    if (EFI_ERROR(PciIo->Map(PciIo, Dir.MapOperation, reinterpret_cast<VOID*>(SpanAddress + Offset), &Mapped,
                             &DeviceAddress, &Mapping))) {
      return EFI_DEVICE_ERROR;
    }
    if (Mapped > Bytes) {
      Mapped = Bytes;
    }
    // A mapping of nothing would never end; one that overlaps the chip's video
    // window would reach video memory instead of the caller's buffer.
    EFI_STATUS Status = EFI_DEVICE_ERROR;
    if (Mapped > 0 && !OverlapsVideoWindow(DeviceAddress, Mapped)) {
      Status = DmaMapped(Ctx, Dir, Rect, MappedSpan{Offset, Mapped, DeviceAddress});
    }
    // A transfer that did not finish: refused twice, the engine could still
    // write through this mapping, so it is kept rather than released under it.
    if (Status == EFI_TIMEOUT && !StopBusMastering(Ctx)) {
      return EFI_DEVICE_ERROR;
    }
    if (EFI_ERROR(ReleaseMapping(PciIo, Mapping))) {
      return EFI_DEVICE_ERROR;
    }
    if (EFI_ERROR(Status)) {
      return EFI_DEVICE_ERROR;
    }
    Offset += Mapped;
    Bytes -= Mapped;
  }
  return EFI_SUCCESS;
}

// Validates, maps the caller's rows for the engine, transfers, unmaps. The
// engine writes host memory only inside the rectangle's rows, but a platform
// that bounces a bus-master write copies all of the mapped bytes back: with
// gaps between the rows each row is mapped on its own.
EFI_STATUS DmaRectangle(const DmaDirection& Dir, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, UINTN ScreenX,
                        UINTN ScreenY, UINTN BufferX, UINTN BufferY, UINTN Width, UINTN Height, UINTN Delta) {
  if (BltBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!blt::FitsScreen(ScreenY, Height, mBltLibScreenHeight)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!blt::FitsScreen(ScreenX, Width, mBltLibScreenWidth)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Width == 0 || Height == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Delta == 0) {
    Delta = Width * blt::kBltPixelBytes;
  }
  const UINT64 BufferAddress = reinterpret_cast<UINTN>(BltBuffer);
  blt::BufferSpan Span = {};
  if (!blt::ComputeBufferSpan(BufferAddress, BufferX, BufferY, Width, Height, Delta, &Span)) {
    return EFI_INVALID_PARAMETER;
  }

  DeviceContext* Ctx = gBltContext;
  DmaRect Rect = {ScreenX, ScreenY, Delta, blt::DmaLineBytes(Width), 0, Height};
  const UINT64 SpanAddress = BufferAddress + Span.firstByte;
  if (!Dir.ToHost || Delta == Rect.LineBytes) {
    return DmaThroughMappings(Ctx, Dir, Rect, SpanAddress, 0, Span.bytes);
  }
  for (UINTN Row = 0; Row < Height; Row++) {
    Rect.RowBegin = Row;
    Rect.RowEnd = Row + 1;
    const EFI_STATUS Status = DmaThroughMappings(Ctx, Dir, Rect, SpanAddress, Row * Delta, Rect.LineBytes);
    if (EFI_ERROR(Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// One read of the drawing engine's busy register; a failed read counts as "still busy".
[[nodiscard]] bool DrawEngineReadsIdle(DeviceContext* Ctx) {
  UINT32 Busy = 1;
  return !EFI_ERROR(Ctx->PciIo->Mem.Read(Ctx->PciIo, EfiPciIoWidthFillUint32,
                                         VxPciIoBar(Ctx, Ctx->RegisterBarIndex), vxreg::DRAW_ENGINE_BUSY_REG,
                                         1, &Busy)) &&
         !VxDeviceGone(Ctx, Busy) && Busy == 0;
}

// A gone device ends the wait.
[[nodiscard]] bool WaitForEngineIdle(DeviceContext* Ctx) {
  for (UINT32 Poll = 0; Poll < kEnginePollLimit && !Ctx->DeviceGone; Poll++) {
    if (DrawEngineReadsIdle(Ctx)) {
      return true;
    }
    EnginePollPause(Poll);
  }
  return false;
}

// A hung drawing engine costs one busy read per call until it reads idle.
[[nodiscard]] bool DrawEngineUsable(DeviceContext* Ctx) {
  if (kFastPaths && Ctx->DrawEngineClearing) {
    Ctx->DrawEngineClearing = FALSE;
    if (!WaitForEngineIdle(Ctx)) {
      Ctx->DrawEngineHung = TRUE;
      return false;
    }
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

// The engine takes a list as consecutive writes to one command register, then
// reports busy until done. Every word is written, whatever the bus answers,
// so that the engine stays in step; the answer is the status of the last
// word the bus refused, EFI_SUCCESS when none was. A wait that runs out
// leaves the engine presumed hung.
EFI_STATUS WriteEngineList(DeviceContext* Ctx, const UINT32* Words, INT32 Count) {
  EFI_STATUS Status = EFI_SUCCESS;
  for (INT32 Index = 0; Index < Count; Index++) {
    UINT32 Word = Words[Index];
    const EFI_STATUS WriteStatus =
        Ctx->PciIo->Mem.Write(Ctx->PciIo, EfiPciIoWidthFillUint32, VxPciIoBar(Ctx, Ctx->RegisterBarIndex),
                              vxreg::DRAW_ENGINE_COMMAND_REG, 1, &Word);
    if (EFI_ERROR(WriteStatus)) {
      Status = WriteStatus;
    }
  }
  if (!WaitForEngineIdle(Ctx)) {
    Ctx->DrawEngineHung = TRUE;
    return EFI_DEVICE_ERROR;
  }
  return Status;
}

// A word the bus refused leaves a list the engine draws wrongly or not at all.
EFI_STATUS SubmitEngineCommands(DeviceContext* Ctx, const UINT32* Words, INT32 Count) {
  if (Ctx->DeviceGone || !DrawEngineUsable(Ctx)) {
    return EFI_DEVICE_ERROR;
  }
  return EFI_ERROR(WriteEngineList(Ctx, Words, Count)) ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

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

// A probe of a DMA direction presumed hung: its done status cleared, then one
// single-block transfer that stays inside video memory (the descriptor area,
// scratch space) and so needs no bus mastering, with the bounded wait.
[[nodiscard]] bool ProbeDmaEngine(DeviceContext* Ctx, const DmaDirection& Dir) {
  if (EFI_ERROR(WritePcieRegister(Ctx, Dir.Clear, 1))) {
    return false;
  }
  DmaProgram Program{Ctx};
  Program.Begin(Dir, vxreg::PCIE_DMA_CH_CTRL_SINGLE);
  Program.Write(vxreg::PCIE_DMA_SIZE, kDmaProbeBytes);
  Program.WriteAddress(vxreg::PCIE_DMA_SRCADDR_L, vxreg::PCIE_DMA_SRCADDR_H, vxreg::kDmaListDeviceAddress);
  Program.WriteAddress(vxreg::PCIE_DMA_DSTADDR_L, vxreg::PCIE_DMA_DSTADDR_H,
                       vxreg::kDmaListDeviceAddress + kDmaProbeBytes);
  return !EFI_ERROR(Program.Start(Dir));
}

}  // namespace

EFI_STATUS VxRecoverEngines(DeviceContext* Ctx) {
  if (Ctx->DmaEngineHung) {
    const DmaDirection& Dir = Ctx->HungDmaToHost ? kToHost : kFromHost;
    // The transfer that outlived its wait gets one more before the probe:
    // a doorbell rung while it still runs would be lost.
    (void)WaitForDmaDone(Ctx, Dir);
    if (!ProbeDmaEngine(Ctx, Dir) || !VxRestoreBusMastering(Ctx)) {
      return EFI_DEVICE_ERROR;
    }
    Ctx->DmaEngineHung = FALSE;
  }
  if (Ctx->DrawEngineHung) {
    if (!WaitForEngineIdle(Ctx)) {
      return EFI_DEVICE_ERROR;
    }
    Ctx->DrawEngineHung = FALSE;
  }
  return EFI_SUCCESS;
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

EFI_STATUS EngineFillVideoMemory(DeviceContext* Ctx, UINT32 Width, UINT32 Height, UINT32 Pitch,
                                 UINT32 Color) {
  if (Ctx->RegisterWindowFailed || Ctx->DeviceGone || !DrawEngineUsable(Ctx)) {
    return EFI_DEVICE_ERROR;
  }
  const blt::FillCommands List = blt::BuildFillCommands(0, 0, Width, Height, Pitch, Color);
  // A lost word leaves the engine idle with nothing drawn, so every write counts here.
  return WriteEngineList(Ctx, List.words, blt::kFillCommandCount);
}

EFI_STATUS EngineStartFillVideoMemory(DeviceContext* Ctx, UINT32 Width, UINT32 Height, UINT32 Pitch,
                                      UINT32 Color) {
  if (!kFastPaths || Ctx->RegisterWindowFailed || Ctx->DeviceGone || !DrawEngineUsable(Ctx)) {
    return EFI_DEVICE_ERROR;
  }
  const blt::FillCommands List = blt::BuildFillCommands(0, 0, Width, Height, Pitch, Color);
  EFI_STATUS Status = EFI_SUCCESS;
  for (INT32 Index = 0; Index < blt::kFillCommandCount; Index++) {
    UINT32 Word = List.words[Index];
    if (EFI_ERROR(Ctx->PciIo->Mem.Write(Ctx->PciIo, EfiPciIoWidthFillUint32,
                                        VxPciIoBar(Ctx, Ctx->RegisterBarIndex),
                                        vxreg::DRAW_ENGINE_COMMAND_REG, 1, &Word))) {
      Status = EFI_DEVICE_ERROR;
    }
  }
  // A Blt from an event before the mode set's wait waits for the clear first.
  Ctx->DrawEngineClearing = TRUE;
  return Status;
}

EFI_STATUS EngineWaitVideoMemory(DeviceContext* Ctx) {
  if (!kFastPaths || !Ctx->DrawEngineClearing) {
    return Ctx->DrawEngineHung ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }
  Ctx->DrawEngineClearing = FALSE;
  if (!WaitForEngineIdle(Ctx)) {
    Ctx->DrawEngineHung = TRUE;
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

VOID BltPrepareController(DeviceContext* Ctx) {
  if (kFastPaths && Ctx->Resident == nullptr) {
    Ctx->Resident = static_cast<ResidentLists*>(AllocateZeroPool(sizeof(ResidentLists)));
  }
}

VOID BltReleaseController(DeviceContext* Ctx) {
  if (!kFastPaths || Ctx->Resident == nullptr) {
    return;
  }
  FreePool(Ctx->Resident);
  Ctx->Resident = nullptr;
}

namespace {

UINT32 ScreenPitch() { return static_cast<UINT32>(mBltLibScreenWidth * blt::kBltPixelBytes); }

}  // namespace

VOID SetBltContext(DeviceContext* Context) { gBltContext = Context; }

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
  switch (static_cast<UINT32>(BltOperation)) {
    case EfiBltVideoFill:
      return VideoFill(BltBuffer, DestinationX, DestinationY, Width, Height);
    case EfiBltVideoToBltBuffer:
      return VideoToBltBuffer(BltBuffer, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
    case EfiBltBufferToVideo:
      return BufferToVideo(BltBuffer, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
    case EfiBltVideoToVideo:
      return VideoToVideo(SourceX, SourceY, DestinationX, DestinationY, Width, Height);
    default:
      return EFI_INVALID_PARAMETER;
  }
}

EFI_STATUS VideoToBltBuffer(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, UINTN SourceX, UINTN SourceY,
                            UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  return DmaRectangle(kToHost, BltBuffer, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
}

EFI_STATUS BufferToVideo(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, UINTN SourceX, UINTN SourceY,
                         UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
  return DmaRectangle(kFromHost, BltBuffer, DestinationX, DestinationY, SourceX, SourceY, Width, Height,
                      Delta);
}

EFI_STATUS VideoFill(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, UINTN DestinationX, UINTN DestinationY,
                     UINTN Width, UINTN Height) {
  if (!blt::FitsScreen(DestinationY, Height, mBltLibScreenHeight)) {
    VX_DEBUG(DEBUG_ERROR, "VideoFill: Past screen (Y)\n");
    return EFI_INVALID_PARAMETER;
  }
  if (!blt::FitsScreen(DestinationX, Width, mBltLibScreenWidth)) {
    VX_DEBUG(DEBUG_ERROR, "VideoFill: Past screen (X)\n");
    return EFI_INVALID_PARAMETER;
  }
  if (Width == 0 || Height == 0) {
    VX_DEBUG(DEBUG_ERROR, "VideoFill: Width or Height is 0\n");
    return EFI_INVALID_PARAMETER;
  }
  if (BltBuffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixel = BltBuffer[0];
  const UINT32 Color = static_cast<UINT32>(Pixel.Blue) | (static_cast<UINT32>(Pixel.Green) << 8) |
                       (static_cast<UINT32>(Pixel.Red) << 16) | (static_cast<UINT32>(Pixel.Reserved) << 24);
  return EngineFillRectangle(gBltContext, static_cast<UINT32>(DestinationX),
                             static_cast<UINT32>(DestinationY), static_cast<UINT32>(Width),
                             static_cast<UINT32>(Height), ScreenPitch(), Color);
}

EFI_STATUS VideoToVideo(UINTN SourceX, UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                        UINTN Height) {
  if (!blt::FitsScreen(SourceY, Height, mBltLibScreenHeight) ||
      !blt::FitsScreen(SourceX, Width, mBltLibScreenWidth) ||
      !blt::FitsScreen(DestinationY, Height, mBltLibScreenHeight) ||
      !blt::FitsScreen(DestinationX, Width, mBltLibScreenWidth) || Width == 0 || Height == 0) {
    return EFI_INVALID_PARAMETER;
  }
  return EngineCopyRectangle(gBltContext, static_cast<UINT32>(SourceX), static_cast<UINT32>(SourceY),
                             static_cast<UINT32>(DestinationX), static_cast<UINT32>(DestinationY),
                             static_cast<UINT32>(Width), static_cast<UINT32>(Height), ScreenPitch());
}
