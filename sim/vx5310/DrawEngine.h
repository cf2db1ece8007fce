// SPDX-License-Identifier: BSD-2-Clause-Patent
// 2D drawing engine: command words arrive one at a time and are decoded as
// lists; a list starts when its closing words arrive and takes the time its
// bytes take in video memory. Words that arrive while a list runs are lost.
#pragma once

#include <stdint.h>

#include "sim/vx5310/Chip.h"
#include "sim/vx5310/VideoMemory.h"

namespace vx {

class DrawEngine {
 public:
  void Init();
  void Command(uint32_t word, VideoMemoryView video, ChipCounters& counters, const ChipFaults& faults,
               const EngineClock& clock);
  // Finishes the running list when its time has come.
  void Complete(VideoMemoryView video, ChipCounters& counters, const ChipFaults& faults,
                const EngineClock& clock);
  // A read of DRAW_ENGINE_BUSY_REG; only a bus read counts the busy reads down.
  uint32_t Busy(bool busRead, const ChipFaults& faults);
  bool Running() const { return running_; }
  uint32_t EngineRegister(uint32_t index) const { return index < kEngineRegisters ? engine_[index] : 0; }

 private:
  static constexpr uint32_t kEngineRegisters = 256;
  enum class State : uint8_t { Idle, EngineValue, Rectangle, Close1, Close2, Close3 };

  // What a list works on, taken when it starts.
  struct Job {
    uint32_t rectangle[4];
    uint32_t colour, sourcePitch, sourcePosition;
  };
  void Begin(VideoMemoryView video, ChipCounters& counters, const ChipFaults& faults,
             const EngineClock& clock);
  void Finish(VideoMemoryView video, ChipCounters& counters, const ChipFaults& faults);
  bool Fill(VideoMemoryView video, ChipCounters& counters);
  bool Copy(VideoMemoryView video, ChipCounters& counters);

  State state_;
  uint32_t pendingRegister_;
  uint32_t rectangleWords_;
  uint32_t rectangle_[4];  // operation, destination pitch, destination, size
  uint32_t busyReadsLeft_;
  uint32_t engine_[kEngineRegisters];
  bool running_;
  uint64_t doneAtNs_;
  Job job_;
};

}  // namespace vx
