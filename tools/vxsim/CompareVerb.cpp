// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim compare LOG: a serial log of RuZovorOzuTrace.efi against the same
// calls on the simulated board.
#include <fstream>
#include <memory>
#include <string>

#include "tools/vxsim/TraceCompare.h"
#include "tools/vxsim/Verbs.h"

namespace vxsim {
namespace {

// Registers the compare verb, which parses the whole log into a TraceLog and then hands it to
// CompareTraceLog, whose return value becomes the verb's result. A log that cannot be opened or
// parsed ends with a message on stderr and kExitUsage before any comparison starts.
int Compare(const Args& args, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vxsim compare: %s cannot be read\n", path.c_str());
    return kExitUsage;
  }
  TraceLog log;
  std::string error;
  if (!ReadTraceLog(in, &log, &error)) {
    std::fprintf(stderr, "vxsim compare: %s: %s\n", path.c_str(), error.c_str());
    return kExitUsage;
  }
  return CompareTraceLog(log, args, stdout, stderr);
}

bool registered = RegisterVerb(
    {"compare",
     "a serial log of RuZovorOzuTrace.efi against the same calls on the simulated board (0 identical, 1 "
     "different, 2 the log is unreadable)",
     [](CLI::App& command) -> Runner {
       // Shared ownership keeps the string alive after this lambda returns: option parsing fills
       // it later and the runner reads it later still.
       auto path = std::make_shared<std::string>();
       command.add_option("LOG", *path, "the captured serial log (other lines in it are skipped)")
           ->required();
       return [path](const Args& args) { return Compare(args, *path); };
     }});

}  // namespace
}  // namespace vxsim
