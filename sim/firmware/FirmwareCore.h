// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated firmware's shared core: the handle, protocol, event and
// allocation records and the one Impl every service family works on.
// Private to sim/firmware; tests and boards include SimFirmware.h.
//
// The service families, one file each:
//   SimFirmware.cpp    system table, boot-service hook, violations, misc services
//   Handle.cpp         handle and protocol database, open records
//   Locate.cpp         LocateHandle(Buffer), LocateDevicePath, LocateProtocol
//   DriverSupport.cpp  ConnectController, DisconnectController
//   Event.cpp          events, timers, TPL and virtual time
//   Memory.cpp         pool and page memory, accounting, injected failures
//   Image.cpp          image load, start and unload
//   Console.cpp        the system table's text console
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "sim/firmware/SimFirmware.h"
#include "uefi/Library/DebugLib.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace sim {

extern Firmware* gCurrentFirmware;

inline bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }
inline std::string GuidText(const EFI_GUID& g) { return ProtocolName(g); }
std::string Hex(uint64_t v);
uint32_t Crc32(const void* data, size_t size);
// Bytes before the first end node (of either subtype), or -1 when malformed.
int64_t PathBodySize(const EFI_DEVICE_PATH_PROTOCOL* path);

struct ProtocolEntry {
  EFI_GUID guid;
  VOID* iface;
  std::vector<OpenRecord> opens;
};

struct HandleRecord {
  uint64_t serial = 0;
  bool live = true;
  int pins = 0;  // while pinned an empty handle is kept (multiple-uninstall rollback)
  std::vector<std::unique_ptr<ProtocolEntry>> protocols;
  std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL> loadedImage;
  std::u16string loadOptions;
};

struct EventRecord {
  uint64_t serial = 0;
  bool live = true;
  UINT32 type = 0;
  EFI_TPL tpl = 0;
  EFI_EVENT_NOTIFY notify = nullptr;
  VOID* context = nullptr;
  bool hasGroup = false;
  EFI_GUID group{};
  bool signaled = false;
  bool queued = false;
  uint64_t queueOrder = 0;
  bool armed = false;
  uint64_t due = 0;
  uint64_t period = 0;
};

struct Allocation {
  size_t bytes;
  bool pages;
  EFI_MEMORY_TYPE type;
};

struct Firmware::Impl {
  Firmware* self = nullptr;
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL conOut{};
  SIMPLE_TEXT_OUTPUT_MODE conOutMode{};
  std::u16string console;
  std::u16string vendor = u"RuZovorOzu simulator";
  std::vector<EFI_CONFIGURATION_TABLE> configTables;

  std::vector<std::unique_ptr<HandleRecord>> allHandles;  // dead ones stay, so a stale handle never revalidates
  std::vector<HandleRecord*> liveHandles;                 // creation order
  std::unordered_set<const void*> liveHandleSet;
  uint64_t nextSerial = 1;
  char coreAgentTag = 0;

  std::vector<std::unique_ptr<EventRecord>> allEvents;
  std::vector<EventRecord*> liveEvents;
  std::unordered_set<const void*> liveEventSet;
  uint64_t queueCounter = 0;

  std::map<void*, Allocation> allocations;
  uint64_t allocationCount = 0;
  uint64_t failAt = 0;

  EFI_TPL tpl = TPL_APPLICATION;
  uint64_t now = 0;
  uint64_t monotonic = 0;
  std::vector<std::string> violations;
  bool inHook = false;
  // What the last Start that a connect ran returned (EFI_NOT_STARTED: none ran).
  EFI_STATUS lastStartStatus = EFI_NOT_STARTED;

  Firmware* previousFirmware = nullptr;
  EFI_SYSTEM_TABLE* previousST = nullptr;
  EFI_BOOT_SERVICES* previousBS = nullptr;
  EFI_RUNTIME_SERVICES* previousRT = nullptr;
  VX_DEBUG_SINK previousDebugSink = nullptr;
  VX_ASSERT_SINK previousAssertSink = nullptr;

  static Impl& Cur() { return *gCurrentFirmware->impl_; }

  // ---- core (SimFirmware.cpp) ----
  void Violate(const std::string& what);
  bool Enter(const char* service);
  void TplAtMost(const char* service, EFI_TPL limit);

  // ---- handle (Handle.cpp) ----
  HandleRecord* H(EFI_HANDLE h) const;
  std::string Name(EFI_HANDLE h) const;
  HandleRecord* NewHandle();
  static ProtocolEntry* Find(HandleRecord* rec, const EFI_GUID* guid);
  void DestroyHandle(HandleRecord* rec);
  void DestroyIfEmpty(HandleRecord* rec);
  void RemoveEntry(HandleRecord* rec, ProtocolEntry* entry);
  // Drops every open record that names Handle as agent or controller, as the
  // core does when it unloads an image.
  void PurgeOpensOf(EFI_HANDLE handle);
  EFI_STATUS Install(EFI_HANDLE* handle, EFI_GUID* guid, EFI_INTERFACE_TYPE type, VOID* iface);
  std::vector<EFI_HANDLE> ByDriverAgents(const ProtocolEntry* p, EFI_HANDLE except = nullptr) const;
  // Before an interface goes away: stop the drivers using it, then drop the
  // remaining non-exclusive records. ACCESS_DENIED when it stays held.
  EFI_STATUS ReleaseOpens(EFI_HANDLE handle, const EFI_GUID* guid, VOID* iface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, EFI_GUID* guid, VOID* iface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, EFI_GUID* guid, VOID* oldIface, VOID* newIface);
  EFI_STATUS Open(EFI_HANDLE handle, EFI_GUID* guid, VOID** iface, EFI_HANDLE agent, EFI_HANDLE controller,
                  UINT32 attributes);
  EFI_STATUS Close(EFI_HANDLE handle, EFI_GUID* guid, EFI_HANDLE agent, EFI_HANDLE controller);

  // ---- locate (Locate.cpp) ----
  EFI_DEVICE_PATH_PROTOCOL* DevicePathOf(HandleRecord* rec);
  std::vector<EFI_HANDLE> Search(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid);
  EFI_STATUS CheckSearch(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid);

  // ---- driver (DriverSupport.cpp) ----
  EFI_DRIVER_BINDING_PROTOCOL* BindingOf(EFI_HANDLE h);
  std::vector<EFI_HANDLE> Children(EFI_HANDLE controller, EFI_HANDLE agent) const;
  bool ManagedBy(EFI_HANDLE controller, EFI_HANDLE agent) const;
  std::vector<EFI_HANDLE> DriversInOrder(EFI_HANDLE* preferred);
  EFI_STATUS Connect(EFI_HANDLE controller, EFI_HANDLE* preferred, EFI_DEVICE_PATH_PROTOCOL* remaining,
                     bool recursive);
  EFI_STATUS Disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);

  // ---- event (Event.cpp) ----
  EventRecord* E(EFI_EVENT e) const;
  EFI_STATUS NewEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                      const EFI_GUID* group, EFI_EVENT* event);
  void Queue(EventRecord* e);
  void SignalOne(EventRecord* e);
  void Signal(EventRecord* e);
  // Runs every queued notification whose TPL is above the current one, the
  // highest first, each at its own TPL.
  void RunNotifies();
  void Advance(uint64_t ns);
  EFI_STATUS Check(EFI_EVENT event);

  // ---- memory (Memory.cpp) ----
  bool TakeAllocation();
  static bool ValidPoolType(EFI_MEMORY_TYPE type);
  EFI_STATUS Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer);
  EFI_STATUS Free(VOID* buffer);

  // ---- image (Image.cpp) ----
  void RemoveImageHandle(HandleRecord* rec, const char* when);
};

using Impl = Firmware::Impl;

// Each service family fills its own entries of the boot-services table.
void SetMiscServices(EFI_BOOT_SERVICES& bs);
void SetHandleServices(EFI_BOOT_SERVICES& bs);
void SetLocateServices(EFI_BOOT_SERVICES& bs);
void SetDriverSupportServices(EFI_BOOT_SERVICES& bs);
void SetEventServices(EFI_BOOT_SERVICES& bs);
void SetMemoryServices(EFI_BOOT_SERVICES& bs);
void SetImageServices(EFI_BOOT_SERVICES& bs);
void SetConsole(Impl& I);


#define VX_BS_ENTER(Service)                    \
  Impl& I = Impl::Cur();                        \
  if (!I.Enter(Service)) return EFI_OUT_OF_RESOURCES

}  // namespace sim
