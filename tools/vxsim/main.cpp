// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim: the command line of the simulated VX5310 board.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "VxVersion.h"
#include "tools/vxsim/Verbs.h"

namespace vxsim {

// Gathers the verbs that other files register, builds a CLI11 command for each, parses the command
// line and runs the chosen one, whose result becomes the exit status. Registration fills the list
// before main starts; main then calls each verb's setup before parsing and only the selected
// runner after it. Parse failures are reworded into short usage messages that name the command
// reached so far.
std::vector<Verb>& MutableVerbs() {
  // A local static is built on first use, so verbs can register from other files' initializers
  // whatever order those run in.
  static std::vector<Verb> verbs;
  return verbs;
}

// The constant result lets a registration initialize a global and be chained with &&.
bool RegisterVerb(Verb verb) {
  MutableVerbs().push_back(std::move(verb));
  return true;
}

const std::vector<Verb>& Verbs() { return MutableVerbs(); }

}  // namespace vxsim

namespace {

// "vxsim trace timing": the commands the parser got to, outermost first.
std::string CommandPath(const CLI::App& app) {
  std::string path = app.get_name();
  const CLI::App* at = &app;
  for (;;) {
    // Without an argument this returns only the subcommands found on the command line, so the walk
    // ends at the last one recognized.
    const std::vector<CLI::App*> below = at->get_subcommands();
    if (below.empty()) break;
    at = below.front();
    path += " " + at->get_name();
  }
  return path;
}

const CLI::App* DeepestCommand(const CLI::App& app) {
  const CLI::App* at = &app;
  while (!at->get_subcommands().empty()) at = at->get_subcommands().front();
  return at;
}

std::string SubcommandNames(const CLI::App& app) {
  std::string names;
  // The empty filter selects all declared subcommands, not just the parsed ones.
  for (const CLI::App* sub : app.get_subcommands({})) names += (names.empty() ? "" : ", ") + sub->get_name();
  return names;
}

int UsageError(const CLI::App& app, const std::string& message) {
  const std::string path = CommandPath(app);
  std::fprintf(stderr, "%s: %s\nRun '%s --help' for more.\n", path.c_str(), message.c_str(), path.c_str());
  return vxsim::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("vxsim: the VX5310 driver on a simulated board", "vxsim");
  app.set_version_flag("--version", "vxsim " VX_VERSION_STRING);
  app.require_subcommand(1);
  // Board options may come before or after the verb.
  app.fallthrough();
  app.footer(
      "Board options (--board, --regbar, --zoom, --fault) go before or after the verb.\n"
      "Exit status: 0 done, 1 the board, the driver or an output file failed, 2 bad usage.");

  // The options below keep references to these variables, which therefore have to live until
  // parsing is over.
  vxsim::Args args;
  std::string board = "64bit";
  std::vector<std::string> faults;
  app.add_option("--board", board, "board variant: 64-bit BARs, 32-bit BARs, embedded (64 MiB video BAR)")
      ->check(CLI::IsMember({"64bit", "32bit", "embedded"}).description(""))
      ->type_name("64bit|32bit|embedded")
      ->default_str("64bit");
  // default_str changes only the help text; without the option, the value set by BoardOptions
  // stays. The check compares text, so 0x10 is refused.
  app.add_option("--regbar", args.board.registerBarMiB,
                 "register BAR size in MiB (16: the upper registers through the inbound window)")
      ->check(CLI::IsMember({"16", "32"}).description(""))
      ->type_name("16|32")
      ->default_str("32");
  app.add_flag("--zoom", args.board.zoom, "set the zoom strap (GPU_STATUS_REG bit 25)");
  // The option may be repeated, but each use takes one word. Otherwise a vector option would also
  // swallow the verb in "--fault dma-never info".
  app.add_option("--fault", faults,
                 std::string("board faults, the words of VxBoardCtl, comma-separated (WORD[,WORD]): ") +
                     vxsim::FaultWordList())
      ->type_name("WORDS")
      ->allow_extra_args(false);

  // One command per verb; "trace start" becomes sub-verb start of trace.
  std::map<std::string, CLI::App*> commands;
  std::vector<std::pair<CLI::App*, vxsim::Runner>> runners;
  // Commands inherit the fallthrough setting when they are created, so it has to be set before
  // this loop.
  for (const vxsim::Verb& verb : vxsim::Verbs()) {
    CLI::App* parent = &app;
    std::string name = verb.name;
    const size_t space = name.find(' ');
    if (space != std::string::npos) {
      const std::string group = name.substr(0, space);
      // A reference into the map: "trace timing" creates the group if it is new, and a later
      // "trace hdmi" finds it and adds to it.
      CLI::App*& holder = commands[group];
      if (holder == nullptr) {
        holder = app.add_subcommand(group, "PCI I/O accesses of one driver step, one a line");
        holder->require_subcommand(1);
      }
      parent = holder;
      name = name.substr(space + 1);
    }
    CLI::App* command = parent->add_subcommand(name, verb.summary);
    // setup declares the options now; the runner it returns is kept until the parse has shown
    // which command was named.
    runners.emplace_back(command, verb.setup(*command));
  }

  // name=value is not how vxsim takes options: say so instead of guessing.
  for (int i = 1; i < argc; i++) {
    // Checked before parsing because CLI11 itself accepts this form. "--port=1" is answered with
    // "write '--port 1', not '--port=1'".
    const char* arg = argv[i];
    if (std::strncmp(arg, "--", 2) == 0 && std::strchr(arg, '=') != nullptr) {
      const std::string text = arg;
      const size_t equals = text.find('=');
      return UsageError(
          app, "write '" + text.substr(0, equals) + " " + text.substr(equals + 1) + "', not '" + text + "'");
    }
  }

  try {
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must stand before the general one.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // An option given last with no value: "--port: 1 required TEXT:0..3 missing" in the parser's words.
    const std::string what = e.what();
    if (e.get_name() == "ArgumentMismatch" && what.rfind("-", 0) == 0 &&
        what.find(':') != std::string::npos) {
      const std::string name = what.substr(0, what.find(':'));
      // The option may belong to the verb or, for board options written after it, to the app, so
      // both are searched.
      const CLI::App* owner = DeepestCommand(app);
      const CLI::Option* option = owner->get_option_no_throw(name);
      if (option == nullptr) option = app.get_option_no_throw(name);
      const std::string values = option != nullptr ? option->get_type_name() : std::string();
      return UsageError(app, name + " needs a value" + (values.empty() ? "" : " (" + values + ")"));
    }
    const CLI::App* deepest = DeepestCommand(app);
    const std::vector<std::string> extra = app.remaining(true);
    std::string option;
    for (const std::string& word : extra)
      if (word.size() > 1 && word[0] == '-' && option.empty()) option = word;
    // Tested ahead of the verb messages; otherwise a mistyped option with no verb would be called
    // an unknown verb.
    if (!option.empty()) return UsageError(app, "unknown option '" + option + "'");
    // A group such as trace with no sub-verb, or with one it does not know.
    if (!deepest->get_subcommands({}).empty()) {
      // For "vxsim trace foo" the deepest command is trace, so foo is an unknown sub-verb and the
      // sub-verbs of trace are listed.
      const std::string what = deepest == &app ? "verb" : "sub-verb";
      if (!extra.empty())
        return UsageError(app,
                          "unknown " + what + " '" + extra.front() + "' (" + SubcommandNames(*deepest) + ")");
      return UsageError(app, "needs a " + what + ": " + SubcommandNames(*deepest));
    }
    if (!extra.empty()) return UsageError(app, "unexpected argument '" + extra.front() + "'");
    // What is left, such as a value refused by its check, keeps the parser's own wording.
    return UsageError(app, e.what());
  }

  // The option check admits three words, so the last branch means 64bit.
  args.board.board = board == "32bit"      ? vx::Board::Bar32
                     : board == "embedded" ? vx::Board::Embedded
                                           : vx::Board::Bar64;
  // Repeated --fault options add to the same two fault sets, and a bad word stops the run before a
  // board is booted.
  for (const std::string& words : faults) {
    std::string error;
    if (!vxsim::ParseFaultWords(words, &args.chipFaults, &args.boardFaults, &error))
      return UsageError(app, "--fault: " + error + " (" + vxsim::FaultWordList() + ")");
  }
  // Groups are not in runners, so the match is the verb itself and not its parent.
  for (const auto& [command, run] : runners)
    if (command->parsed()) return run(args);
  return UsageError(app, "needs a verb: " + SubcommandNames(app));
}
