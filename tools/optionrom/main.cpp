// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxoptionrom: packs EFI images into a PCI expansion ROM, or describes one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "OptionRom.h"
#include "Sign.h"
#include "VxVersion.h"

namespace {

// Parses the command line, then either prints a report on an existing ROM or reads the input
// images, has BuildOptionRom pack them and writes the result. When packing, numbers and option
// combinations are checked before the images are read. If a key is given, a signing session is
// opened ahead of the build and closed right after it, whatever the outcome. Exit status 2 marks
// wrong usage or an unreadable ROM in a dump; 1 marks a failed build or a ROM with problems.
const char kUsage[] =
    "usage: vxoptionrom --vendor 0xVVVV --device 0xDDDD [--class 0xCCCCCC] [--revision 0xRRRR]\n"
    "                   [--compress] [--key KEY.pem --cert CERT.pem [--passin ARG]] -o ROM IMAGE.efi...\n"
    "       vxoptionrom dump ROM\n"
    "       vxoptionrom --version | --help\n"
    "The first form packs the EFI images, in order, into one ROM (class 0x030000 and the\n"
    "release's code revision unless given). With --key and --cert each image is signed with\n"
    "sbsign before it is compressed; --passin (pass:WORD, env:VAR, file:PATH) unlocks a\n"
    "passphrase-protected key. The second form prints every image's headers, whether it is\n"
    "signed and meets the signing requirements, and flags problems (exit 1).\n";

int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "vxoptionrom: %s\n", problem);
  std::fputs(kUsage, stderr);
  std::fprintf(stderr, "Release %s: code revision 0x%04X.\n", VX_VERSION_STRING,
               static_cast<unsigned>(VX_VERSION_CODE_REVISION));
  return 2;
}

bool ReadFile(const std::string& path, vxrom::Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Base 0 lets strtoul go by the prefix: "0x10" is 16, "010" is octal 8 and "10" is ten. Text with
// no digits or with trailing characters is refused, and the limit is checked before the value is
// narrowed to 32 bits.
bool ParseNumber(const char* text, uint32_t max, uint32_t* value) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 0);
  if (end == text || *end != '\0' || v > max) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

int Dump(const std::string& path) {
  vxrom::Bytes rom;
  if (!ReadFile(path, &rom)) {
    std::fprintf(stderr, "vxoptionrom: cannot read %s\n", path.c_str());
    return 2;
  }
  const vxrom::RomReport report = vxrom::ReadOptionRom(rom);
  std::printf("%s: %zu bytes\n%s", path.c_str(), rom.size(), vxrom::FormatReport(report).c_str());
  return report.problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Help wins over everything else on the line, even in the place of an option's value.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      std::printf("Release %s: code revision 0x%04X.\n", VX_VERSION_STRING,
                  static_cast<unsigned>(VX_VERSION_CODE_REVISION));
      return 0;
    }
  }
  if (argc >= 2 && std::strcmp(argv[1], "dump") == 0) {
    if (argc != 3) return Usage(argc == 2 ? "dump needs a ROM file" : "dump takes one ROM file");
    return Dump(argv[2]);
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vxoptionrom %s\n", VX_VERSION_STRING);
    return 0;
  }
  vxrom::RomOptions options;
  options.codeRevision = VX_VERSION_CODE_REVISION;
  // Its folder stays empty until OpenSbsign makes one, which is what lets CloseSbsign run below
  // when no key was given.
  vxrom::SbsignKey key;
  bool haveVendor = false, haveDevice = false;
  std::string output;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    uint32_t value = 0;
    if (arg == "--vendor" || arg == "--device" || arg == "--revision") {
      // hasValue is tested first, so argv[++i] stays inside the argument list; the increment also
      // keeps the value from being taken for an image.
      if (!hasValue || !ParseNumber(argv[++i], 0xFFFF, &value))
        return Usage((arg + " needs a 16-bit number").c_str());
      if (arg == "--vendor") options.vendorId = static_cast<uint16_t>(value), haveVendor = true;
      if (arg == "--device") options.deviceId = static_cast<uint16_t>(value), haveDevice = true;
      if (arg == "--revision") options.codeRevision = static_cast<uint16_t>(value);
    } else if (arg == "--class") {
      if (!hasValue || !ParseNumber(argv[++i], 0xFFFFFF, &value))
        return Usage("--class needs a 24-bit number");
      options.classCode = value;
    } else if (arg == "--key" || arg == "--cert" || arg == "--passin") {
      if (!hasValue) return Usage((arg + " needs a value").c_str());
      (arg == "--key" ? key.key : arg == "--cert" ? key.cert : key.passin) = argv[++i];
    } else if (arg == "--compress") {
      options.compress = true;
    } else if (arg == "-o") {
      if (!hasValue) return Usage("-o needs a file name");
      output = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      // A lone "-" lands here too, so standard input cannot be named as an image.
      return Usage(("unknown option " + arg).c_str());
    } else {
      inputs.push_back(arg);
    }
  }
  if (!haveVendor || !haveDevice) return Usage("--vendor and --device are required");
  if (output.empty()) return Usage("no output file (-o ROM)");
  if (inputs.empty()) return Usage("no EFI image given");
  // True when exactly one of the two is missing.
  if (key.key.empty() != key.cert.empty()) return Usage("--key and --cert go together");
  if (!key.passin.empty() && key.key.empty()) return Usage("--passin needs --key and --cert");
  // Filled by index, so the ROM keeps the command-line order and the last file named gets the
  // last-image indicator.
  std::vector<vxrom::Bytes> images(inputs.size());
  for (size_t n = 0; n < inputs.size(); ++n) {
    if (!ReadFile(inputs[n], &images[n])) {
      std::fprintf(stderr, "vxoptionrom: cannot read %s\n", inputs[n].c_str());
      return 1;
    }
  }
  vxrom::Bytes rom;
  std::string error;
  if (!key.key.empty()) {
    if (!vxrom::OpenSbsign(&key, &error)) {
      std::fprintf(stderr, "vxoptionrom: %s\n", error.c_str());
      return 1;
    }
    options.sign = &vxrom::SbsignImage;
    // SbsignImage casts this pointer back to SbsignKey, so key has to outlive the build.
    options.signContext = &key;
  }
  const bool built = vxrom::BuildOptionRom(images, options, &rom, &error);
  // Closed before the result is looked at, so an unlocked key does not stay on disk after a failed
  // build.
  vxrom::CloseSbsign(&key);
  if (!built) {
    std::fprintf(stderr, "vxoptionrom: %s\n", error.c_str());
    return 1;
  }
  // Opened after a successful build, so a failure above leaves an existing output file as it was.
  std::ofstream out(output, std::ios::binary);
  out.write(reinterpret_cast<const char*>(rom.data()), static_cast<std::streamsize>(rom.size()));
  if (!out.flush()) {
    std::fprintf(stderr, "vxoptionrom: cannot write %s\n", output.c_str());
    return 1;
  }
  std::printf("%s: %zu bytes, %zu image(s)%s%s\n", output.c_str(), rom.size(), images.size(),
              options.sign != nullptr ? ", signed" : "", options.compress ? ", EFI compression" : "");
  return 0;
}
