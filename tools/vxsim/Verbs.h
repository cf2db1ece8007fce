// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim verbs register themselves here; main() dispatches on the first word.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sim/board/SimBoard.h"

namespace vxsim {

struct Args {
  std::vector<std::string> words;  // positional words after the verb (e.g. "start" in "trace start")
  sim::BoardOptions board;         // --board, --regbar, --zoom
  std::vector<std::pair<std::string, std::string>> options;  // other --name value pairs, in order
  const std::string* Option(const std::string& name) const {
    for (const auto& o : options)
      if (o.first == name) return &o.second;
    return nullptr;
  }
};

struct Verb {
  std::string name;   // "info", "trace start", "pll", ...
  std::string usage;  // one line for the help text
  std::function<int(const Args&)> run;
};

bool RegisterVerb(Verb verb);
const std::vector<Verb>& Verbs();

// Helpers shared by verbs: boot a simulated board, load the driver image and
// connect it. Returns false (after printing why) on failure.
struct Session {
  sim::Firmware firmware;
  std::unique_ptr<sim::SimBoard> board;
  EFI_HANDLE image = nullptr;
};
bool BootBoard(Session& session, const sim::BoardOptions& options, bool connect);

}  // namespace vxsim
