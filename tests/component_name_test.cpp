// SPDX-License-Identifier: BSD-2-Clause-Patent
// Driver and controller names in both component-name flavours.
#include <string>

#include "tests/support/DriverFixture.h"

namespace {

// Asks both component-name protocols for the driver's and the controller's name and compares
// status and text. The iso flag picks the protocol, so DriverName and ControllerName let a test
// run the same case through both. SetUp connects one board first, because a controller is named
// only while the driver manages it. Str maps a null pointer to an empty string, so a missing name
// fails the comparison instead of crashing the test.
std::u16string Str(const CHAR16* s) { return s ? std::u16string(s) : std::u16string(); }

class ComponentNameTest : public vxtest::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    LoadDriver();
    board = &AddBoard();
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
  }
  EFI_STATUS DriverName(bool iso, const char* language, CHAR16** out) {
    if (iso) return gVxComponentName.GetDriverName(&gVxComponentName, const_cast<CHAR8*>(language), out);
    return gVxComponentName2.GetDriverName(&gVxComponentName2, const_cast<CHAR8*>(language), out);
  }
  // A null child asks for the controller's own name; a non-null child asks for the name of that
  // child, which the last test expects to be refused.
  EFI_STATUS ControllerName(bool iso, EFI_HANDLE controller, EFI_HANDLE child, const char* language, CHAR16** out) {
    if (iso)
      return gVxComponentName.GetControllerName(&gVxComponentName, controller, child, const_cast<CHAR8*>(language),
                                                out);
    return gVxComponentName2.GetControllerName(&gVxComponentName2, controller, child, const_cast<CHAR8*>(language),
                                               out);
  }
  sim::SimBoard* board = nullptr;
};

TEST_F(ComponentNameTest, LanguageMatrix) {
  struct Case {
    bool iso;
    const char* language;
    EFI_STATUS expected;
  };
  // Each protocol accepts just its own code form: "eng" passes with iso set and fails without it,
  // "en" the reverse. "enus" starts with "en", so a comparison of the first two letters alone
  // would fail here.
  const Case cases[] = {
      {true, "eng", EFI_SUCCESS},       {false, "en", EFI_SUCCESS},      {true, "en", EFI_UNSUPPORTED},
      {false, "eng", EFI_UNSUPPORTED},  {true, "enus", EFI_UNSUPPORTED}, {false, "enus", EFI_UNSUPPORTED},
      {false, "en-US", EFI_UNSUPPORTED}, {true, "fra", EFI_UNSUPPORTED}, {false, "", EFI_UNSUPPORTED},
  };
  for (const auto& c : cases) {
    // Reset in each round, so a name left from an earlier round cannot satisfy the text check.
    CHAR16* name = nullptr;
    EXPECT_EQ(DriverName(c.iso, c.language, &name), c.expected) << c.language << " iso=" << c.iso;
    CHAR16* controllerName = nullptr;
    EXPECT_EQ(ControllerName(c.iso, board->Controller(), nullptr, c.language, &controllerName), c.expected)
        << c.language << " iso=" << c.iso;
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(Str(name), u"VXGPU Video Driver");
      EXPECT_EQ(Str(controllerName), u"VXGPU Video PCI Adapter");
    }
  }
}

TEST_F(ComponentNameTest, NullArguments) {
  CHAR16* name = nullptr;
  for (bool iso : {true, false}) {
    const char* language = iso ? "eng" : "en";
    EXPECT_EQ(DriverName(iso, nullptr, &name), EFI_INVALID_PARAMETER);
    EXPECT_EQ(DriverName(iso, language, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ControllerName(iso, board->Controller(), nullptr, nullptr, &name), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ControllerName(iso, board->Controller(), nullptr, language, nullptr), EFI_INVALID_PARAMETER);
  }
}

TEST_F(ComponentNameTest, UnmanagedControllerAndChildren) {
  sim::BoardOptions second;
  second.pciDevice = 3;
  auto& idle = AddBoard(second);  // never connected
  // Taken before the queries: finding out whether the driver manages the board must leave no open
  // record behind.
  const size_t opens = fw.TotalOpenRecords();
  CHAR16* name = nullptr;
  EXPECT_EQ(ControllerName(true, idle.Controller(), nullptr, "eng", &name), EFI_UNSUPPORTED);
  EXPECT_EQ(ControllerName(false, idle.Controller(), nullptr, "en", &name), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.TotalOpenRecords(), opens);
  EXPECT_TRUE(fw.OpenRecords(idle.Controller(), gEfiPciIoProtocolGuid).empty());

  DeviceContext* ctx = ContextOf(board->Controller());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ControllerName(true, board->Controller(), ctx->Handle, "eng", &name), EFI_UNSUPPORTED);
  EXPECT_EQ(ControllerName(false, board->Controller(), ctx->Handle, "en", &name), EFI_UNSUPPORTED);
}

}  // namespace
