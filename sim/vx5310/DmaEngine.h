// SPDX-License-Identifier: BSD-2-Clause-Patent
// DMA engine of the PCIe controller: a to-host and a from-host direction,
// each with its own channel-0 register bank behind the channel-select register.
#pragma once

#include <stdint.h>

#include "sim/vx5310/Chip.h"
#include "sim/vx5310/VideoMemory.h"

namespace vx {

struct DmaContext {
  VideoMemoryView video;
  const HostMemoryPort* host;
  ChipCounters* counters;
  const ChipFaults* faults;
  EngineClock clock;
  bool busMaster;  // command register: the engine may issue host-memory cycles
};

class DmaEngine {
 public:
  enum Direction : uint32_t { kToHost = 0, kFromHost = 1, kDirections = 2 };

  void Init();
  bool Owns(uint32_t pcieOffset) const;
  uint32_t Read(uint32_t pcieOffset) const;
  void Write(uint32_t pcieOffset, uint32_t value, const DmaContext& context);
  // Finishes every transfer whose time has come: the bytes move, then the done bit rises.
  void Complete(const DmaContext& context);
  bool Busy(Direction direction) const { return jobs_[direction].busy; }

 private:
  struct Bank {
    uint32_t ctrl, reserved74, size, srcLow, srcHigh, dstLow, dstHigh, listLow, listHigh;
  };
  struct Port {
    uint32_t enable, mask, status;
  };
  // A started transfer: the channel bank as the doorbell found it.
  struct Job {
    bool busy;
    uint64_t doneAtNs;
    Bank bank;
  };
  Direction SelectedBank() const;
  void Start(Direction direction, const DmaContext& context);
  void Finish(Direction direction, const DmaContext& context);
  bool Move(uint64_t destination, uint64_t source, uint64_t length, const DmaContext& context);
  // Walks a list of any length; a walk longer than video memory holds
  // elements and links is a list that loops, and ends as a fault. move
  // false only walks the list and adds up its bytes; elements, when given,
  // counts the data elements, packets the link packets that carry them.
  bool RunList(uint64_t address, const DmaContext& c, uint64_t* bytes, bool move,
               uint64_t* elements = nullptr, uint64_t* packets = nullptr);

  uint32_t select_;
  Bank banks_[kDirections];
  Port ports_[kDirections];
  Job jobs_[kDirections];
};

}  // namespace vx
