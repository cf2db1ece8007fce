// SPDX-License-Identifier: BSD-2-Clause-Patent
// The handle and protocol database: handles, protocol install, reinstall and
// uninstall, and the open records of OpenProtocol and CloseProtocol.
//
// As the platform does it:
// - A protocol installed twice on one handle, a handle that is gone or a
//   non-native interface is EFI_INVALID_PARAMETER; a handle left with no
//   protocol disappears, and a handle that is gone never comes back.
// - InstallMultipleProtocolInterfaces and UninstallMultipleProtocolInterfaces
//   are all or nothing (a failed uninstall puts back what it took and is
//   EFI_INVALID_PARAMETER); a device path already on another handle is
//   EFI_ALREADY_STARTED.
// - Uninstall and reinstall first disconnect every BY_DRIVER holder; while a
//   BY_DRIVER or EXCLUSIVE open stays, the interface stays too
//   (EFI_ACCESS_DENIED) and the drivers stopped on the way are connected
//   again; the remaining opens are dropped with the interface. A reinstall
//   connects the controller again.
// - OpenProtocol: BY_DRIVER by its holder again is EFI_ALREADY_STARTED with
//   the interface; by another agent, or under any EXCLUSIVE open,
//   EFI_ACCESS_DENIED; BY_DRIVER | EXCLUSIVE and EXCLUSIVE ask every other
//   BY_DRIVER holder to stop first and are EFI_ACCESS_DENIED when one stays.
//   BY_CHILD_CONTROLLER needs a controller other than the handle. Opens are
//   counted per agent, controller and attributes.
// - CloseProtocol drops every record of its agent and controller.
// - HandleProtocol opens BY_HANDLE_PROTOCOL under the firmware's own agent.
// Stricter on purpose (each a recorded violation): closing what is not open
// or with handles that are gone; removing a handle that an open record still
// names as agent or controller.
#include "sim/firmware/FirmwareCore.h"

#include <algorithm>

#include "uefi/Guids.h"

namespace sim {

// The set lookup compares only the pointer value, so a stale or made-up handle is turned away
// before the cast and is not dereferenced. Null means gone or unknown, and callers map it to their
// own status.
HandleRecord* Firmware::Impl::H(EFI_HANDLE h) const {
  if (h == nullptr || !liveHandleSet.count(h)) return nullptr;
  return static_cast<HandleRecord*>(h);
}

// Looks through allHandles rather than the live list and compares addresses only, so a destroyed
// handle still gets its serial, as in "handle#7(gone)". An unknown pointer is printed in hex.
std::string Firmware::Impl::Name(EFI_HANDLE h) const {
  if (h == &coreAgentTag) return "firmware";
  for (const auto& rec : allHandles) {
    if (rec.get() == h) return "handle#" + std::to_string(rec->serial) + (rec->live ? "" : "(gone)");
  }
  return "handle " + Hex(reinterpret_cast<uintptr_t>(h));
}

// The handle value is the record's own address, and it stays put when allHandles grows because the
// vector holds owning pointers. The serial counter is shared with events, so handle numbers can
// have gaps. The new handle has no protocols yet, so the caller must add one.
HandleRecord* Firmware::Impl::NewHandle() {
  allHandles.push_back(std::make_unique<HandleRecord>());
  HandleRecord* rec = allHandles.back().get();
  rec->serial = nextSerial++;
  liveHandles.push_back(rec);
  liveHandleSet.insert(rec);
  return rec;
}

// Accepts a null record, which lets callers chain it with H() without a check in between. The
// entry found stays at its address while other protocols come and go, but it dies with its own
// removal.
ProtocolEntry* Firmware::Impl::Find(HandleRecord* rec, const EFI_GUID* guid) {
  if (rec == nullptr || guid == nullptr) return nullptr;
  for (auto& p : rec->protocols) {
    if (SameGuid(p->guid, *guid)) return p.get();
  }
  return nullptr;
}

// Ends the handle but not the record: allHandles still owns it, so rec may be read afterwards.
// Leftover open records that name the handle are reported, one violation each, and left in place.
void Firmware::Impl::DestroyHandle(HandleRecord* rec) {
  rec->live = false;
  rec->protocols.clear();
  liveHandleSet.erase(rec);
  // The handle leaves the live list before the scan below, so only other handles are searched for
  // records naming it.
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

// The live test makes a repeated call harmless, and a pinned handle survives even when empty.
// Whoever drops the last pin has to call this again, or an empty handle would stay live.
void Firmware::Impl::DestroyIfEmpty(HandleRecord* rec) {
  if (rec->live && rec->protocols.empty() && rec->pins == 0) DestroyHandle(rec);
}

// May destroy the handle when this was its last protocol. The rec pointer stays valid, but H() no
// longer finds it.
void Firmware::Impl::RemoveEntry(HandleRecord* rec, ProtocolEntry* entry) {
  rec->protocols.erase(std::remove_if(rec->protocols.begin(), rec->protocols.end(),
                                      [&](const std::unique_ptr<ProtocolEntry>& p) { return p.get() == entry; }),
                       rec->protocols.end());
  DestroyIfEmpty(rec);
}

// Drops every open record that names Handle as agent or controller, as the
// core does when it unloads an image.
void Firmware::Impl::PurgeOpensOf(EFI_HANDLE handle) {
  for (HandleRecord* rec : liveHandles) {
    for (auto& p : rec->protocols) {
      p->opens.erase(std::remove_if(p->opens.begin(), p->opens.end(),
                                    [&](const OpenRecord& o) { return o.agent == handle || o.controller == handle; }),
                     p->opens.end());
    }
  }
}

// Adds a protocol to the handle in *handle, or to a new one when that is null. The parameters are
// checked before NewHandle runs, so a refused call leaves no empty handle behind. No drivers are
// connected here.
EFI_STATUS Firmware::Impl::Install(EFI_HANDLE* handle, EFI_GUID* guid, EFI_INTERFACE_TYPE type, VOID* iface) {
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

// Returns a separate list, each agent once in order of first open, so callers can disconnect
// agents while the open records change. Records of agents A, B, A give A, B.
std::vector<EFI_HANDLE> Firmware::Impl::ByDriverAgents(const ProtocolEntry* p, EFI_HANDLE except) const {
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
EFI_STATUS Firmware::Impl::ReleaseOpens(EFI_HANDLE handle, const EFI_GUID* guid, VOID* iface) {
  ProtocolEntry* p = Find(H(handle), guid);
  if (p == nullptr || p->iface != iface) return EFI_NOT_FOUND;
  // Remembers whether a driver was really stopped; only then is there something to reconnect if
  // the interface turns out to be held.
  bool disconnected = false;
  // The agent list is built once, before the first Disconnect, so the loop does not depend on p,
  // which a disconnect may leave dangling.
  for (EFI_HANDLE agent : ByDriverAgents(p)) {
    if (!EFI_ERROR(Disconnect(handle, agent, nullptr))) disconnected = true;
  }
  // Looked up afresh because the disconnects may have removed the protocol or swapped its
  // interface. In that case there is nothing left to release, and the answer is EFI_NOT_FOUND.
  p = Find(H(handle), guid);
  if (p == nullptr || p->iface != iface) return EFI_NOT_FOUND;
  bool held = std::any_of(p->opens.begin(), p->opens.end(), [](const OpenRecord& o) {
    return (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0;
  });
  if (held) {
    if (disconnected) Connect(handle, nullptr, nullptr, true);
    return EFI_ACCESS_DENIED;
  }
  // What is left here are opens without BY_DRIVER or EXCLUSIVE, such as GET_PROTOCOL or
  // BY_CHILD_CONTROLLER; they cannot block the removal and go without a violation.
  p->opens.clear();
  return EFI_SUCCESS;
}

// Removes a protocol only when both GUID and interface match. A held interface makes ReleaseOpens
// fail, and the protocol then stays on the handle.
EFI_STATUS Firmware::Impl::Uninstall(EFI_HANDLE handle, EFI_GUID* guid, VOID* iface) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  HandleRecord* rec = H(handle);
  if (rec == nullptr) return EFI_INVALID_PARAMETER;
  ProtocolEntry* p = Find(rec, guid);
  if (p == nullptr || p->iface != iface) return EFI_NOT_FOUND;
  // The pin keeps the handle alive if stopping a driver takes off its last protocol. No return may
  // come between the increment and the decrement, or the handle could never be destroyed.
  rec->pins++;
  EFI_STATUS status = ReleaseOpens(handle, guid, iface);
  rec->pins--;
  if (!EFI_ERROR(status)) {
    // Searches again instead of using p, which may be out of date after the disconnects. Success
    // from ReleaseOpens means the entry is there.
    RemoveEntry(rec, Find(rec, guid));
  } else {
    // A nested uninstall during the release may have emptied the handle while the pin held it, so
    // the destruction skipped then is made up here.
    DestroyIfEmpty(rec);
  }
  return status;
}

// Swaps the interface in place, so the protocol keeps its position on the handle. Old and new
// interface may be equal, which amounts to stopping the drivers and connecting again.
EFI_STATUS Firmware::Impl::Reinstall(EFI_HANDLE handle, EFI_GUID* guid, VOID* oldIface, VOID* newIface) {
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
  // The swap comes before Connect so that drivers started by it find the new interface. Find
  // cannot return null here, as ReleaseOpens has just seen the entry and nothing ran since.
  Find(rec, guid)->iface = newIface;
  // The result is ignored: the reinstall has succeeded even if no driver takes the controller.
  Connect(handle, nullptr, nullptr, true);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::Impl::Open(EFI_HANDLE handle, EFI_GUID* guid, VOID** iface, EFI_HANDLE agent,
                                EFI_HANDLE controller, UINT32 attributes) {
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  // TEST_PROTOCOL neither needs nor touches iface. For the other attributes the output is cleared
  // first, so a caller sees null after a later failure, except for EFI_ALREADY_STARTED, which
  // hands the interface out.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (iface == nullptr) return EFI_INVALID_PARAMETER;
    *iface = nullptr;
  }
  HandleRecord* rec = H(handle);
  if (rec == nullptr) return EFI_INVALID_PARAMETER;
  // The attributes are compared as one whole value, not bit by bit. BY_DRIVER | EXCLUSIVE is the
  // one combination accepted; 0 or GET_PROTOCOL | EXCLUSIVE ends in the default case.
  switch (attributes) {
    // These three do not check agent or controller, which is what lets HandleProtocol pass the
    // firmware's tag, an address that H() does not know.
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
    // Only the agent must be a live handle here; the controller is recorded as given.
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!H(agent)) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ProtocolEntry* p = Find(rec, guid);
  if (p == nullptr) return EFI_UNSUPPORTED;
  // Testing ends before the bookkeeping, so it leaves no open record.
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;

  const bool wantDriver = (attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
  const bool wantExclusive = (attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
  if (wantDriver || wantExclusive) {
    // A full pass for the agent's own BY_DRIVER record comes before any refusal. If agent A holds
    // BY_DRIVER | EXCLUSIVE and asks for BY_DRIVER again, it gets EFI_ALREADY_STARTED; checking
    // for EXCLUSIVE first would give EFI_ACCESS_DENIED. The controller plays no part in the match.
    for (const OpenRecord& o : p->opens) {
      const bool heldByDriver = (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
      if (wantDriver && heldByDriver && o.agent == agent) {
        *iface = p->iface;
        return EFI_ALREADY_STARTED;
      }
    }
    for (const OpenRecord& o : p->opens) {
      // An existing EXCLUSIVE open refuses the request before any driver is disconnected.
      if (o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) return EFI_ACCESS_DENIED;
      if (!wantExclusive && (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)) return EFI_ACCESS_DENIED;
    }
    if (wantExclusive) {
      // The status of each Disconnect is ignored because the scan below looks at the records
      // themselves to see who still holds the protocol.
      for (EFI_HANDLE holder : ByDriverAgents(p, agent)) Disconnect(handle, holder, nullptr);
      // Stopping drivers can remove the protocol or the whole handle, so both pointers are fetched
      // again. A handle that is gone gives a null record, which Find accepts, and the result is
      // EFI_UNSUPPORTED.
      rec = H(handle);
      p = Find(rec, guid);
      if (p == nullptr) return EFI_UNSUPPORTED;
      for (const OpenRecord& o : p->opens) {
        if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_ACCESS_DENIED;
      }
    }
  }
  // Three GET_PROTOCOL opens by the same agent and controller make one record with openCount 3;
  // the same pair opening BY_HANDLE_PROTOCOL gets a second record.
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

EFI_STATUS Firmware::Impl::Close(EFI_HANDLE handle, EFI_GUID* guid, EFI_HANDLE agent, EFI_HANDLE controller) {
  // Builds the text only when a violation is recorded. It runs before the parameters are known to
  // be good, so it copes with a null GUID and with handles that are gone.
  auto what = [&] {
    return "CloseProtocol(" + Name(handle) + ", " + (guid ? GuidText(*guid) : "NULL") + ", agent " + Name(agent) +
           ", controller " + (controller ? Name(controller) : "NULL") + ")";
  };
  // The firmware's own agent tag is not a live handle, so records made by HandleProtocol cannot be
  // closed this way. They go when the interface is released or its handle is destroyed.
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
  // Neither attributes nor openCount matter here: a record opened three times disappears in one
  // call. A null controller matches only records stored with a null controller.
  p->opens.erase(std::remove_if(p->opens.begin(), p->opens.end(),
                                [&](const OpenRecord& o) { return o.agent == agent && o.controller == controller; }),
                 p->opens.end());
  if (p->opens.size() == before) {
    Violate(what() + ": not open");
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

namespace {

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
  // With a fixed agent and no controller, repeated calls for one protocol on one handle raise the
  // count of a single record.
  return I.Open(Handle, Protocol, Interface, &I.coreAgentTag, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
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
  // The outputs are written only on success, so a failed call leaves the caller's variables as
  // they were.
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
    // The entries are copies, so later opens and closes do not show in the buffer, which the
    // caller has to free.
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
  // The array belongs to the caller, but its elements point at the GUIDs inside the live entries.
  // Each is good only until that protocol is removed from the handle.
  for (size_t i = 0; i < rec->protocols.size(); ++i) guids[i] = &rec->protocols[i]->guid;
  *ProtocolBuffer = guids;
  *ProtocolBufferCount = rec->protocols.size();
  return EFI_SUCCESS;
}

// Borrows both pointers. PairsFrom stops at a null GUID, so guid is not null here and InstallPairs
// may dereference it unchecked; iface may be null.
struct ProtocolPair {
  EFI_GUID* guid;
  VOID* iface;
};

EFI_STATUS InstallPairs(Impl& I, EFI_HANDLE* Handle, const std::vector<ProtocolPair>& pairs) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  // Kept for the rollback: when the call began with a null handle, the caller must get null back,
  // not the handle created and destroyed on the way.
  EFI_HANDLE original = *Handle;
  size_t installed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (const ProtocolPair& pair : pairs) {
    if (SameGuid(*pair.guid, gEfiDevicePathProtocolGuid) && pair.iface != nullptr) {
      auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(pair.iface);
      // Only the bytes before the end node are measured and compared, so two paths that differ
      // just in their end node count as the same.
      int64_t size = PathBodySize(path);
      if (size < 0) {
        I.Violate("InstallMultipleProtocolInterfaces: malformed device path");
        status = EFI_INVALID_PARAMETER;
        break;
      }
      bool duplicate = false;
      // The search covers all live handles, including the target and what earlier pairs of this
      // call installed, so the same path twice in one list is refused too.
      for (HandleRecord* rec : I.liveHandles) {
        EFI_DEVICE_PATH_PROTOCOL* other = I.DevicePathOf(rec);
        // Equal sizes are required before memcmp runs, which keeps the comparison inside both
        // paths.
        if (other != nullptr && PathBodySize(other) == size && std::memcmp(other, path, size) == 0) duplicate = true;
      }
      if (duplicate) {
        status = EFI_ALREADY_STARTED;
        break;
      }
    }
    // With a null *Handle the first pair creates the handle and stores it there, so the following
    // pairs land on the same one.
    status = I.Install(Handle, pair.guid, EFI_NATIVE_INTERFACE, pair.iface);
    if (EFI_ERROR(status)) break;
    ++installed;
  }
  if (EFI_ERROR(status)) {
    // Undoes the pairs newest first; with installed at 2 the index runs 1, 0. The pair that failed
    // was not counted and is left alone. Removing the last protocol also destroys a handle created
    // by this call.
    for (size_t i = installed; i-- > 0;) I.Uninstall(*Handle, pairs[i].guid, pairs[i].iface);
    *Handle = original;
  }
  return status;
}

EFI_STATUS UninstallPairs(Impl& I, EFI_HANDLE Handle, const std::vector<ProtocolPair>& pairs) {
  HandleRecord* rec = I.H(Handle);
  if (rec == nullptr) return EFI_INVALID_PARAMETER;
  // Holds the handle while its protocols come off, even all of them. The rollback can then install
  // on the same handle value; without the pin H() would already refuse it.
  rec->pins++;
  size_t removed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  for (const ProtocolPair& pair : pairs) {
    status = I.Uninstall(Handle, pair.guid, pair.iface);
    if (EFI_ERROR(status)) break;
    ++removed;
  }
  if (EFI_ERROR(status)) {
    // Puts protocols back in list order, but at the end of the handle's list: with A, B, C and a
    // failure at C, the order becomes C, A, B. The open records dropped with the interfaces do not
    // return.
    for (size_t i = 0; i < removed; ++i) {
      // Install takes a pointer to the handle and writes through it, so it gets a local copy.
      EFI_HANDLE h = Handle;
      I.Install(&h, pairs[i].guid, EFI_NATIVE_INTERFACE, pairs[i].iface);
    }
    status = EFI_INVALID_PARAMETER;
  }
  // Only now can an emptied handle go. The pins count up, so the one taken inside each Uninstall
  // did not release this one.
  rec->pins--;
  I.DestroyIfEmpty(rec);
  return status;
}

// The (GUID, interface) pairs of a variable argument list, up to its null GUID.
std::vector<ProtocolPair> PairsFrom(__builtin_ms_va_list& args) {
  std::vector<ProtocolPair> pairs;
  for (;;) {
    // The terminator is a lone null GUID with no interface after it, so it must be tested before
    // the second argument is read. A null interface does not end the list.
    EFI_GUID* guid = __builtin_va_arg(args, EFI_GUID*);
    if (guid == nullptr) break;
    VOID* iface = __builtin_va_arg(args, VOID*);
    pairs.push_back({guid, iface});
  }
  return pairs;
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE* Handle, ...) {
  VX_BS_ENTER("InstallMultipleProtocolInterfaces");
  I.TplAtMost("InstallMultipleProtocolInterfaces", TPL_NOTIFY);
  // The Microsoft form of the variable argument list has to match the calling convention of the
  // EFIAPI function it reads from.
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  // The whole list is read before the first install, so driver or rollback code never works on a
  // half-read argument list.
  const std::vector<ProtocolPair> pairs = PairsFrom(args);
  __builtin_ms_va_end(args);
  return InstallPairs(I, Handle, pairs);
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  VX_BS_ENTER("UninstallMultipleProtocolInterfaces");
  I.TplAtMost("UninstallMultipleProtocolInterfaces", TPL_NOTIFY);
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, Handle);
  const std::vector<ProtocolPair> pairs = PairsFrom(args);
  __builtin_ms_va_end(args);
  return UninstallPairs(I, Handle, pairs);
}

}  // namespace

void SetHandleServices(EFI_BOOT_SERVICES& bs) {
  bs.InstallProtocolInterface = BsInstallProtocolInterface;
  bs.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs.HandleProtocol = BsHandleProtocol;
  bs.OpenProtocol = BsOpenProtocol;
  bs.CloseProtocol = BsCloseProtocol;
  bs.OpenProtocolInformation = BsOpenProtocolInformation;
  bs.ProtocolsPerHandle = BsProtocolsPerHandle;
  bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
}

// Goes straight to Install, without the hook and TPL check of the boot service. Any failure, such
// as a null GUID, comes back as a null handle.
EFI_HANDLE Firmware::CreateHandle(EFI_GUID* Protocol, VOID* Interface) {
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(impl_->Install(&handle, Protocol, EFI_NATIVE_INTERFACE, Interface))) return nullptr;
  return handle;
}

bool Firmware::HandleExists(EFI_HANDLE Handle) const { return impl_->H(Handle) != nullptr; }

// A copy in creation order, so a caller may create or destroy handles while walking it.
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

// Null can mean a missing protocol or one installed with a null interface; HasProtocol tells them
// apart.
VOID* Firmware::InterfaceOf(EFI_HANDLE Handle, const EFI_GUID& Protocol) const {
  ProtocolEntry* p = Impl::Find(impl_->H(Handle), &Protocol);
  return p ? p->iface : nullptr;
}

std::vector<OpenRecord> Firmware::OpenRecords(EFI_HANDLE Handle, const EFI_GUID& Protocol) const {
  ProtocolEntry* p = Impl::Find(impl_->H(Handle), &Protocol);
  return p ? p->opens : std::vector<OpenRecord>{};
}

// Counts records, not opens: one record with openCount 3 adds 1. Records under the firmware's own
// agent are left out, since CloseProtocol cannot remove them.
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

// The address serves only as an identity to compare with OpenRecord::agent. It is no live handle,
// so HandleExists is false for it.
EFI_HANDLE Firmware::CoreAgent() const { return &impl_->coreAgentTag; }

}  // namespace sim
