// SPDX-License-Identifier: BSD-2-Clause-Patent
// Prices bus-access counts in modeled time. The figures are typical of a
// PCIe Gen2 x4 or Gen3 device behind a root complex; docs/performance.md
// says where each comes from. Pure arithmetic, no I/O.
#pragma once

#include <cstdint>

namespace vxbench {

struct CostModel {
  double pciIoCallNs = 50;         // protocol call and root-bridge bookkeeping, per call
  double postedWriteNs = 100;      // one uncached 32-bit store reaching the link
  double readRoundTripNs = 1000;   // non-posted read (or config write) completion
  double dmaStartNs = 1000;        // engine's first fetch of a transfer
  double dmaBytesPerNs = 2.0;      // Gen2 x4 payload, 2 GB/s
  double engineBytesPerNs = 8.0;   // drawing engine on local video memory (assumed)
  double wcWriteBytesPerNs = 1.0;  // processor write-combined stores to a BAR, 1 GB/s
  uint32_t uncachedReadBytes = 8;  // bytes per uncached processor read of a BAR
};

// What one operation did, as the board and the chip model counted it.
struct AccessCounts {
  uint64_t pciIoCalls = 0;
  uint64_t cfgReads = 0, cfgWrites = 0;
  uint64_t regReads = 0, regWrites = 0;
  uint64_t pcieReads = 0, pcieWrites = 0;
  uint64_t vramReads = 0, vramWrites = 0;  // elements of 4 bytes
  uint64_t vramCalls = 0;                  // Mem calls that reached video memory
  uint64_t maps = 0, unmaps = 0;
  uint64_t dmaTransfers = 0, dmaBytes = 0;
  uint64_t drawPixels = 0, drawLists = 0, drawCopyPixels = 0;
  // Measured on the simulated board, whose engines take their time: the
  // completion polls, those that found the engine still at work, the driver's
  // Stall calls, and the virtual time that passed (Stall plus bus reads).
  uint64_t polls = 0, pollMisses = 0, stalls = 0;
  uint64_t virtualNs = 0;

  uint64_t BusReads() const { return cfgReads + regReads + pcieReads + vramReads; }
  uint64_t BusWrites() const { return cfgWrites + regWrites + pcieWrites + vramWrites; }
  // Pixel bytes that cross the link, by DMA or by processor access to video memory.
  uint64_t BusPixelBytes() const { return dmaBytes + 4 * (vramReads + vramWrites); }
  // Bytes the drawing engine reads and writes in video memory.
  uint64_t EnginePixelBytes() const { return 4 * drawPixels + 4 * drawCopyPixels; }
};

// Register programming, polls and config cycles: everything but pixel data.
// The completion polls that missed overlap the engines' own time, which the
// engine and DMA terms price, so they are left out here; the benchmarks
// report them as measured.
inline double ControlNs(const AccessCounts& c, const CostModel& m) {
  const uint64_t calls = c.pciIoCalls - c.vramCalls - c.pollMisses;
  return static_cast<double>(calls) * m.pciIoCallNs +
         static_cast<double>(c.regWrites + c.pcieWrites) * m.postedWriteNs +
         static_cast<double>(c.regReads + c.pcieReads + c.cfgReads + c.cfgWrites - c.pollMisses) *
             m.readRoundTripNs;
}

// Pixel data on the bus as this driver moves it: DMA, plus the processor's
// uncached Mem accesses to video memory (the mode-set clear).
inline double BusPixelNs(const AccessCounts& c, const CostModel& m) {
  return static_cast<double>(c.vramCalls) * m.pciIoCallNs +
         static_cast<double>(c.vramWrites) * m.postedWriteNs +
         static_cast<double>(c.vramReads) * m.readRoundTripNs +
         static_cast<double>(c.dmaTransfers) * m.dmaStartNs +
         static_cast<double>(c.dmaBytes) / m.dmaBytesPerNs;
}

inline double BusNs(const AccessCounts& c, const CostModel& m) { return ControlNs(c, m) + BusPixelNs(c, m); }

// The drawing engine's own work in video memory, which the busy poll waits out.
inline double EngineNs(const AccessCounts& c, const CostModel& m) {
  return static_cast<double>(c.EnginePixelBytes()) / m.engineBytesPerNs;
}

inline double DriverNs(const AccessCounts& c, const CostModel& m) { return BusNs(c, m) + EngineNs(c, m); }

// What the processor pays to move the same pixels itself over the same bus.
enum class CpuPixelWork { WriteOnly, ReadOnly, ReadAndWrite };

inline double CpuPixelNs(CpuPixelWork work, uint64_t bytes, const CostModel& m) {
  const double reads = static_cast<double>((bytes + m.uncachedReadBytes - 1) / m.uncachedReadBytes);
  const double readNs = reads * m.readRoundTripNs;
  const double writeNs = static_cast<double>(bytes) / m.wcWriteBytesPerNs;
  switch (work) {
    case CpuPixelWork::WriteOnly:
      return writeNs;
    case CpuPixelWork::ReadOnly:
      return readNs;
    case CpuPixelWork::ReadAndWrite:
      return readNs + writeNs;
  }
  return 0;
}

}  // namespace vxbench
