// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated firmware holds drivers to the rules of a real DXE core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/firmware/DebugCapture.h"
#include "sim/firmware/SimFirmware.h"
#include "uefi/Guids.h"
#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace {

// Drives the simulated firmware through the same boot-services table a driver would use and checks
// status codes, open records, allocations, events and recorded violations. Tests put marker
// protocols on handles, and a small fake driver opens them through Supported, Start and Stop while
// logging each step to gLog. The fixture owns the firmware, whose construction points gBS and gST
// at its tables; a nested firmware takes them over until it is destroyed. Misuse shows up in two
// ways, as a returned error and as an entry in the violations list, and the tests keep the two
// apart.
EFI_GUID kFooGuid = {0x1b0e4a52, 0x11c3, 0x4d6e, {0x8a, 0x01, 0x55, 0x10, 0x20, 0x30, 0x40, 0x50}};
EFI_GUID kBarGuid = {0x2c1f5b63, 0x22d4, 0x4e7f, {0x9b, 0x12, 0x66, 0x21, 0x31, 0x41, 0x51, 0x61}};
EFI_GUID kAgentGuid = {0x3d206c74, 0x33e5, 0x4f80, {0xac, 0x23, 0x77, 0x32, 0x42, 0x52, 0x62, 0x72}};

// Only the addresses of these matter: they stand in as protocol interfaces. gFoo2 is a second
// interface for kFooGuid, used where the firmware must tell two interfaces of one protocol apart.
int gFoo, gFoo2, gBar, gAgentTag;

// A one-node device path with its terminator. Packed because a path is walked by node length, so
// the end node must follow the vendor node without padding.
struct PathWithEnd {
  VENDOR_DEVICE_PATH vendor;
  EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));

// Paths made with the same tag are equal byte for byte and paths with different tags are not,
// which is what the duplicate-path and prefix tests rely on.
PathWithEnd MakePath(UINT8 tag) {
  PathWithEnd p{};
  // The length is stored low byte first; the vendor node is 20 bytes, a 4-byte header and a
  // 16-byte GUID, so the high byte is 0.
  p.vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
  p.vendor.Guid = kFooGuid;
  // The tag replaces the last GUID byte, so two tags differ in exactly one byte of the path.
  p.vendor.Guid.Data4[7] = tag;
  p.end = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
  return p;
}

// ---- a small fake driver: opens one protocol BY_DRIVER; a bus driver also
// makes one child per controller carrying kBarGuid and a device path ----

std::vector<std::string> gLog;
// Readable names for handles, so that log entries can be compared as fixed text although handle
// values change from run to run.
std::map<EFI_HANDLE, std::string> gLabels;

// A handle nobody labelled prints as "?" instead of failing, so an unexpected handle shows up as a
// log mismatch.
std::string Label(EFI_HANDLE h) {
  auto it = gLabels.find(h);
  return it == gLabels.end() ? "?" : it->second;
}

// State of one fake driver. The firmware hands back only the binding pointer, so all the callbacks
// need has to be reachable from it.
struct FakeDriver {
  EFI_DRIVER_BINDING_PROTOCOL binding;  // first: This is the FakeDriver
  const char* name;
  // The protocol the driver opens BY_DRIVER; having it on a handle is what makes the driver
  // support that handle.
  EFI_GUID* consumes;
  bool bus;
  // An error here makes Stop refuse before it closes or uninstalls anything, so the driver stays
  // bound.
  EFI_STATUS stopStatus;
  bool reportsSupported;  // log Supported calls
  bool keepsChildren;     // Stop with children succeeds and leaves them
  int children;  // a bus driver's children per controller
  std::map<EFI_HANDLE, EFI_HANDLE> childOf;  // the first child
  // The exact path pointer installed on each child. Uninstalling needs the same interface pointer
  // that was installed, so Stop looks it up here.
  std::map<EFI_HANDLE, PathWithEnd*> pathOf;
  // Room for two children; a test must not set children higher than this.
  PathWithEnd childPaths[2];
};

// Valid only because binding is the first member, so both share one address.
FakeDriver* Self(EFI_DRIVER_BINDING_PROTOCOL* This) { return reinterpret_cast<FakeDriver*>(This); }

// Tests a controller by opening the protocol as Start would. A controller that is already managed
// is refused by the open itself, so the driver keeps no list of what it has started.
EFI_STATUS EFIAPI FakeSupported(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                EFI_DEVICE_PATH_PROTOCOL*) {
  FakeDriver* d = Self(This);
  if (d->reportsSupported) gLog.push_back(std::string(d->name) + ".Supported(" + Label(Controller) + ")");
  VOID* iface = nullptr;
  EFI_STATUS status =
      gBS->OpenProtocol(Controller, d->consumes, &iface, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  // The trial open must be undone, or the open in Start would find this driver already holding the
  // protocol and fail.
  gBS->CloseProtocol(Controller, d->consumes, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Takes the protocol BY_DRIVER and keeps it open; that record is what marks the controller as
// managed. A bus driver then creates its children and ties each one to the controller.
EFI_STATUS EFIAPI FakeStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL*) {
  FakeDriver* d = Self(This);
  gLog.push_back(std::string(d->name) + ".Start(" + Label(Controller) + ")");
  VOID* iface = nullptr;
  EFI_STATUS status =
      gBS->OpenProtocol(Controller, d->consumes, &iface, This->DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(status)) return status;
  // The bus flag is part of the loop condition, so a plain driver skips the loop whatever its
  // children count says.
  for (int n = 0; d->bus && n < d->children; ++n) {
    EFI_HANDLE child = nullptr;
    // Installing on a null handle creates the child. Both protocols go on in one call, so a
    // refused one leaves no half-made child behind.
    status = gBS->InstallMultipleProtocolInterfaces(&child, &kBarGuid, &gBar, &gEfiDevicePathProtocolGuid,
                                                    &d->childPaths[n], nullptr);
    if (EFI_ERROR(status)) return status;
    // The first child is labelled "child" and the second "child2".
    gLabels[child] = n == 0 ? "child" : "child" + std::to_string(n + 1);
    if (n == 0) d->childOf[Controller] = child;
    d->pathOf[child] = &d->childPaths[n];
    // This record, held by the driver on behalf of the child, is what makes the firmware count the
    // handle as a child of the controller when it disconnects.
    gBS->OpenProtocol(Controller, d->consumes, &iface, This->DriverBindingHandle, child,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  }
  return EFI_SUCCESS;
}

// Serves both kinds of Stop call: with children it takes those children down and keeps the
// controller, and with none it lets go of the controller. The entry is logged first, so a refused
// call is visible too.
EFI_STATUS EFIAPI FakeStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller, UINTN NumberOfChildren,
                           EFI_HANDLE* Children) {
  FakeDriver* d = Self(This);
  std::string entry = std::string(d->name) + ".Stop(" + Label(Controller) + "," + std::to_string(NumberOfChildren);
  for (UINTN i = 0; i < NumberOfChildren; ++i) entry += "," + Label(Children[i]);
  gLog.push_back(entry + ")");
  if (EFI_ERROR(d->stopStatus)) return d->stopStatus;
  // Claims success with the children still in place, which the firmware has to notice by itself.
  if (d->keepsChildren && NumberOfChildren > 0) return EFI_SUCCESS;
  for (UINTN i = 0; i < NumberOfChildren; ++i) {
    // What a consumer may hold goes first; a refusal leaves the child whole.
    EFI_STATUS status = gBS->UninstallMultipleProtocolInterfaces(Children[i], &kBarGuid, &gBar, nullptr);
    if (EFI_ERROR(status)) return status;
    // The record naming the child has to be closed while the child still exists. The uninstall
    // below takes its last protocol and with it the handle, and a removed handle still named by a
    // record is a violation.
    gBS->CloseProtocol(Controller, d->consumes, This->DriverBindingHandle, Children[i]);
    status = gBS->UninstallMultipleProtocolInterfaces(Children[i], &gEfiDevicePathProtocolGuid,
                                                      d->pathOf.at(Children[i]), nullptr);
    if (EFI_ERROR(status)) return status;
    d->pathOf.erase(Children[i]);
    if (d->childOf[Controller] == Children[i]) d->childOf.erase(Controller);
  }
  // The BY_DRIVER record goes only in the call without children; until then the controller counts
  // as managed.
  if (NumberOfChildren == 0) gBS->CloseProtocol(Controller, d->consumes, This->DriverBindingHandle, Controller);
  return EFI_SUCCESS;
}

// Gives each test a fresh firmware plus helpers for labelled handles and fake drivers. Calls made
// through gBS reach the innermost living firmware, which is fw unless a test creates another.
class SimFirmwareTest : public ::testing::Test {
 protected:
  // The log and the labels are globals that outlive a test, so entries from an earlier one must be
  // dropped.
  void SetUp() override {
    gLog.clear();
    gLabels.clear();
  }

  // Creates the handle directly in fw, so a test running a nested firmware has to create its
  // handles there instead.
  EFI_HANDLE NewHandle(EFI_GUID* guid, VOID* iface, const char* label) {
    EFI_HANDLE h = fw.CreateHandle(guid, iface);
    gLabels[h] = label;
    return h;
  }

  // Installs the driver's binding on a new handle.
  EFI_HANDLE AddDriver(FakeDriver& d, const char* name, UINT32 version, EFI_GUID* consumes, bool bus = false) {
    d.binding = {FakeSupported, FakeStart, FakeStop, version, nullptr, nullptr};
    d.name = name;
    d.consumes = consumes;
    d.bus = bus;
    // The behaviour switches are reset here, so a test has to change them after this call, not
    // before.
    d.stopStatus = EFI_SUCCESS;
    d.reportsSupported = false;
    d.keepsChildren = false;
    d.children = 1;
    // The tag comes from the version, so drivers with different versions give their children
    // different paths: 0x20 yields tags 0x20 and 0xA0. Equal paths on two handles would be refused
    // at install.
    d.childPaths[0] = MakePath(static_cast<UINT8>(version));
    d.childPaths[1] = MakePath(static_cast<UINT8>(version | 0x80));
    EFI_HANDLE h = nullptr;
    // Goes through gBS, not fw, so that a test with a nested firmware registers its drivers there.
    EXPECT_EQ(gBS->InstallProtocolInterface(&h, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &d.binding),
              EFI_SUCCESS);
    // The handle is known only after the install, so the binding's handle fields are filled in
    // afterwards. The table points at the same structure, so the firmware sees them.
    d.binding.ImageHandle = h;
    d.binding.DriverBindingHandle = h;
    gLabels[h] = name;
    return h;
  }

  // Built before SetUp runs and destroyed after the test body, so gBS is valid for the whole test.
  sim::Firmware fw;
};

// ---- tables and globals ----

TEST_F(SimFirmwareTest, FillsEveryBootServiceAndPointsTheLibraryGlobalsAtItsTables) {
  EXPECT_EQ(gBS, fw.BootServices());
  EXPECT_EQ(gST, fw.SystemTable());
  EXPECT_EQ(gST->BootServices, gBS);
  // Everything behind the table header is a pointer-sized member, so the table can be scanned as
  // an array. A service that was forgotten shows up as a null entry with its index.
  const auto* members = reinterpret_cast<void* const*>(reinterpret_cast<const uint8_t*>(gBS) + sizeof(EFI_TABLE_HEADER));
  size_t count = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(void*);
  for (size_t i = 0; i < count; ++i) {
    // The reserved slot is the one member that may be null.
    if (&members[i] == reinterpret_cast<void* const*>(&gBS->Reserved)) continue;
    EXPECT_NE(members[i], nullptr) << "boot-services member " << i;
  }
  // The table's LoadImage is present but refuses; images are started through the firmware object's
  // own LoadImage.
  EXPECT_EQ(gBS->LoadImage(FALSE, nullptr, nullptr, nullptr, 0, nullptr), EFI_UNSUPPORTED);
}

// Tests that need several clean firmwares create them inside a running fixture, so the inner one
// must hand the globals back when its scope ends.
TEST_F(SimFirmwareTest, NestedFirmwareRestoresTheOuterTablesWhenDestroyed) {
  {
    sim::Firmware inner;
    EXPECT_EQ(gBS, inner.BootServices());
    EXPECT_EQ(sim::Firmware::Current(), &inner);
  }
  EXPECT_EQ(gBS, fw.BootServices());
  EXPECT_EQ(sim::Firmware::Current(), &fw);
}

// Output from separate calls is joined in order, with carriage return and line feed kept as
// written.
TEST_F(SimFirmwareTest, ConOutAppendsToTheConsoleText) {
  CHAR16 hello[] = u"Hello, ";
  CHAR16 board[] = u"board\r\n";
  gST->ConOut->OutputString(gST->ConOut, hello);
  gST->ConOut->OutputString(gST->ConOut, board);
  EXPECT_EQ(fw.ConsoleText(), u"Hello, board\r\n");
}

TEST_F(SimFirmwareTest, CalculateCrc32IsTheStandardCrc) {
  char digits[] = "123456789";
  UINT32 crc = 0;
  ASSERT_EQ(gBS->CalculateCrc32(digits, 9, &crc), EFI_SUCCESS);
  // The well-known check value of CRC-32 for the nine digits "123456789".
  EXPECT_EQ(crc, 0xCBF43926U);
}

// Each table's CRC32 is taken over its header size with the CRC field zero.
bool HeaderCrcHolds(EFI_TABLE_HEADER* header) {
  const UINT32 stored = header->CRC32;
  header->CRC32 = 0;
  UINT32 crc = 0;
  gBS->CalculateCrc32(header, header->HeaderSize, &crc);
  // Put back before returning, so that checking a table does not itself spoil its header.
  header->CRC32 = stored;
  return crc == stored;
}

// After each change the system table's entry count and header change too, so its checksum has to
// be computed anew, and must still hold after a refused change.
TEST_F(SimFirmwareTest, ConfigurationTablesAreAddedReplacedAndRemovedWithTheSystemTableResealed) {
  struct Step {
    const char* what;
    EFI_GUID* guid;
    VOID* table;
    EFI_STATUS expected;
    UINTN entries;
  };
  // The rows build on each other: add gives 1 entry, another 2, replacing keeps 2, removing leaves
  // 1, and the two refused calls leave it at 1. Reordering them changes the expected counts.
  const Step steps[] = {
      {"add", &kFooGuid, &gFoo, EFI_SUCCESS, 1},
      {"add another", &kBarGuid, &gBar, EFI_SUCCESS, 2},
      {"replace", &kFooGuid, &gFoo2, EFI_SUCCESS, 2},
      {"remove", &kFooGuid, nullptr, EFI_SUCCESS, 1},
      {"remove what is not there", &kFooGuid, nullptr, EFI_NOT_FOUND, 1},
      {"no GUID", nullptr, &gFoo, EFI_INVALID_PARAMETER, 1},
  };
  EXPECT_TRUE(HeaderCrcHolds(&gST->Hdr));
  EXPECT_TRUE(HeaderCrcHolds(&gBS->Hdr));
  EXPECT_TRUE(HeaderCrcHolds(&gST->RuntimeServices->Hdr));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(gBS->InstallConfigurationTable(step.guid, step.table), step.expected);
    ASSERT_EQ(gST->NumberOfTableEntries, step.entries);
    EXPECT_TRUE(HeaderCrcHolds(&gST->Hdr));
  }
  // With the first entry removed, the remaining one must have moved to index 0.
  EXPECT_EQ(std::memcmp(&gST->ConfigurationTable[0].VendorGuid, &kBarGuid, sizeof(EFI_GUID)), 0);
  EXPECT_EQ(gST->ConfigurationTable[0].VendorTable, &gBar);
}

TEST_F(SimFirmwareTest, LocatingFollowsCreationOrderAndRefusesNotifySearches) {
  // A handle without kFooGuid is created first, so a search that ignored the protocol would return
  // the wrong handle.
  NewHandle(&kBarGuid, &gBar, "bar");
  EFI_HANDLE first = NewHandle(&kFooGuid, &gFoo, "first");
  NewHandle(&kFooGuid, &gFoo2, "second");
  VOID* iface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kFooGuid, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gFoo);
  EXPECT_EQ(gBS->LocateProtocol(&kAgentGuid, nullptr, &iface), EFI_NOT_FOUND);
  // The pointer still held gFoo from the search before; a failed search has to clear it.
  EXPECT_EQ(iface, nullptr);

  struct Search {
    const char* what;
    EFI_LOCATE_SEARCH_TYPE type;
    EFI_GUID* guid;
    EFI_STATUS expected;
    UINTN found;
  };
  const Search searches[] = {
      {"by protocol", ByProtocol, &kFooGuid, EFI_SUCCESS, 2},
      {"by a protocol nobody has", ByProtocol, &kAgentGuid, EFI_NOT_FOUND, 0},
      {"by protocol without one", ByProtocol, nullptr, EFI_INVALID_PARAMETER, 0},
      {"by a notify registration", ByRegisterNotify, &kFooGuid, EFI_INVALID_PARAMETER, 0},
  };
  for (const Search& c : searches) {
    SCOPED_TRACE(c.what);
    // Starts at an unlikely count, so a successful search that failed to write it would be caught.
    UINTN count = 99;
    EFI_HANDLE* buffer = nullptr;
    EXPECT_EQ(gBS->LocateHandleBuffer(c.type, c.guid, nullptr, &count, &buffer), c.expected);
    if (!EFI_ERROR(c.expected)) {
      ASSERT_EQ(count, c.found);
      EXPECT_EQ(buffer[0], first);
      // The returned buffer is a pool allocation that now belongs to the caller; without the free
      // below, the count at the end would not be zero.
      EXPECT_TRUE(fw.IsLiveAllocation(buffer));
      gBS->FreePool(buffer);
    }
  }
  EFI_EVENT event = nullptr;
  VOID* registration = nullptr;
  EXPECT_EQ(gBS->RegisterProtocolNotify(&kFooGuid, event, &registration), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.LiveAllocations(), 0u);
}

TEST_F(SimFirmwareTest, ConsoleHasOneTextModeOf80By25) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = gST->ConOut;
  UINTN columns = 0, rows = 0;
  ASSERT_EQ(out->QueryMode(out, 0, &columns, &rows), EFI_SUCCESS);
  EXPECT_EQ(columns, 80u);
  EXPECT_EQ(rows, 25u);
  struct Call {
    const char* what;
    EFI_STATUS status;
    EFI_STATUS expected;
  };
  // The calls run while the array is built, and a braced list is evaluated from left to right. The
  // accepted cursor move to (79, 24) therefore comes before the two refused ones, and the checks
  // after the loop see what all of them left.
  const Call calls[] = {
      {"QueryMode(1)", out->QueryMode(out, 1, &columns, &rows), EFI_UNSUPPORTED},
      {"SetMode(0)", out->SetMode(out, 0), EFI_SUCCESS},
      {"SetMode(1)", out->SetMode(out, 1), EFI_UNSUPPORTED},
      {"SetCursorPosition(79, 24)", out->SetCursorPosition(out, 79, 24), EFI_SUCCESS},
      {"SetCursorPosition(80, 0)", out->SetCursorPosition(out, 80, 0), EFI_UNSUPPORTED},
      {"SetCursorPosition(0, 25)", out->SetCursorPosition(out, 0, 25), EFI_UNSUPPORTED},
      {"OutputString(NULL)", out->OutputString(out, nullptr), EFI_INVALID_PARAMETER},
  };
  for (const Call& c : calls) EXPECT_EQ(c.status, c.expected) << c.what;
  // The positions just past the edge, column 80 and row 25, were refused and must not have moved
  // the cursor.
  EXPECT_EQ(out->Mode->CursorColumn, 79);
  EXPECT_EQ(out->Mode->CursorRow, 24);
  EXPECT_TRUE(fw.ConsoleText().empty());
}

// ---- OpenProtocol / CloseProtocol ----

enum class Who { Controller, AgentA, AgentB, Child, Stale, Null };

// One OpenProtocol call and its expected outcome. Handles are named by role because the real ones
// exist only once the test runs.
struct OpenCase {
  const char* what;
  Who handle;
  EFI_GUID* guid;
  Who agent;
  Who controller;
  UINT32 attributes;
  // Passes a null pointer for the returned interface, which only TEST_PROTOCOL accepts.
  bool nullInterface;
  EFI_STATUS expected;
  // When set, the call must hand back gFoo. When clear, the returned pointer is not checked.
  bool interfaceReturned;
};

TEST_F(SimFirmwareTest, OpenProtocolAttributeRulesWhileAgentAHoldsItByDriver) {
  EFI_HANDLE ctrl = NewHandle(&kFooGuid, &gFoo, "ctrl");
  EFI_HANDLE agentA = NewHandle(&kAgentGuid, &gAgentTag, "A");
  EFI_HANDLE agentB = NewHandle(&kAgentGuid, &gAgentTag, "B");
  EFI_HANDLE child = NewHandle(&kBarGuid, &gBar, "child");
  EFI_HANDLE stale = NewHandle(&kBarGuid, &gBar, "stale");
  // Taking the only protocol off a handle removes the handle, which leaves a value that once was
  // valid.
  ASSERT_EQ(gBS->UninstallProtocolInterface(stale, &kBarGuid, &gBar), EFI_SUCCESS);
  ASSERT_FALSE(fw.HandleExists(stale));
  VOID* iface = nullptr;
  // Agent A's hold is the background for each row below. Its handle carries no driver binding, so
  // the firmware has no driver to stop when someone asks for exclusive use.
  ASSERT_EQ(gBS->OpenProtocol(ctrl, &kFooGuid, &iface, agentA, ctrl, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  ASSERT_EQ(iface, &gFoo);

  constexpr UINT32 kByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
  constexpr UINT32 kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;
  // Rows run against the same handle, and accepted opens stay open. EFI_ALREADY_STARTED is the one
  // error that still returns the interface.
  const OpenCase cases[] = {
      {"same agent BY_DRIVER again", Who::Controller, &kFooGuid, Who::AgentA, Who::Controller, kByDriver, false,
       EFI_ALREADY_STARTED, true},
      {"other agent BY_DRIVER", Who::Controller, &kFooGuid, Who::AgentB, Who::Controller, kByDriver, false,
       EFI_ACCESS_DENIED, false},
      {"other agent BY_DRIVER|EXCLUSIVE, holder is no driver", Who::Controller, &kFooGuid, Who::AgentB,
       Who::Controller, kByDriver | kExclusive, false, EFI_ACCESS_DENIED, false},
      {"other agent EXCLUSIVE, holder is no driver", Who::Controller, &kFooGuid, Who::AgentB, Who::Null, kExclusive,
       false, EFI_ACCESS_DENIED, false},
      {"GET_PROTOCOL", Who::Controller, &kFooGuid, Who::AgentB, Who::Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL,
       false, EFI_SUCCESS, true},
      {"BY_HANDLE_PROTOCOL", Who::Controller, &kFooGuid, Who::AgentB, Who::Null,
       EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, false, EFI_SUCCESS, true},
      {"TEST_PROTOCOL without interface", Who::Controller, &kFooGuid, Who::AgentB, Who::Null,
       EFI_OPEN_PROTOCOL_TEST_PROTOCOL, true, EFI_SUCCESS, false},
      {"BY_CHILD_CONTROLLER", Who::Controller, &kFooGuid, Who::AgentA, Who::Child,
       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, false, EFI_SUCCESS, true},
      {"BY_CHILD_CONTROLLER naming the handle itself", Who::Controller, &kFooGuid, Who::AgentA, Who::Controller,
       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, false, EFI_INVALID_PARAMETER, false},
      {"BY_CHILD_CONTROLLER without controller", Who::Controller, &kFooGuid, Who::AgentA, Who::Null,
       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, false, EFI_INVALID_PARAMETER, false},
      {"BY_DRIVER from a removed agent", Who::Controller, &kFooGuid, Who::Stale, Who::Controller, kByDriver, false,
       EFI_INVALID_PARAMETER, false},
      {"removed handle", Who::Stale, &kBarGuid, Who::AgentB, Who::Null, EFI_OPEN_PROTOCOL_GET_PROTOCOL, false,
       EFI_INVALID_PARAMETER, false},
      {"protocol not on the handle", Who::Controller, &kBarGuid, Who::AgentB, Who::Controller, kByDriver, false,
       EFI_UNSUPPORTED, false},
      {"GET_PROTOCOL without interface", Who::Controller, &kFooGuid, Who::AgentB, Who::Null,
       EFI_OPEN_PROTOCOL_GET_PROTOCOL, true, EFI_INVALID_PARAMETER, false},
      {"no attribute", Who::Controller, &kFooGuid, Who::AgentB, Who::Controller, 0, false, EFI_INVALID_PARAMETER,
       false},
      {"two attributes", Who::Controller, &kFooGuid, Who::AgentB, Who::Controller,
       kByDriver | EFI_OPEN_PROTOCOL_GET_PROTOCOL, false, EFI_INVALID_PARAMETER, false},
  };
  // Turns a role into the handle made above; Null stands for a missing handle.
  auto pick = [&](Who w) -> EFI_HANDLE {
    switch (w) {
      case Who::Controller: return ctrl;
      case Who::AgentA: return agentA;
      case Who::AgentB: return agentB;
      case Who::Child: return child;
      case Who::Stale: return stale;
      case Who::Null: return nullptr;
    }
    return nullptr;
  };
  for (const OpenCase& c : cases) {
    // A non-null start value, so a pointer that was never written cannot pass for gFoo.
    VOID* got = reinterpret_cast<VOID*>(0x1);
    EFI_STATUS status = gBS->OpenProtocol(pick(c.handle), c.guid, c.nullInterface ? nullptr : &got, pick(c.agent),
                                          pick(c.controller), c.attributes);
    EXPECT_EQ(status, c.expected) << c.what;
    if (c.interfaceReturned) {
      EXPECT_EQ(got, &gFoo) << c.what;
    }
  }
  // Agent A's BY_DRIVER record is untouched by everything refused above.
  std::vector<sim::OpenRecord> records = fw.OpenRecords(ctrl, kFooGuid);
  ASSERT_FALSE(records.empty());
  // The first record is the oldest one, which is agent A's.
  EXPECT_EQ(records[0].agent, agentA);
  EXPECT_EQ(records[0].attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);
  // The repeated BY_DRIVER open answered with EFI_ALREADY_STARTED must not have raised the count.
  EXPECT_EQ(records[0].openCount, 1u);
  // A refused open is an ordinary answer to a driver and not counted as misuse.
  EXPECT_TRUE(fw.Violations().empty());
}

// An exclusive hold by something that is no driver keeps drivers out, even one that asks for
// exclusive use itself, until the holder closes it.
TEST_F(SimFirmwareTest, ExclusiveHolderLocksOutDrivers) {
  EFI_HANDLE ctrl = NewHandle(&kFooGuid, &gFoo, "ctrl");
  EFI_HANDLE app = NewHandle(&kAgentGuid, &gAgentTag, "app");
  EFI_HANDLE agent = NewHandle(&kAgentGuid, &gAgentTag, "agent");
  VOID* iface = nullptr;
  ASSERT_EQ(gBS->OpenProtocol(ctrl, &kFooGuid, &iface, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  EXPECT_EQ(gBS->OpenProtocol(ctrl, &kFooGuid, &iface, agent, ctrl, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
  EXPECT_EQ(gBS->OpenProtocol(ctrl, &kFooGuid, &iface, agent, ctrl,
                              EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE),
            EFI_ACCESS_DENIED);
  // Closing must name the same null controller the open was made with, as records are matched by
  // agent and controller.
  ASSERT_EQ(gBS->CloseProtocol(ctrl, &kFooGuid, app, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gBS->OpenProtocol(ctrl, &kFooGuid, &iface, agent, ctrl, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
}

// When the holder is a driver, an exclusive open makes the firmware disconnect it, so the outcome
// depends on what the driver's Stop returns.
TEST_F(SimFirmwareTest, ExclusiveOpenStopsTheDriverHoldingTheProtocol) {
  EFI_HANDLE ctrl = NewHandle(&kFooGuid, &gFoo, "ctrl");
  FakeDriver d{};
  AddDriver(d, "D", 0x10, &kFooGuid);
  ASSERT_EQ(fw.ConnectController(ctrl), EFI_SUCCESS);
  EFI_HANDLE app = NewHandle(&kAgentGuid, &gAgentTag, "app");
  VOID* iface = nullptr;

  // The driver refuses to stop, so the exclusive open has to be denied.
  d.stopStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(gBS->OpenProtocol(ctrl, &kFooGuid, &iface, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_ACCESS_DENIED);

  d.stopStatus = EFI_SUCCESS;
  EXPECT_EQ(gBS->OpenProtocol(ctrl, &kFooGuid, &iface, app, nullptr, EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  // One Stop for the refused attempt and one for the attempt that went through.
  EXPECT_EQ(gLog, (std::vector<std::string>{"D.Start(ctrl)", "D.Stop(ctrl,0)", "D.Stop(ctrl,0)"}));
  std::vector<sim::OpenRecord> records = fw.OpenRecords(ctrl, kFooGuid);
  // Only the application's record is left; the driver closed its own in Stop.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].agent, app);
}

// Opens that share agent, controller and attributes raise one record's count, and a different
// controller makes a new record.
TEST_F(SimFirmwareTest, OpenCountsArePerAgentControllerAndAttributes) {
  EFI_HANDLE ctrl = NewHandle(&kFooGuid, &gFoo, "ctrl");
  EFI_HANDLE agent = NewHandle(&kAgentGuid, &gAgentTag, "agent");
  EFI_HANDLE other = NewHandle(&kAgentGuid, &gAgentTag, "other");
  VOID* iface = nullptr;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(gBS->OpenProtocol(ctrl, &kFooGuid, &iface, agent, ctrl, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  }
  ASSERT_EQ(gBS->OpenProtocol(ctrl, &kFooGuid, &iface, agent, other, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  // A test-only open leaves nothing behind, so two records are expected below and not three.
  ASSERT_EQ(gBS->OpenProtocol(ctrl, &kFooGuid, nullptr, agent, ctrl, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  std::vector<sim::OpenRecord> records = fw.OpenRecords(ctrl, kFooGuid);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].controller, ctrl);
  EXPECT_EQ(records[0].openCount, 2u);
  EXPECT_EQ(records[1].controller, other);
  EXPECT_EQ(records[1].openCount, 1u);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(gBS->OpenProtocolInformation(ctrl, &kFooGuid, &entries, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].AgentHandle, agent);
  // Two opens for ctrl give a count of 2, both in the simulator's view and in what the boot
  // service reports.
  EXPECT_EQ(entries[0].OpenCount, 2u);
  EXPECT_TRUE(fw.IsLiveAllocation(entries));
  // The list is allocated for the caller, who has to free it.
  gBS->FreePool(entries);

  // One close drops every record of that agent and controller.
  EXPECT_EQ(gBS->CloseProtocol(ctrl, &kFooGuid, agent, ctrl), EFI_SUCCESS);
  // The record with count 2 went with a single close; the one for the other controller stays.
  EXPECT_EQ(fw.OpenRecords(ctrl, kFooGuid).size(), 1u);
  EXPECT_TRUE(fw.Violations().empty());
}

// Covers three wrong closes: nothing open, a protocol that is not on the handle, and no agent.
// Each returns an error and is recorded as well, because a driver doing this has lost track of its
// own opens.
TEST_F(SimFirmwareTest, ClosingWhatIsNotOpenIsAViolation) {
  EFI_HANDLE ctrl = NewHandle(&kFooGuid, &gFoo, "ctrl");
  EFI_HANDLE agent = NewHandle(&kAgentGuid, &gAgentTag, "agent");
  EXPECT_EQ(gBS->CloseProtocol(ctrl, &kFooGuid, agent, ctrl), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->CloseProtocol(ctrl, &kBarGuid, agent, ctrl), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->CloseProtocol(ctrl, &kFooGuid, nullptr, ctrl), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.Violations().size(), 3u);
}

// HandleProtocol names no agent, so the open is booked on the firmware's own.
TEST_F(SimFirmwareTest, HandleProtocolRecordsUnderTheFirmwareAgentOnly) {
  EFI_HANDLE ctrl = NewHandle(&kFooGuid, &gFoo, "ctrl");
  VOID* iface = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(ctrl, &kFooGuid, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gFoo);
  EXPECT_EQ(gBS->HandleProtocol(ctrl, &kBarGuid, &iface), EFI_UNSUPPORTED);
  std::vector<sim::OpenRecord> records = fw.OpenRecords(ctrl, kFooGuid);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].agent, fw.CoreAgent());
  // The firmware's own records are left out of this total. Otherwise each HandleProtocol call
  // would look like an open the driver forgot to close.
  EXPECT_EQ(fw.TotalOpenRecords(), 0u);
}

// ---- install / uninstall ----

TEST_F(SimFirmwareTest, InstallMultipleIsAllOrNothing) {
  size_t handlesBefore = fw.Handles().size();
  EFI_HANDLE h = nullptr;
  // The third pair repeats the first protocol and fails, so the two that went on before it must
  // come off again, along with the new handle.
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&h, &kFooGuid, &gFoo, &kBarGuid, &gBar, &kFooGuid, &gFoo2, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(fw.Handles().size(), handlesBefore);

  EFI_HANDLE existing = NewHandle(&kFooGuid, &gFoo, "existing");
  h = existing;
  // Here the handle existed before, so undoing removes only the kBarGuid just added and keeps both
  // the handle and its original protocol.
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&h, &kBarGuid, &gBar, &kFooGuid, &gFoo2, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(h, existing);
  EXPECT_EQ(fw.ProtocolsOn(existing).size(), 1u);

  h = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&h, &kFooGuid, &gFoo, &kBarGuid, &gBar, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.InterfaceOf(h, kFooGuid), &gFoo);
  EXPECT_EQ(fw.InterfaceOf(h, kBarGuid), &gBar);
}

// A device path names one device, so the same path on a second handle means that device already
// exists.
TEST_F(SimFirmwareTest, InstallingAnIdenticalDevicePathElsewhereIsAlreadyStarted) {
  PathWithEnd path = MakePath(1);
  // A separate object with equal bytes: the comparison must be by content, not by address.
  PathWithEnd samePath = MakePath(1);
  PathWithEnd otherPath = MakePath(2);
  EFI_HANDLE first = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&first, &gEfiDevicePathProtocolGuid, &path, nullptr), EFI_SUCCESS);
  size_t handles = fw.Handles().size();
  EFI_HANDLE second = nullptr;
  // kBarGuid goes on first and the duplicate path fails afterwards, so the new handle has to
  // disappear again.
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&second, &kBarGuid, &gBar, &gEfiDevicePathProtocolGuid, &samePath,
                                                   nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(fw.Handles().size(), handles);
  // One differing tag byte is enough to make the path a new one.
  EXPECT_EQ(gBS->InstallMultipleProtocolInterfaces(&second, &gEfiDevicePathProtocolGuid, &otherPath, nullptr),
            EFI_SUCCESS);
}

TEST_F(SimFirmwareTest, UninstallMultipleIsAllOrNothingAndAnEmptyHandleDisappears) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&h, &kFooGuid, &gFoo, &kBarGuid, &gBar, nullptr), EFI_SUCCESS);
  // The second pair names an interface that was not installed. The first, already removed by then,
  // has to be put back.
  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(h, &kFooGuid, &gFoo, &kBarGuid, &gFoo2, nullptr),
            EFI_INVALID_PARAMETER);
  ASSERT_TRUE(fw.HandleExists(h));
  EXPECT_EQ(fw.InterfaceOf(h, kFooGuid), &gFoo);
  EXPECT_EQ(fw.InterfaceOf(h, kBarGuid), &gBar);

  EXPECT_EQ(gBS->UninstallMultipleProtocolInterfaces(h, &kFooGuid, &gFoo, &kBarGuid, &gBar, nullptr), EFI_SUCCESS);
  // The handle ends with its last protocol, so the lookup below finds no valid handle, which is a
  // different error from a missing protocol.
  EXPECT_FALSE(fw.HandleExists(h));
  VOID* iface = nullptr;
  EXPECT_EQ(gBS->HandleProtocol(h, &kFooGuid, &iface), EFI_INVALID_PARAMETER);
}

// Uninstalling first asks the driver that holds the protocol to stop. If it refuses, the protocol
// stays and the call is denied.
TEST_F(SimFirmwareTest, UninstallIsRefusedWhileADriverWillNotLetGo) {
  EFI_HANDLE ctrl = NewHandle(&kFooGuid, &gFoo, "ctrl");
  EFI_HANDLE agent = NewHandle(&kAgentGuid, &gAgentTag, "agent");
  FakeDriver d{};
  AddDriver(d, "D", 0x10, &kFooGuid);
  ASSERT_EQ(fw.ConnectController(ctrl), EFI_SUCCESS);
  VOID* iface = nullptr;
  // An additional GET_PROTOCOL open, to show that this kind of use does not hold up the uninstall
  // later on.
  ASSERT_EQ(gBS->OpenProtocol(ctrl, &kFooGuid, &iface, agent, ctrl, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);

  d.stopStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(gBS->UninstallProtocolInterface(ctrl, &kFooGuid, &gFoo), EFI_ACCESS_DENIED);
  EXPECT_EQ(fw.InterfaceOf(ctrl, kFooGuid), &gFoo);
  // Both records, the driver's and the agent's, have to survive the refused attempt.
  EXPECT_EQ(fw.OpenRecords(ctrl, kFooGuid).size(), 2u);

  d.stopStatus = EFI_SUCCESS;
  EXPECT_EQ(gBS->UninstallProtocolInterface(ctrl, &kFooGuid, &gFoo), EFI_SUCCESS);
  EXPECT_FALSE(fw.HandleExists(ctrl));
  EXPECT_EQ(gLog, (std::vector<std::string>{"D.Start(ctrl)", "D.Stop(ctrl,0)", "D.Stop(ctrl,0)"}));
  EXPECT_TRUE(fw.Violations().empty());
}

// Replacing an interface stops the driver using the old one, swaps the pointer and connects
// drivers again, so that none keeps a stale pointer.
TEST_F(SimFirmwareTest, ReinstallSwapsTheInterfaceAndRestartsTheDriver) {
  EFI_HANDLE ctrl = NewHandle(&kFooGuid, &gFoo, "ctrl");
  FakeDriver d{};
  AddDriver(d, "D", 0x10, &kFooGuid);
  ASSERT_EQ(fw.ConnectController(ctrl), EFI_SUCCESS);
  // Naming an interface that is not installed fails before any driver is stopped; the log below
  // holds no Stop for it.
  EXPECT_EQ(gBS->ReinstallProtocolInterface(ctrl, &kFooGuid, &gFoo2, &gFoo), EFI_NOT_FOUND);
  ASSERT_EQ(gBS->ReinstallProtocolInterface(ctrl, &kFooGuid, &gFoo, &gFoo2), EFI_SUCCESS);
  EXPECT_EQ(fw.InterfaceOf(ctrl, kFooGuid), &gFoo2);
  EXPECT_EQ(gLog, (std::vector<std::string>{"D.Start(ctrl)", "D.Stop(ctrl,0)", "D.Start(ctrl)"}));
}

// Which handle an install is aimed at: none yet, one that carries kFooGuid, or one already
// removed.
enum class Target { NewHandle, Existing, Gone };

// One install attempt; the interface is gBar in each case, so only handle, protocol and interface
// type vary.
struct InstallCase {
  const char* what;
  Target target;
  EFI_GUID* guid;
  EFI_INTERFACE_TYPE type;
  EFI_STATUS expected;
};

TEST_F(SimFirmwareTest, InstallProtocolInterfaceRefusesWhatThePlatformRefuses) {
  const EFI_INTERFACE_TYPE kNative = EFI_NATIVE_INTERFACE;
  const InstallCase cases[] = {
      {"on a new handle", Target::NewHandle, &kBarGuid, kNative, EFI_SUCCESS},
      {"a second protocol on a handle", Target::Existing, &kBarGuid, kNative, EFI_SUCCESS},
      {"the same protocol twice on a handle", Target::Existing, &kFooGuid, kNative, EFI_INVALID_PARAMETER},
      {"on a handle that is gone", Target::Gone, &kBarGuid, kNative, EFI_INVALID_PARAMETER},
      {"without a protocol", Target::NewHandle, nullptr, kNative, EFI_INVALID_PARAMETER},
      {"a non-native interface", Target::NewHandle, &kBarGuid, static_cast<EFI_INTERFACE_TYPE>(1),
       EFI_INVALID_PARAMETER},
  };
  for (const InstallCase& c : cases) {
    SCOPED_TRACE(c.what);
    EFI_HANDLE existing = NewHandle(&kFooGuid, &gFoo, "existing");
    EFI_HANDLE gone = NewHandle(&kFooGuid, &gFoo, "gone");
    // Leaves a handle value that was valid a moment ago, which the firmware must recognise as
    // gone.
    ASSERT_EQ(gBS->UninstallProtocolInterface(gone, &kFooGuid, &gFoo), EFI_SUCCESS);
    EFI_HANDLE h = c.target == Target::NewHandle ? nullptr : c.target == Target::Existing ? existing : gone;
    const EFI_HANDLE before = h;
    // Counted after the set-up of this row, as the rows add handles to the same firmware.
    const size_t handles = fw.Handles().size();
    EXPECT_EQ(gBS->InstallProtocolInterface(&h, c.guid, c.type, &gBar), c.expected);
    if (EFI_ERROR(c.expected)) {
      // A refused install may not change the caller's handle variable, nor create a handle or add
      // a protocol.
      EXPECT_EQ(h, before);
      EXPECT_EQ(fw.Handles().size(), handles);
      EXPECT_EQ(fw.ProtocolsOn(existing).size(), 1u);
    } else {
      EXPECT_EQ(fw.InterfaceOf(h, kBarGuid), &gBar);
    }
    EXPECT_FALSE(fw.HandleExists(gone)) << "a handle that is gone never comes back";
  }
}

// One uninstall attempt on a handle that carries kFooGuid with gFoo, or did until it was removed.
struct UninstallCase {
  const char* what;
  bool goneHandle;
  EFI_GUID* guid;
  VOID* iface;
  EFI_STATUS expected;
};

// Both the protocol and its interface must match what is installed. A mismatch gives
// EFI_NOT_FOUND, while a missing protocol argument or a dead handle gives EFI_INVALID_PARAMETER.
TEST_F(SimFirmwareTest, UninstallNeedsTheInstalledInterface) {
  const UninstallCase cases[] = {
      {"the installed interface", false, &kFooGuid, &gFoo, EFI_SUCCESS},
      {"another interface of the protocol", false, &kFooGuid, &gFoo2, EFI_NOT_FOUND},
      {"a protocol not on the handle", false, &kBarGuid, &gBar, EFI_NOT_FOUND},
      {"no protocol", false, nullptr, &gFoo, EFI_INVALID_PARAMETER},
      {"a handle that is gone", true, &kFooGuid, &gFoo, EFI_INVALID_PARAMETER},
  };
  for (const UninstallCase& c : cases) {
    SCOPED_TRACE(c.what);
    EFI_HANDLE h = nullptr;
    // The second protocol keeps the handle alive after a successful uninstall, so that it can
    // still be queried.
    ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&h, &kFooGuid, &gFoo, &kAgentGuid, &gAgentTag, nullptr),
              EFI_SUCCESS);
    if (c.goneHandle) {
      ASSERT_EQ(gBS->UninstallMultipleProtocolInterfaces(h, &kFooGuid, &gFoo, &kAgentGuid, &gAgentTag, nullptr),
                EFI_SUCCESS);
    }
    EXPECT_EQ(gBS->UninstallProtocolInterface(h, c.guid, c.iface), c.expected);
    if (!c.goneHandle) {
      // The protocol must still be there exactly when the uninstall was refused.
      EXPECT_EQ(fw.HasProtocol(h, kFooGuid), EFI_ERROR(c.expected));
      EXPECT_TRUE(fw.HasProtocol(h, kAgentGuid));
    }
  }
  EXPECT_TRUE(fw.Violations().empty());
}

// ---- locating ----

TEST_F(SimFirmwareTest, LocateHandleReportsTheSizeItNeeds) {
  EFI_HANDLE a = NewHandle(&kFooGuid, &gFoo, "a");
  NewHandle(&kBarGuid, &gBar, "b");
  EFI_HANDLE c = NewHandle(&kFooGuid, &gFoo2, "c");
  EFI_HANDLE buffer[4] = {};
  // Room for one handle while two match, so the first call must fail and report the size needed.
  UINTN size = sizeof(EFI_HANDLE);
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, &kFooGuid, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  // The size is in bytes and is written back, so the same variable serves for the second call.
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  ASSERT_EQ(gBS->LocateHandle(ByProtocol, &kFooGuid, nullptr, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], a);
  EXPECT_EQ(buffer[1], c);
  EXPECT_EQ(gBS->LocateHandle(ByProtocol, &kAgentGuid, nullptr, &size, buffer), EFI_NOT_FOUND);

  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &kFooGuid, nullptr, &count, &handles), EFI_SUCCESS);
  // The buffer variant counts handles, not bytes.
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(fw.IsLiveAllocation(handles));
  EXPECT_EQ(gBS->FreePool(handles), EFI_SUCCESS);

  VOID* iface = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&kFooGuid, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gFoo);
}

TEST_F(SimFirmwareTest, LocateDevicePathFindsTheLongestPrefix) {
  // Two vendor nodes and an end node, packed for the same reason as the one-node path.
  struct TwoNodes {
    VENDOR_DEVICE_PATH a;
    VENDOR_DEVICE_PATH b;
    EFI_DEVICE_PATH_PROTOCOL end;
  } __attribute__((packed));
  PathWithEnd parent = MakePath(7);
  // The parent is node 7 and the full path is node 7 followed by node 8, so the parent's path is a
  // true prefix of it.
  TwoNodes full{};
  full.a = parent.vendor;
  full.b = MakePath(8).vendor;
  full.end = parent.end;
  // The child gets a copy, so the remaining pointer can be told apart: it has to point into the
  // path the caller passed in, not into the installed one.
  TwoNodes childPath = full;
  EFI_HANDLE parentHandle = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&parentHandle, &gEfiDevicePathProtocolGuid, &parent, &kFooGuid,
                                                   &gFoo, nullptr),
            EFI_SUCCESS);
  EFI_HANDLE childHandle = nullptr;
  ASSERT_EQ(gBS->InstallMultipleProtocolInterfaces(&childHandle, &gEfiDevicePathProtocolGuid, &childPath, nullptr),
            EFI_SUCCESS);

  EFI_DEVICE_PATH_PROTOCOL* remaining = &full.a.Header;
  EFI_HANDLE found = nullptr;
  // Both handles carry a device path, and the child's matches both nodes, so it wins over the
  // parent's shorter match and only the end node remains.
  ASSERT_EQ(gBS->LocateDevicePath(&gEfiDevicePathProtocolGuid, &remaining, &found), EFI_SUCCESS);
  EXPECT_EQ(found, childHandle);
  EXPECT_EQ(remaining, &full.end);

  remaining = &full.a.Header;
  // Only the parent carries kFooGuid, so the search falls back to the shorter match and leaves the
  // second node for the caller.
  ASSERT_EQ(gBS->LocateDevicePath(&kFooGuid, &remaining, &found), EFI_SUCCESS);
  EXPECT_EQ(found, parentHandle);
  EXPECT_EQ(remaining, &full.b.Header);
}

// ---- driver model ----

TEST_F(SimFirmwareTest, ConnectTriesHigherVersionsFirstAndRecursesIntoChildren) {
  EFI_HANDLE ctrl = NewHandle(&kFooGuid, &gFoo, "ctrl");
  FakeDriver leaf{}, bus{};
  // The lower version is installed first, so starting with the bus driver cannot come from
  // installation order.
  AddDriver(leaf, "Leaf", 0x10, &kBarGuid);
  AddDriver(bus, "Bus", 0x20, &kFooGuid, /*bus=*/true);
  // Set after AddDriver, which clears these switches.
  leaf.reportsSupported = bus.reportsSupported = true;

  // The recursive connect goes on to the children the bus driver has just made, which is how the
  // leaf driver gets its controller.
  ASSERT_EQ(fw.ConnectController(ctrl, nullptr, /*Recursive=*/true), EFI_SUCCESS);
  ASSERT_GE(gLog.size(), 2u);
  EXPECT_EQ(gLog[0], "Bus.Supported(ctrl)");
  EXPECT_EQ(gLog[1], "Bus.Start(ctrl)");
  std::vector<std::string> starts;
  for (const std::string& entry : gLog) {
    // The middle of the log is not pinned, as it also holds Supported calls; only the order of the
    // starts matters.
    if (entry.find(".Start(") != std::string::npos) starts.push_back(entry);
  }
  EXPECT_EQ(starts, (std::vector<std::string>{"Bus.Start(ctrl)", "Leaf.Start(child)"}));
  EFI_HANDLE child = bus.childOf.at(ctrl);
  EXPECT_EQ(fw.ChildrenOf(ctrl, bus.binding.DriverBindingHandle), std::vector<EFI_HANDLE>{child});
  EXPECT_EQ(fw.ConnectController(ctrl), EFI_NOT_FOUND);  // everyone refuses: it is started
}

// A bus driver's Stop gets its children in one call; the children's
// consumers are stopped by its uninstalls; the controller's own Stop follows
// when no child of the driver is left, also after the only child was named.
struct DisconnectCase {
  // Label of the row, shown when an expectation in it fails.
  const char* name;
  int children;
  bool leaf;               // a driver consuming each child's kBarGuid
  EFI_STATUS leafStop;     // what the leaf's Stop returns
  const char* childNamed;  // ChildHandle: nullptr, "child" or "stranger"
  EFI_STATUS status;
  std::vector<std::string> log;
  // Whether records on the controller's protocol remain afterwards, the bus driver's own or one
  // for a child.
  bool controllerStillBound;
  bool keepsChildren = false;  // the bus driver's Stop claims success and leaves them
  size_t violations = 0;
};

// Each row connects a fresh tree of one controller, a bus driver and, if wanted, a leaf driver. It
// then disconnects and compares the order of the Stop calls, the status and what stayed open.
TEST_F(SimFirmwareTest, DisconnectHandsTheChildrenToTheBusDriversStop) {
  // In the first row the bus driver's entry precedes the leaf's because Stop logs itself and only
  // then uninstalls, and that uninstall is what stops the leaf.
  const DisconnectCase cases[] = {
      {"every child with a consumer on each", 2, true, EFI_SUCCESS, nullptr, EFI_SUCCESS,
       {"Bus.Stop(ctrl,2,child,child2)", "Leaf.Stop(child,0)", "Leaf.Stop(child2,0)", "Bus.Stop(ctrl,0)"}, false},
      {"the only child, named", 1, false, EFI_SUCCESS, "child", EFI_SUCCESS,
       {"Bus.Stop(ctrl,1,child)", "Bus.Stop(ctrl,0)"}, false},
      {"one of two children, named", 2, false, EFI_SUCCESS, "child", EFI_SUCCESS, {"Bus.Stop(ctrl,1,child)"}, true},
      {"a handle that is no child", 1, false, EFI_SUCCESS, "stranger", EFI_SUCCESS, {}, true},
      // The consumer refuses: the uninstall fails, so does the bus driver's
      // Stop, and the controller's own Stop is never called.
      {"a consumer that refuses", 1, true, EFI_DEVICE_ERROR, nullptr, EFI_INVALID_PARAMETER,
       {"Bus.Stop(ctrl,1,child)", "Leaf.Stop(child,0)"}, true},
      // Stricter than the platform: a Stop that claims success but leaves
      // its children is a violation, and the controller is not stopped.
      {"a bus driver whose Stop leaves its children", 1, false, EFI_SUCCESS, nullptr, EFI_DEVICE_ERROR,
       {"Bus.Stop(ctrl,1,child)"}, true, true, 1},
  };
  for (const DisconnectCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes over gBS for this row, so AddDriver and the calls below work on it and each row starts
    // without handles, records or violations.
    sim::Firmware local;
    gLog.clear();
    gLabels.clear();
    EFI_HANDLE ctrl = local.CreateHandle(&kFooGuid, &gFoo);
    gLabels[ctrl] = "ctrl";
    EFI_HANDLE stranger = local.CreateHandle(&kAgentGuid, &gAgentTag);
    FakeDriver leaf{}, bus{};
    if (c.leaf) AddDriver(leaf, "Leaf", 0x10, &kBarGuid);
    EFI_HANDLE busHandle = AddDriver(bus, "Bus", 0x20, &kFooGuid, /*bus=*/true);
    // Changed after AddDriver has set its default of one child, and before the connect that
    // creates them.
    bus.children = c.children;
    bus.keepsChildren = c.keepsChildren;
    ASSERT_EQ(gBS->ConnectController(ctrl, nullptr, nullptr, TRUE), EFI_SUCCESS);
    EFI_HANDLE child = bus.childOf.at(ctrl);
    leaf.stopStatus = c.leafStop;
    // Drops the Start entries, since the expected logs hold only what the disconnect causes.
    gLog.clear();

    // The stranger is a valid handle that is not a child of the controller; naming it must do
    // nothing and still succeed.
    EFI_HANDLE named = c.childNamed == nullptr ? nullptr : std::string(c.childNamed) == "child" ? child : stranger;
    // The bus driver is named only together with a child; otherwise the firmware has to find the
    // drivers itself.
    EXPECT_EQ(gBS->DisconnectController(ctrl, c.childNamed ? busHandle : nullptr, named), c.status);
    EXPECT_EQ(gLog, c.log);
    EXPECT_EQ(!local.OpenRecords(ctrl, kFooGuid).empty(), c.controllerStillBound);
    EXPECT_EQ(local.Violations().size(), c.violations);
    if (c.leaf && !EFI_ERROR(c.status)) {
      // With both drivers stopped, a single remaining record would be a leak.
      EXPECT_EQ(local.TotalOpenRecords(), 0u);
    }
    if (EFI_ERROR(c.status)) {
      // Nothing of the child went: it still carries its protocols.
      EXPECT_TRUE(local.HasProtocol(child, kBarGuid));
      // The rows that fail have one child each, so the list holds exactly that child.
      EXPECT_EQ(local.ChildrenOf(ctrl, busHandle), std::vector<EFI_HANDLE>{child});
    }
  }
}

// The caller's list takes precedence over the version order. Both drivers want the same protocol,
// so whichever starts first shuts the other out and the log holds one entry.
TEST_F(SimFirmwareTest, ConnectTriesTheDriversTheCallerNamesFirst) {
  struct Case {
    const char* what;
    bool nameLow;
    const char* started;
  };
  const Case cases[] = {
      {"by version", false, "High.Start(ctrl)"},
      {"the lower version named", true, "Low.Start(ctrl)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Firmware local;
    gLog.clear();
    EFI_HANDLE ctrl = local.CreateHandle(&kFooGuid, &gFoo);
    gLabels[ctrl] = "ctrl";
    FakeDriver low{}, high{};
    EFI_HANDLE lowHandle = AddDriver(low, "Low", 0x10, &kFooGuid);
    AddDriver(high, "High", 0x20, &kFooGuid);
    // The list of driver handles ends with a null entry.
    EFI_HANDLE named[] = {lowHandle, nullptr};
    ASSERT_EQ(gBS->ConnectController(ctrl, c.nameLow ? named : nullptr, nullptr, FALSE), EFI_SUCCESS);
    EXPECT_EQ(gLog, std::vector<std::string>{c.started});
  }
}

// The error from Stop is passed on unchanged, and the driver's open record stays because it is
// still bound.
TEST_F(SimFirmwareTest, DisconnectReturnsTheStopError) {
  EFI_HANDLE ctrl = NewHandle(&kFooGuid, &gFoo, "ctrl");
  FakeDriver d{};
  AddDriver(d, "D", 0x10, &kFooGuid);
  ASSERT_EQ(fw.ConnectController(ctrl), EFI_SUCCESS);
  d.stopStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(gBS->DisconnectController(ctrl, nullptr, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.OpenRecords(ctrl, kFooGuid).size(), 1u);
}

// The controller lacks kFooGuid, so Supported refuses and Start, which would have logged an entry,
// never runs.
TEST_F(SimFirmwareTest, ConnectWithNoWillingDriverIsNotFound) {
  EFI_HANDLE ctrl = NewHandle(&kAgentGuid, &gAgentTag, "ctrl");
  FakeDriver d{};
  AddDriver(d, "D", 0x10, &kFooGuid);
  EXPECT_EQ(fw.ConnectController(ctrl), EFI_NOT_FOUND);
  EXPECT_TRUE(gLog.empty());
}

// This is the mistake a bus driver makes when it removes a child before closing the record it
// holds for it.
TEST_F(SimFirmwareTest, RemovingAHandleStillNamedByAnOpenRecordIsAViolation) {
  EFI_HANDLE ctrl = NewHandle(&kFooGuid, &gFoo, "ctrl");
  EFI_HANDLE agent = NewHandle(&kAgentGuid, &gAgentTag, "agent");
  EFI_HANDLE child = NewHandle(&kBarGuid, &gBar, "child");
  VOID* iface = nullptr;
  ASSERT_EQ(gBS->OpenProtocol(ctrl, &kFooGuid, &iface, agent, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  ASSERT_EQ(gBS->UninstallProtocolInterface(child, &kBarGuid, &gBar), EFI_SUCCESS);
  EXPECT_EQ(fw.Violations().size(), 1u);
  // Too late to repair: the child is no longer a valid handle, so the close is refused.
  EXPECT_EQ(gBS->CloseProtocol(ctrl, &kFooGuid, agent, child), EFI_INVALID_PARAMETER);
}

// ---- pool ----

TEST_F(SimFirmwareTest, PoolAccountsLiveAllocationsAndFailsTheNthOnDemand) {
  VOID* a = nullptr;
  // A non-null start value, on the one allocation that is meant to fail.
  VOID* b = reinterpret_cast<VOID*>(0x1);
  VOID* c = nullptr;
  uint64_t before = fw.AllocationCount();
  // Counts from here, so the second allocation below fails and the third works again.
  fw.FailAllocation(2);
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 100, &a), EFI_SUCCESS);
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 200, &b), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 300, &c), EFI_SUCCESS);
  // The failed attempt is counted as well, which lets a test number the allocations of a run and
  // fail each in turn.
  EXPECT_EQ(fw.AllocationCount() - before, 3u);
  EXPECT_EQ(fw.LiveAllocations(), 2u);
  // 100 and 300 bytes are live; the 200 that failed add nothing.
  EXPECT_EQ(fw.LiveBytes(), 400u);

  EXPECT_EQ(gBS->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(gBS->FreePool(c), EFI_SUCCESS);
  EXPECT_EQ(fw.LiveAllocations(), 0u);
  EXPECT_EQ(fw.LiveBytes(), 0u);
  EXPECT_TRUE(fw.Violations().empty());
}

// Library helpers must draw on the simulated pool, or injected failures and leak checks would miss
// what a driver allocates through them.
TEST_F(SimFirmwareTest, LibraryAllocationsGoThroughTheSamePool) {
  fw.FailAllocation(1);
  EXPECT_EQ(AllocateZeroPool(16), nullptr);
  UINT8* p = static_cast<UINT8*>(AllocateZeroPool(16));
  ASSERT_NE(p, nullptr);
  // The last of the 16 bytes, so a fill that stopped short would show.
  EXPECT_EQ(p[15], 0);
  EXPECT_EQ(fw.LiveAllocations(), 1u);
  FreePool(p);
  EXPECT_EQ(fw.LiveAllocations(), 0u);
}

// Covers a second free of the same buffer and the address of a local variable. Both are refused
// and recorded.
TEST_F(SimFirmwareTest, FreeingWhatIsNotLiveIsRefusedAndRecorded) {
  VOID* p = nullptr;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, &p), EFI_SUCCESS);
  ASSERT_EQ(gBS->FreePool(p), EFI_SUCCESS);
  int local = 0;
  EXPECT_EQ(gBS->FreePool(p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.Violations().size(), 2u);
}

// Three pages are 12288 bytes. Giving back only two of them is refused and recorded, and the
// allocation stays whole until all three are freed together.
TEST_F(SimFirmwareTest, PagesAreAlignedAndMustBeFreedWhole) {
  EFI_PHYSICAL_ADDRESS address = 0;
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 3, &address), EFI_SUCCESS);
  EXPECT_EQ(address % 4096, 0u);
  EXPECT_EQ(fw.LiveBytes(), 3u * 4096);
  EXPECT_EQ(gBS->FreePages(address, 2), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.Violations().size(), 1u);
  EXPECT_EQ(gBS->FreePages(address, 3), EFI_SUCCESS);
  EXPECT_EQ(fw.LiveAllocations(), 0u);
}

// One pool or page request; the allocation type applies to the page rows only.
struct AllocationCase {
  const char* what;
  bool pages;
  EFI_ALLOCATE_TYPE type;
  EFI_MEMORY_TYPE memory;
  UINTN count;  // pages, or pool bytes
  EFI_STATUS expected;
};

TEST_F(SimFirmwareTest, AllocationsRefuseWhatThePlatformRefuses) {
  const auto kData = EfiBootServicesData;
  // The memory type rows sit at the edges of the allowed ranges: 0x6FFFFFFF is refused and
  // 0x70000000 accepted, while the first value past the defined types is refused.
  const AllocationCase cases[] = {
      {"pool of boot-services data", false, AllocateAnyPages, kData, 64, EFI_SUCCESS},
      {"pool of an OEM type", false, AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x70000000), 64, EFI_SUCCESS},
      {"pool of an OS type", false, AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x80000000), 64, EFI_SUCCESS},
      {"pool of conventional memory", false, AllocateAnyPages, EfiConventionalMemory, 64, EFI_INVALID_PARAMETER},
      {"pool of persistent memory", false, AllocateAnyPages, EfiPersistentMemory, 64, EFI_INVALID_PARAMETER},
      {"pool of the first undefined type", false, AllocateAnyPages, EfiMaxMemoryType, 64, EFI_INVALID_PARAMETER},
      {"pool just below the OEM types", false, AllocateAnyPages, static_cast<EFI_MEMORY_TYPE>(0x6FFFFFFF), 64,
       EFI_INVALID_PARAMETER},
      {"any pages", true, AllocateAnyPages, kData, 2, EFI_SUCCESS},
      {"pages below an address", true, AllocateMaxAddress, kData, 1, EFI_SUCCESS},
      {"zero pages", true, AllocateAnyPages, kData, 0, EFI_INVALID_PARAMETER},
      {"pages at an address", true, AllocateAddress, kData, 1, EFI_NOT_FOUND},
      {"pages of an unknown allocation type", true, MaxAllocateType, kData, 1, EFI_INVALID_PARAMETER},
      {"pages of conventional memory", true, AllocateAnyPages, EfiConventionalMemory, 1, EFI_INVALID_PARAMETER},
  };
  for (const AllocationCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.pages) {
      // For the request below an address this is the upper limit, so the highest value leaves the
      // firmware free to choose.
      EFI_PHYSICAL_ADDRESS address = ~0ULL;
      ASSERT_EQ(gBS->AllocatePages(c.type, c.memory, c.count, &address), c.expected);
      if (!EFI_ERROR(c.expected)) {
        EXPECT_EQ(address % 4096, 0u);
        EXPECT_EQ(gBS->FreePages(address, c.count), EFI_SUCCESS);
      }
    } else {
      VOID* buffer = nullptr;
      ASSERT_EQ(gBS->AllocatePool(c.memory, c.count, &buffer), c.expected);
      if (!EFI_ERROR(c.expected)) {
        const auto* bytes = static_cast<const UINT8*>(buffer);
        // Fresh pool memory must not be all zero, so a driver that counts on zeroed memory from
        // AllocatePool fails here and not by chance on real hardware.
        EXPECT_TRUE(std::any_of(bytes, bytes + c.count, [](UINT8 b) { return b != 0; })) << "never zeroed";
        EXPECT_EQ(gBS->FreePool(buffer), EFI_SUCCESS);
      }
    }
    // Each row frees what it got, so a refused request that still allocated something would show
    // here.
    EXPECT_EQ(fw.LiveAllocations(), 0u);
  }
  EXPECT_TRUE(fw.Violations().empty());
}

// Pool and pages are freed only through their own service.
TEST_F(SimFirmwareTest, PoolAndPagesAreFreedEachThroughItsOwnService) {
  VOID* pool = nullptr;
  EFI_PHYSICAL_ADDRESS pages = 0;
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 4096, &pool), EFI_SUCCESS);
  ASSERT_EQ(gBS->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pages), EFI_SUCCESS);
  // The sizes match, 4096 bytes against one page, so it is the kind of allocation alone that makes
  // the call fail.
  EXPECT_EQ(gBS->FreePages(reinterpret_cast<uintptr_t>(pool), 1), EFI_NOT_FOUND);
  EXPECT_EQ(gBS->FreePool(reinterpret_cast<VOID*>(static_cast<uintptr_t>(pages))), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.Violations().size(), 2u);
  // Both wrong frees left their allocation alone, so the proper ones below still succeed.
  EXPECT_EQ(fw.LiveAllocations(), 2u);
  EXPECT_EQ(gBS->FreePool(pool), EFI_SUCCESS);
  EXPECT_EQ(gBS->FreePages(pages, 1), EFI_SUCCESS);
}

TEST_F(SimFirmwareTest, BootServiceHookCanFailACallBeforeItRuns) {
  std::vector<std::string> seen;
  // The hook gets the service name before the service runs, and returning false stops the call.
  fw.OnBootService = [&](const char* service) {
    seen.push_back(service);
    return std::string(service) != "AllocatePool";
  };
  VOID* p = nullptr;
  uint64_t before = fw.AllocationCount();
  EXPECT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, &p), EFI_OUT_OF_RESOURCES);
  // The count did not move, so the pool was never reached; an allocation failed through
  // FailAllocation would have been counted.
  EXPECT_EQ(fw.AllocationCount(), before);
  EXPECT_EQ(gBS->Stall(1), EFI_SUCCESS);
  // The hook sees the calls it lets through as well as those it stops.
  EXPECT_EQ(seen, (std::vector<std::string>{"AllocatePool", "Stall"}));
}

// ---- TPL, events, time ----

struct TplMisuse {
  // Shown when a row fails.
  const char* what;
  EFI_TPL raiseTo;
  EFI_TPL restoreTo;
  size_t violations;
};

// Raising to the current level is allowed, while restoring upward and raising downward break the
// rules and are recorded.
TEST_F(SimFirmwareTest, TplMisuseIsRecorded) {
  const TplMisuse cases[] = {
      {"raise and restore", TPL_NOTIFY, TPL_APPLICATION, 0},
      {"raise to the current level", TPL_APPLICATION, TPL_APPLICATION, 0},
      {"restore above the current level", TPL_CALLBACK, TPL_NOTIFY, 1},
  };
  for (const TplMisuse& c : cases) {
    fw.ClearViolations();
    EFI_TPL old = gBS->RaiseTPL(c.raiseTo);
    EXPECT_EQ(old, TPL_APPLICATION) << c.what;
    gBS->RestoreTPL(c.restoreTo);
    EXPECT_EQ(fw.Violations().size(), c.violations) << c.what;
    // Brings the level back down, so the next row starts from TPL_APPLICATION even after a wrong
    // restore.
    gBS->RestoreTPL(TPL_APPLICATION);
  }
  fw.ClearViolations();
  // The second raise asks for a lower level than the one now in force.
  gBS->RaiseTPL(TPL_NOTIFY);
  gBS->RaiseTPL(TPL_CALLBACK);
  EXPECT_EQ(fw.Violations().size(), 1u) << "raise below the current level";
}

// The text also chooses the service to call, by how it begins.
struct ServiceAtTpl {
  const char* what;
  EFI_TPL tpl;
  bool violation;
};

// Services have different limits: a pool allocation is still fine at TPL_NOTIFY, where connecting
// a controller is already a violation.
TEST_F(SimFirmwareTest, ServicesCalledAboveTheirTplLimitAreViolations) {
  EFI_HANDLE ctrl = NewHandle(&kFooGuid, &gFoo, "ctrl");
  const ServiceAtTpl cases[] = {
      {"AllocatePool at TPL_NOTIFY", TPL_NOTIFY, false},
      {"AllocatePool at TPL_HIGH_LEVEL", TPL_HIGH_LEVEL, true},
      {"ConnectController at TPL_CALLBACK", TPL_CALLBACK, false},
      {"ConnectController at TPL_NOTIFY", TPL_NOTIFY, true},
  };
  for (const ServiceAtTpl& c : cases) {
    fw.ClearViolations();
    EFI_TPL old = gBS->RaiseTPL(c.tpl);
    if (std::string(c.what).rfind("AllocatePool", 0) == 0) {
      VOID* p = nullptr;
      gBS->AllocatePool(EfiBootServicesData, 8, &p);
      // Lowered before the free, so that the free does not add a violation of its own.
      gBS->RestoreTPL(old);
      gBS->FreePool(p);
    } else {
      // No driver is installed, so the connect finds none; only the level it was called at
      // matters.
      gBS->ConnectController(ctrl, nullptr, nullptr, FALSE);
      gBS->RestoreTPL(old);
    }
    EXPECT_EQ(!fw.Violations().empty(), c.violation) << c.what;
  }
}

// What a notify function saw when it last ran, and how often it ran.
struct NotifyProbe {
  int calls = 0;
  EFI_TPL tplSeen = 0;
  uint64_t timeSeen = 0;
};

// Asks the current firmware for level and time from inside the callback, as both may differ once
// the triggering call has returned.
VOID EFIAPI ProbeNotify(EFI_EVENT, VOID* Context) {
  auto* probe = static_cast<NotifyProbe*>(Context);
  probe->calls++;
  probe->tplSeen = sim::Firmware::Current()->CurrentTpl();
  probe->timeSeen = sim::Firmware::Current()->NowNs();
}

TEST_F(SimFirmwareTest, TimerNotifyWaitsUntilTheTplAllowsIt) {
  NotifyProbe probe;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &probe, &event), EFI_SUCCESS);
  // Timer units are 100 ns, so 100000 of them make 10 ms, or 10000000 ns.
  ASSERT_EQ(gBS->SetTimer(event, TimerRelative, 100000), EFI_SUCCESS);  // 10 ms

  // One nanosecond short of the due time, so nothing may run yet.
  fw.AdvanceTime(9999999);
  EXPECT_EQ(probe.calls, 0);
  // A notify function runs only when its level is above the current one, so at TPL_CALLBACK the
  // expired timer stays pending until the restore below.
  EFI_TPL old = gBS->RaiseTPL(TPL_CALLBACK);
  fw.AdvanceTime(5000000);
  EXPECT_EQ(probe.calls, 0);
  gBS->RestoreTPL(old);
  EXPECT_EQ(probe.calls, 1);
  // The function ran at the level given when the event was created, and the firmware went back to
  // the restored level afterwards.
  EXPECT_EQ(probe.tplSeen, TPL_CALLBACK);
  EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);

  fw.AdvanceTime(100000000);
  EXPECT_EQ(probe.calls, 1) << "a relative timer fires once";
  EXPECT_EQ(gBS->CloseEvent(event), EFI_SUCCESS);
  EXPECT_EQ(fw.LiveEvents(), 0u);
  EXPECT_TRUE(fw.Violations().empty());
}

TEST_F(SimFirmwareTest, PeriodicTimerFiresAtEachPeriodUntilCancelled) {
  NotifyProbe probe;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeNotify, &probe, &event), EFI_SUCCESS);
  ASSERT_EQ(gBS->SetTimer(event, TimerPeriodic, 10000), EFI_SUCCESS);  // 1 ms
  // 3.5 periods of 1 ms, so three expiries.
  fw.AdvanceTime(3500000);
  EXPECT_EQ(probe.calls, 3);
  // The last call saw 3 ms, the moment of its own expiry and not the 3.5 ms the clock ended at, so
  // time moves from one expiry to the next.
  EXPECT_EQ(probe.timeSeen, 3000000u);
  ASSERT_EQ(gBS->SetTimer(event, TimerCancel, 0), EFI_SUCCESS);
  fw.AdvanceTime(10000000);
  EXPECT_EQ(probe.calls, 3);
  gBS->CloseEvent(event);
}

// At TPL_CALLBACK the TPL_NOTIFY function runs inside SignalEvent, while the TPL_CALLBACK one
// waits for the level to drop.
TEST_F(SimFirmwareTest, SignalRunsTheNotifyNowOnlyAboveTheCurrentTpl) {
  NotifyProbe callback, notify;
  EFI_EVENT low = nullptr, high = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProbeNotify, &callback, &low), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, ProbeNotify, &notify, &high), EFI_SUCCESS);
  EFI_TPL old = gBS->RaiseTPL(TPL_CALLBACK);
  gBS->SignalEvent(low);
  gBS->SignalEvent(high);
  EXPECT_EQ(callback.calls, 0);
  EXPECT_EQ(notify.calls, 1);
  EXPECT_EQ(notify.tplSeen, TPL_NOTIFY);
  gBS->RestoreTPL(old);
  EXPECT_EQ(callback.calls, 1);
  gBS->CloseEvent(low);
  gBS->CloseEvent(high);
}

TEST_F(SimFirmwareTest, StallAdvancesVirtualTimeAndFiresTimersOnTheWay) {
  EFI_EVENT timer = nullptr;
  // A timer without a notify function, so its state can be read with CheckEvent.
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(gBS->SetTimer(timer, TimerRelative, 20000), EFI_SUCCESS);  // 2 ms
  uint64_t start = fw.NowNs();
  // Stall takes microseconds: 1500 of them are 1.5 ms, short of the 2 ms timer, and the further
  // 1000 below reach 2.5 ms.
  ASSERT_EQ(gBS->Stall(1500), EFI_SUCCESS);
  EXPECT_EQ(fw.NowNs() - start, 1500000u);
  EXPECT_EQ(gBS->CheckEvent(timer), EFI_NOT_READY);
  ASSERT_EQ(gBS->Stall(1000), EFI_SUCCESS);
  EXPECT_EQ(gBS->CheckEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(gBS->CheckEvent(timer), EFI_NOT_READY) << "CheckEvent clears the signal";
  gBS->CloseEvent(timer);
}

// Waiting does not spin: virtual time jumps to the first timer due, 3 ms ahead of the 5 s one, and
// the index tells which event it was.
TEST_F(SimFirmwareTest, WaitForEventRunsTimeForwardToTheTimer) {
  EFI_EVENT timers[2] = {};
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timers[0]), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timers[1]), EFI_SUCCESS);
  gBS->SetTimer(timers[0], TimerRelative, 50000000);  // 5 s
  gBS->SetTimer(timers[1], TimerRelative, 30000);     // 3 ms
  UINTN index = 99;
  ASSERT_EQ(gBS->WaitForEvent(2, timers, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  // The clock stops at the expiry that ended the wait and goes no further.
  EXPECT_EQ(fw.NowNs(), 3000000u);

  gBS->RaiseTPL(TPL_CALLBACK);
  // Waiting is allowed at TPL_APPLICATION only, so the raised level alone makes this call fail.
  EXPECT_EQ(gBS->WaitForEvent(2, timers, &index), EFI_UNSUPPORTED);
  gBS->RestoreTPL(TPL_APPLICATION);
  gBS->CloseEvent(timers[0]);
  gBS->CloseEvent(timers[1]);
}

// Covers a notify event without a function, both notify kinds at once, a notify level no higher
// than TPL_APPLICATION, and no place to return the event. None may leave an event behind.
TEST_F(SimFirmwareTest, CreateEventRejectsMalformedRequests) {
  EFI_EVENT event = nullptr;
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, ProbeNotify, nullptr, &event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, ProbeNotify, nullptr, &event),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.LiveEvents(), 0u);
}

// One wrong call, kept as a function so that it runs only after the violations of the row before
// are cleared.
struct EventMisuse {
  const char* what;
  std::function<EFI_STATUS()> call;
  EFI_STATUS expected;
  bool violation;
};

// Does nothing; it is there for events that must have a notify function to be valid.
VOID EFIAPI IgnoreNotify(EFI_EVENT, VOID*) {}

TEST_F(SimFirmwareTest, EventServicesRefuseWhatThePlatformRefuses) {
  EFI_EVENT plain = nullptr, signalled = nullptr, closed = nullptr;
  ASSERT_EQ(gBS->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, IgnoreNotify, nullptr, &signalled), EFI_SUCCESS);
  ASSERT_EQ(gBS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &closed), EFI_SUCCESS);
  // Closed on purpose, to keep a stale event value for the rows below.
  ASSERT_EQ(gBS->CloseEvent(closed), EFI_SUCCESS);
  EFI_EVENT made = nullptr;
  UINTN index = 0;
  // The rows refer to the events by reference and run in the loop. Only closing an event twice
  // counts as a violation; the others are just refused.
  const EventMisuse cases[] = {
      {"SetTimer on an event that is no timer", [&] { return gBS->SetTimer(plain, TimerRelative, 10); },
       EFI_INVALID_PARAMETER, false},
      {"SetTimer on a closed event", [&] { return gBS->SetTimer(closed, TimerRelative, 10); },
       EFI_INVALID_PARAMETER, false},
      {"CheckEvent on a notify-signal event", [&] { return gBS->CheckEvent(signalled); }, EFI_INVALID_PARAMETER,
       false},
      {"WaitForEvent on a notify-signal event", [&] { return gBS->WaitForEvent(1, &signalled, &index); },
       EFI_INVALID_PARAMETER, false},
      {"WaitForEvent on no event", [&] { return gBS->WaitForEvent(0, &plain, &index); }, EFI_INVALID_PARAMETER,
       false},
      {"SignalEvent on a closed event", [&] { return gBS->SignalEvent(closed); }, EFI_INVALID_PARAMETER, false},
      {"CloseEvent on a closed event", [&] { return gBS->CloseEvent(closed); }, EFI_INVALID_PARAMETER, true},
      {"CreateEvent with an unknown type bit",
       [&] { return gBS->CreateEvent(0x00000010, 0, nullptr, nullptr, &made); }, EFI_INVALID_PARAMETER, false},
      {"CreateEvent notifying above TPL_HIGH_LEVEL",
       [&] { return gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL + 1, IgnoreNotify, nullptr, &made); },
       EFI_INVALID_PARAMETER, false},
      {"CreateEventEx with a group on an exit-boot-services event",
       [&] {
         return gBS->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, IgnoreNotify, nullptr, &kFooGuid,
                                   &made);
       },
       EFI_INVALID_PARAMETER, false},
  };
  for (const EventMisuse& c : cases) {
    SCOPED_TRACE(c.what);
    fw.ClearViolations();
    EXPECT_EQ(c.call(), c.expected);
    EXPECT_EQ(!fw.Violations().empty(), c.violation);
  }
  // The two events still open are plain and signalled, so no refused create made one.
  EXPECT_EQ(fw.LiveEvents(), 2u);
  gBS->CloseEvent(plain);
  gBS->CloseEvent(signalled);
}

// Names of the notify functions that ran, in order. It is global, so a test has to clear it before
// use.
std::vector<std::string> gNotified;

// The event's context is its name, so one function can serve all the events.
VOID EFIAPI NamedNotify(EFI_EVENT, VOID* Context) { gNotified.push_back(static_cast<const char*>(Context)); }

// Returns with the level still raised, which a notify function must not do.
VOID EFIAPI RaisingNotify(EFI_EVENT, VOID*) { gBS->RaiseTPL(TPL_HIGH_LEVEL); }

// Pending notifications run the highest TPL first and in signal order within
// a level; signalling one event of a group signals every member.
TEST_F(SimFirmwareTest, NotificationsRunByTplThenSignalOrderAndGroupsSignalTogether) {
  struct Made {
    const char* name;
    EFI_TPL tpl;
    EFI_GUID* group;
  };
  // The order in this table is the order the events are signalled by index below; "other group" is
  // there to show that a different group stays quiet.
  const Made made[] = {
      {"callback 1", TPL_CALLBACK, nullptr}, {"notify", TPL_NOTIFY, nullptr},     {"callback 2", TPL_CALLBACK, nullptr},
      {"group a", TPL_CALLBACK, &kBarGuid},  {"group b", TPL_NOTIFY, &kBarGuid}, {"other group", TPL_NOTIFY, &kFooGuid},
  };
  std::vector<EFI_EVENT> events;
  for (const Made& m : made) {
    EFI_EVENT e = nullptr;
    ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, m.tpl, NamedNotify, m.name, m.group, &e), EFI_SUCCESS);
    events.push_back(e);
  }
  gNotified.clear();
  // At the highest level nothing can run, so all the signals pile up and the order in which they
  // are released can be seen.
  EFI_TPL old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  gBS->SignalEvent(events[0]);
  gBS->SignalEvent(events[1]);
  gBS->SignalEvent(events[2]);
  gBS->SignalEvent(events[3]);  // the whole group
  EXPECT_TRUE(gNotified.empty());
  gBS->RestoreTPL(old);
  // TPL_NOTIFY goes first, with "notify" signalled before "group b", then the TPL_CALLBACK ones in
  // the order they were signalled. "group b" runs although only "group a" was signalled directly.
  EXPECT_EQ(gNotified,
            (std::vector<std::string>{"notify", "group b", "callback 1", "callback 2", "group a"}));
  for (EFI_EVENT e : events) gBS->CloseEvent(e);
  EXPECT_TRUE(fw.Violations().empty());

  // A notify function must return at the TPL it was called at.
  EFI_EVENT raising = nullptr;
  ASSERT_EQ(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RaisingNotify, nullptr, &raising), EFI_SUCCESS);
  gBS->SignalEvent(raising);
  EXPECT_EQ(fw.Violations().size(), 1u);
  // Besides recording the violation, the firmware brings the level back itself, so later code is
  // not left at a raised level.
  EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);
  gBS->CloseEvent(raising);
}

// ---- images ----

struct ImageProbe {
  // The image's own handle as the entry point received it, still known when loading fails.
  EFI_HANDLE handle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  // A copy of the load options text, so it can be checked after the entry point has returned.
  std::u16string options;
  // What the entry point returns; an error makes the load fail.
  EFI_STATUS result = EFI_SUCCESS;
  // Makes the entry point put a protocol on its image handle and never take it off.
  bool leaveProtocol = false;
  int unloads = 0;
} gImage;

// Counts its calls, so a test can tell that unloading ran the image's handler exactly once.
EFI_STATUS EFIAPI ProbeUnload(EFI_HANDLE) {
  gImage.unloads++;
  return EFI_SUCCESS;
}

// Records what the image was given in gImage, as an entry point has no context argument of its
// own. It then registers its unload handler and returns the result the test asked for.
EFI_STATUS EFIAPI ProbeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE*) {
  gImage.handle = ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL* loaded = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID**>(&loaded)))) {
    return EFI_LOAD_ERROR;
  }
  // Copied by value, because the protocol goes away with the image handle.
  gImage.loaded = *loaded;
  if (loaded->LoadOptions) gImage.options = static_cast<const CHAR16*>(loaded->LoadOptions);
  if (gImage.leaveProtocol) gBS->InstallProtocolInterface(&ImageHandle, &kFooGuid, EFI_NATIVE_INTERFACE, &gFoo);
  // Set through the protocol, as a driver does; without it the image could not be unloaded.
  loaded->Unload = ProbeUnload;
  return gImage.result;
}

TEST_F(SimFirmwareTest, LoadImageRunsTheEntryWithItsLoadedImage) {
  // The probe is global, so results from an earlier test have to be dropped first.
  gImage = {};
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(fw.LoadImage(ProbeEntry, &image, u"-v 2"), EFI_SUCCESS);
  EXPECT_EQ(image, gImage.handle);
  EXPECT_EQ(gImage.loaded.Revision, static_cast<UINT32>(EFI_LOADED_IMAGE_PROTOCOL_REVISION));
  EXPECT_EQ(gImage.loaded.SystemTable, fw.SystemTable());
  EXPECT_EQ(gImage.options, u"-v 2");
  // The four characters of "-v 2" and the terminator are five 16-bit units, so 10 bytes.
  EXPECT_EQ(gImage.loaded.LoadOptionsSize, 10u);

  ASSERT_EQ(fw.UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(gImage.unloads, 1);
  EXPECT_FALSE(fw.HandleExists(image));
  // The handle went with the first unload, so a second one has nothing valid to work on.
  EXPECT_EQ(fw.UnloadImage(image), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw.Violations().empty());
}

// Succeeds without registering an unload handler.
EFI_STATUS EFIAPI PlainEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) { return EFI_SUCCESS; }

TEST_F(SimFirmwareTest, UnloadImageWithoutAnUnloadHandlerIsUnsupported) {
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(fw.LoadImage(PlainEntry, &image), EFI_SUCCESS);
  EXPECT_EQ(fw.UnloadImage(image), EFI_UNSUPPORTED);
  // The refused unload must leave the image as it was, with its handle and its loaded-image
  // protocol.
  EXPECT_TRUE(fw.HandleExists(image));
  EXPECT_TRUE(fw.HasProtocol(image, gEfiLoadedImageProtocolGuid));
}

TEST_F(SimFirmwareTest, FailedEntryRemovesTheImageAndReportsWhatItLeftBehind) {
  gImage = {};
  gImage.result = EFI_DEVICE_ERROR;
  EFI_HANDLE image = nullptr;
  // The entry point's error is what the load returns, and its image handle is removed. An image
  // that cleaned up after itself causes no violation.
  EXPECT_EQ(fw.LoadImage(ProbeEntry, &image), EFI_DEVICE_ERROR);
  EXPECT_FALSE(fw.HandleExists(gImage.handle));
  EXPECT_TRUE(fw.Violations().empty());

  gImage = {};
  gImage.result = EFI_DEVICE_ERROR;
  // Same failure, but with a protocol left on the handle. The handle is still removed, and the
  // leftover is recorded as one violation.
  gImage.leaveProtocol = true;
  EXPECT_EQ(fw.LoadImage(ProbeEntry, &image), EFI_DEVICE_ERROR);
  EXPECT_FALSE(fw.HandleExists(gImage.handle));
  EXPECT_EQ(fw.Violations().size(), 1u);
}

// ---- debug capture ----

TEST_F(SimFirmwareTest, DebugPrintKeepsOneLinePerNewline) {
  // The text is split at each newline, which stays with its line. The leading newline therefore
  // makes a line of its own, and the status is printed by name.
  DebugPrint(DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", EFI_UNSUPPORTED);
  // Text without a newline is kept as a line too, with the level of its own call.
  DebugPrint(DEBUG_INFO, "tail %d", 7);
  const std::vector<sim::LogLine>& lines = sim::DebugLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "\n");
  EXPECT_EQ(lines[1].text, "ASSERT_EFI_ERROR (Status = EFI_UNSUPPORTED)\n");
  EXPECT_EQ(lines[1].level, DEBUG_ERROR);
  EXPECT_EQ(lines[2].text, "tail 7");
  EXPECT_EQ(lines[2].level, DEBUG_INFO);
}

// A failed assertion does not stop the run here: the call returns, and the details are stored for
// the test to read.
TEST_F(SimFirmwareTest, AssertionIsRecordedAndCountsAsAViolation) {
  DebugAssert("Driver.cpp", 42, "CR has Bad Signature");
  ASSERT_EQ(sim::Asserts().size(), 1u);
  EXPECT_EQ(sim::Asserts()[0].file, "Driver.cpp");
  EXPECT_EQ(sim::Asserts()[0].line, 42u);
  EXPECT_EQ(sim::Asserts()[0].description, "CR has Bad Signature");
  // Counted among the violations, so a test that only checks for an empty list also catches failed
  // assertions.
  EXPECT_EQ(fw.Violations().size(), 1u);
}

}  // namespace
