// SPDX-License-Identifier: BSD-2-Clause-Patent
// The debug image's log back end on a fake platform: built here with the
// level mask of errors only and no fallback UART, it writes each kept line,
// with CR LF line ends, to the first serial I/O protocol instance and
// nowhere else (never to a console).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "uefi/Guids.h"
#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/SerialIo.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// Routes the library's log output through a hand-built system table and records what arrives. A
// DebugPrint call finds the port through LocateProtocol and ends in SerialWrite, which appends to
// writes; Written joins those pieces for comparison. The firmware callbacks carry no pointer to
// the test, so they reach its Platform through gPlatform, which SetUp sets before it hands the
// table to InitializeTablePointers. TearDown checks after each test that the console stayed empty.
struct Platform {
  EFI_BOOT_SERVICES bs{};
  EFI_SYSTEM_TABLE st{};
  EFI_SERIAL_IO_PROTOCOL serial{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conOut{};
  bool hasSerial = true;
  std::vector<std::string> writes;  // one entry per Serial Write call
  std::u16string console;
  const char* logFromInsideWrite = nullptr;
};
Platform* gPlatform = nullptr;

EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* protocol, VOID*, VOID** interface) {
  if (!gPlatform->hasSerial || !CompareGuid(protocol, &gEfiSerialIoProtocolGuid)) return EFI_NOT_FOUND;
  *interface = &gPlatform->serial;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SerialWrite(EFI_SERIAL_IO_PROTOCOL*, UINTN* size, VOID* buffer) {
  gPlatform->writes.emplace_back(static_cast<const char*>(buffer), *size);
  if (const char* nested = gPlatform->logFromInsideWrite) {
    // Cleared before the nested call: if that line did reach the port, SerialWrite would otherwise
    // log again without end.
    gPlatform->logFromInsideWrite = nullptr;
    DebugPrint(DEBUG_ERROR, "%a", nested);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* text) {
  gPlatform->console += reinterpret_cast<const char16_t*>(text);
  return EFI_SUCCESS;
}

class SerialDebugLog : public ::testing::Test {
 protected:
  void SetUp() override {
    p.bs.LocateProtocol = &LocateProtocol;
    p.serial.Write = &SerialWrite;
    p.conOut.OutputString = &OutputString;
    p.st.BootServices = &p.bs;
    p.st.ConOut = &p.conOut;
    gPlatform = &p;
    ASSERT_EQ(InitializeTablePointers(reinterpret_cast<EFI_HANDLE>(1), &p.st), EFI_SUCCESS);
  }
  void TearDown() override {
    EXPECT_TRUE(p.console.empty()) << "the log never reaches a console";
    gPlatform = nullptr;
  }
  std::string Written() const {
    std::string all;
    for (const std::string& w : p.writes) all += w;
    return all;
  }
  Platform p;
};

TEST_F(SerialDebugLog, KeepsTheLevelsOfTheMaskWithCrLfLineEnds) {
  DebugPrint(DEBUG_INFO, "vxefiEntry\n");
  EXPECT_EQ(Written(), "") << "info is outside this build's mask";
  DebugPrint(DEBUG_ERROR, "In Driver, line %d. command 0x%x\n", 214, 0x7);
  // One bit inside the mask is enough to keep a message, and the newline in its middle is expanded
  // like the one at its end.
  DebugPrint(DEBUG_ERROR | DEBUG_INFO, "two\nlines\n");
  EXPECT_EQ(Written(), "In Driver, line 214. command 0x7\r\ntwo\r\nlines\r\n");
}

TEST_F(SerialDebugLog, ALongLineArrivesWholeInSeveralWrites) {
  const std::string text(200, 'x');
  DebugPrint(DEBUG_ERROR, "%a\n", text.c_str());
  EXPECT_GT(p.writes.size(), 1u);
  EXPECT_EQ(Written(), text + "\r\n");
}

TEST_F(SerialDebugLog, WithoutASerialPortNothingIsWrittenAnywhere) {
  p.hasSerial = false;
  DebugPrint(DEBUG_ERROR, "lost\n");
  // Assertions are held to the same rule, and the call has to return for the check below to run.
  DebugAssert("RuZovorOzu/vxefiGop.cpp", 245, "((BOOLEAN)(0==1))");
  EXPECT_TRUE(p.writes.empty());
}

TEST_F(SerialDebugLog, ALineLoggedFromInsideTheSerialPathIsDropped) {
  // Dropped means not queued either: a queued line would show up in one of the two comparisons.
  p.logFromInsideWrite = "nested\n";
  DebugPrint(DEBUG_ERROR, "outer\n");
  EXPECT_EQ(Written(), "outer\r\n");
  DebugPrint(DEBUG_ERROR, "after\n");
  EXPECT_EQ(Written(), "outer\r\nafter\r\n") << "the next line goes out again";
}

TEST_F(SerialDebugLog, AssertionsNameFileLineAndExpression) {
  // The expression carries no newline, so the CR LF expected below is added by the assertion
  // itself.
  DebugAssert("RuZovorOzu/vxefiGop.cpp", 245, "((BOOLEAN)(0==1))");
  EXPECT_EQ(Written(), "ASSERT [RuZovorOzu] RuZovorOzu/vxefiGop.cpp(245): ((BOOLEAN)(0==1))\r\n");
}

}  // namespace
