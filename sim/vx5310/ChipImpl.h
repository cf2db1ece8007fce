// SPDX-License-Identifier: BSD-2-Clause-Patent
// The chip's state: one member per hardware block. Lives in Chip's storage;
// every member is trivially constructible and set up by Init.
#pragma once

#include "sim/vx5310/Chip.h"
#include "sim/vx5310/ConfigSpace.h"
#include "sim/vx5310/DisplayController.h"
#include "sim/vx5310/DmaEngine.h"
#include "sim/vx5310/DrawEngine.h"
#include "sim/vx5310/HdmiBlock.h"
#include "sim/vx5310/InboundRegions.h"
#include "sim/vx5310/PixelPll.h"
#include "sim/vx5310/RegisterFile.h"

namespace vx {

struct Chip::Impl {
  const ChipConfig* config;
  ChipFaults faults;
  ChipCounters counters;
  uint8_t registerBar;
  uint8_t pcieBar;
  uint32_t registerRegion;  // inbound region that serves the register BAR

  ConfigSpace configSpace;
  InboundRegions inbound;
  RegisterFile registers;
  PixelPll pll;
  DisplayController display;
  HdmiBlock hdmi;
  DmaEngine dma;
  DrawEngine draw;

  VideoMemoryView Video() const;
  uint64_t NowNs() const;
  EngineClock Clock() const;
  DmaContext Dma();
  // Lets the engines finish what is due; every bus access starts with it.
  void RunDue();
  uint32_t ReadRegister(uint32_t registerOffset, bool busRead);
  void WriteRegister(uint32_t registerOffset, uint32_t value, bool busWrite);
  uint32_t ReadPcie(uint32_t pcieOffset);
  void WritePcie(uint32_t pcieOffset, uint32_t value);
};

}  // namespace vx
