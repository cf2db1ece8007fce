// SPDX-License-Identifier: BSD-2-Clause-Patent
// The chip as the bus sees it: configuration space, the BARs decoded through the
// inbound regions, and each register access routed to its hardware block.
#include "sim/vx5310/Chip.h"

#include "sim/vx5310/ChipRegisters.h"
#include "sim/vx5310/ChipImpl.h"

namespace vx {

namespace {

// A read gets this value when its offset lies past the register space, or when the inbound region
// maps the BAR offset outside the register block.
constexpr uint32_t kStray = 0xFFFFFFFFu;
constexpr uint16_t kCommandMemorySpace = 1u << 1;
constexpr uint16_t kCommandBusMaster = 1u << 2;
// The HDMI transmitters take their pixel clock from display channel 0's PLL.
constexpr uint32_t kHdmiPixelPll = 1;

// Controller BAR number of the register BAR, which is also its inbound region.
uint32_t RegisterRegionOf(Board board) {
  switch (board) {
    case Board::Bar64: return 5;
    case Board::Bar32: return 1;
    case Board::Embedded: return 2;
  }
  return 0;
}

// Both ends are inclusive, so last names the final register of the window and not the one after
// it.
bool InWindow(uint32_t offset, uint32_t first, uint32_t last) { return offset >= first && offset <= last; }

}  // namespace

// The state lives inside the Chip object itself, in storage_, and no constructor runs for it here.
// Init must therefore come before any other call. The assertions turn an Impl that outgrows the
// storage into a build error instead of an overrun.
Chip::Impl& Chip::impl() {
  static_assert(sizeof(Impl) <= sizeof(storage_), "chip state outgrew its storage");
  static_assert(alignof(Impl) <= 16, "chip state needs more alignment");
  return *reinterpret_cast<Impl*>(storage_);
}

const Chip::Impl& Chip::impl() const { return *reinterpret_cast<const Impl*>(storage_); }

// Keeps a pointer to config and not a copy, so the config must outlive the chip. Calling it again
// resets everything, including faults and counters.
void Chip::Init(const ChipConfig& config) {
  // The register file gets no Init call below, so this zero fill is its starting state. It has to
  // come first, because it would wipe whatever the blocks set up.
  __builtin_memset(storage_, 0, sizeof(storage_));
  Impl& s = impl();
  s.config = &config;
  s.faults = ChipFaults{};
  s.counters = ChipCounters{};
  s.configSpace.Init(config);
  // If two BARs share a kind the higher index wins; if none has it, the index stays 0 from the
  // fill above.
  for (uint8_t bar = 0; bar < kBarSlots; ++bar) {
    BarKind kind = s.configSpace.Bar(bar).kind;
    if (kind == BarKind::Registers) s.registerBar = bar;
    if (kind == BarKind::Pcie) s.pcieBar = bar;
  }
  s.registerRegion = RegisterRegionOf(config.board);
  s.inbound.Init(reg::kRegisterDeviceBase);
  s.pll.Init();
  s.display.Init();
  s.hdmi.Init();
  s.dma.Init();
  s.draw.Init();
}

// Clips the memory to what BAR 0 exposes: 512 MiB behind a 256 MiB window gives a 256 MiB view.
// DMA and drawing work on this same clipped view.
VideoMemoryView Chip::Impl::Video() const {
  uint64_t bytes = config->videoMemoryBytes;
  uint64_t window = configSpace.Bar(0).length;
  return VideoMemoryView{config->videoMemory, bytes < window ? bytes : window};
}

// Without a clock callback time stands at 0; Clock() passes on whether a callback exists, so that
// 0 can be told from a real time.
uint64_t Chip::Impl::NowNs() const {
  return config->time.nowNs ? config->time.nowNs(config->time.context) : 0;
}

EngineClock Chip::Impl::Clock() const {
  return EngineClock{NowNs(), config->time.nowNs != nullptr, faults.engineExtraNs, config->rates};
}

// The bus-master bit is sampled when the context is built, so a context must be made afresh for
// each use and not kept.
DmaContext Chip::Impl::Dma() {
  const bool busMaster = (configSpace.Command() & kCommandBusMaster) != 0;
  return DmaContext{Video(), &config->host, &counters, &faults, Clock(), busMaster};
}

// Finishes engine work that has come due, DMA before drawing. Bus memory accesses call it first,
// so they see the results of work already finished by then.
void Chip::Impl::RunDue() {
  const EngineClock clock = Clock();
  dma.Complete(Dma());
  draw.Complete(Video(), counters, faults, clock);
}

uint32_t Chip::Impl::ReadRegister(uint32_t r, bool busRead) {
  if (r >= reg::kRegisterSpaceSize) return kStray;
  if (r == reg::kDrawBusy) return draw.Busy(busRead, faults);
  if (r == reg::kDrawCommand) return 0;
  if (InWindow(r, PixelPll::kWindowFirst, PixelPll::kWindowLast)) {
    uint32_t value;
    // An offset in the window that the PLL block does not claim falls through to the register
    // file.
    if (pll.Read(r, &value)) return value;
  }
  if (HdmiBlock::PortOf(r) >= 0) {
    if (HdmiBlock::IsLockStatus(r)) {
      // Lock is worked out at each read from the registers, the time and the pixel clock; it is
      // never a stored value.
      bool locked = hdmi.Locked(static_cast<uint32_t>(HdmiBlock::PortOf(r)), registers, faults, NowNs(),
                                pll.ClockHz(kHdmiPixelPll));
      return locked ? reg::kHdmiPhyLocked : 0;
    }
    // HDMI block registers are one byte wide: a stored 0x1234 would read as 0x34. Writes are
    // masked the same way.
    return registers.Read(r) & 0xFF;
  }
  return registers.Read(r);
}

// With busWrite false (PokeRegister) the read-only rule for the GPU status and the HDMI block and
// port-reset hooks are skipped, so a caller can set state the bus could not.
void Chip::Impl::WriteRegister(uint32_t r, uint32_t value, bool busWrite) {
  if (r >= reg::kRegisterSpaceSize) {
    ++counters.strayAccesses;
    return;
  }
  if (r == reg::kGpuStatus && busWrite) return;  // read-only to the bus
  if (r == reg::kDrawBusy) return;
  if (r == reg::kDrawCommand) {
    // The command goes straight to the draw engine and is not stored, which is why reading this
    // register gives 0.
    draw.Command(value, Video(), counters, faults, Clock());
    return;
  }
  if (InWindow(r, PixelPll::kWindowFirst, PixelPll::kWindowLast) && pll.Write(r, value)) return;
  if (const int32_t port = HdmiBlock::PortOf(r); port >= 0) {
    if (HdmiBlock::IsLockStatus(r)) return;
    value &= 0xFF;
    // The HDMI block can refuse a bus write, and the register then keeps its old value.
    if (busWrite && !hdmi.OnBlockWrite(static_cast<uint32_t>(port), r, value)) return;
  }
  // These hooks compare the old value with the new one, so they must run before the register file
  // is overwritten.
  if (r == reg::kHdmiPortReset && busWrite) hdmi.OnPortResetWrite(registers.Read(r), value);
  if (r == reg::kPhyEnable) hdmi.OnPhyEnableWrite(registers.Read(r), value, NowNs());
  if (!registers.Write(r, value)) ++counters.strayAccesses;
  // Runs after the store, and also when the register file refused the write.
  display.OnWrite(r, value);
}

uint32_t Chip::Impl::ReadPcie(uint32_t o) {
  if (inbound.Owns(o)) return inbound.Read(o, faults.inboundReadbackNeverMatches);
  if (dma.Owns(o)) return dma.Read(o);
  // The kPcieSpace bit marks the offset as a PCIe one, apart from the register BAR's offsets in
  // the shared file.
  return registers.Read(o | RegisterFile::kPcieSpace);
}

void Chip::Impl::WritePcie(uint32_t o, uint32_t value) {
  if (inbound.Owns(o)) {
    inbound.Write(o, value);
  } else if (dma.Owns(o)) {
    dma.Write(o, value, Dma());
  } else if (!registers.Write(o | RegisterFile::kPcieSpace, value)) {
    ++counters.strayAccesses;
  }
}

const ChipConfig& Chip::Config() const { return *impl().config; }

BarInfo Chip::Bar(uint8_t barIndex) const { return impl().configSpace.Bar(barIndex); }
uint8_t Chip::RegisterBarIndex() const { return impl().registerBar; }
uint8_t Chip::PcieBarIndex() const { return impl().pcieBar; }

uint32_t Chip::ConfigRead(uint32_t offset, uint32_t bytes) { return impl().configSpace.Read(offset, bytes); }
void Chip::ConfigWrite(uint32_t offset, uint32_t bytes, uint32_t value) {
  // Due work completes under the old command register, before this write can change bus mastering.
  impl().RunDue();
  impl().configSpace.Write(offset, bytes, value);
}

bool Chip::DecodesMemory() const { return (impl().configSpace.Command() & kCommandMemorySpace) != 0; }
bool Chip::MastersBus() const { return (impl().configSpace.Command() & kCommandBusMaster) != 0; }

// Follows the inbound region's current target, so reprogramming that region moves what the BAR
// shows.
uint64_t Chip::RegisterBarDeviceAddress(uint64_t barOffset) const {
  const Impl& s = impl();
  return s.inbound.Target(s.registerRegion) + barOffset;
}

bool Chip::RegisterOffsetOf(uint64_t barOffset, uint32_t* registerOffset) const {
  uint64_t device = RegisterBarDeviceAddress(barOffset);
  // The first test keeps the unsigned subtraction from wrapping for addresses below the base.
  if (device < reg::kRegisterDeviceBase || device - reg::kRegisterDeviceBase >= reg::kRegisterSpaceSize) {
    return false;
  }
  *registerOffset = static_cast<uint32_t>(device - reg::kRegisterDeviceBase);
  return true;
}

// False means the access itself is invalid (no such BAR, out of range, bad width or alignment) and
// leaves value alone. Refused decoding and stray registers still return true, with all ones.
bool Chip::MemRead(uint8_t barIndex, uint64_t offset, uint32_t bytes, uint64_t* value) {
  Impl& s = impl();
  s.RunDue();
  const BarInfo bar = s.configSpace.Bar(barIndex);
  // Comparing with length - offset avoids overflow in offset + bytes: in a 0x1000-byte BAR, 4
  // bytes at 0xFFC pass and 8 do not.
  if (bar.kind == BarKind::None || offset >= bar.length || bytes > bar.length - offset) return false;
  if (!DecodesMemory()) {
    // The result is all ones in the access width, such as 0xFFFF for 2 bytes. Eight bytes are
    // handled apart because shifting a 64-bit value by 64 is undefined.
    ++s.counters.decodeRefused;
    *value = bytes >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * bytes)) - 1;
    return true;
  }
  switch (bar.kind) {
    case BarKind::Video: {
      if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8) return false;
      VideoMemoryView video = s.Video();
      if (!video.Contains(offset, bytes)) return false;
      // Zeroed first because a narrow read fills only some of its bytes.
      uint64_t v = 0;
      __builtin_memcpy(&v, video.bytes + offset, bytes);
      *value = v;
      return true;
    }
    case BarKind::Registers: {
      if (bytes != 4 || (offset & 3)) return false;
      uint32_t r;
      if (!RegisterOffsetOf(offset, &r)) {
        ++s.counters.strayAccesses;
        *value = kStray;
        return true;
      }
      *value = s.ReadRegister(r, true);
      return true;
    }
    case BarKind::Pcie:
      if (bytes != 4 || (offset & 3)) return false;
      *value = s.ReadPcie(static_cast<uint32_t>(offset));
      return true;
    case BarKind::VbeControl:
      if (bytes != 1 && bytes != 2 && bytes != 4) return false;
      *value = 0;
      return true;
    case BarKind::None:
      break;
  }
  return false;
}

bool Chip::MemWrite(uint8_t barIndex, uint64_t offset, uint32_t bytes, uint64_t value) {
  Impl& s = impl();
  s.RunDue();
  const BarInfo bar = s.configSpace.Bar(barIndex);
  if (bar.kind == BarKind::None || offset >= bar.length || bytes > bar.length - offset) return false;
  if (!DecodesMemory()) {
    // The write is dropped and counted, yet reported as completed, matching MemRead.
    ++s.counters.decodeRefused;
    return true;
  }
  switch (bar.kind) {
    case BarKind::Video: {
      if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8) return false;
      VideoMemoryView video = s.Video();
      if (!video.Contains(offset, bytes)) return false;
      __builtin_memcpy(video.bytes + offset, &value, bytes);
      return true;
    }
    case BarKind::Registers: {
      if (bytes != 4 || (offset & 3)) return false;
      uint32_t r;
      if (!RegisterOffsetOf(offset, &r)) {
        ++s.counters.strayAccesses;
        return true;
      }
      s.WriteRegister(r, static_cast<uint32_t>(value), true);
      return true;
    }
    case BarKind::Pcie:
      if (bytes != 4 || (offset & 3)) return false;
      s.WritePcie(static_cast<uint32_t>(offset), static_cast<uint32_t>(value));
      return true;
    case BarKind::VbeControl:
      // Writes of a valid width are accepted and discarded; reads give 0.
      return bytes == 1 || bytes == 2 || bytes == 4;
    case BarKind::None:
      break;
  }
  return false;
}

// Peeks do not run due work themselves, so call this first to see its results through them.
void Chip::Sync() { impl().RunDue(); }

uint32_t Chip::PeekRegister(uint32_t registerOffset) const {
  // Only the busy countdown changes on a read, and a peek leaves it alone.
  return const_cast<Impl&>(impl()).ReadRegister(registerOffset, false);
}

void Chip::PokeRegister(uint32_t registerOffset, uint32_t value) { impl().WriteRegister(registerOffset, value, false); }

uint64_t Chip::InboundTarget(uint32_t regionNumber) const { return impl().inbound.Target(regionNumber); }

PllState Chip::Pll(uint32_t pllId) const { return impl().pll.State(pllId); }

ScanoutGeometry Chip::Scanout(uint32_t channel) const {
  const Impl& s = impl();
  // Channel n is clocked by PLL n + 1, so channel 0 uses PLL 1, the one kHdmiPixelPll names.
  return s.display.Scanout(channel, s.registers, s.pll.ClockHz(channel + 1));
}

HdmiSignal Chip::HdmiPort(uint32_t port) const {
  const Impl& s = impl();
  return s.hdmi.Signal(port, s.registers, s.faults, s.NowNs(), s.pll.ClockHz(kHdmiPixelPll));
}

uint8_t* Chip::VideoMemory() const { return impl().config->videoMemory; }
uint64_t Chip::VideoMemoryBytes() const { return impl().Video().size; }

ChipFaults& Chip::Faults() { return impl().faults; }
ChipCounters& Chip::Counters() { return impl().counters; }

}  // namespace vx
