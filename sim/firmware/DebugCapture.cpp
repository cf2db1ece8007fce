// SPDX-License-Identifier: BSD-2-Clause-Patent
// The host sinks of the driver's debug print and assertions, and the lines and
// assertions they kept.
#include "sim/firmware/DebugCapture.h"

#include <cstdio>
#include <cstdlib>

#include "sim/firmware/SimFirmware.h"
#include "uefi/Library/DebugLib.h"

namespace sim {
namespace {

// Keeps debug prints as lines and assertions as records in two process-wide lists, each created at
// first use. InstallDebugCapture must run first to point the sinks here; the lists then grow until
// they are cleared.
std::vector<LogLine>& MutableLines() {
  static std::vector<LogLine> lines;
  return lines;
}

std::vector<AssertRecord>& MutableAsserts() {
  static std::vector<AssertRecord> asserts;
  return asserts;
}

// The environment is read once, at the first call; later changes have no effect.
bool Echo() {
  static const bool echo = std::getenv("VX_SIM_LOG") != nullptr;
  return echo;
}

void CaptureDebug(UINTN ErrorLevel, const CHAR8* Text) {
  if (Text == nullptr) return;
  std::string text(Text);
  if (Echo()) std::fprintf(stderr, "[%08llx] %s", static_cast<unsigned long long>(ErrorLevel), text.c_str());
  // Splits one print into lines that keep their newline: "a\nb" gives "a\n" and "b". Text without
  // a final newline is its own entry and is not joined with the next print.
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    MutableLines().push_back({ErrorLevel, text.substr(start, next - start)});
    start = next;
  }
}

void CaptureAssert(const CHAR8* FileName, UINTN LineNumber, const CHAR8* Description) {
  AssertRecord record{FileName ? FileName : "", LineNumber, Description ? Description : ""};
  if (Echo()) {
    std::fprintf(stderr, "ASSERT %s(%llu): %s\n", record.file.c_str(), static_cast<unsigned long long>(LineNumber),
                 record.description.c_str());
  }
  // With no current firmware the assertion is only kept in the list.
  if (Firmware* firmware = Firmware::Current()) {
    firmware->RecordViolation("ASSERT " + record.file + "(" + std::to_string(LineNumber) + "): " +
                              record.description);
  }
  // Last, because the move empties the strings used above.
  MutableAsserts().push_back(std::move(record));
}

}  // namespace

const std::vector<LogLine>& DebugLines() { return MutableLines(); }
void ClearDebugLines() { MutableLines().clear(); }

std::vector<std::string> DebugTexts() {
  std::vector<std::string> texts;
  texts.reserve(MutableLines().size());
  for (const LogLine& line : MutableLines()) texts.push_back(line.text);
  return texts;
}

const std::vector<AssertRecord>& Asserts() { return MutableAsserts(); }
void ClearAsserts() { MutableAsserts().clear(); }

void InstallDebugCapture() {
  gVxDebugSink = CaptureDebug;
  gVxAssertSink = CaptureAssert;
}

}  // namespace sim
