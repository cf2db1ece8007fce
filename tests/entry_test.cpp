// SPDX-License-Identifier: BSD-2-Clause-Patent
// Image entry, the protocols it publishes, and the unload handler.
#include "tests/support/DriverFixture.h"

namespace {

class EntryTest : public vxtest::DriverTest {};

TEST_F(EntryTest, InstallsExactlyFourDriverProtocols) {
  LoadDriver();
  auto protocols = fw.ProtocolsOn(image);
  std::vector<EFI_GUID> driverProtocols;
  for (const auto& g : protocols)
    if (!CompareGuid(&g, &gEfiLoadedImageProtocolGuid)) driverProtocols.push_back(g);
  ASSERT_EQ(driverProtocols.size(), 4u);
  EXPECT_TRUE(fw.HasProtocol(image, gEfiDriverBindingProtocolGuid));
  EXPECT_TRUE(fw.HasProtocol(image, gEfiComponentNameProtocolGuid));
  EXPECT_TRUE(fw.HasProtocol(image, gEfiComponentName2ProtocolGuid));
  EXPECT_TRUE(fw.HasProtocol(image, gEfiDriverSupportedEfiVersionProtocolGuid));

  auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(fw.InterfaceOf(image, gEfiDriverBindingProtocolGuid));
  EXPECT_EQ(binding->Version, 0x34u);
  EXPECT_EQ(binding->ImageHandle, image);
  EXPECT_EQ(binding->DriverBindingHandle, image);
  auto* version = static_cast<EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL*>(
      fw.InterfaceOf(image, gEfiDriverSupportedEfiVersionProtocolGuid));
  EXPECT_EQ(version->Length, 8u);
  EXPECT_EQ(version->FirmwareVersion, 0u);
  auto* name = static_cast<EFI_COMPONENT_NAME_PROTOCOL*>(fw.InterfaceOf(image, gEfiComponentNameProtocolGuid));
  auto* name2 = static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(fw.InterfaceOf(image, gEfiComponentName2ProtocolGuid));
  EXPECT_STREQ(name->SupportedLanguages, "eng");
  EXPECT_STREQ(name2->SupportedLanguages, "en");
  EXPECT_TRUE(vxtest::Logged("vxefiEntry\n", DEBUG_INFO));
}

TEST_F(EntryTest, UnloadRemovesEverythingAndReloadWorks) {
  auto& board = AddBoard();
  const size_t live = fw.LiveAllocations();
  const size_t handles = fw.Handles().size();
  LoadDriver();
  ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  ASSERT_NE(GopOf(board.Controller()), nullptr);

  EXPECT_EQ(fw.UnloadImage(image), EFI_SUCCESS);
  EXPECT_FALSE(fw.HandleExists(image));
  EXPECT_EQ(ContextOf(board.Controller()), nullptr);
  EXPECT_TRUE(fw.OpenRecords(board.Controller(), gEfiPciIoProtocolGuid).empty());
  EXPECT_EQ(fw.Handles().size(), handles);
  EXPECT_EQ(fw.LiveAllocations(), live);

  LoadDriver();
  EXPECT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  EXPECT_NE(GopOf(board.Controller()), nullptr);
}

// A failing second installation must not leave the first one behind: the
// image is unloaded after an error and nothing may point into it.
TEST_F(EntryTest, FailingInstallationReturnsFirstErrorAndLeavesNothing) {
  for (int nth = 1; nth <= 2; nth++) {
    int calls = 0;
    fw.OnBootService = [&](const char* s) {
      if (std::string(s) != "InstallMultipleProtocolInterfaces") return true;
      return ++calls != nth;
    };
    const size_t handles = fw.Handles().size();
    EFI_HANDLE img = nullptr;
    EXPECT_EQ(fw.LoadImage(VxImageEntryPoint, &img), EFI_OUT_OF_RESOURCES) << nth;
    fw.OnBootService = nullptr;
    EXPECT_EQ(fw.Handles().size(), handles) << nth;
    EXPECT_FALSE(sim::Asserts().empty());
    EXPECT_TRUE(vxtest::Logged("ASSERT_EFI_ERROR (Status = EFI_OUT_OF_RESOURCES)\n", DEBUG_ERROR));
    sim::ClearAsserts();
  }
  fw.ClearViolations();
}

}  // namespace
