// SPDX-License-Identifier: BSD-2-Clause-Patent
// Image entry, the protocols it publishes, and the unload handler.
#include "tests/support/DriverFixture.h"

namespace {

// Loads the driver as an image in the simulated firmware, then checks what its entry point
// installs, what unloading takes away, and what remains when installation fails. LoadDriver puts
// the image's handle in image, the handle the driver's protocols are looked up on. The unload
// tests leave a controller connected, so the unload handler itself has to stop it before the image
// goes. Counts of handles and live allocations taken beforehand serve as the baseline for leaks.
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

  auto* binding =
      static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(fw.InterfaceOf(image, gEfiDriverBindingProtocolGuid));
  EXPECT_EQ(binding->Version, 0x34u);
  EXPECT_EQ(binding->ImageHandle, image);
  EXPECT_EQ(binding->DriverBindingHandle, image);
  auto* version = static_cast<EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL*>(
      fw.InterfaceOf(image, gEfiDriverSupportedEfiVersionProtocolGuid));
  EXPECT_EQ(version->Length, 8u);
  EXPECT_EQ(version->FirmwareVersion, 0u);
  auto* name =
      static_cast<EFI_COMPONENT_NAME_PROTOCOL*>(fw.InterfaceOf(image, gEfiComponentNameProtocolGuid));
  auto* name2 =
      static_cast<EFI_COMPONENT_NAME2_PROTOCOL*>(fw.InterfaceOf(image, gEfiComponentName2ProtocolGuid));
  EXPECT_STREQ(name->SupportedLanguages, "eng");
  EXPECT_STREQ(name2->SupportedLanguages, "en");
  EXPECT_TRUE(vxtest::Logged("vxefiEntry\n", DEBUG_INFO));
}

// With no controller bound (none found, the search's only error that means
// nothing is bound) the image unloads, before and after a connect.
TEST_F(EntryTest, UnloadWithNoControllerBoundUnloads) {
  auto& board = AddBoard();
  for (const bool connectedBefore : {false, true}) {
    SCOPED_TRACE(connectedBefore ? "after a connect and disconnect" : "never connected");
    LoadDriver();
    if (connectedBefore) {
      ASSERT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
      ASSERT_EQ(fw.DisconnectController(board.Controller()), EFI_SUCCESS);
    }
    EXPECT_EQ(fw.UnloadImage(image), EFI_SUCCESS);
    EXPECT_FALSE(fw.HandleExists(image));
  }
}

// An unload the firmware refuses to take the driver binding off (an agent
// holds the component name) fails, and the image stays whole and loaded.
TEST_F(EntryTest, AnUnloadWhoseBindingCannotGoFailsAndKeepsTheImage) {
  LoadDriver();
  static EFI_GUID holderGuid = {0x7b2e91c4, 0x1a5d, 0x4c83, {0x9e, 0x07, 0x6f, 0x21, 0xd8, 0x3a, 0x55, 0xc0}};
  static int holderTag;
  EFI_HANDLE holder = fw.CreateHandle(&holderGuid, &holderTag);
  EFI_BOOT_SERVICES* bs = fw.BootServices();
  VOID* name = nullptr;
  ASSERT_EQ(bs->OpenProtocol(image, &gEfiComponentName2ProtocolGuid, &name, holder, image,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(fw.UnloadImage(image)));
  ASSERT_TRUE(fw.HandleExists(image));
  EXPECT_NE(fw.InterfaceOf(image, gEfiDriverBindingProtocolGuid), nullptr);
  EXPECT_NE(fw.InterfaceOf(image, gEfiDriverSupportedEfiVersionProtocolGuid), nullptr);
  EXPECT_EQ(bs->CloseProtocol(image, &gEfiComponentName2ProtocolGuid, holder, image), EFI_SUCCESS);
  EXPECT_EQ(fw.UnloadImage(image), EFI_SUCCESS);
  EXPECT_FALSE(fw.HandleExists(image));
}

TEST_F(EntryTest, UnloadRemovesEverythingAndReloadWorks) {
  auto& board = AddBoard();
  // Taken after the board exists but before the driver loads, so the board's own allocations are
  // in the baseline and whatever the driver adds is not.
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

  // A second load and connect would fail if the first image had left the controller's PCI I/O
  // protocol open by driver.
  LoadDriver();
  EXPECT_EQ(fw.ConnectController(board.Controller()), EFI_SUCCESS);
  EXPECT_NE(GopOf(board.Controller()), nullptr);
}

// A second copy of this driver (the one a card's option ROM started, say)
// manages the other board: its controller carries a context under the same
// GUID. Unloading this image stops only its own controller; the firmware
// answers a disconnect on the other one with EFI_NOT_FOUND.
TEST_F(EntryTest, UnloadLeavesTheControllerOfAnotherCopyAlone) {
  auto& mine = AddBoard();
  sim::BoardOptions second;
  second.pciDevice = 3;
  auto& theirs = AddBoard(second);
  LoadDriver();
  ASSERT_EQ(fw.ConnectController(mine.Controller()), EFI_SUCCESS);

  EFI_BOOT_SERVICES* bs = fw.BootServices();
  static EFI_GUID otherImageGuid = {
      0x5d7a1c0e, 0x3b9f, 0x4e21, {0x9a, 0x61, 0x0c, 0x2e, 0x7b, 0x44, 0x18, 0xd3}};
  static int otherImageTag;
  EFI_HANDLE other = fw.CreateHandle(&otherImageGuid, &otherImageTag);
  EFI_HANDLE controller = theirs.Controller();
  VOID* pciIo = nullptr;
  ASSERT_EQ(bs->OpenProtocol(controller, &gEfiPciIoProtocolGuid, &pciIo, other, controller,
                             EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  // As the other copy makes it: signed, but another binding's.
  DeviceContext theirContext{};
  theirContext.Signature = kDeviceContextSignature;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&controller, &gVxDeviceContextGuid, &theirContext, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(fw.DisconnectController(controller, image), EFI_NOT_FOUND);
  // Nor does this copy's Start take that controller for its own.
  EXPECT_EQ(gVxDriverBinding.Start(&gVxDriverBinding, controller, nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ(theirContext.Handle, nullptr);

  EXPECT_EQ(fw.UnloadImage(image), EFI_SUCCESS);
  EXPECT_FALSE(fw.HandleExists(image));
  EXPECT_EQ(ContextOf(mine.Controller()), nullptr);
  EXPECT_TRUE(fw.OpenRecords(mine.Controller(), gEfiPciIoProtocolGuid).empty());
  EXPECT_EQ(ContextOf(controller), &theirContext);
  const auto opens = fw.OpenRecords(controller, gEfiPciIoProtocolGuid);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].agent, other);

  EXPECT_EQ(
      bs->UninstallMultipleProtocolInterfaces(controller, &gVxDeviceContextGuid, &theirContext, nullptr),
      EFI_SUCCESS);
  EXPECT_EQ(bs->CloseProtocol(controller, &gEfiPciIoProtocolGuid, other, controller), EFI_SUCCESS);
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
  // The asserts are the only complaint: no protocol stays on the unloaded image.
  for (const std::string& violation : fw.Violations())
    EXPECT_EQ(violation.rfind("ASSERT ", 0), 0u) << violation;
  fw.ClearViolations();
}

}  // namespace
