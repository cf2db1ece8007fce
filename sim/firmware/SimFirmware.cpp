// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "sim/firmware/SimFirmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_set>

#include "sim/firmware/DebugCapture.h"
#include "uefi/Guids.h"
#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/SimpleTextOut.h"

namespace sim {
namespace {

Firmware* gCurrentFirmware = nullptr;

constexpr uint64_t kPageSize = 4096;
// A zero-period periodic timer fires once per tick, as on a timer interrupt.
constexpr uint64_t kTickNs = 1000000;
// WaitForEvent gives up (and records a violation) after this much virtual time.
constexpr uint64_t kWaitLimitNs = 3600ULL * 1000000000ULL;
constexpr uint64_t kWaitLimitSteps = 1000000;
constexpr uint8_t kPoolFill = 0xAF;  // pool memory is never handed out zeroed

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

}  // namespace

std::string ProtocolName(const EFI_GUID& g) {
  struct Named {
    const EFI_GUID* guid;
    const char* name;
  };
  const Named names[] = {
      {&gEfiPciIoProtocolGuid, "PciIo"},
      {&gEfiDevicePathProtocolGuid, "DevicePath"},
      {&gEfiDriverBindingProtocolGuid, "DriverBinding"},
      {&gEfiComponentNameProtocolGuid, "ComponentName"},
      {&gEfiComponentName2ProtocolGuid, "ComponentName2"},
      {&gEfiDriverSupportedEfiVersionProtocolGuid, "DriverSupportedEfiVersion"},
      {&gEfiGraphicsOutputProtocolGuid, "GraphicsOutput"},
      {&gEfiLoadedImageProtocolGuid, "LoadedImage"},
      {&gEfiLoadedImageDevicePathProtocolGuid, "LoadedImageDevicePath"},
      {&gEfiSimpleTextOutProtocolGuid, "SimpleTextOut"},
  };
  for (const Named& n : names) {
    if (SameGuid(*n.guid, g)) return n.name;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

namespace {

std::string GuidText(const EFI_GUID& g) { return ProtocolName(g); }

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

uint32_t Crc32(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFU;
  for (size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<UINTN>(node->Length[0]) | (static_cast<UINTN>(node->Length[1]) << 8);
}

constexpr UINTN kMaxDevicePathBytes = 65536;

// Bytes before the first end node (of either subtype), or -1 when malformed.
int64_t PathBodySize(const EFI_DEVICE_PATH_PROTOCOL* path) {
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  UINTN offset = 0;
  while (offset < kMaxDevicePathBytes) {
    const auto* node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + offset);
    if (node->Type == END_DEVICE_PATH_TYPE) return static_cast<int64_t>(offset);
    UINTN length = NodeLength(node);
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return -1;
    offset += length;
  }
  return -1;
}

// Whether the first Bytes of Path end exactly on a node boundary.
bool IsNodeBoundary(const EFI_DEVICE_PATH_PROTOCOL* path, UINTN bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  UINTN offset = 0;
  while (offset < bytes) offset += NodeLength(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + offset));
  return offset == bytes;
}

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

}  // namespace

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

  Firmware* previousFirmware = nullptr;
  EFI_SYSTEM_TABLE* previousST = nullptr;
  EFI_BOOT_SERVICES* previousBS = nullptr;
  EFI_RUNTIME_SERVICES* previousRT = nullptr;
  VX_DEBUG_SINK previousDebugSink = nullptr;
  VX_ASSERT_SINK previousAssertSink = nullptr;

  static Impl& Cur() { return *gCurrentFirmware->impl_; }

  void Violate(const std::string& what) {
    violations.push_back(what);
    if (std::getenv("VX_SIM_LOG")) std::fprintf(stderr, "VIOLATION: %s\n", what.c_str());
  }

  bool Enter(const char* service) {
    if (!self->OnBootService || inHook) return true;
    inHook = true;
    bool go = self->OnBootService(service);
    inHook = false;
    return go;
  }

  void TplAtMost(const char* service, EFI_TPL limit) {
    if (tpl > limit) Violate(std::string(service) + " called at TPL " + std::to_string(tpl) + ", above " +
                             std::to_string(limit));
  }

  // ---- handles ----
  HandleRecord* H(EFI_HANDLE h) const {
    if (h == nullptr || !liveHandleSet.count(h)) return nullptr;
    return static_cast<HandleRecord*>(h);
  }

  std::string Name(EFI_HANDLE h) const {
    if (h == &coreAgentTag) return "firmware";
    for (const auto& rec : allHandles) {
      if (rec.get() == h) return "handle#" + std::to_string(rec->serial) + (rec->live ? "" : "(gone)");
    }
    return "handle " + Hex(reinterpret_cast<uintptr_t>(h));
  }

  HandleRecord* NewHandle() {
    allHandles.push_back(std::make_unique<HandleRecord>());
    HandleRecord* rec = allHandles.back().get();
    rec->serial = nextSerial++;
    liveHandles.push_back(rec);
    liveHandleSet.insert(rec);
    return rec;
  }

  static ProtocolEntry* Find(HandleRecord* rec, const EFI_GUID* guid) {
    if (rec == nullptr || guid == nullptr) return nullptr;
    for (auto& p : rec->protocols) {
      if (SameGuid(p->guid, *guid)) return p.get();
    }
    return nullptr;
  }

  void DestroyHandle(HandleRecord* rec) {
    rec->live = false;
    rec->protocols.clear();
    liveHandleSet.erase(rec);
    liveHandles.erase(std::remove(liveHandles.begin(), liveHandles.end(), rec), liveHandles.end());
    for (HandleRecord* other : liveHandles) {
      for (auto& p : other->protocols) {
        for (const OpenRecord& o : p->opens) {
          if (o.agent == rec || o.controller == rec) {
            Violate(Name(rec) + " removed while " + Name(other) + "'s " + GuidText(p->guid) +
                    " is still open with it as " + (o.agent == rec ? "agent" : "controller"));
          }
        }
      }
    }
  }

  void DestroyIfEmpty(HandleRecord* rec) {
    if (rec->live && rec->protocols.empty() && rec->pins == 0) DestroyHandle(rec);
  }

  void RemoveEntry(HandleRecord* rec, ProtocolEntry* entry) {
    rec->protocols.erase(std::remove_if(rec->protocols.begin(), rec->protocols.end(),
                                        [&](const std::unique_ptr<ProtocolEntry>& p) { return p.get() == entry; }),
                         rec->protocols.end());
    DestroyIfEmpty(rec);
  }

  // Drops every open record that names Handle as agent or controller, as the
  // core does when it unloads an image.
  void PurgeOpensOf(EFI_HANDLE handle) {
    for (HandleRecord* rec : liveHandles) {
      for (auto& p : rec->protocols) {
        p->opens.erase(std::remove_if(p->opens.begin(), p->opens.end(),
                                      [&](const OpenRecord& o) { return o.agent == handle || o.controller == handle; }),
                       p->opens.end());
      }
    }
  }

  EFI_DEVICE_PATH_PROTOCOL* DevicePathOf(HandleRecord* rec) {
    ProtocolEntry* p = Find(rec, &gEfiDevicePathProtocolGuid);
    return p ? static_cast<EFI_DEVICE_PATH_PROTOCOL*>(p->iface) : nullptr;
  }

  EFI_STATUS Install(EFI_HANDLE* handle, EFI_GUID* guid, EFI_INTERFACE_TYPE type, VOID* iface) {
    if (handle == nullptr || guid == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    HandleRecord* rec = nullptr;
    if (*handle != nullptr) {
      rec = H(*handle);
      if (rec == nullptr) return EFI_INVALID_PARAMETER;
      if (Find(rec, guid)) return EFI_INVALID_PARAMETER;
    } else {
      rec = NewHandle();
    }
    auto entry = std::make_unique<ProtocolEntry>();
    entry->guid = *guid;
    entry->iface = iface;
    rec->protocols.push_back(std::move(entry));
    *handle = rec;
    return EFI_SUCCESS;
  }

  std::vector<EFI_HANDLE> ByDriverAgents(const ProtocolEntry* p, EFI_HANDLE except = nullptr) const {
    std::vector<EFI_HANDLE> agents;
    for (const OpenRecord& o : p->opens) {
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && o.agent != except &&
          std::find(agents.begin(), agents.end(), o.agent) == agents.end()) {
        agents.push_back(o.agent);
      }
    }
    return agents;
  }

  // Before an interface goes away: stop the drivers using it, then drop the
  // remaining non-exclusive records. ACCESS_DENIED when it stays held.
  EFI_STATUS ReleaseOpens(EFI_HANDLE handle, const EFI_GUID* guid, VOID* iface) {
    ProtocolEntry* p = Find(H(handle), guid);
    if (p == nullptr || p->iface != iface) return EFI_NOT_FOUND;
    bool disconnected = false;
    for (EFI_HANDLE agent : ByDriverAgents(p)) {
      if (!EFI_ERROR(Disconnect(handle, agent, nullptr))) disconnected = true;
    }
    p = Find(H(handle), guid);
    if (p == nullptr || p->iface != iface) return EFI_NOT_FOUND;
    bool held = std::any_of(p->opens.begin(), p->opens.end(), [](const OpenRecord& o) {
      return (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0;
    });
    if (held) {
      if (disconnected) Connect(handle, nullptr, nullptr, true);
      return EFI_ACCESS_DENIED;
    }
    p->opens.clear();
    return EFI_SUCCESS;
  }

  EFI_STATUS Uninstall(EFI_HANDLE handle, EFI_GUID* guid, VOID* iface) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    HandleRecord* rec = H(handle);
    if (rec == nullptr) return EFI_INVALID_PARAMETER;
    ProtocolEntry* p = Find(rec, guid);
    if (p == nullptr || p->iface != iface) return EFI_NOT_FOUND;
    rec->pins++;
    EFI_STATUS status = ReleaseOpens(handle, guid, iface);
    rec->pins--;
    if (!EFI_ERROR(status)) {
      RemoveEntry(rec, Find(rec, guid));
    } else {
      DestroyIfEmpty(rec);
    }
    return status;
  }

  EFI_STATUS Reinstall(EFI_HANDLE handle, EFI_GUID* guid, VOID* oldIface, VOID* newIface) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    HandleRecord* rec = H(handle);
    if (rec == nullptr) return EFI_INVALID_PARAMETER;
    ProtocolEntry* p = Find(rec, guid);
    if (p == nullptr || p->iface != oldIface) return EFI_NOT_FOUND;
    rec->pins++;
    EFI_STATUS status = ReleaseOpens(handle, guid, oldIface);
    rec->pins--;
    if (EFI_ERROR(status)) {
      DestroyIfEmpty(rec);
      return status;
    }
    Find(rec, guid)->iface = newIface;
    Connect(handle, nullptr, nullptr, true);
    return EFI_SUCCESS;
  }

  EFI_STATUS Open(EFI_HANDLE handle, EFI_GUID* guid, VOID** iface, EFI_HANDLE agent, EFI_HANDLE controller,
                  UINT32 attributes) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      if (iface == nullptr) return EFI_INVALID_PARAMETER;
      *iface = nullptr;
    }
    HandleRecord* rec = H(handle);
    if (rec == nullptr) return EFI_INVALID_PARAMETER;
    switch (attributes) {
      case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
      case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
      case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
        break;
      case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
        if (!H(agent) || !H(controller) || controller == handle) return EFI_INVALID_PARAMETER;
        break;
      case EFI_OPEN_PROTOCOL_BY_DRIVER:
      case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
        if (!H(agent) || !H(controller)) return EFI_INVALID_PARAMETER;
        break;
      case EFI_OPEN_PROTOCOL_EXCLUSIVE:
        if (!H(agent)) return EFI_INVALID_PARAMETER;
        break;
      default:
        return EFI_INVALID_PARAMETER;
    }
    ProtocolEntry* p = Find(rec, guid);
    if (p == nullptr) return EFI_UNSUPPORTED;
    if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;

    const bool wantDriver = (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    const bool wantExclusive = (attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
    if (wantDriver || wantExclusive) {
      for (const OpenRecord& o : p->opens) {
        const bool heldByDriver = (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
        if (wantDriver && heldByDriver && o.agent == agent) {
          *iface = p->iface;
          return EFI_ALREADY_STARTED;
        }
      }
      for (const OpenRecord& o : p->opens) {
        if (o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) return EFI_ACCESS_DENIED;
        if (!wantExclusive && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) return EFI_ACCESS_DENIED;
      }
      if (wantExclusive) {
        for (EFI_HANDLE holder : ByDriverAgents(p, agent)) Disconnect(handle, holder, nullptr);
        rec = H(handle);
        p = Find(rec, guid);
        if (p == nullptr) return EFI_UNSUPPORTED;
        for (const OpenRecord& o : p->opens) {
          if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_ACCESS_DENIED;
        }
      }
    }
    bool counted = false;
    for (OpenRecord& o : p->opens) {
      if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
        o.openCount++;
        counted = true;
        break;
      }
    }
    if (!counted) p->opens.push_back({agent, controller, attributes, 1});
    *iface = p->iface;
    return EFI_SUCCESS;
  }

  EFI_STATUS Close(EFI_HANDLE handle, EFI_GUID* guid, EFI_HANDLE agent, EFI_HANDLE controller) {
    auto what = [&] {
      return "CloseProtocol(" + Name(handle) + ", " + (guid ? GuidText(*guid) : "NULL") + ", agent " + Name(agent) +
             ", controller " + (controller ? Name(controller) : "NULL") + ")";
    };
    if (guid == nullptr || H(handle) == nullptr || H(agent) == nullptr ||
        (controller != nullptr && H(controller) == nullptr)) {
      Violate(what() + ": invalid parameter");
      return EFI_INVALID_PARAMETER;
    }
    ProtocolEntry* p = Find(H(handle), guid);
    if (p == nullptr) {
      Violate(what() + ": protocol not on the handle");
      return EFI_NOT_FOUND;
    }
    size_t before = p->opens.size();
    p->opens.erase(std::remove_if(p->opens.begin(), p->opens.end(),
                                  [&](const OpenRecord& o) { return o.agent == agent && o.controller == controller; }),
                   p->opens.end());
    if (p->opens.size() == before) {
      Violate(what() + ": not open");
      return EFI_NOT_FOUND;
    }
    return EFI_SUCCESS;
  }

  EFI_DRIVER_BINDING_PROTOCOL* BindingOf(EFI_HANDLE h) {
    ProtocolEntry* p = Find(H(h), &gEfiDriverBindingProtocolGuid);
    return p ? static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(p->iface) : nullptr;
  }

  std::vector<EFI_HANDLE> Children(EFI_HANDLE controller, EFI_HANDLE agent) const {
    std::vector<EFI_HANDLE> children;
    HandleRecord* rec = H(controller);
    if (rec == nullptr) return children;
    for (auto& p : rec->protocols) {
      for (const OpenRecord& o : p->opens) {
        if ((o.attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && (agent == nullptr || o.agent == agent) &&
            H(o.controller) && std::find(children.begin(), children.end(), o.controller) == children.end()) {
          children.push_back(o.controller);
        }
      }
    }
    return children;
  }

  bool ManagedBy(EFI_HANDLE controller, EFI_HANDLE agent) const {
    HandleRecord* rec = H(controller);
    if (rec == nullptr) return false;
    for (auto& p : rec->protocols) {
      for (const OpenRecord& o : p->opens) {
        if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && o.agent == agent) return true;
      }
    }
    return false;
  }

  std::vector<EFI_HANDLE> DriversInOrder(EFI_HANDLE* preferred) {
    std::vector<EFI_HANDLE> order;
    if (preferred != nullptr) {
      for (EFI_HANDLE* d = preferred; *d != nullptr; ++d) {
        if (BindingOf(*d) && std::find(order.begin(), order.end(), *d) == order.end()) order.push_back(*d);
      }
    }
    std::vector<EFI_HANDLE> rest;
    for (HandleRecord* rec : liveHandles) {
      if (BindingOf(rec) && std::find(order.begin(), order.end(), rec) == order.end()) rest.push_back(rec);
    }
    std::stable_sort(rest.begin(), rest.end(),
                     [&](EFI_HANDLE a, EFI_HANDLE b) { return BindingOf(a)->Version > BindingOf(b)->Version; });
    order.insert(order.end(), rest.begin(), rest.end());
    return order;
  }

  EFI_STATUS Connect(EFI_HANDLE controller, EFI_HANDLE* preferred, EFI_DEVICE_PATH_PROTOCOL* remaining,
                     bool recursive) {
    if (H(controller) == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<EFI_HANDLE> tried;
    bool started = false;
    for (bool again = true; again && H(controller);) {
      again = false;
      for (EFI_HANDLE driver : DriversInOrder(preferred)) {
        if (std::find(tried.begin(), tried.end(), driver) != tried.end()) continue;
        EFI_DRIVER_BINDING_PROTOCOL* binding = BindingOf(driver);
        if (binding == nullptr) continue;
        if (EFI_ERROR(binding->Supported(binding, controller, remaining))) continue;
        tried.push_back(driver);
        if (!H(controller)) break;
        if (!EFI_ERROR(binding->Start(binding, controller, remaining))) {
          started = true;
          again = true;  // the handle database changed: collect the drivers anew
          break;
        }
      }
    }
    EFI_STATUS status = started ? EFI_SUCCESS : EFI_NOT_FOUND;
    if (recursive) {
      for (EFI_HANDLE child : Children(controller, nullptr)) {
        if (H(child)) Connect(child, nullptr, nullptr, true);
      }
    }
    return status;
  }

  EFI_STATUS Disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
    HandleRecord* rec = H(controller);
    if (rec == nullptr || (driver != nullptr && !H(driver)) || (child != nullptr && !H(child))) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> agents;
    if (driver != nullptr) {
      // As OVMF and AAVMF answer a driver that does not manage the controller.
      if (!ManagedBy(controller, driver)) return EFI_NOT_FOUND;
      agents.push_back(driver);
    } else {
      for (auto& p : rec->protocols) {
        for (EFI_HANDLE a : ByDriverAgents(p.get())) {
          if (std::find(agents.begin(), agents.end(), a) == agents.end()) agents.push_back(a);
        }
      }
    }
    for (EFI_HANDLE agent : agents) {
      EFI_DRIVER_BINDING_PROTOCOL* binding = BindingOf(agent);
      if (binding == nullptr || !ManagedBy(controller, agent)) continue;
      std::vector<EFI_HANDLE> stopList = Children(controller, agent);
      if (child != nullptr) {
        if (std::find(stopList.begin(), stopList.end(), child) == stopList.end()) continue;
        stopList.assign(1, child);
      }
      for (EFI_HANDLE c : stopList) {
        EFI_STATUS status = Disconnect(c, nullptr, nullptr);
        if (EFI_ERROR(status)) return status;
      }
      if (!stopList.empty()) {
        EFI_STATUS status = binding->Stop(binding, controller, stopList.size(), stopList.data());
        if (EFI_ERROR(status)) return status;
      }
      if (child == nullptr) {
        if (!Children(controller, agent).empty()) return EFI_DEVICE_ERROR;
        EFI_STATUS status = binding->Stop(binding, controller, 0, nullptr);
        if (EFI_ERROR(status)) return status;
      }
    }
    return EFI_SUCCESS;
  }

  std::vector<EFI_HANDLE> Search(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid) {
    std::vector<EFI_HANDLE> found;
    for (HandleRecord* rec : liveHandles) {
      if (type == AllHandles || Find(rec, guid)) found.push_back(rec);
    }
    return found;
  }

  EFI_STATUS CheckSearch(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID* guid) {
    if (type == AllHandles) return EFI_SUCCESS;
    if (type == ByProtocol) return guid ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    return EFI_INVALID_PARAMETER;  // no protocol notify registration exists
  }

  // ---- pool ----
  bool TakeAllocation() {
    ++allocationCount;
    if (failAt != 0 && allocationCount == failAt) {
      failAt = 0;
      return false;
    }
    return true;
  }

  static bool ValidPoolType(EFI_MEMORY_TYPE type) {
    if (type == EfiConventionalMemory || type == EfiPersistentMemory) return false;
    return type < EfiMaxMemoryType || type >= 0x70000000U;
  }

  EFI_STATUS Allocate(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
    if (buffer == nullptr || !ValidPoolType(type)) return EFI_INVALID_PARAMETER;
    if (!TakeAllocation()) return EFI_OUT_OF_RESOURCES;
    void* p = std::malloc(size ? size : 1);
    if (p == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memset(p, kPoolFill, size);
    allocations[p] = {size, false, type};
    *buffer = p;
    return EFI_SUCCESS;
  }

  EFI_STATUS Free(VOID* buffer) {
    auto it = allocations.find(buffer);
    if (buffer == nullptr || it == allocations.end() || it->second.pages) {
      Violate("FreePool(" + Hex(reinterpret_cast<uintptr_t>(buffer)) + "): not a live pool allocation");
      return EFI_INVALID_PARAMETER;
    }
    std::memset(buffer, kPoolFill, it->second.bytes);
    std::free(buffer);
    allocations.erase(it);
    return EFI_SUCCESS;
  }

  // ---- events and time ----
  EventRecord* E(EFI_EVENT e) const {
    if (e == nullptr || !liveEventSet.count(e)) return nullptr;
    return static_cast<EventRecord*>(e);
  }

  EFI_STATUS NewEvent(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                      const EFI_GUID* group, EFI_EVENT* event) {
    if (event == nullptr) return EFI_INVALID_PARAMETER;
    constexpr UINT32 kKnown = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL |
                              EVT_SIGNAL_EXIT_BOOT_SERVICES | EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
    if ((type & ~kKnown) != 0) return EFI_INVALID_PARAMETER;
    if ((type & EVT_NOTIFY_WAIT) && (type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
    if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
      if (notify == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl > TPL_HIGH_LEVEL) {
        return EFI_INVALID_PARAMETER;
      }
    }
    if (group != nullptr && (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
      return EFI_INVALID_PARAMETER;
    }
    allEvents.push_back(std::make_unique<EventRecord>());
    EventRecord* rec = allEvents.back().get();
    rec->serial = nextSerial++;
    rec->type = type;
    rec->tpl = notifyTpl;
    rec->notify = notify;
    rec->context = const_cast<VOID*>(context);
    if (group != nullptr) {
      rec->hasGroup = true;
      rec->group = *group;
    }
    liveEvents.push_back(rec);
    liveEventSet.insert(rec);
    *event = rec;
    return EFI_SUCCESS;
  }

  void Queue(EventRecord* e) {
    if (!e->queued) {
      e->queued = true;
      e->queueOrder = ++queueCounter;
    }
  }

  void SignalOne(EventRecord* e) {
    if (e->signaled) return;
    e->signaled = true;
    if (e->type & EVT_NOTIFY_SIGNAL) Queue(e);
  }

  void Signal(EventRecord* e) {
    if (e->hasGroup) {
      EFI_GUID group = e->group;
      for (EventRecord* other : std::vector<EventRecord*>(liveEvents)) {
        if (other->hasGroup && SameGuid(other->group, group)) SignalOne(other);
      }
    } else {
      SignalOne(e);
    }
  }

  // Runs every queued notification whose TPL is above the current one, the
  // highest first, each at its own TPL.
  void RunNotifies() {
    for (;;) {
      EventRecord* next = nullptr;
      for (EventRecord* e : liveEvents) {
        if (!e->queued || e->tpl <= tpl) continue;
        if (next == nullptr || e->tpl > next->tpl || (e->tpl == next->tpl && e->queueOrder < next->queueOrder)) {
          next = e;
        }
      }
      if (next == nullptr) return;
      next->queued = false;
      if (next->type & EVT_NOTIFY_SIGNAL) next->signaled = false;
      EFI_TPL saved = tpl;
      tpl = next->tpl;
      next->notify(next, next->context);
      if (tpl != next->tpl) {
        Violate("notify function of event#" + std::to_string(next->serial) + " returned at TPL " +
                std::to_string(tpl) + ", entered at " + std::to_string(next->tpl));
      }
      tpl = saved;
    }
  }

  void Advance(uint64_t ns) {
    uint64_t target = now + ns;
    for (;;) {
      EventRecord* due = nullptr;
      if (tpl < TPL_HIGH_LEVEL) {
        for (EventRecord* e : liveEvents) {
          if (e->armed && e->due <= target && (due == nullptr || e->due < due->due)) due = e;
        }
      }
      if (due == nullptr) break;
      if (due->due > now) now = due->due;
      bool wasPending = due->signaled;
      if (due->period != 0) {
        due->due += due->period;
        if (wasPending && due->due <= target) due->due += ((target - due->due) / due->period + 1) * due->period;
      } else {
        due->armed = false;
      }
      Signal(due);
      RunNotifies();
      target = std::max(target, now);
    }
    now = std::max(now, target);
  }

  EFI_STATUS Check(EFI_EVENT event) {
    EventRecord* e = E(event);
    if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
    if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) {
      Queue(e);
      RunNotifies();
      e = E(event);
      if (e == nullptr) return EFI_NOT_READY;
    }
    if (e->signaled) {
      e->signaled = false;
      return EFI_SUCCESS;
    }
    return EFI_NOT_READY;
  }

  // ---- images ----
  void RemoveImageHandle(HandleRecord* rec, const char* when) {
    PurgeOpensOf(rec);
    if (!rec->live) return;
    for (auto& p : rec->protocols) {
      if (!SameGuid(p->guid, gEfiLoadedImageProtocolGuid)) {
        Violate(Name(rec) + " " + when + " with " + GuidText(p->guid) + " still installed on it");
      }
    }
    DestroyHandle(rec);
  }
};

namespace {

using Impl = Firmware::Impl;

#define VX_BS_ENTER(Service)                    \
  Impl& I = Impl::Cur();                        \
  if (!I.Enter(Service)) return EFI_OUT_OF_RESOURCES

EFI_TPL EFIAPI BsRaiseTPL(EFI_TPL NewTpl) {
  Impl& I = Impl::Cur();
  I.Enter("RaiseTPL");
  EFI_TPL old = I.tpl;
  if (NewTpl < old) {
    I.Violate("RaiseTPL(" + std::to_string(NewTpl) + ") below the current TPL " + std::to_string(old));
  }
  if (NewTpl > TPL_HIGH_LEVEL) I.Violate("RaiseTPL(" + std::to_string(NewTpl) + ") above TPL_HIGH_LEVEL");
  I.tpl = NewTpl;
  return old;
}

VOID EFIAPI BsRestoreTPL(EFI_TPL OldTpl) {
  Impl& I = Impl::Cur();
  I.Enter("RestoreTPL");
  if (OldTpl > I.tpl) {
    I.Violate("RestoreTPL(" + std::to_string(OldTpl) + ") above the current TPL " + std::to_string(I.tpl));
  }
  I.tpl = OldTpl;
  I.Advance(0);
  I.RunNotifies();
}

EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                  EFI_PHYSICAL_ADDRESS* Memory) {
  VX_BS_ENTER("AllocatePages");
  I.TplAtMost("AllocatePages", TPL_NOTIFY);
  if (Memory == nullptr || Type >= MaxAllocateType || !Impl::ValidPoolType(MemoryType) || Pages == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Type == AllocateAddress) return EFI_NOT_FOUND;
  if (!I.TakeAllocation()) return EFI_OUT_OF_RESOURCES;
  size_t bytes = Pages * kPageSize;
  void* p = std::aligned_alloc(kPageSize, bytes);
  if (p == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(p, kPoolFill, bytes);
  I.allocations[p] = {bytes, true, MemoryType};
  *Memory = reinterpret_cast<uintptr_t>(p);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  VX_BS_ENTER("FreePages");
  I.TplAtMost("FreePages", TPL_NOTIFY);
  void* p = reinterpret_cast<void*>(static_cast<uintptr_t>(Memory));
  auto it = I.allocations.find(p);
  if (it == I.allocations.end() || !it->second.pages) {
    I.Violate("FreePages(" + Hex(Memory) + "): not a live page allocation");
    return EFI_NOT_FOUND;
  }
  if (it->second.bytes != Pages * kPageSize) {
    I.Violate("FreePages(" + Hex(Memory) + ", " + std::to_string(Pages) + "): allocated as " +
              std::to_string(it->second.bytes / kPageSize) + " pages");
    return EFI_INVALID_PARAMETER;
  }
  std::free(p);
  I.allocations.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsGetMemoryMap(UINTN*, EFI_MEMORY_DESCRIPTOR*, UINTN*, UINTN*, UINT32*) {
  VX_BS_ENTER("GetMemoryMap");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer) {
  VX_BS_ENTER("AllocatePool");
  I.TplAtMost("AllocatePool", TPL_NOTIFY);
  return I.Allocate(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI BsFreePool(VOID* Buffer) {
  VX_BS_ENTER("FreePool");
  I.TplAtMost("FreePool", TPL_NOTIFY);
  return I.Free(Buffer);
}

EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                EFI_EVENT* Event) {
  VX_BS_ENTER("CreateEvent");
  I.TplAtMost("CreateEvent", TPL_NOTIFY);
  return I.NewEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  VX_BS_ENTER("CreateEventEx");
  I.TplAtMost("CreateEventEx", TPL_NOTIFY);
  return I.NewEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
}

EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  VX_BS_ENTER("SetTimer");
  I.TplAtMost("SetTimer", TPL_HIGH_LEVEL - 1);
  EventRecord* e = I.E(Event);
  if (e == nullptr || !(e->type & EVT_TIMER) || Type > TimerRelative) return EFI_INVALID_PARAMETER;
  switch (Type) {
    case TimerCancel:
      e->armed = false;
      break;
    case TimerRelative:
      e->armed = true;
      e->period = 0;
      e->due = I.now + TriggerTime * 100;
      break;
    case TimerPeriodic:
      e->armed = true;
      e->period = TriggerTime ? TriggerTime * 100 : kTickNs;
      e->due = I.now + e->period;
      break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsWaitForEvent(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index) {
  VX_BS_ENTER("WaitForEvent");
  if (I.tpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  if (NumberOfEvents == 0 || Event == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  uint64_t start = I.now;
  for (uint64_t step = 0;; ++step) {
    for (UINTN i = 0; i < NumberOfEvents; ++i) {
      EFI_STATUS status = I.Check(Event[i]);
      if (status != EFI_NOT_READY) {
        *Index = i;
        return status;
      }
    }
    if (I.now - start >= kWaitLimitNs || step >= kWaitLimitSteps) {
      I.Violate("WaitForEvent: nothing signalled within " + std::to_string((I.now - start) / 1000000) +
                " ms of virtual time");
      return EFI_NOT_READY;
    }
    uint64_t wait = kTickNs;
    for (EventRecord* e : I.liveEvents) {
      if (e->armed) wait = std::min(wait, e->due > I.now ? e->due - I.now : 0);
    }
    I.Advance(wait);
  }
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event) {
  VX_BS_ENTER("SignalEvent");
  EventRecord* e = I.E(Event);
  if (e == nullptr) return EFI_INVALID_PARAMETER;
  I.Signal(e);
  I.RunNotifies();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event) {
  VX_BS_ENTER("CloseEvent");
  I.TplAtMost("CloseEvent", TPL_NOTIFY);
  EventRecord* e = I.E(Event);
  if (e == nullptr) {
    I.Violate("CloseEvent(" + Hex(reinterpret_cast<uintptr_t>(Event)) + "): not a live event");
    return EFI_INVALID_PARAMETER;
  }
  e->live = false;
  e->armed = false;
  e->queued = false;
  I.liveEventSet.erase(e);
  I.liveEvents.erase(std::remove(I.liveEvents.begin(), I.liveEvents.end(), e), I.liveEvents.end());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT Event) {
  VX_BS_ENTER("CheckEvent");
  I.TplAtMost("CheckEvent", TPL_NOTIFY);
  return I.Check(Event);
}

EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE* Handle, EFI_GUID* Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                             VOID* Interface) {
  VX_BS_ENTER("InstallProtocolInterface");
  I.TplAtMost("InstallProtocolInterface", TPL_NOTIFY);
  return I.Install(Handle, Protocol, InterfaceType, Interface);
}

EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* OldInterface,
                                               VOID* NewInterface) {
  VX_BS_ENTER("ReinstallProtocolInterface");
  I.TplAtMost("ReinstallProtocolInterface", TPL_NOTIFY);
  return I.Reinstall(Handle, Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID* Interface) {
  VX_BS_ENTER("UninstallProtocolInterface");
  I.TplAtMost("UninstallProtocolInterface", TPL_NOTIFY);
  return I.Uninstall(Handle, Protocol, Interface);
}

EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface) {
  VX_BS_ENTER("HandleProtocol");
  I.TplAtMost("HandleProtocol", TPL_NOTIFY);
  return I.Open(Handle, Protocol, Interface, &I.coreAgentTag, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify(EFI_GUID*, EFI_EVENT, VOID**) {
  VX_BS_ENTER("RegisterProtocolNotify");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID*, UINTN* BufferSize,
                                 EFI_HANDLE* Buffer) {
  VX_BS_ENTER("LocateHandle");
  I.TplAtMost("LocateHandle", TPL_NOTIFY);
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = I.CheckSearch(SearchType, Protocol);
  if (EFI_ERROR(status)) return status;
  std::vector<EFI_HANDLE> found = I.Search(SearchType, Protocol);
  if (found.empty()) return EFI_NOT_FOUND;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, found.data(), needed);
  *BufferSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsLocateDevicePath(EFI_GUID* Protocol, EFI_DEVICE_PATH_PROTOCOL** DevicePath, EFI_HANDLE* Device) {
  VX_BS_ENTER("LocateDevicePath");
  I.TplAtMost("LocateDevicePath", TPL_NOTIFY);
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  int64_t searchSize = PathBodySize(*DevicePath);
  if (searchSize < 0) {
    I.Violate("LocateDevicePath: malformed device path");
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord* best = nullptr;
  int64_t bestSize = -1;
  for (HandleRecord* rec : I.liveHandles) {
    EFI_DEVICE_PATH_PROTOCOL* path = I.DevicePathOf(rec);
    if (path == nullptr || !Impl::Find(rec, Protocol)) continue;
    int64_t size = PathBodySize(path);
    if (size < 0 || size > searchSize || size <= bestSize) continue;
    if (std::memcmp(path, *DevicePath, static_cast<size_t>(size)) != 0) continue;
    if (!IsNodeBoundary(*DevicePath, static_cast<UINTN>(size))) continue;
    best = rec;
    bestSize = size;
  }
  if (best == nullptr) return EFI_NOT_FOUND;
  *Device = best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*DevicePath) + bestSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsInstallConfigurationTable(EFI_GUID* Guid, VOID* Table) {
  VX_BS_ENTER("InstallConfigurationTable");
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  auto it = std::find_if(I.configTables.begin(), I.configTables.end(),
                         [&](const EFI_CONFIGURATION_TABLE& t) { return SameGuid(t.VendorGuid, *Guid); });
  if (Table == nullptr) {
    if (it == I.configTables.end()) return EFI_NOT_FOUND;
    I.configTables.erase(it);
  } else if (it != I.configTables.end()) {
    it->VendorTable = Table;
  } else {
    I.configTables.push_back({*Guid, Table});
  }
  I.st.NumberOfTableEntries = I.configTables.size();
  I.st.ConfigurationTable = I.configTables.empty() ? nullptr : I.configTables.data();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE*) {
  VX_BS_ENTER("LoadImage");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE, UINTN*, CHAR16**) {
  VX_BS_ENTER("StartImage");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BsExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) {
  VX_BS_ENTER("Exit");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE ImageHandle) {
  VX_BS_ENTER("UnloadImage");
  I.TplAtMost("UnloadImage", TPL_CALLBACK - 1);
  return I.self->UnloadImage(ImageHandle);
}

EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE, UINTN) {
  VX_BS_ENTER("ExitBootServices");
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64* Count) {
  VX_BS_ENTER("GetNextMonotonicCount");
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = ++I.monotonic;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsStall(UINTN Microseconds) {
  VX_BS_ENTER("Stall");
  I.Advance(static_cast<uint64_t>(Microseconds) * 1000);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*) {
  VX_BS_ENTER("SetWatchdogTimer");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                      EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath, BOOLEAN Recursive) {
  VX_BS_ENTER("ConnectController");
  I.TplAtMost("ConnectController", TPL_CALLBACK);
  return I.Connect(ControllerHandle, DriverImageHandle, RemainingDevicePath, Recursive != 0);
}

EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                         EFI_HANDLE ChildHandle) {
  VX_BS_ENTER("DisconnectController");
  I.TplAtMost("DisconnectController", TPL_CALLBACK);
  return I.Disconnect(ControllerHandle, DriverImageHandle, ChildHandle);
}

EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface, EFI_HANDLE AgentHandle,
                                 EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  VX_BS_ENTER("OpenProtocol");
  I.TplAtMost("OpenProtocol", TPL_NOTIFY);
  return I.Open(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}

EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                  EFI_HANDLE ControllerHandle) {
  VX_BS_ENTER("CloseProtocol");
  I.TplAtMost("CloseProtocol", TPL_NOTIFY);
  return I.Close(Handle, Protocol, AgentHandle, ControllerHandle);
}

EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE Handle, EFI_GUID* Protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** EntryBuffer, UINTN* EntryCount) {
  VX_BS_ENTER("OpenProtocolInformation");
  I.TplAtMost("OpenProtocolInformation", TPL_NOTIFY);
  if (Protocol == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* rec = I.H(Handle);
  if (rec == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry* p = Impl::Find(rec, Protocol);
  if (p == nullptr) return EFI_NOT_FOUND;
  size_t count = p->opens.size();
  VOID* buffer = nullptr;
  EFI_STATUS status =
      I.Allocate(EfiBootServicesData, std::max<size_t>(count, 1) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &buffer);
  if (EFI_ERROR(status)) return status;
  auto* entries = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(buffer);
  for (size_t i = 0; i < count; ++i) {
    const OpenRecord& o = p->opens[i];
    entries[i] = {o.agent, o.controller, o.attributes, o.openCount};
  }
  *EntryBuffer = entries;
  *EntryCount = count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID*** ProtocolBuffer, UINTN* ProtocolBufferCount) {
  VX_BS_ENTER("ProtocolsPerHandle");
  I.TplAtMost("ProtocolsPerHandle", TPL_NOTIFY);
  if (ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* rec = I.H(Handle);
  if (rec == nullptr) return EFI_INVALID_PARAMETER;
  VOID* buffer = nullptr;
  EFI_STATUS status = I.Allocate(EfiBootServicesData, rec->protocols.size() * sizeof(EFI_GUID*), &buffer);
  if (EFI_ERROR(status)) return status;
  auto* guids = static_cast<EFI_GUID**>(buffer);
  for (size_t i = 0; i < rec->protocols.size(); ++i) guids[i] = &rec->protocols[i]->guid;
  *ProtocolBuffer = guids;
  *ProtocolBufferCount = rec->protocols.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID* Protocol, VOID*,
                                       UINTN* NoHandles, EFI_HANDLE** Buffer) {
  VX_BS_ENTER("LocateHandleBuffer");
  I.TplAtMost("LocateHandleBuffer", TPL_NOTIFY);
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS status = I.CheckSearch(SearchType, Protocol);
  if (EFI_ERROR(status)) return status;
  std::vector<EFI_HANDLE> found = I.Search(SearchType, Protocol);
  *NoHandles = 0;
  *Buffer = nullptr;
  if (found.empty()) return EFI_NOT_FOUND;
  VOID* buffer = nullptr;
  status = I.Allocate(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &buffer);
  if (EFI_ERROR(status)) return status;
  std::memcpy(buffer, found.data(), found.size() * sizeof(EFI_HANDLE));
  *Buffer = static_cast<EFI_HANDLE*>(buffer);
  *NoHandles = found.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsLocateProtocol(EFI_GUID* Protocol, VOID*, VOID** Interface) {
  VX_BS_ENTER("LocateProtocol");
  I.TplAtMost("LocateProtocol", TPL_NOTIFY);
  if (Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  for (HandleRecord* rec : I.liveHandles) {
    if (ProtocolEntry* p = Impl::Find(rec, Protocol)) {
      *Interface = p->iface;
      return EFI_SUCCESS;
    }
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

struct ProtocolPair {
  EFI_GUID* guid;
  VOID* iface;
};

EFI_STATUS InstallPairs(Impl& I, EFI_HANDLE* Handle, const std::vector<ProtocolPair>& pairs) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE original = *Handle;
  size_t installed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (const ProtocolPair& pair : pairs) {
    if (SameGuid(*pair.guid, gEfiDevicePathProtocolGuid) && pair.iface != nullptr) {
      auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(pair.iface);
      int64_t size = PathBodySize(path);
      if (size < 0) {
        I.Violate("InstallMultipleProtocolInterfaces: malformed device path");
        status = EFI_INVALID_PARAMETER;
        break;
      }
      bool duplicate = false;
      for (HandleRecord* rec : I.liveHandles) {
        EFI_DEVICE_PATH_PROTOCOL* other = I.DevicePathOf(rec);
        if (other != nullptr && PathBodySize(other) == size && std::memcmp(other, path, size) == 0) duplicate = true;
      }
      if (duplicate) {
        status = EFI_ALREADY_STARTED;
        break;
      }
    }
    status = I.Install(Handle, pair.guid, EFI_NATIVE_INTERFACE, pair.iface);
    if (EFI_ERROR(status)) break;
    ++installed;
  }
  if (EFI_ERROR(status)) {
    for (size_t i = installed; i-- > 0;) I.Uninstall(*Handle, pairs[i].guid, pairs[i].iface);
    *Handle = original;
  }
  return status;
}

EFI_STATUS UninstallPairs(Impl& I, EFI_HANDLE Handle, const std::vector<ProtocolPair>& pairs) {
  HandleRecord* rec = I.H(Handle);
  if (rec == nullptr) return EFI_INVALID_PARAMETER;
  rec->pins++;
  size_t removed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (const ProtocolPair& pair : pairs) {
    status = I.Uninstall(Handle, pair.guid, pair.iface);
    if (EFI_ERROR(status)) break;
    ++removed;
  }
  if (EFI_ERROR(status)) {
    for (size_t i = 0; i < removed; ++i) {
      EFI_HANDLE h = Handle;
      I.Install(&h, pairs[i].guid, EFI_NATIVE_INTERFACE, pairs[i].iface);
    }
    status = EFI_INVALID_PARAMETER;
  }
  rec->pins--;
  I.DestroyIfEmpty(rec);
  return status;
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  VX_BS_ENTER("InstallMultipleProtocolInterfaces");
  I.TplAtMost("InstallMultipleProtocolInterfaces", TPL_NOTIFY);
  std::vector<ProtocolPair> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  for (;;) {
    EFI_GUID* guid = __builtin_va_arg(args, EFI_GUID*);
    if (guid == nullptr) break;
    VOID* iface = __builtin_va_arg(args, VOID*);
    pairs.push_back({guid, iface});
  }
  __builtin_ms_va_end(args);
  return InstallPairs(I, Handle, pairs);
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  VX_BS_ENTER("UninstallMultipleProtocolInterfaces");
  I.TplAtMost("UninstallMultipleProtocolInterfaces", TPL_NOTIFY);
  std::vector<ProtocolPair> pairs;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  for (;;) {
    EFI_GUID* guid = __builtin_va_arg(args, EFI_GUID*);
    if (guid == nullptr) break;
    VOID* iface = __builtin_va_arg(args, VOID*);
    pairs.push_back({guid, iface});
  }
  __builtin_ms_va_end(args);
  return UninstallPairs(I, Handle, pairs);
}

EFI_STATUS EFIAPI BsCalculateCrc32(VOID* Data, UINTN DataSize, UINT32* Crc32Out) {
  VX_BS_ENTER("CalculateCrc32");
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) return EFI_INVALID_PARAMETER;
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI BsCopyMem(VOID* Destination, VOID* Source, UINTN Length) {
  Impl::Cur().Enter("CopyMem");
  if (Length) std::memmove(Destination, Source, Length);
}

VOID EFIAPI BsSetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  Impl::Cur().Enter("SetMem");
  if (Size) std::memset(Buffer, Value, Size);
}

// ---- ConOut ----
EFI_STATUS EFIAPI ConReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI ConOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  Impl::Cur().console += String;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI ConQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN ModeNumber, UINTN* Columns, UINTN* Rows) {
  if (ModeNumber != 0) return EFI_UNSUPPORTED;
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  *Columns = 80;
  *Rows = 25;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN ModeNumber) {
  return ModeNumber == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ConSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute) {
  This->Mode->Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI ConSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row) {
  if (Column >= 80 || Row >= 25) return EFI_UNSUPPORTED;
  This->Mode->CursorColumn = static_cast<INT32>(Column);
  This->Mode->CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible) {
  This->Mode->CursorVisible = Visible;
  return EFI_SUCCESS;
}

void SealHeader(EFI_TABLE_HEADER* header, size_t size) {
  header->CRC32 = 0;
  header->CRC32 = Crc32(header, size);
}

}  // namespace

// ---- Firmware ----

Firmware::Firmware() : impl_(new Impl) {
  Impl& I = *impl_;
  I.self = this;

  EFI_BOOT_SERVICES& bs = I.bs;
  bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bs.RaiseTPL = BsRaiseTPL;
  bs.RestoreTPL = BsRestoreTPL;
  bs.AllocatePages = BsAllocatePages;
  bs.FreePages = BsFreePages;
  bs.GetMemoryMap = BsGetMemoryMap;
  bs.AllocatePool = BsAllocatePool;
  bs.FreePool = BsFreePool;
  bs.CreateEvent = BsCreateEvent;
  bs.SetTimer = BsSetTimer;
  bs.WaitForEvent = BsWaitForEvent;
  bs.SignalEvent = BsSignalEvent;
  bs.CloseEvent = BsCloseEvent;
  bs.CheckEvent = BsCheckEvent;
  bs.InstallProtocolInterface = BsInstallProtocolInterface;
  bs.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs.HandleProtocol = BsHandleProtocol;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = BsRegisterProtocolNotify;
  bs.LocateHandle = BsLocateHandle;
  bs.LocateDevicePath = BsLocateDevicePath;
  bs.InstallConfigurationTable = BsInstallConfigurationTable;
  bs.LoadImage = BsLoadImage;
  bs.StartImage = BsStartImage;
  bs.Exit = BsExit;
  bs.UnloadImage = BsUnloadImage;
  bs.ExitBootServices = BsExitBootServices;
  bs.GetNextMonotonicCount = BsGetNextMonotonicCount;
  bs.Stall = BsStall;
  bs.SetWatchdogTimer = BsSetWatchdogTimer;
  bs.ConnectController = BsConnectController;
  bs.DisconnectController = BsDisconnectController;
  bs.OpenProtocol = BsOpenProtocol;
  bs.CloseProtocol = BsCloseProtocol;
  bs.OpenProtocolInformation = BsOpenProtocolInformation;
  bs.ProtocolsPerHandle = BsProtocolsPerHandle;
  bs.LocateHandleBuffer = BsLocateHandleBuffer;
  bs.LocateProtocol = BsLocateProtocol;
  bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = BsCalculateCrc32;
  bs.CopyMem = BsCopyMem;
  bs.SetMem = BsSetMem;
  bs.CreateEventEx = BsCreateEventEx;
  SealHeader(&bs.Hdr, sizeof bs);

  I.rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  SealHeader(&I.rt.Hdr, sizeof I.rt);

  I.conOutMode = {1, 0, 0x07, 0, 0, TRUE};
  I.conOut = {ConReset,      ConOutputString,      ConTestString,   ConQueryMode, ConSetMode, ConSetAttribute,
              ConClearScreen, ConSetCursorPosition, ConEnableCursor, &I.conOutMode};

  EFI_SYSTEM_TABLE& st = I.st;
  st.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  st.FirmwareVendor = I.vendor.data();
  st.FirmwareRevision = 0x00010000;
  st.ConOut = &I.conOut;
  st.StdErr = &I.conOut;
  st.RuntimeServices = &I.rt;
  st.BootServices = &I.bs;
  SealHeader(&st.Hdr, sizeof st);

  I.previousFirmware = gCurrentFirmware;
  I.previousST = gST;
  I.previousBS = gBS;
  I.previousRT = gRT;
  I.previousDebugSink = gVxDebugSink;
  I.previousAssertSink = gVxAssertSink;
  gCurrentFirmware = this;
  gST = &I.st;
  gBS = &I.bs;
  gRT = &I.rt;
  ClearDebugLines();
  ClearAsserts();
  InstallDebugCapture();
}

Firmware::~Firmware() {
  Impl& I = *impl_;
  for (auto& [pointer, allocation] : I.allocations) std::free(pointer);
  gCurrentFirmware = I.previousFirmware;
  gST = I.previousST;
  gBS = I.previousBS;
  gRT = I.previousRT;
  gVxDebugSink = I.previousDebugSink;
  gVxAssertSink = I.previousAssertSink;
  delete impl_;
}

Firmware* Firmware::Current() { return gCurrentFirmware; }
EFI_SYSTEM_TABLE* Firmware::SystemTable() { return &impl_->st; }
EFI_BOOT_SERVICES* Firmware::BootServices() { return &impl_->bs; }
const std::u16string& Firmware::ConsoleText() const { return impl_->console; }
void Firmware::ClearConsoleText() { impl_->console.clear(); }

EFI_STATUS Firmware::LoadImage(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE* ImageHandle, const std::u16string& LoadOptions) {
  Impl& I = *impl_;
  if (Entry == nullptr || ImageHandle == nullptr) return EFI_INVALID_PARAMETER;
  I.TplAtMost("LoadImage", TPL_CALLBACK - 1);
  HandleRecord* rec = I.NewHandle();
  rec->loadOptions = LoadOptions;
  rec->loadedImage = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  EFI_LOADED_IMAGE_PROTOCOL& li = *rec->loadedImage;
  li = {};
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.SystemTable = &I.st;
  if (!LoadOptions.empty()) {
    li.LoadOptions = rec->loadOptions.data();
    li.LoadOptionsSize = static_cast<UINT32>((LoadOptions.size() + 1) * sizeof(CHAR16));
  }
  li.ImageCodeType = EfiBootServicesCode;
  li.ImageDataType = EfiBootServicesData;
  li.Unload = nullptr;
  EFI_HANDLE handle = rec;
  I.Install(&handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, &li);
  *ImageHandle = handle;
  EFI_STATUS status = Entry(handle, &I.st);
  if (EFI_ERROR(status) && rec->live) I.RemoveImageHandle(rec, "failed its entry");
  return status;
}

EFI_STATUS Firmware::UnloadImage(EFI_HANDLE ImageHandle) {
  Impl& I = *impl_;
  HandleRecord* rec = I.H(ImageHandle);
  ProtocolEntry* p = Impl::Find(rec, &gEfiLoadedImageProtocolGuid);
  if (p == nullptr) return EFI_INVALID_PARAMETER;
  auto* li = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(p->iface);
  if (li->Unload == nullptr) return EFI_UNSUPPORTED;
  EFI_STATUS status = li->Unload(ImageHandle);
  if (EFI_ERROR(status)) return status;
  if (rec->live) I.RemoveImageHandle(rec, "unloaded");
  return EFI_SUCCESS;
}

EFI_HANDLE Firmware::CreateHandle(EFI_GUID* Protocol, VOID* Interface) {
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(impl_->Install(&handle, Protocol, EFI_NATIVE_INTERFACE, Interface))) return nullptr;
  return handle;
}

bool Firmware::HandleExists(EFI_HANDLE Handle) const { return impl_->H(Handle) != nullptr; }

std::vector<EFI_HANDLE> Firmware::Handles() const {
  return std::vector<EFI_HANDLE>(impl_->liveHandles.begin(), impl_->liveHandles.end());
}

std::vector<EFI_GUID> Firmware::ProtocolsOn(EFI_HANDLE Handle) const {
  std::vector<EFI_GUID> guids;
  if (HandleRecord* rec = impl_->H(Handle)) {
    for (auto& p : rec->protocols) guids.push_back(p->guid);
  }
  return guids;
}

bool Firmware::HasProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol) const {
  return Impl::Find(impl_->H(Handle), &Protocol) != nullptr;
}

VOID* Firmware::InterfaceOf(EFI_HANDLE Handle, const EFI_GUID& Protocol) const {
  ProtocolEntry* p = Impl::Find(impl_->H(Handle), &Protocol);
  return p ? p->iface : nullptr;
}

std::vector<OpenRecord> Firmware::OpenRecords(EFI_HANDLE Handle, const EFI_GUID& Protocol) const {
  ProtocolEntry* p = Impl::Find(impl_->H(Handle), &Protocol);
  return p ? p->opens : std::vector<OpenRecord>{};
}

size_t Firmware::TotalOpenRecords() const {
  size_t total = 0;
  for (HandleRecord* rec : impl_->liveHandles) {
    for (auto& p : rec->protocols) {
      for (const OpenRecord& o : p->opens) {
        if (o.agent != &impl_->coreAgentTag) ++total;
      }
    }
  }
  return total;
}

EFI_HANDLE Firmware::CoreAgent() const { return &impl_->coreAgentTag; }

std::vector<EFI_HANDLE> Firmware::ChildrenOf(EFI_HANDLE Controller, EFI_HANDLE AgentHandle) const {
  return impl_->Children(Controller, AgentHandle);
}

EFI_STATUS Firmware::ConnectController(EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath,
                                       bool Recursive) {
  return impl_->Connect(Controller, nullptr, RemainingDevicePath, Recursive);
}

EFI_STATUS Firmware::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child) {
  return impl_->Disconnect(Controller, DriverImage, Child);
}

size_t Firmware::LiveAllocations() const { return impl_->allocations.size(); }

size_t Firmware::LiveBytes() const {
  size_t bytes = 0;
  for (auto& [pointer, allocation] : impl_->allocations) bytes += allocation.bytes;
  return bytes;
}

uint64_t Firmware::AllocationCount() const { return impl_->allocationCount; }

void Firmware::FailAllocation(uint64_t Nth) { impl_->failAt = Nth ? impl_->allocationCount + Nth : 0; }

bool Firmware::IsLiveAllocation(const void* Buffer) const {
  return impl_->allocations.count(const_cast<void*>(Buffer)) != 0;
}

EFI_TPL Firmware::CurrentTpl() const { return impl_->tpl; }
uint64_t Firmware::NowNs() const { return impl_->now; }
void Firmware::AdvanceTime(uint64_t Ns) { impl_->Advance(Ns); }
size_t Firmware::LiveEvents() const { return impl_->liveEvents.size(); }

const std::vector<std::string>& Firmware::Violations() const { return impl_->violations; }
void Firmware::ClearViolations() { impl_->violations.clear(); }
void Firmware::RecordViolation(const std::string& What) { impl_->Violate(What); }

}  // namespace sim
