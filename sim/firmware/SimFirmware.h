// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated platform firmware: a strict DXE-core stand-in with a handle
// database, protocol open bookkeeping, pool accounting, TPL and events with
// virtual time, image load/unload and the driver-model connect/disconnect.
// Host only (C++ standard library inside); one Firmware is current at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Uefi.h"

namespace sim {

struct OpenRecord {
  EFI_HANDLE agent;
  EFI_HANDLE controller;
  UINT32 attributes;
  UINT32 openCount;
};

// A protocol's short name ("PciIo", "GraphicsOutput", ...) or its GUID as text.
std::string ProtocolName(const EFI_GUID& Guid);

class Firmware {
 public:
  Firmware();   // becomes the current firmware; TPL_APPLICATION, time 0
  ~Firmware();  // restores the previous current firmware
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  static Firmware* Current();

  EFI_SYSTEM_TABLE* SystemTable();
  EFI_BOOT_SERVICES* BootServices();

  // Everything written to the system table's ConOut, in order.
  const std::u16string& ConsoleText() const;
  void ClearConsoleText();

  // ---- Images ----
  // Creates an image handle carrying EFI_LOADED_IMAGE_PROTOCOL (with
  // LoadOptions when given) and runs Entry with it, as a DXE core starts a
  // driver. On an error status from the entry the image handle is removed
  // (*ImageHandle keeps the dead value); protocols the entry left on it are
  // a violation.
  EFI_STATUS LoadImage(EFI_IMAGE_ENTRY_POINT Entry, EFI_HANDLE* ImageHandle,
                       const std::u16string& LoadOptions = u"");
  // Calls the image's Unload handler (EFI_UNSUPPORTED when it has none); on
  // success removes the image handle.
  EFI_STATUS UnloadImage(EFI_HANDLE ImageHandle);

  // ---- Handles ----
  // Installs a fresh handle with one protocol (used by boards and tests).
  EFI_HANDLE CreateHandle(EFI_GUID* Protocol, VOID* Interface);
  bool HandleExists(EFI_HANDLE Handle) const;
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE Handle) const;
  bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID& Protocol) const;
  VOID* InterfaceOf(EFI_HANDLE Handle, const EFI_GUID& Protocol) const;
  std::vector<OpenRecord> OpenRecords(EFI_HANDLE Handle, const EFI_GUID& Protocol) const;
  // Over every handle and protocol, leaving out the firmware's own
  // BY_HANDLE_PROTOCOL records made by HandleProtocol (agent CoreAgent()).
  size_t TotalOpenRecords() const;
  // The agent HandleProtocol opens under; not a handle.
  EFI_HANDLE CoreAgent() const;
  // Handles whose interface of Protocol is opened BY_CHILD_CONTROLLER by
  // AgentHandle for Controller (the driver model's children).
  std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE Controller, EFI_HANDLE AgentHandle) const;

  // ---- Driver model (the same code the boot services run) ----
  EFI_STATUS ConnectController(EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath = nullptr,
                               bool Recursive = false);
  EFI_STATUS DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage = nullptr,
                                  EFI_HANDLE Child = nullptr);
  // What the last driver Start of the last ConnectController returned (the
  // connect itself folds a failed Start into EFI_NOT_FOUND); EFI_NOT_STARTED
  // when no driver's Supported accepted the controller.
  EFI_STATUS LastStartStatus() const;

  // ---- Pool ----
  size_t LiveAllocations() const;
  size_t LiveBytes() const;
  // Allocations attempted so far, counting the pool buffers the firmware
  // hands out itself (LocateHandleBuffer, ProtocolsPerHandle,
  // OpenProtocolInformation).
  uint64_t AllocationCount() const;
  // Fail the Nth allocation from now (1-based), counted as above; 0 disables.
  void FailAllocation(uint64_t Nth);
  bool IsLiveAllocation(const void* Buffer) const;

  // ---- TPL, events, time ----
  EFI_TPL CurrentTpl() const;
  uint64_t NowNs() const;
  // Advances virtual time and dispatches the timer events that came due,
  // when the current TPL allows (as a timer interrupt would).
  void AdvanceTime(uint64_t Ns);
  size_t LiveEvents() const;

  // ---- Misuse ----
  // Every rule a real DXE core enforces or would crash on (TPL raised below
  // the current level or restored above it, freeing a pointer that is not a
  // live pool allocation, closing a protocol that is not open, ...). Tests
  // expect this to stay empty.
  // A failed assertion of the driver (DebugAssert) is recorded here too.
  const std::vector<std::string>& Violations() const;
  void ClearViolations();
  void RecordViolation(const std::string& What);

  // Called on every boot-service entry with its name (tests use it to
  // pre-empt, count or fail calls). Return false to make the call fail with
  // EFI_OUT_OF_RESOURCES before it runs (used by failure sweeps). RaiseTPL,
  // RestoreTPL, CopyMem and SetMem are reported but cannot fail.
  std::function<bool(const char* Service)> OnBootService;

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace sim
