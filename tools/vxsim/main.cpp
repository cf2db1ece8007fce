// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim: the command line of the simulated VX5310 board.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/vxsim/Verbs.h"

namespace vxsim {

std::vector<Verb>& MutableVerbs() {
  static std::vector<Verb> verbs;
  return verbs;
}

bool RegisterVerb(Verb verb) {
  MutableVerbs().push_back(std::move(verb));
  return true;
}

const std::vector<Verb>& Verbs() { return MutableVerbs(); }

}  // namespace vxsim

namespace {

void Usage(FILE* out) {
  std::fprintf(out, "usage: vxsim VERB [ARGS] [--board 64bit|32bit|embedded] [--regbar 16|32] [--zoom]\n\nverbs:\n");
  for (const auto& verb : vxsim::Verbs()) std::fprintf(out, "  %s\n", verb.usage.c_str());
}

bool ParseBoard(const std::string& value, vx::Board* board) {
  if (value == "64bit") *board = vx::Board::Bar64;
  else if (value == "32bit") *board = vx::Board::Bar32;
  else if (value == "embedded") *board = vx::Board::Embedded;
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words;
  vxsim::Args args;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    }
    if (arg.rfind("--", 0) != 0) {
      words.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    if (name == "zoom") {
      args.board.zoom = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "vxsim: --%s needs a value\n", name.c_str());
      return 2;
    }
    std::string value = argv[++i];
    if (name == "board") {
      if (!ParseBoard(value, &args.board.board)) {
        std::fprintf(stderr, "vxsim: unknown board '%s' (64bit, 32bit or embedded)\n", value.c_str());
        return 2;
      }
    } else if (name == "regbar") {
      if (value != "16" && value != "32") {
        std::fprintf(stderr, "vxsim: --regbar takes 16 or 32 (MiB)\n");
        return 2;
      }
      args.board.registerBarMiB = static_cast<uint32_t>(std::atoi(value.c_str()));
    } else {
      args.options.emplace_back(name, value);
    }
  }
  if (words.empty()) {
    Usage(stderr);
    return 2;
  }

  // The verb with the most leading words that match wins ("trace start" over "trace").
  const vxsim::Verb* best = nullptr;
  size_t bestWords = 0;
  for (const auto& verb : vxsim::Verbs()) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= verb.name.size()) {
      size_t end = verb.name.find(' ', start);
      if (end == std::string::npos) end = verb.name.size();
      parts.push_back(verb.name.substr(start, end - start));
      start = end + 1;
    }
    if (parts.size() > words.size() || parts.size() <= bestWords) continue;
    bool match = true;
    for (size_t k = 0; k < parts.size(); k++) match = match && parts[k] == words[k];
    if (match) {
      best = &verb;
      bestWords = parts.size();
    }
  }
  if (best == nullptr) {
    std::fprintf(stderr, "vxsim: unknown verb '%s'\n\n", words[0].c_str());
    Usage(stderr);
    return 2;
  }
  args.words.assign(words.begin() + static_cast<long>(bestWords), words.end());
  return best->run(args);
}
