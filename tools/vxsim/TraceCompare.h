// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim compare: a serial log of RuZovorOzuTrace.efi read into its phases,
// the same calls replayed on the simulated board, and the first place where
// the two runs part.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "tools/vxsim/Verbs.h"

namespace vxsim {

// One access line: "N SPACE R|W 0xOFFSET 0xVALUE[ xCOUNT]".
struct TraceAccess {
  std::string space;  // cfg, reg, pcie, vram, bus
  bool write = false;
  uint64_t offset = 0;
  uint64_t value = 0;
  uint64_t count = 1;
  size_t line = 0;  // in the log, from 1; 0 on the simulated side
};

enum class PhaseKind { Supported, Start, Stop, SetMode, Blt };

// One protocol call of the firmware: its marker, its accesses, what it returned.
struct TracePhase {
  PhaseKind kind = PhaseKind::Supported;
  std::string marker;  // the marker's text after "# "
  size_t line = 0;
  uint64_t argument = 0;  // Stop: children; SetMode: the mode
  // Blt: the GOP's arguments.
  uint32_t operation = 0;
  uint64_t sourceX = 0, sourceY = 0, destinationX = 0, destinationY = 0, width = 0, height = 0, delta = 0;
  bool noBuffer = false;
  bool hasPixel = false;
  uint32_t pixel = 0;
  std::vector<TraceAccess> accesses;
  uint64_t status = 0;
};

struct TraceLog {
  std::vector<TracePhase> phases;
};

// Reads a captured serial log; lines that are not trace records are skipped.
// False, with "line N: what is wrong" in *error, when a record is missing
// (the running numbers have a gap), garbled, or the log ends inside a phase.
bool ReadTraceLog(std::istream& in, TraceLog* log, std::string* error);

// Replays the log's phases on a simulated board made from args and writes the
// verdict to out: "identical: N accesses in M phases", or the first difference.
// Returns 0 identical, 1 different, 2 (with the reason on err) when the log
// does not fit the board options.
int CompareTraceLog(const TraceLog& log, const Args& args, FILE* out, FILE* err);

}  // namespace vxsim
