// SPDX-License-Identifier: BSD-2-Clause-Patent
// A simulated VX5310 board on the simulated firmware: a controller handle
// with a PCI device path and the chip's PCI I/O protocol, video memory, the
// access trace and the scanout picture. Host only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/board/BoardPciIo.h"
#include "sim/firmware/SimFirmware.h"
#include "sim/vx5310/Chip.h"

namespace sim {

struct BoardOptions {
  vx::Board board = vx::Board::Bar64;
  uint32_t registerBarMiB = 32;  // 16 or 32
  bool zoom = false;             // GPU_STATUS_REG bit 25 at power-on
  uint16_t vendorId = 0;         // 0: the driver's supported IDs
  uint16_t deviceId = 0;
  uint8_t pciDevice = 2;  // device number in the board's PCI device path
  uint32_t videoMiB = 0;  // video memory, BAR 0 of the 64- and 32-bit boards; 0: 128 MiB (embedded: 64)
};

class SimBoard {
 public:
  SimBoard(Firmware& firmware, const BoardOptions& options = {});
  ~SimBoard();  // uninstalls the controller handle (disconnect first)
  SimBoard(const SimBoard&) = delete;
  SimBoard& operator=(const SimBoard&) = delete;

  EFI_HANDLE Controller() const;
  EFI_PCI_IO_PROTOCOL* PciIo();
  vx::Chip& Chip();
  // The chip as a new one comes up (a device that was gone comes back only
  // so): initialised afresh, with the board's zoom strap.
  void ResetChip();
  vx::BoardPciIo& Board();
  vx::BoardFaults& Faults();
  // Applies a comma-separated list of fault words ("bounce,map-short:64", the
  // words of VxBoardCtl; see sim/board/FaultWords.h) to the chip and the
  // board, all or nothing: on an unknown word nothing changes, *badWord names it.
  bool ApplyFaultWords(std::string_view words, std::string* badWord = nullptr);
  const BoardOptions& Options() const;

  // Access trace (on by default).
  void SetTracing(bool on);
  const std::vector<vx::TraceEvent>& Trace() const;
  void ClearTrace();
  // One access a line: "<space> <R|W> 0x%08x 0x%08x[ x<count>]".
  static std::string FormatEvent(const vx::TraceEvent& event);
  std::string FormatTrace() const;

  uint64_t DmaFaults() const;

  // Called with every board as it goes away, before it lets go of its
  // controller (test fixtures look at its counters there); null: none.
  using RetireHook = void (*)(void* context, SimBoard& board);
  static void SetRetireHook(RetireHook hook, void* context);

  // What display channel 0 scans out, as 0x00RRGGBB pixels row by row.
  std::vector<uint32_t> ScanoutPixels(uint32_t* width, uint32_t* height) const;
  // False when the channel shows nothing or the file cannot be written;
  // *error (when given) then says which.
  bool WriteScanoutPng(const std::string& path, std::string* error = nullptr) const;
  // 0x00RRGGBB pixels, row by row, as an RGB PNG; *error says why it failed.
  static bool WritePng(const std::string& path, const std::vector<uint32_t>& pixels, uint32_t width,
                       uint32_t height, std::string* error = nullptr);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
