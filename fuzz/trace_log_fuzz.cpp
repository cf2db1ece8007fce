// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim compare's reading of a captured serial log, on arbitrary bytes; a log
// it takes is replayed on the simulated board as compare does. Whatever the
// input, the reader answers (a phase list or a line and what is wrong with
// it) and the replay never reaches memory outside the buffers it made.
//
// Input: the log's bytes.
#include <cstdio>
#include <sstream>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "tools/vxsim/TraceCompare.h"

namespace {

// Replays boot a board each: enough phases to reach every kind of call.
constexpr size_t kMaxReplayedPhases = 12;

FILE* Sink() {
  static FILE* sink = std::fopen("/dev/null", "w");
  return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  vxsim::TraceLog log;
  std::string error;
  if (!vxsim::ReadTraceLog(in, &log, &error)) {
    VX_FUZZ_CHECK(error.rfind("line ", 0) == 0);
    return 0;
  }
  VX_FUZZ_CHECK(!log.phases.empty());
  if (log.phases.size() > kMaxReplayedPhases) return 0;
  sim::ClearDebugLines();
  const int verdict = vxsim::CompareTraceLog(log, vxsim::Args{}, Sink(), Sink());
  VX_FUZZ_CHECK(verdict >= 0 && verdict <= 2, static_cast<unsigned long long>(verdict));
  return 0;
}
