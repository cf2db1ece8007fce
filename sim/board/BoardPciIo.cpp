// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PCI I/O protocol of the board: configuration, memory and I/O access, polls,
// attributes and BAR descriptors, over the chip model (Map and Unmap: BoardMapping.cpp).
#include "sim/board/BoardPciIo.h"

#include "sim/board/BoardPciIoCalls.h"
#include "uefi/Library/UefiLib.h"

namespace vx {
namespace {

// Implements the PCI I/O protocol table over a chip model, so that a driver's calls become chip
// accesses, counters and trace events. Init fills the table with static functions, and each one
// gets its board back from the protocol pointer. A typical access turns the BAR index into a
// header slot, notes whether the device is gone, lets an injected failure end the call, checks the
// arguments, and only then reaches the chip and reports to the observer. Attribute changes also
// reach the chip, through its command register. Init has to run before the table is used, and it
// clears faults, counters and mappings.
constexpr uint32_t kConfigSpaceBytes = 256;
constexpr uint32_t kBarCount = 6;
constexpr uint32_t kCommandRegister = 0x04;
constexpr uint16_t kCommandIoSpace = 1u << 0;
constexpr uint16_t kCommandMemorySpace = 1u << 1;
constexpr uint16_t kCommandBusMaster = 1u << 2;
// A PCIe read takes about a microsecond: one poll read per 10 units of 100 ns.
constexpr uint64_t kPollDelayPerRead = 10;

struct WidthInfo {
  uint32_t bytes;
  bool fifo;  // address stays, buffer advances
  bool fill;  // buffer stays, address advances
};

// The low two bits of the width are the log2 of the element size, and the group above them picks
// the mode. EfiPciIoWidthFifoUint32 is 6: 6 & 3 is 2, so 4 bytes, with fifo set.
// EfiPciIoWidthFillUint16 is 9: 2 bytes, with fill set. On false, info is untouched.
bool DecodeWidth(EFI_PCI_IO_PROTOCOL_WIDTH width, WidthInfo* info) {
  if (width >= EfiPciIoWidthMaximum) return false;
  info->bytes = 1u << (width & 3u);
  info->fifo = width >= EfiPciIoWidthFifoUint8 && width <= EfiPciIoWidthFifoUint64;
  info->fill = width >= EfiPciIoWidthFillUint8;
  return true;
}

// Copies bytes rather than casting, so the caller's buffer needs no alignment. The value starts at
// zero, so a narrow element comes back zero-extended on a little-endian host.
uint64_t LoadElement(const VOID* buffer, uint32_t bytes) {
  uint64_t value = 0;
  CopyMem(&value, buffer, bytes);
  return value;
}

void StoreElement(VOID* buffer, uint32_t bytes, uint64_t value) { CopyMem(buffer, &value, bytes); }

// Bytes an access touches from its first offset, false when it overflows.
bool AccessSpan(const WidthInfo& info, UINTN count, uint64_t* span) {
  // A FIFO access stays on one address, so its span is one element whatever the count. A zero
  // count is also given one element, so its offset still has to lie inside the BAR.
  if (info.fifo || count == 0) {
    *span = info.bytes;
    return true;
  }
  // Dividing first avoids the overflow it tests for: with 8-byte elements the largest count
  // accepted is 2^61 - 1.
  if (count > ~uint64_t{0} / info.bytes) return false;
  *span = count * info.bytes;
  return true;
}

uint16_t CommandBitsOf(uint64_t attributes) {
  uint16_t bits = 0;
  if (attributes & EFI_PCI_IO_ATTRIBUTE_IO) bits |= kCommandIoSpace;
  if (attributes & EFI_PCI_IO_ATTRIBUTE_MEMORY) bits |= kCommandMemorySpace;
  if (attributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) bits |= kCommandBusMaster;
  return bits;
}

// The resource list GetBarAttributes hands out: one address space descriptor of 46 bytes, then the
// 2-byte end tag. Callers walk it as raw bytes, so no padding may creep in between.
struct BarResources {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR space;
  EFI_ACPI_END_TAG_DESCRIPTOR end;
} __attribute__((packed));
static_assert(sizeof(BarResources) == 48);

}  // namespace

// The functions behind the protocol table. They are static because the table holds plain C
// function pointers; all state lives in the BoardPciIo that From finds.
struct BoardPciIoAccess : BoardPciIoCall {
  // What a read of a gone device gives: all ones in every byte asked for.
  // A write to it is dropped.
  static EFI_STATUS GoneAccess(BoardPciIo* b, bool write, const WidthInfo& info, UINTN count, VOID* buffer) {
    // A lost write still returns success, so the caller can learn of it only from a later read.
    // Both counters here go up once per call, not per element.
    if (write) {
      ++b->counters.goneWrites;
      return EFI_SUCCESS;
    }
    // A fill keeps the buffer where it is: every element lands on the first.
    SetMem(buffer, info.fill ? info.bytes : count * info.bytes, 0xFF);
    ++b->counters.goneReads;
    return EFI_SUCCESS;
  }

  static void Report(BoardPciIo* b, const TraceEvent& event) {
    if (b->observer) b->observer(b->observerContext, event);
  }

  // Fills in only where the access went. Value, count, width and direction stay zero for the
  // caller to set.
  static TraceEvent MemEvent(BoardPciIo* b, const BarInfo& bar, uint8_t barIndex, uint64_t offset) {
    TraceEvent event{};
    event.bar = barIndex;
    event.offset = offset;
    switch (bar.kind) {
      case BarKind::Video:
        event.space = TraceSpace::Vram;
        break;
      case BarKind::Pcie:
        event.space = TraceSpace::Pcie;
        break;
      case BarKind::Registers: {
        uint32_t reg = 0;
        // An offset that maps to a register is traced under the register's own offset instead of
        // the BAR offset. One that does not keeps the BAR offset and is filed as Other.
        if (b->chip_->RegisterOffsetOf(offset, &reg)) {
          event.space = TraceSpace::Reg;
          event.offset = reg;
        } else {
          event.space = TraceSpace::Other;
        }
        break;
      }
      default:
        event.space = TraceSpace::Other;
        break;
    }
    return event;
  }

  // byPlatform tells the cycles that SyncCommandRegister makes for an attribute change from those
  // a driver asks for through Pci.Read and Pci.Write.
  static void ConfigCycle(BoardPciIo* b, bool write, uint32_t offset, uint32_t bytes, uint64_t value,
                          uint64_t count, bool fill, bool byPlatform = false) {
    TraceEvent event{};
    event.space = TraceSpace::Cfg;
    event.write = write;
    event.offset = offset;
    event.value = value;
    event.count = count;
    event.fill = fill;
    event.width = bytes;
    event.byPlatform = byPlatform;
    Report(b, event);
  }

  // Checks a memory access against the BAR; EFI_SUCCESS when it may proceed.
  // A PCI I/O BAR index names a BAR as the platform's PCI bus driver counts
  // them: one index per BAR, a 64-bit BAR taking its two configuration-header
  // slots under one index (on the 64-bit board the PCIe block in slot 2 is
  // index 1, the registers in slots 3 and 4 are index 2). The slot of an
  // index, kBarCount when there is none.
  static uint8_t SlotOf(const BoardPciIo* b, uint8_t barIndex) {
    // Walks the BARs from slot 0, stepping over two slots for a 64-bit one. With 64-bit BARs in
    // slots 0 and 3, index 1 gives slot 2, index 2 gives slot 3 and index 3 gives slot 5. The
    // result is capped because the last step can overshoot the header.
    uint32_t slot = 0;
    for (uint32_t i = 0; i < barIndex && slot < kBarCount; ++i)
      slot += b->chip_->Bar(static_cast<uint8_t>(slot)).is64Bit ? 2 : 1;
    return static_cast<uint8_t>(slot < kBarCount ? slot : kBarCount);
  }

  // Takes a slot, not a protocol BAR index, so callers go through SlotOf first; its "none" value,
  // kBarCount, is refused here. On success, bar holds the chip's description for the caller to
  // use.
  static EFI_STATUS CheckMem(BoardPciIo* b, const WidthInfo& info, uint8_t barIndex, uint64_t offset,
                             UINTN count, BarInfo* bar) {
    if (barIndex >= kBarCount) return EFI_INVALID_PARAMETER;
    *bar = b->chip_->Bar(barIndex);
    if (bar->kind == BarKind::None) return EFI_INVALID_PARAMETER;
    // The element size is a power of two, so size minus one masks the misaligned bits: a 4-byte
    // access at offset 6 leaves 2 and is refused.
    if (offset & (info.bytes - 1)) return EFI_INVALID_PARAMETER;
    // Outside video memory only 32-bit elements are accepted.
    if (bar->kind != BarKind::Video && info.bytes != 4) return EFI_UNSUPPORTED;
    uint64_t span = 0;
    if (!AccessSpan(info, count, &span) || !FitsIn(offset, span, bar->length)) return EFI_UNSUPPORTED;
    return EFI_SUCCESS;
  }

  // Shared body of Mem.Read and Mem.Write. The gone state is taken at the start but acted on only
  // after the checks, so bad arguments get the same errors whether or not the device is there.
  static EFI_STATUS MemAccess(EFI_PCI_IO_PROTOCOL* This, bool write, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                              UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID* Buffer) {
    BoardPciIo* b = From(This);
    BarIndex = SlotOf(b, BarIndex);
    const bool gone = GoneForCall(b);
    if (CallFails(b, write ? "Mem.Write" : "Mem.Read")) return EFI_DEVICE_ERROR;
    WidthInfo info{};
    if (!DecodeWidth(Width, &info) || Buffer == nullptr) return EFI_INVALID_PARAMETER;
    BarInfo bar;
    EFI_STATUS status = CheckMem(b, info, BarIndex, Offset, Count, &bar);
    if (status != EFI_SUCCESS || Count == 0) return status;
    if (gone) return GoneAccess(b, write, info, Count, Buffer);

    TraceEvent event = MemEvent(b, bar, BarIndex, Offset);
    event.write = write;
    event.count = Count;
    event.fill = info.fill;
    event.width = info.bytes;
    uint8_t* cursor = static_cast<uint8_t*>(Buffer);
    // The shortcut needs the chip to be decoding memory. Otherwise the fill goes through the loop
    // below, where MemWrite decides each element's outcome.
    if (write && info.fill && bar.kind == BarKind::Video && b->chip_->VideoMemory() != nullptr &&
        b->chip_->DecodesMemory()) {
      // Nothing decodes plain video memory: a fill is one pattern store.
      const uint64_t value = LoadElement(cursor, info.bytes);
      uint8_t* target = b->chip_->VideoMemory() + Offset;
      // Clearing is one SetMem; any other pattern has to be stored element by element, as it may
      // be wider than a byte.
      if (value == 0) {
        SetMem(target, Count * info.bytes, 0);
      } else {
        for (UINTN i = 0; i < Count; ++i) StoreElement(target + i * info.bytes, info.bytes, value);
      }
      event.value = value;
      b->counters.memWrites += Count;
      Report(b, event);
      return EFI_SUCCESS;
    }
    uint64_t offset = Offset;
    for (UINTN i = 0; i < Count; ++i) {
      uint64_t value = 0;
      bool ok;
      if (write) {
        value = LoadElement(cursor, info.bytes);
        ok = b->chip_->MemWrite(BarIndex, offset, info.bytes, value);
      } else {
        ok = b->chip_->MemRead(BarIndex, offset, info.bytes, &value);
        StoreElement(cursor, info.bytes, value);
        // Only reads are charged bus time, one round trip for each element; writes add none here.
        b->busTimeNs += b->readRoundTripNs;
      }
      // One event stands for the whole transfer, so it carries the value of the first element
      // only.
      if (i == 0) event.value = value;
      if (!ok) {
        // The failing element is included: a failure at i = 2 reports 3. The counter below adds
        // the same number.
        event.count = i + 1;
        status = EFI_DEVICE_ERROR;
        break;
      }
      // A plain access moves both the buffer and the offset. Fill holds the buffer, so one element
      // is repeated; FIFO holds the offset, so one address is hit Count times.
      if (!info.fill) cursor += info.bytes;
      if (!info.fifo) offset += info.bytes;
    }
    (write ? b->counters.memWrites : b->counters.memReads) += event.count;
    Report(b, event);
    return status;
  }

  static EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                   UINT64 Offset, UINTN Count, VOID* Buffer) {
    return MemAccess(This, false, Width, BarIndex, Offset, Count, Buffer);
  }

  static EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                    UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID* Buffer) {
    return MemAccess(This, true, Width, BarIndex, Offset, Count, Buffer);
  }

  // Serves both Io.Read and Io.Write. Port access is not supported, but the call still passes the
  // gone and injected-failure checks like the others.
  static EFI_STATUS EFIAPI IoAccess(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64,
                                    UINTN, VOID*) {
    GoneForCall(From(This));
    return CallFails(From(This), "Io access") ? EFI_DEVICE_ERROR : EFI_UNSUPPORTED;
  }

  // Shared body of Pci.Read and Pci.Write, in the same order as MemAccess. Elements are at most 4
  // bytes and the span must end within 256 bytes: one dword at 0xFC fits, two do not.
  static EFI_STATUS ConfigAccess(EFI_PCI_IO_PROTOCOL* This, bool write, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                 UINT32 Offset, UINTN Count, VOID* Buffer) {
    BoardPciIo* b = From(This);
    const bool gone = GoneForCall(b);
    if (CallFails(b, write ? "Pci.Write" : "Pci.Read")) return EFI_DEVICE_ERROR;
    WidthInfo info{};
    if (!DecodeWidth(Width, &info) || info.bytes > 4 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (Offset & (info.bytes - 1)) return EFI_INVALID_PARAMETER;
    uint64_t span = 0;
    if (!AccessSpan(info, Count, &span) || !FitsIn(Offset, span, kConfigSpaceBytes)) return EFI_UNSUPPORTED;
    if (Count == 0) return EFI_SUCCESS;
    // A gone device's configuration reads can be set to fail outright; without that fault they
    // return all ones, as memory reads do.
    if (gone && !write && b->faults.goneConfigReadsFail) return EFI_DEVICE_ERROR;
    if (gone) return GoneAccess(b, write, info, Count, Buffer);

    uint8_t* cursor = static_cast<uint8_t*>(Buffer);
    uint32_t offset = Offset;
    uint64_t first = 0;
    for (UINTN i = 0; i < Count; ++i) {
      uint64_t value;
      if (write) {
        value = LoadElement(cursor, info.bytes);
        b->chip_->ConfigWrite(offset, info.bytes, static_cast<uint32_t>(value));
      } else {
        value = b->chip_->ConfigRead(offset, info.bytes);
        StoreElement(cursor, info.bytes, value);
        b->busTimeNs += b->readRoundTripNs;
      }
      if (i == 0) first = value;
      if (!info.fill) cursor += info.bytes;
      if (!info.fifo) offset += info.bytes;
    }
    (write ? b->counters.cfgWrites : b->counters.cfgReads) += Count;
    // One event covers the transfer, with the starting offset and the first value.
    ConfigCycle(b, write, Offset, info.bytes, first, Count, info.fill);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                   UINTN Count, VOID* Buffer) {
    return ConfigAccess(This, false, Width, Offset, Count, Buffer);
  }

  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                    UINTN Count, VOID* Buffer) {
    return ConfigAccess(This, true, Width, Offset, Count, Buffer);
  }

  // Time cannot advance here, so the poll gives up after a bounded number of
  // reads that grows with Delay.
  static EFI_STATUS EFIAPI PollMem(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                   UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result) {
    BoardPciIo* b = From(This);
    BarIndex = SlotOf(b, BarIndex);
    const bool gone = GoneForCall(b);
    if (CallFails(b, "PollMem")) return EFI_DEVICE_ERROR;
    // Polling has no use for FIFO or fill widths, and they are refused here. That also means
    // DecodeWidth below cannot fail, so its result is not checked.
    if (Width > EfiPciIoWidthUint64 || Result == nullptr) return EFI_INVALID_PARAMETER;
    WidthInfo info{};
    DecodeWidth(Width, &info);
    BarInfo bar;
    EFI_STATUS status = CheckMem(b, info, BarIndex, Offset, 1, &bar);
    if (status != EFI_SUCCESS) return status;
    if (gone) {
      // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. Four
      // bytes give 0xFFFFFFFF.
      const uint64_t ones = info.bytes == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * info.bytes)) - 1;
      *Result = ones;
      ++b->counters.goneReads;
      // All ones can still satisfy a poll: waiting for bit 0 to be set succeeds on a gone device,
      // while waiting for it to clear times out.
      return (ones & Mask) == Value ? EFI_SUCCESS : EFI_TIMEOUT;
    }

    // The extra one guarantees a read even with Delay 0. A Delay of 100 gives 100 / 10 + 1 = 11
    // reads, and the cap below bounds very long delays.
    uint64_t reads = Delay / kPollDelayPerRead + 1;
    if (reads > BoardPciIo::kMaxPollReads) reads = BoardPciIo::kMaxPollReads;
    for (uint64_t i = 0; i < reads; ++i) {
      uint64_t value = 0;
      bool ok = b->chip_->MemRead(BarIndex, Offset, info.bytes, &value);
      ++b->counters.memReads;
      b->busTimeNs += b->readRoundTripNs;
      TraceEvent event = MemEvent(b, bar, BarIndex, Offset);
      event.value = value;
      event.count = 1;
      event.width = info.bytes;
      Report(b, event);
      *Result = value;
      // The result is stored before both tests, so the caller also has the last value read after a
      // timeout or a device error.
      if (!ok) return EFI_DEVICE_ERROR;
      if ((value & Mask) == Value) return EFI_SUCCESS;
    }
    return EFI_TIMEOUT;
  }

  static EFI_STATUS EFIAPI PollIo(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINT64,
                                  UINT64, UINT64, UINT64*) {
    GoneForCall(From(This));
    return CallFails(From(This), "PollIo") ? EFI_DEVICE_ERROR : EFI_UNSUPPORTED;
  }

  // Copies element by element through the chip, within one BAR or between two. Both ranges are
  // checked before the first access, so a bad argument changes nothing.
  static EFI_STATUS EFIAPI CopyMemBetweenBars(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                              UINT8 DestBarIndex, UINT64 DestOffset, UINT8 SrcBarIndex,
                                              UINT64 SrcOffset, UINTN Count) {
    BoardPciIo* b = From(This);
    DestBarIndex = SlotOf(b, DestBarIndex);
    SrcBarIndex = SlotOf(b, SrcBarIndex);
    const bool gone = GoneForCall(b);
    if (CallFails(b, "CopyMem")) return EFI_DEVICE_ERROR;
    if (Width > EfiPciIoWidthUint64) return EFI_INVALID_PARAMETER;
    WidthInfo info{};
    DecodeWidth(Width, &info);
    BarInfo dest, src;
    EFI_STATUS status = CheckMem(b, info, DestBarIndex, DestOffset, Count, &dest);
    if (status == EFI_SUCCESS) status = CheckMem(b, info, SrcBarIndex, SrcOffset, Count, &src);
    if (status != EFI_SUCCESS || Count == 0) return status;
    if (gone) {
      ++b->counters.goneReads;
      ++b->counters.goneWrites;
      return EFI_SUCCESS;
    }

    // Copy from the top down when the destination overlaps the source above it.
    bool backwards = DestBarIndex == SrcBarIndex && DestOffset > SrcOffset;
    TraceEvent readEvent = MemEvent(b, src, SrcBarIndex, SrcOffset);
    TraceEvent writeEvent = MemEvent(b, dest, DestBarIndex, DestOffset);
    for (UINTN i = 0; i < Count; ++i) {
      // With 4 elements of 4 bytes going from offset 0 to offset 4, index 3 goes first: 12 to 16,
      // then 8 to 12. Going upwards would overwrite the source at 4 before it was read.
      uint64_t index = backwards ? Count - 1 - i : i;
      uint64_t value = 0;
      if (!b->chip_->MemRead(SrcBarIndex, SrcOffset + index * info.bytes, info.bytes, &value) ||
          !b->chip_->MemWrite(DestBarIndex, DestOffset + index * info.bytes, info.bytes, value)) {
        status = EFI_DEVICE_ERROR;
        break;
      }
      if (i == 0) readEvent.value = writeEvent.value = value;
    }
    readEvent.count = writeEvent.count = Count;
    readEvent.width = writeEvent.width = info.bytes;
    writeEvent.write = true;
    b->counters.memReads += Count;
    b->counters.memWrites += Count;
    Report(b, readEvent);
    Report(b, writeEvent);
    return status;
  }

  // Writes reach the chip model within their own calls, so there is nothing held back to push out.
  static EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL* This) {
    GoneForCall(From(This));
    return CallFails(From(This), "Flush") ? EFI_DEVICE_ERROR : EFI_SUCCESS;
  }

  // Only the device number varies between boards; segment, bus and function are always zero. All
  // four pointers are required, and none is written if one is null.
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber, UINTN* BusNumber,
                                       UINTN* DeviceNumber, UINTN* FunctionNumber) {
    BoardPciIo* b = From(This);
    GoneForCall(b);
    if (CallFails(b, "GetLocation")) return EFI_DEVICE_ERROR;
    if (!SegmentNumber || !BusNumber || !DeviceNumber || !FunctionNumber) return EFI_INVALID_PARAMETER;
    *SegmentNumber = 0;
    *BusNumber = 0;
    *DeviceNumber = b->deviceNumber_;
    *FunctionNumber = 0;
    return EFI_SUCCESS;
  }

  // Decoding and bus mastering follow the attributes, as the bus driver
  // programs the command register.
  static void SyncCommandRegister(BoardPciIo* b, uint64_t before, uint64_t after) {
    // Only bits that differ between the two attribute sets are touched, so other command bits keep
    // their values. Going from I/O and memory (0x3) to memory and bus master (0x6) gives changed
    // 0x5, and a command of 0x0103 becomes 0x0106.
    uint16_t changed = CommandBitsOf(before) ^ CommandBitsOf(after);
    // Attributes without a command bit, such as the VGA ranges, cause no configuration cycle.
    if (changed == 0) return;
    uint16_t command = static_cast<uint16_t>(b->chip_->ConfigRead(kCommandRegister, 2));
    ConfigCycle(b, false, kCommandRegister, 2, command, 1, false, true);
    command = static_cast<uint16_t>((command & ~changed) | (CommandBitsOf(after) & changed));
    b->chip_->ConfigWrite(kCommandRegister, 2, command);
    ConfigCycle(b, true, kCommandRegister, 2, command, 1, false, true);
    ++b->counters.cfgReads;
    ++b->counters.cfgWrites;
  }

  // Get and Supported answer at once. Set, Enable and Disable only compute the next value; it
  // takes effect at the end, so a refused call leaves both the record and the command register as
  // they were.
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL* This,
                                      EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Attributes,
                                      UINT64* Result) {
    BoardPciIo* b = From(This);
    const bool gone = GoneForCall(b);
    if (CallFails(b, "Attributes")) return EFI_DEVICE_ERROR;
    uint64_t next = b->attributes;
    switch (Operation) {
      case EfiPciIoAttributeOperationGet:
      case EfiPciIoAttributeOperationSupported:
        if (Result == nullptr) return EFI_INVALID_PARAMETER;
        *Result = Operation == EfiPciIoAttributeOperationGet ? b->attributes : b->supported_;
        return EFI_SUCCESS;
      case EfiPciIoAttributeOperationSet:
        next = Attributes;
        break;
      case EfiPciIoAttributeOperationEnable:
        if (b->faults.failAttributeEnable) return EFI_UNSUPPORTED;
        next |= Attributes;
        break;
      case EfiPciIoAttributeOperationDisable:
        // Counts down the failures still to give: a value of 2 makes the next two Disable calls
        // fail and lets the third go on.
        if (b->faults.failAttributeDisable != 0) {
          --b->faults.failAttributeDisable;
          return EFI_UNSUPPORTED;
        }
        next &= ~Attributes;
        break;
      default:
        return EFI_INVALID_PARAMETER;
    }
    // Applies to Disable as well: naming an unsupported bit is refused even when the aim is to
    // clear it.
    if (Attributes & ~b->supported_) return EFI_UNSUPPORTED;
    constexpr uint64_t kVgaRanges =
        EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY | EFI_PCI_IO_ATTRIBUTE_VGA_IO | EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO;
    // Disable is exempt, so a driver can still give up VGA ranges while they are held elsewhere.
    if (b->faults.vgaHeldElsewhere && Operation != EfiPciIoAttributeOperationDisable &&
        (Attributes & kVgaRanges))
      return EFI_UNSUPPORTED;
    // The bus driver keeps its record; the command register of a gone device is not reached.
    if (!gone) SyncCommandRegister(b, b->attributes, next);
    b->attributes = next;
    return EFI_SUCCESS;
  }

  // Either output may be null, but not both. The resource list comes from pool and passes to the
  // caller, who frees it.
  static EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL* This, UINT8 BarIndex, UINT64* Supports,
                                            VOID** Resources) {
    BoardPciIo* b = From(This);
    GoneForCall(b);
    if (CallFails(b, "GetBarAttributes")) return EFI_DEVICE_ERROR;
    if (Supports == nullptr && Resources == nullptr) return EFI_INVALID_PARAMETER;
    if (BarIndex >= kBarCount) return EFI_INVALID_PARAMETER;
    const uint8_t slot = SlotOf(b, BarIndex);
    BarInfo bar = b->chip_->Bar(slot);
    if (bar.kind == BarKind::None) return EFI_INVALID_PARAMETER;
    // The fault mask is indexed by header slot, not by protocol index. If slot 0 holds a 64-bit
    // BAR, bit 2 fails index 1.
    if (b->faults.failGetBarAttributesMask & (1u << slot)) return EFI_DEVICE_ERROR;
    if (Resources != nullptr) {
      VOID* buffer = nullptr;
      if (BootServices(b)->AllocatePool(EfiBootServicesData, sizeof(BarResources), &buffer) != EFI_SUCCESS ||
          buffer == nullptr)
        return EFI_OUT_OF_RESOURCES;
      BarResources r{};
      r.space.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
      // The length field leaves out the descriptor's type byte and the two length bytes
      // themselves: 46 - 3 = 43.
      r.space.Len = sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR) - 3;
      r.space.ResType = ACPI_ADDRESS_SPACE_TYPE_MEM;
      r.space.SpecificFlag =
          bar.prefetchable ? EFI_ACPI_MEMORY_RESOURCE_SPECIFIC_FLAG_CACHEABLE_PREFETCHABLE : 0;
      r.space.AddrSpaceGranularity = bar.is64Bit ? 64 : 32;
      r.space.AddrRangeMin = bar.address;
      // The maximum is the last byte, not the one after it: 0x1000 bytes at 0xE0000000 end at
      // 0xE0000FFF.
      r.space.AddrRangeMax = bar.address + bar.length - 1;
      r.space.AddrLen = bar.length;
      r.end.Desc = ACPI_END_TAG_DESCRIPTOR;
      // ACPI treats a zero checksum in the end tag as valid, so none is computed.
      r.end.Checksum = 0;
      CopyMem(buffer, &r, sizeof(r));
      *Resources = buffer;
    }
    // No per-BAR attributes are offered, which agrees with SetBarAttributes refusing every
    // request.
    if (Supports != nullptr) *Supports = 0;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL* This, UINT64, UINT8, UINT64*, UINT64*) {
    GoneForCall(From(This));
    return CallFails(From(This), "SetBarAttributes") ? EFI_DEVICE_ERROR : EFI_UNSUPPORTED;
  }
};

// The inverse of SlotOf: counts the BARs that begin below the slot. With 64-bit BARs in slots 0
// and 3, slot 3 is reached by steps 0, 2, 3 and gives index 2. Pass the slot where a BAR starts,
// not the upper half of a 64-bit one.
uint8_t BoardPciIo::PciIoBarIndex(uint8_t slot) const {
  uint8_t index = 0;
  for (uint32_t s = 0; s < slot; ++index) s += chip_->Bar(static_cast<uint8_t>(s)).is64Bit ? 2 : 1;
  return index;
}

// Chip and boot services are kept as plain pointers, so both must outlive the board's use. The
// observer and the bus timing values are not touched here.
void BoardPciIo::Init(Chip* chip, uint64_t supportedAttributes, uint8_t deviceNumber,
                      EFI_BOOT_SERVICES* bootServices) {
  using A = BoardPciIoAccess;
  protocol.PollMem = A::PollMem;
  protocol.PollIo = A::PollIo;
  protocol.Mem.Read = A::MemRead;
  protocol.Mem.Write = A::MemWrite;
  protocol.Io.Read = A::IoAccess;
  protocol.Io.Write = A::IoAccess;
  protocol.Pci.Read = A::PciRead;
  protocol.Pci.Write = A::PciWrite;
  protocol.CopyMem = A::CopyMemBetweenBars;
  protocol.Map = BoardPciIoMapping::Map;
  protocol.Unmap = BoardPciIoMapping::Unmap;
  protocol.AllocateBuffer = BoardPciIoMapping::AllocateBuffer;
  protocol.FreeBuffer = BoardPciIoMapping::FreeBuffer;
  protocol.Flush = A::Flush;
  protocol.GetLocation = A::GetLocation;
  protocol.Attributes = A::Attributes;
  protocol.GetBarAttributes = A::GetBarAttributes;
  protocol.SetBarAttributes = A::SetBarAttributes;
  protocol.RomSize = 0;
  protocol.RomImage = nullptr;

  chip_ = chip;
  supported_ = supportedAttributes;
  deviceNumber_ = deviceNumber;
  bootServices_ = bootServices;
  // Faults go back to their defaults, so a test has to set its own after Init.
  faults = BoardFaults{};
  counters = BoardCounters{};
  attributes = 0;
  lastCallBeforeGone_ = 0;
  // Release live mappings before a second Init: only Unmap frees a bounce buffer, and the entry
  // that points to it is wiped here.
  for (Mapping& m : mappings) m = Mapping{};
}

// Gives the chip its way into host memory. The context is this board's address, which HostRead and
// HostWrite cast back, so the board must not move or go away while the port is in use.
HostMemoryPort BoardPciIo::HostPort() {
  HostMemoryPort port;
  port.context = this;
  port.read = BoardPciIoMapping::HostRead;
  port.write = BoardPciIoMapping::HostWrite;
  return port;
}

}  // namespace vx
