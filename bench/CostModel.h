// SPDX-License-Identifier: BSD-2-Clause-Patent
// Prices bus-access counts in modeled time. The figures are typical of a
// PCIe Gen2 x4 or Gen3 device behind a root complex; docs/performance.md
// says where each comes from. Pure arithmetic, no I/O.
//
// The price is what the processor waits through, taken serially: every PCI
// I/O call, every posted write, every read round trip (each completion poll,
// the ones that found the engine done and the ones that did not), every
// Stall, every Map and Unmap, the driver's copies through its staging
// buffer. The engines' own time is what the polls and
// stalls waited out on the simulated board, whose chip runs its engines at
// the figures it was made with (BoardEngineFigures by default); what the
// model prices beyond those (the fetch of each list element) adds its time.
#pragma once

#include <cstdint>

namespace vxbench {

struct CostModel {
  double pciIoCallNs = 50;         // protocol call and root-bridge bookkeeping, per call
  double mapNs = 50;               // one Map or one Unmap (identity mapping; an IOMMU's takes microseconds)
  double postedWriteNs = 100;      // one uncached 32-bit store reaching the link
  double readRoundTripNs = 1000;   // non-posted read (or config write) completion
  double dmaStartNs = 1000;        // engine's first fetch of a transfer
  double dmaDescriptorNs = 50;     // engine's fetch of one list element from video memory
  double dmaBytesPerNs = 2.0;      // Gen2 x4 payload, 2 GB/s
  double dmaPayloadShare = 1.0;    // payload bytes per byte on the link (TLP headers)
  double engineBytesPerNs = 8.0;   // drawing engine on local video memory (assumed)
  double wcWriteBytesPerNs = 1.0;  // processor write-combined stores to a BAR, 1 GB/s
  double uncachedStoreBytes = 4;   // bytes per uncached processor store: one posted write
  uint32_t uncachedReadBytes = 8;  // bytes per uncached processor read of a BAR
  double hostCopyBytesPerNs = 10;  // processor copy within host memory (a shadow, the driver's staging)
};

// The engine timing of the default board's chip (the chip model's default
// engine rates): a DMA transfer starts in 1 us and moves 2 bytes a
// nanosecond, list elements cost nothing extra; the drawing engine moves 8
// bytes a nanosecond. A board made with other rates has its own figures.
inline CostModel BoardEngineFigures() {
  CostModel m;
  m.dmaStartNs = 1000;
  m.dmaDescriptorNs = 0;
  m.dmaBytesPerNs = 2.0;
  m.dmaPayloadShare = 1.0;
  m.engineBytesPerNs = 8.0;
  return m;
}

// What one operation did, as the board and the chip model counted it.
struct AccessCounts {
  uint64_t pciIoCalls = 0;
  uint64_t cfgReads = 0, cfgWrites = 0;
  uint64_t regReads = 0, regWrites = 0;
  uint64_t pcieReads = 0, pcieWrites = 0;
  uint64_t vramReads = 0, vramWrites = 0;  // elements of 4 bytes
  uint64_t vramCalls = 0;                  // Mem calls that reached video memory
  uint64_t maps = 0, unmaps = 0;
  uint64_t dmaTransfers = 0, dmaBytes = 0, dmaDescriptors = 0;
  uint64_t drawPixels = 0, drawLists = 0, drawCopyPixels = 0;
  // Measured on the simulated board, whose engines take their time: the
  // completion polls, those that found the engine still at work, the driver's
  // Stall calls and the time they took, and the virtual time that passed
  // (Stall plus bus reads).
  uint64_t polls = 0, pollMisses = 0, stalls = 0;
  uint64_t stallNs = 0;
  uint64_t virtualNs = 0;

  AccessCounts& operator+=(const AccessCounts& o) {
    pciIoCalls += o.pciIoCalls;
    cfgReads += o.cfgReads, cfgWrites += o.cfgWrites;
    regReads += o.regReads, regWrites += o.regWrites;
    pcieReads += o.pcieReads, pcieWrites += o.pcieWrites;
    vramReads += o.vramReads, vramWrites += o.vramWrites, vramCalls += o.vramCalls;
    maps += o.maps, unmaps += o.unmaps;
    dmaTransfers += o.dmaTransfers, dmaBytes += o.dmaBytes, dmaDescriptors += o.dmaDescriptors;
    drawPixels += o.drawPixels, drawLists += o.drawLists, drawCopyPixels += o.drawCopyPixels;
    polls += o.polls, pollMisses += o.pollMisses, stalls += o.stalls, stallNs += o.stallNs;
    virtualNs += o.virtualNs;
    return *this;
  }

  uint64_t BusReads() const { return cfgReads + regReads + pcieReads + vramReads; }
  uint64_t BusWrites() const { return cfgWrites + regWrites + pcieWrites + vramWrites; }
  // Pixel bytes that cross the link, by DMA or by processor access to video memory.
  uint64_t BusPixelBytes() const { return dmaBytes + 4 * (vramReads + vramWrites); }
  // Bytes the drawing engine reads and writes in video memory.
  uint64_t EnginePixelBytes() const { return 4 * drawPixels + 4 * drawCopyPixels; }
};

// The processor's time on the bus: calls, Map and Unmap, posted writes, read
// round trips (every poll among them; configuration writes are non-posted).
inline double BusNs(const AccessCounts& c, const CostModel& m) {
  const uint64_t mapCalls = c.maps + c.unmaps;
  return static_cast<double>(c.pciIoCalls - mapCalls) * m.pciIoCallNs +
         static_cast<double>(mapCalls) * m.mapNs +
         static_cast<double>(c.regWrites + c.pcieWrites + c.vramWrites) * m.postedWriteNs +
         static_cast<double>(c.BusReads() + c.cfgWrites) * m.readRoundTripNs;
}

// The part of BusNs that is pixel data moved by the processor (the mode set's clear by writes).
inline double VramNs(const AccessCounts& c, const CostModel& m) {
  return static_cast<double>(c.vramCalls) * m.pciIoCallNs + static_cast<double>(c.vramWrites) * m.postedWriteNs +
         static_cast<double>(c.vramReads) * m.readRoundTripNs;
}

inline double StallNs(const AccessCounts& c) { return static_cast<double>(c.stallNs); }

// The engines' own work: DMA starts, list elements, payload; drawing-engine bytes.
inline double EngineWorkNs(const AccessCounts& c, const CostModel& m) {
  return static_cast<double>(c.dmaTransfers) * m.dmaStartNs +
         static_cast<double>(c.dmaDescriptors) * m.dmaDescriptorNs +
         static_cast<double>(c.dmaBytes) / (m.dmaBytesPerNs * m.dmaPayloadShare) +
         static_cast<double>(c.EnginePixelBytes()) / m.engineBytesPerNs;
}

// Engine time beyond what the board's polls and stalls waited out, on a
// board whose chip runs its engines at board's figures.
inline double EngineExtraNs(const AccessCounts& c, const CostModel& m,
                            const CostModel& board = BoardEngineFigures()) {
  const double extra = EngineWorkNs(c, m) - EngineWorkNs(c, board);
  return extra > 0 ? extra : 0;
}

// The driver's copies between the caller's rows and its staging buffer: every
// byte a DMA transfer moves is copied once in host memory, in before a
// transfer from the host, out after one to the host.
inline double StagingCopyNs(const AccessCounts& c, const CostModel& m) {
  return static_cast<double>(c.dmaBytes) / m.hostCopyBytesPerNs;
}

inline double DriverNs(const AccessCounts& c, const CostModel& m,
                       const CostModel& board = BoardEngineFigures()) {
  return BusNs(c, m) + StallNs(c) + EngineExtraNs(c, m, board) + StagingCopyNs(c, m);
}

// The same register work without the engines: what a driver that moves
// pixels with the processor still does for a mode set (its clear priced apart).
inline double ControlNs(const AccessCounts& c, const CostModel& m) {
  return BusNs(c, m) - VramNs(c, m) - static_cast<double>(c.polls) * (m.readRoundTripNs + m.pciIoCallNs) +
         StallNs(c);
}

// What the processor pays to move the same pixels itself, in one of three forms.
enum class CpuPixelWork { WriteOnly, ReadOnly, ReadAndWrite };
enum class CpuForm {
  Uncached,        // the frame buffer mapped uncached: every 32-bit store a posted write
  WriteCombined,   // write-combined stores; reads of the frame buffer uncached
  ShadowedWc,      // write-combined stores plus a copy of the screen in host memory, read instead
};

inline double CpuPixelNs(CpuPixelWork work, uint64_t bytes, const CostModel& m,
                         CpuForm form = CpuForm::WriteCombined) {
  const double b = static_cast<double>(bytes);
  const double reads = static_cast<double>((bytes + m.uncachedReadBytes - 1) / m.uncachedReadBytes);
  const double readNs = form == CpuForm::ShadowedWc ? b / m.hostCopyBytesPerNs : reads * m.readRoundTripNs;
  double writeNs = 0;
  switch (form) {
    case CpuForm::Uncached:
      writeNs = b / m.uncachedStoreBytes * m.postedWriteNs;
      break;
    case CpuForm::WriteCombined:
      writeNs = b / m.wcWriteBytesPerNs;
      break;
    case CpuForm::ShadowedWc:  // the shadow is written too
      writeNs = b / m.wcWriteBytesPerNs + b / m.hostCopyBytesPerNs;
      break;
  }
  switch (work) {
    case CpuPixelWork::WriteOnly:
      return writeNs;
    case CpuPixelWork::ReadOnly:
      return readNs;
    case CpuPixelWork::ReadAndWrite:
      // With a shadow, a screen-to-screen copy is a copy in the shadow plus a write of the screen.
      return readNs + writeNs - (form == CpuForm::ShadowedWc ? b / m.hostCopyBytesPerNs : 0);
  }
  return 0;
}

}  // namespace vxbench
