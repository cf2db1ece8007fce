// SPDX-License-Identifier: BSD-2-Clause-Patent
// An EFI_PCI_IO_PROTOCOL served by the VX5310 chip model. Freestanding, so it
// serves the host simulator and an emulated board inside real firmware alike.
// Descriptor buffers from GetBarAttributes come from gBS->AllocatePool.
#pragma once

#include <stdint.h>

#include "sim/vx5310/Chip.h"
#include "uefi/Protocol/PciIo.h"

namespace vx {

enum class TraceSpace : uint8_t { Cfg, Reg, Pcie, Vram, Other };

// One PCI I/O access as a bus analyser would show it. A Mem call with a
// count above 1 (a fill or a block) is one event with count > 1.
struct TraceEvent {
  TraceSpace space;
  bool write;
  uint64_t offset;  // cfg: config offset; reg: chip register offset after the inbound window; else BAR offset
  uint64_t value;   // first value
  uint64_t count;   // elements
  bool fill;        // EfiPciIoWidthFill*
  uint8_t bar;
  uint32_t width;  // bytes per element
  // Made by the platform's bus driver for a protocol call (the command
  // register cycles of Attributes), not asked for by the caller.
  bool byPlatform = false;
};

enum class MapMode : uint8_t {
  Identity,  // device address = processor address
  Offset,    // device address = processor address + mapOffset
  Fail,      // Map returns EFI_OUT_OF_RESOURCES
  // Through a pool buffer, as IOMMU and encrypted-memory platforms do: a
  // bus-master read is copied in on Map; a bus-master write hands out a
  // buffer of kBounceFill bytes and copies the whole mapped span back on
  // Unmap; a common buffer is refused (EFI_UNSUPPORTED).
  Bounce,
  // Device addresses inside the chip's video window [1 GiB, 2 GiB): the
  // processor address modulo 1 GiB, from 1 GiB. What an identity-mapped
  // platform whose memory starts at 1 GiB (AArch64 virt) gives for it; the
  // chip decodes those addresses as its own video memory, so its DMA engine
  // cannot reach the buffer. busOffset does not apply.
  Window,
};

inline constexpr uint8_t kBounceFill = 0xAA;

struct BoardFaults {
  uint64_t failPciIoCall = 0;         // fail the Nth PCI I/O protocol call from now (1-based), 0: never;
                                      // counts down to 0, so it fires once
  uint64_t failPciIoRepeat = 0;       // calls failed right after the Nth one as well (a fault that
                                      // outlasts one retry); test-only, no fault word
  bool failAttributeEnable = false;   // Attributes(Enable) returns EFI_UNSUPPORTED
  uint32_t failAttributeDisable = 0;  // the next N Attributes(Disable) calls return EFI_UNSUPPORTED;
                                      // test-only, no fault word
  // Another display of the platform holds the legacy VGA ranges: as a PCI
  // bus driver gives them to one device only, Attributes(Enable or Set)
  // asking for VGA memory or I/O returns EFI_UNSUPPORTED. Test-only, no fault word.
  bool vgaHeldElsewhere = false;
  uint32_t failGetBarAttributesMask =
      0;  // bit i: GetBarAttributes of the BAR in slot i returns EFI_DEVICE_ERROR
  MapMode mapMode = MapMode::Identity;
  uint64_t mapOffset = 0;     // e.g. 0x100000000 to place device addresses above 4 GiB
  uint64_t mapLimit = 0;      // Map maps at most this many bytes per call (with any mode), 0: all asked for
  uint64_t mapOverstate = 0;  // Map reports this many bytes more than it mapped (a faulty platform)
  // Map of a common buffer returns EFI_UNSUPPORTED (a platform that cannot
  // keep one coherent for the device); test-only, no fault word.
  bool refuseCommonBuffer = false;
  // Nonzero: Map places its mapping at this device address, whatever the
  // mode would (a platform's window, for tests of its edges); test-only, no fault word.
  uint64_t mapAt = 0;
  // A surprise-removed device: every read of its memory or configuration
  // space answers all ones, every write is dropped, it masters no bus cycle.
  // The platform's side (Map, Unmap, GetBarAttributes, attributes kept)
  // goes on working.
  bool gone = false;
  uint64_t goneAfter = 0;  // gone after this many more PCI I/O calls, 0: not counting
  // A platform that reports a gone device's configuration reads as errors
  // instead of all ones (memory reads still answer all ones); test-only, no fault word.
  bool goneConfigReadsFail = false;
};

struct BoardCounters {
  uint64_t pciIoCalls = 0;
  uint64_t memReads = 0, memWrites = 0;  // elements accessed
  uint64_t cfgReads = 0, cfgWrites = 0;
  uint64_t maps = 0, unmaps = 0;
  uint64_t liveMappings = 0;       // bus-master read or write mappings live now
  uint64_t liveCommonBuffers = 0;  // common-buffer mappings live now
  uint64_t shortMaps = 0;          // Maps that mapped fewer bytes than asked for
  uint64_t refusedMaps = 0;        // Maps the platform refused (MapMode::Fail)
  uint64_t dmaFaults = 0;          // transfers to or from unmapped host memory
  uint64_t goneReads = 0;          // reads a gone device answered with all ones
  uint64_t goneWrites = 0;         // writes a gone device dropped
  // The first call the injected failure took: its number (from 1, 0: none) and member ("Mem.Read").
  uint64_t firstFailedCall = 0;
  const char* firstFailedMember = nullptr;
};

class BoardPciIo {
 public:
  // Must be the first member: the protocol pointer is the board pointer.
  EFI_PCI_IO_PROTOCOL protocol;

  // Device number is what GetLocation reports. Pool and pages come from
  // bootServices, or from gBS at call time when it is null.
  void Init(Chip* chip, uint64_t supportedAttributes, uint8_t deviceNumber = 0,
            EFI_BOOT_SERVICES* bootServices = nullptr);
  Chip* chip() const { return chip_; }
  // The call after which a gone-after fault took the device away (from 1; 0:
  // it was gone from the start, or never went).
  uint64_t LastCallBeforeGone() const { return lastCallBeforeGone_; }

  // The chip's view of host memory, for ChipConfig::host: it reaches host
  // memory only inside a live mapping whose direction allows the transfer.
  // Valid before Init (it only captures this board).
  HostMemoryPort HostPort();

  // The PCI I/O BAR index of a configuration-header BAR slot, as a platform's
  // PCI bus driver numbers BARs: one index per BAR, a 64-bit BAR taking its
  // two slots under one index (the 64-bit board: video 0, PCIe block 1,
  // registers 2). The protocol's BarIndex arguments are these indexes.
  uint8_t PciIoBarIndex(uint8_t slot) const;

  // Mem.Read/Mem.Write polls made by PollMem before it gives up.
  static constexpr uint32_t kMaxPollReads = 4096;

  // Virtual time the bus has taken: a read holds the processor for its
  // completion, about a microsecond; posted writes cost it nothing. The host
  // board adds this to the firmware's clock to make the chip's clock, so
  // polls take time as they do on a real link.
  static constexpr uint64_t kReadRoundTripNs = 1000;
  uint64_t busTimeNs = 0;
  // The board's figures, changed for a slower link or an IOMMU: what each
  // read holds the processor, and what each Map and Unmap does.
  uint64_t readRoundTripNs = kReadRoundTripNs;
  uint64_t mapNs = 0;

  // The host bridge's translation: host memory sits at device address
  // processor address + busOffset (0 on an identity-mapped platform), under
  // whatever the map mode does. Kept by Init.
  uint64_t busOffset = 0;

  BoardFaults faults;
  BoardCounters counters;
  uint64_t attributes = 0;  // current PCI attributes

  // Observer of every access, in order (the host trace, the firmware Blt counters).
  void (*observer)(void* context, const TraceEvent& event) = nullptr;
  void* observerContext = nullptr;
  // Called as every PCI I/O call begins, before it does anything, with the
  // call's number (counters.pciIoCalls): a test makes a timer come due there.
  void (*callHook)(void* context, uint64_t call) = nullptr;
  void* callHookContext = nullptr;

  static constexpr uint32_t kMaxMappings = 64;
  struct Mapping {
    bool live;
    uint64_t hostAddress;
    uint64_t deviceAddress;
    uint64_t bytes;
    uint32_t operation;
    uint64_t bounce;  // pool buffer the device reaches instead of hostAddress, 0: none
  };
  Mapping mappings[kMaxMappings];

 private:
  Chip* chip_ = nullptr;
  uint64_t supported_ = 0;
  uint8_t deviceNumber_ = 0;
  EFI_BOOT_SERVICES* bootServices_ = nullptr;
  uint64_t lastCallBeforeGone_ = 0;  // the call after which gone-after took the device away
  friend struct BoardPciIoCall;
  friend struct BoardPciIoAccess;
  friend struct BoardPciIoMapping;
};

}  // namespace vx
