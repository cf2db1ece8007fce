// SPDX-License-Identifier: BSD-2-Clause-Patent
// The trace image's line writer (the debug back end built with
// VX_ACCESS_TRACE) on a fake platform whose serial port takes only part of
// each write under load: every trace line still arrives whole, with a CR LF
// end, and a port that takes nothing at all does not hold the driver forever.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uefi/Guids.h"
#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/SerialIo.h"

namespace {

struct Platform {
  EFI_BOOT_SERVICES bs{};
  EFI_SYSTEM_TABLE st{};
  EFI_SERIAL_IO_PROTOCOL serial{};
  UINTN takes = 0;  // bytes the port accepts per Write call
  std::string received;
  UINTN calls = 0;
};
Platform* gPlatform = nullptr;

EFI_STATUS EFIAPI LocateProtocol(EFI_GUID* protocol, VOID*, VOID** interface) {
  if (!CompareGuid(protocol, &gEfiSerialIoProtocolGuid)) return EFI_NOT_FOUND;
  *interface = &gPlatform->serial;
  return EFI_SUCCESS;
}

// A port whose FIFO fills: it takes what fits and times out on the rest.
EFI_STATUS EFIAPI SerialWrite(EFI_SERIAL_IO_PROTOCOL*, UINTN* size, VOID* buffer) {
  gPlatform->calls++;
  const UINTN asked = *size;
  *size = asked < gPlatform->takes ? asked : gPlatform->takes;
  gPlatform->received.append(static_cast<const char*>(buffer), *size);
  return *size == asked ? EFI_SUCCESS : EFI_TIMEOUT;
}

class SerialTraceLine : public ::testing::Test {
 protected:
  void SetUp() override {
    p.bs.LocateProtocol = &LocateProtocol;
    p.serial.Write = &SerialWrite;
    p.st.BootServices = &p.bs;
    gPlatform = &p;
    ASSERT_EQ(InitializeTablePointers(reinterpret_cast<EFI_HANDLE>(1), &p.st), EFI_SUCCESS);
  }
  void TearDown() override { gPlatform = nullptr; }
  Platform p;
};

TEST_F(SerialTraceLine, ArrivesWholeThroughAPortThatTakesPartOfEachWrite) {
  for (UINTN takes : {1u, 7u, 64u}) {
    p.takes = takes;
    p.received.clear();
    VxTraceWriteLine("1507 reg R 0x01000410 0x00000002\n");
    VxTraceWriteLine("1508 # Returned 0x0\n");
    EXPECT_EQ(p.received, "1507 reg R 0x01000410 0x00000002\r\n1508 # Returned 0x0\r\n")
        << takes << " bytes a write";
  }
}

TEST_F(SerialTraceLine, GivesUpOnAPortThatTakesNothing) {
  p.takes = 0;
  VxTraceWriteLine("1 # Supported\n");
  EXPECT_EQ(p.received, "");
  EXPECT_GT(p.calls, 1u);
  EXPECT_LE(p.calls, 1000u);
}

}  // namespace
