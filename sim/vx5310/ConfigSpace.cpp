// SPDX-License-Identifier: BSD-2-Clause-Patent
// The PCI configuration header of the three boards: IDs, command register and
// BAR sizing.
#include "sim/vx5310/ConfigSpace.h"

namespace vx {

namespace {

// Models the 256-byte PCI configuration space through which a host identifies the board and sizes
// and places its BARs. Init picks a slot layout for the board and loads the configured addresses.
// After that, Read and Write check width and alignment and turn an access into one on a whole
// dword. A write is merged with what ReadDword returns, and then only command bits, the interrupt
// line or BAR address bits are stored. slots_ stays fixed after Init while barRegister_ follows
// the host, and SizingMask ties the two together. Init must run first, since the class gives its
// members no initial values.
constexpr uint32_t kCommandWritable = 0x7;  // I/O, memory, bus master
constexpr uint32_t kClassCode = 0x030000;   // VGA-compatible display controller
constexpr uint8_t kRevision = 0x01;
constexpr uint32_t kBar0Offset = 0x10;
constexpr uint64_t kSmallWindow = 64u << 10;
constexpr uint64_t kEmbeddedVideo = 64u << 20;

constexpr uint32_t kBarMemory64 = 0x4;  // bits 2:1 = 10b
constexpr uint32_t kBarPrefetchable = 0x8;

// Doubles from 1 until the value fits, so 24 MiB becomes 32 MiB. The floor of 16 matches the four
// low BAR bits that never hold address.
uint64_t RoundUpPowerOfTwo(uint64_t value) {
  if (value <= 16) return 16;
  uint64_t size = 1;
  while (size < value) size <<= 1;
  return size;
}

}  // namespace

void ConfigSpace::Init(const ChipConfig& config) {
  vendorId_ = config.vendorId;
  deviceId_ = config.deviceId;
  command_ = 0;
  interruptLine_ = 0;
  // The layouts below leave gaps (Embedded fills slots 0, 2 and 4), so a slot that is not placed
  // must already be None to read as 0 and ignore writes.
  for (uint32_t i = 0; i < kBarSlots; ++i) {
    slots_[i] = BarSlot{BarKind::None, false, false, false, 0};
    barRegister_[i] = 0;
  }
  auto place32 = [&](uint32_t slot, BarKind kind, bool prefetchable, uint64_t length, uint64_t address) {
    slots_[slot] = BarSlot{kind, false, false, prefetchable, length};
    barRegister_[slot] = static_cast<uint32_t>(address);
  };
  auto place64 = [&](uint32_t slot, BarKind kind, bool prefetchable, uint64_t length, uint64_t address) {
    slots_[slot] = BarSlot{kind, true, false, prefetchable, length};
    // The upper slot repeats the length so that SizingMask can work out its half of the mask. Its
    // kind is None so that Bar does not report it as a BAR of its own.
    slots_[slot + 1] = BarSlot{BarKind::None, true, true, prefetchable, length};
    barRegister_[slot] = static_cast<uint32_t>(address);
    barRegister_[slot + 1] = static_cast<uint32_t>(address >> 32);
  };
  const uint64_t registers = config.registerBarBytes;
  switch (config.board) {
    case Board::Bar64:
      place64(0, BarKind::Video, true, config.videoMemoryBytes, config.bar0Address);
      place32(2, BarKind::Pcie, false, kSmallWindow, config.pcieBarAddress);
      place64(3, BarKind::Registers, false, registers, config.registerBarAddress);
      break;
    case Board::Bar32:
      place32(0, BarKind::Video, true, config.videoMemoryBytes, config.bar0Address);
      place32(1, BarKind::Registers, false, registers, config.registerBarAddress);
      // The VBE control window sits right below the PCIe block.
      place32(2, BarKind::VbeControl, false, kSmallWindow, config.pcieBarAddress - kSmallWindow);
      place32(3, BarKind::Pcie, false, kSmallWindow, config.pcieBarAddress);
      break;
    case Board::Embedded:
      place32(0, BarKind::Video, true, kEmbeddedVideo, config.bar0Address);
      place32(2, BarKind::Registers, false, registers, config.registerBarAddress);
      place32(4, BarKind::Pcie, false, kSmallWindow, config.pcieBarAddress);
      break;
  }
  for (uint32_t i = 0; i < kBarSlots; ++i) {
    // Drops address bits below the BAR size, as a host write would: 0xE0001000 with a 16 MiB
    // window becomes 0xE0000000.
    if (!slots_[i].upperHalf) barRegister_[i] &= static_cast<uint32_t>(SizingMask(i));
  }
}

// The mask keeps the address bits a host can set. For 16 MiB it is 0xFF000000, so a host that
// writes all ones reads the size back from the lowest address bit set. For a 64-bit BAR of 8 GiB
// the lower mask is 0 and the upper one 0xFFFFFFFE.
uint64_t ConfigSpace::SizingMask(uint32_t slot) const {
  const BarSlot& bar = slots_[slot];
  if (bar.kind == BarKind::None && !bar.upperHalf) return 0;
  uint64_t mask = ~(RoundUpPowerOfTwo(bar.length) - 1);
  return bar.upperHalf ? (mask >> 32) : (mask & 0xFFFFFFF0u);
}

uint32_t ConfigSpace::BarDword(uint32_t slot) const {
  const BarSlot& bar = slots_[slot];
  if (bar.upperHalf) return barRegister_[slot];
  if (bar.kind == BarKind::None) return 0;
  // A 64-bit prefetchable BAR at 0xE0000000 reads as 0xE000000C.
  uint32_t type = (bar.is64Bit ? kBarMemory64 : 0) | (bar.prefetchable ? kBarPrefetchable : 0);
  return barRegister_[slot] | type;
}

void ConfigSpace::WriteBar(uint32_t slot, uint32_t value) {
  barRegister_[slot] = value & static_cast<uint32_t>(SizingMask(slot));
}

BarInfo ConfigSpace::Bar(uint8_t barIndex) const {
  BarInfo info;
  if (barIndex >= kBarSlots) return info;
  const BarSlot& bar = slots_[barIndex];
  // The upper half of a 64-bit BAR also ends here, so callers must ask for the lower slot.
  if (bar.kind == BarKind::None) return info;
  info.kind = bar.kind;
  info.is64Bit = bar.is64Bit;
  info.prefetchable = bar.prefetchable;
  info.length = bar.length;
  info.address = barRegister_[barIndex];
  if (bar.is64Bit) info.address |= static_cast<uint64_t>(barRegister_[barIndex + 1]) << 32;
  return info;
}

uint32_t ConfigSpace::ReadDword(uint32_t dwordOffset) const {
  switch (dwordOffset) {
    case 0x00: return vendorId_ | (static_cast<uint32_t>(deviceId_) << 16);
    case 0x04: return command_;  // status reads 0: no capabilities, no errors
    case 0x08: return kRevision | (kClassCode << 8);
    case 0x0c: return 0;  // header type 0, single function
    case 0x2c: return vendorId_ | (static_cast<uint32_t>(deviceId_) << 16);
    case 0x3c: return interruptLine_ | (1u << 8);  // INTA#
    default: break;
  }
  if (dwordOffset >= kBar0Offset && dwordOffset < kBar0Offset + 4 * kBarSlots) {
    // Offset 0x18 gives slot 2.
    return BarDword((dwordOffset - kBar0Offset) / 4);
  }
  return 0;
}

void ConfigSpace::WriteDword(uint32_t dwordOffset, uint32_t value, uint32_t byteEnables) {
  uint32_t mask = 0;
  for (uint32_t b = 0; b < 4; ++b) {
    if (byteEnables & (1u << b)) mask |= 0xFFu << (8 * b);
  }
  // Bytes that are not enabled keep their current value, so a one-byte write to a BAR leaves the
  // other three alone. Type bits picked up from ReadDword are dropped again by WriteBar.
  uint32_t merged = (ReadDword(dwordOffset) & ~mask) | (value & mask);
  if (dwordOffset == 0x04) {
    // A write that touches only the status half leaves the command register as it is.
    if (mask & 0xFFFF) command_ = static_cast<uint16_t>(merged & kCommandWritable);
  } else if (dwordOffset == 0x3c) {
    if (mask & 0xFF) interruptLine_ = static_cast<uint8_t>(merged);
  } else if (dwordOffset >= kBar0Offset && dwordOffset < kBar0Offset + 4 * kBarSlots) {
    WriteBar((dwordOffset - kBar0Offset) / 4, merged);
  }
}

uint32_t ConfigSpace::Read(uint32_t offset, uint32_t bytes) const {
  if ((bytes != 1 && bytes != 2 && bytes != 4) || (offset & (bytes - 1)) || offset + bytes > 256) {
    // A rejected read returns all ones in the width asked for, as a PCI read that nobody answers
    // does.
    return bytes == 1 ? 0xFFu : bytes == 2 ? 0xFFFFu : 0xFFFFFFFFu;
  }
  // A 2-byte read at 0x0a takes the dword at 0x08, 0x03000001, and shifts it by 16 to give 0x0300.
  uint32_t dword = ReadDword(offset & ~3u) >> (8 * (offset & 3));
  // Four bytes skip the mask because shifting a 32-bit value by 32 is undefined.
  return bytes == 4 ? dword : dword & ((1u << (8 * bytes)) - 1);
}

void ConfigSpace::Write(uint32_t offset, uint32_t bytes, uint32_t value) {
  if ((bytes != 1 && bytes != 2 && bytes != 4) || (offset & (bytes - 1)) || offset + bytes > 256) return;
  uint32_t shift = 8 * (offset & 3);
  // Two bytes at offset 0x06 give enables 0xC. Value bits beyond the access width land in bytes
  // that are not enabled and are ignored.
  uint32_t enables = ((1u << bytes) - 1) << (offset & 3);
  WriteDword(offset & ~3u, value << shift, enables);
}

}  // namespace vx
