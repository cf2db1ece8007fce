// SPDX-License-Identifier: BSD-2-Clause-Patent
// The VX5310 chip model: the stand-in for the hardware behind the PCI I/O
// protocol. Freestanding (no exceptions, no allocation of its own, no
// globals with constructors): video memory and the host-memory side of DMA
// are handed to it, so the same core runs in the host simulator and inside
// real firmware as an emulated board.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vx {

enum class Board : uint8_t {
  Bar64 = 0,     // 64-bit BARs: video BAR 0 (64-bit), PCIe block BAR 2, registers BAR 3
  Bar32 = 1,     // 32-bit BARs: video BAR 0, registers BAR 1, PCIe block BAR 3
  Embedded = 2,  // 64 MiB video BAR 0, registers BAR 2, PCIe block BAR 4
};

// Host memory as the chip's bus master sees it. The board implements it and
// decides which device addresses are mapped; a transfer outside a live
// mapping returns false and the chip records a DMA fault.
struct HostMemoryPort {
  void* context = nullptr;
  bool (*read)(void* context, uint64_t deviceAddress, void* destination, uint64_t length) = nullptr;
  bool (*write)(void* context, uint64_t deviceAddress, const void* source, uint64_t length) = nullptr;
};

// Virtual time source (nanoseconds): the PHY settle model and the engines,
// which finish a transfer or a command list only once its time has passed.
// A chip without one runs its engines at once.
struct TimeSource {
  void* context = nullptr;
  uint64_t (*nowNs)(void* context) = nullptr;
};

// How fast the engines run: a property of the part and of the link it sits
// on, fixed when the chip is made (no register sets it). The defaults are
// the VX5310 on a Gen2 x4 link: a DMA transfer's first fetch takes 1 us,
// then the link moves 2,000 bytes a microsecond of payload; the drawing
// engine reaches video memory at 8,000 bytes a microsecond. A link that
// spends overhead bytes (header, LCRC, framing) per packet carries each
// element of a transfer in packets of at most payload bytes.
struct EngineRates {
  uint64_t dmaStartNs = 1000;
  uint32_t dmaLinkBytesPerUs = 2000;
  uint32_t dmaPacketPayloadBytes = 256;
  uint32_t dmaPacketOverheadBytes = 0;
  uint32_t drawBytesPerUs = 8000;
};

struct ChipConfig {
  Board board = Board::Bar64;
  uint32_t registerBarBytes = 32u << 20;  // 16 MiB or 32 MiB
  uint8_t* videoMemory = nullptr;         // backing store of BAR 0
  uint64_t videoMemoryBytes = 0;          // BAR 0 length (64 MiB on the embedded board)
  uint64_t bar0Address = 0xC0000000;      // processor address programmed into BAR 0
  uint64_t registerBarAddress = 0xB0000000;
  uint64_t pcieBarAddress = 0xAFFF0000;
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  HostMemoryPort host;
  TimeSource time;
  EngineRates rates;
};

enum class BarKind : uint8_t { None, Video, Registers, Pcie, VbeControl /* Bar32 BAR 2: reads 0 */ };

struct BarInfo {
  BarKind kind = BarKind::None;
  bool is64Bit = false;
  bool prefetchable = false;
  uint64_t address = 0;
  uint64_t length = 0;
};

enum class PhyLockFault : uint8_t {
  None,        // locks when enabled with the band that suits the clock
  Never,       // never locks
  FromAttempt, // locks only from enable attempt k (1-based) of a port
  AfterSettle, // locks only once settleNs of virtual time passed since the enable
};

struct ChipFaults {
  bool inboundReadbackNeverMatches = false;
  PhyLockFault phyLock = PhyLockFault::None;
  uint32_t phyLockFromAttempt = 0;
  uint64_t phyLockSettleNs = 0;
  bool dmaDoneNeverComes = false;
  bool drawBusyNeverClears = false;
  uint32_t drawBusyReads = 0;  // reads of DRAW_ENGINE_BUSY_REG that still show busy after a list
  uint64_t engineExtraNs = 0;  // added to every DMA transfer and drawing-engine list: slow but alive
};

struct PllState {
  uint32_t refDiv = 0, fbIntDiv = 0, fbRacDiv = 0, postDiv1 = 0, postDiv2 = 0, dsmPd = 0, configMode = 0;
  bool latched = false;       // an update write latched these values
  uint64_t outputHz = 0;      // frequency the latched dividers would give (0 if none)
  bool violatesConstraint = false;
  const char* violation = nullptr;  // first broken constraint, for messages
  bool locked = false;              // latched within every constraint: only then does the PLL give a clock
};

struct ScanoutGeometry {
  bool programmed = false;
  uint32_t hActive = 0, vActive = 0, hTotal = 0, vTotal = 0;
  uint32_t hSyncStart = 0, hSyncEnd = 0, vSyncStart = 0, vSyncEnd = 0;
  uint32_t pitchBytes = 0;
  uint64_t videoOffset = 0;    // start of the scanned frame in video memory
  uint64_t pixelClockHz = 0;   // from the channel's PLL: 0 while that PLL is not locked
  double refreshHz = 0;        // pixelClockHz / (hTotal x vTotal)
  bool scanning = false;       // programmed and clocked: the channel scans out
};

// Why an HDMI port sends nothing: its configuration first, then its clock and PHY.
enum class HdmiSilence : uint8_t {
  None,            // the port sends
  NotConfigured,   // no configuration hold was ever released on it
  BracketMissing,  // input timing written outside the configuration hold, not taken
  ResetMissing,    // configured without a soft-reset and a port-reset pulse before
  PllUnlocked,     // pixel PLL 1 gives no clock
  PhyDisabled,     // PHY enable or control bits clear
  BandMismatch,    // PHY band word does not suit the clock PLL 1 gives
  PhyNotLocked,    // right band, but the PHY PLL has not locked (yet)
};
const char* HdmiSilenceText(HdmiSilence why);

struct HdmiSignal {
  uint32_t hActive = 0, vActive = 0, hBlank = 0, vBlank = 0;
  uint32_t hSyncDelay = 0, hSyncWidth = 0, vSyncDelay = 0, vSyncWidth = 0;
  bool hSyncPositive = false, vSyncPositive = false;
  uint32_t frameRateMilliHz = 0;
  uint32_t aspectCode = 0;
  uint32_t vic = 0;
  uint32_t phyBand = 0xFFFFFFFF;  // band whose PLL word is configured, or none
  uint32_t pixelClockMHz = 0;     // from the timing the port was given
  uint32_t inputClockMHz = 0;     // what pixel PLL 1 really gives the port (0: no clock)
  bool held = false;              // HDMI_CONFIG_HOLD_REG not released
  bool enabled = false;           // PHY enable bits set
  bool locked = false;            // PHY PLL locked
  bool sending = false;           // configured, clocked and locked
  HdmiSilence silence = HdmiSilence::NotConfigured;
};

struct ChipCounters {
  uint64_t dmaTransfers = 0;
  uint64_t dmaBytes = 0;
  uint64_t dmaDescriptors = 0;  // list elements the finished list transfers moved
  uint64_t dmaFaults = 0;
  uint64_t drawLists = 0;
  uint64_t drawPixels = 0;
  uint64_t strayAccesses = 0;  // register-BAR accesses that decode to nothing
  uint64_t drawErrors = 0;     // command words the drawing engine could not decode
  uint64_t drawRefused = 0;    // lists whose rectangles lie outside video memory
  uint64_t drawDropped = 0;    // command words written while a list was still running
  uint64_t dmaOverruns = 0;    // doorbells rung while that direction was still busy
  // The command register obeyed: BAR accesses while memory space decoding is
  // off (reads give all ones, writes are dropped), and DMA transfers whose
  // host-memory side was not issued because bus mastering is off.
  uint64_t decodeRefused = 0;
  uint64_t dmaWithoutBusMaster = 0;
};

class Chip {
 public:
  // Sets everything to power-on state. Config must outlive the chip.
  void Init(const ChipConfig& config);

  const ChipConfig& Config() const;
  BarInfo Bar(uint8_t barIndex) const;
  uint8_t RegisterBarIndex() const;
  uint8_t PcieBarIndex() const;

  // PCI configuration space, 1, 2 or 4 bytes at a naturally aligned offset.
  // A write lets the engines finish what is due first: a change of bus
  // mastering takes effect from the present on.
  uint32_t ConfigRead(uint32_t offset, uint32_t bytes);
  void ConfigWrite(uint32_t offset, uint32_t bytes, uint32_t value);

  // Memory space through a BAR. Registers and the PCIe block take 4-byte
  // accesses; video memory takes 1, 2, 4 or 8. False when the access lies
  // outside the BAR or has a width the block does not take. With memory
  // space decoding off in the command register nothing answers: a read
  // gives all ones, a write is lost (both counted in decodeRefused).
  bool MemRead(uint8_t barIndex, uint64_t offset, uint32_t bytes, uint64_t* value);
  bool MemWrite(uint8_t barIndex, uint64_t offset, uint32_t bytes, uint64_t value);
  // Memory space decoding and bus mastering as the command register has them.
  bool DecodesMemory() const;
  bool MastersBus() const;

  // Device address a register-BAR offset reaches through the inbound region,
  // and the chip register offset when it lands in register space.
  uint64_t RegisterBarDeviceAddress(uint64_t barOffset) const;
  bool RegisterOffsetOf(uint64_t barOffset, uint32_t* registerOffset) const;

  // Lets the engines finish what is due by the clock's present; every bus
  // access does the same first.
  void Sync();

  // Direct views for tests and tools (no side effects).
  uint32_t PeekRegister(uint32_t registerOffset) const;
  void PokeRegister(uint32_t registerOffset, uint32_t value);  // e.g. GPU_STATUS_REG
  uint64_t InboundTarget(uint32_t regionNumber) const;
  PllState Pll(uint32_t pllId) const;  // PLL 0 to 7 (display channel n uses PLL n + 1)
  ScanoutGeometry Scanout(uint32_t channel) const;
  HdmiSignal HdmiPort(uint32_t port) const;
  uint8_t* VideoMemory() const;
  uint64_t VideoMemoryBytes() const;

  ChipFaults& Faults();
  ChipCounters& Counters();

 private:
  struct Impl;
  // Storage for the model's state, sized generously; Impl is defined in the
  // model's sources and static_asserted to fit.
  alignas(16) unsigned char storage_[1 << 16];
  Impl& impl();
  const Impl& impl() const;
};

}  // namespace vx
