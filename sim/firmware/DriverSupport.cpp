// SPDX-License-Identifier: BSD-2-Clause-Patent
// The UEFI driver model: ConnectController with its driver binding search order,
// and DisconnectController.
//
// As the platform does it:
// - ConnectController tries the drivers named by the caller first, then the
//   rest by binding Version, highest first; each driver once per connect, the
//   handle database read anew after every Start; EFI_NOT_FOUND when no driver
//   started. Recursive connects the children the drivers made.
// - DisconnectController hands a bus driver's children to its Stop in one
//   call (only ChildHandle when one is named); their consumers are stopped by
//   the uninstalls in that Stop. The driver's Stop without children follows
//   when that succeeded and no child of it is left, also after its only child
//   was named. A driver that does not manage the controller, or a ChildHandle
//   that is not its child, is skipped.
// Stricter on purpose: the platform folds a failed Stop into EFI_NOT_FOUND,
// or into EFI_SUCCESS when another driver did stop; here the first failing
// Stop's status is the result, so a refused disconnect is never a success. A
// Stop of the children that succeeds but leaves children is a recorded
// violation and EFI_DEVICE_ERROR.
#include <algorithm>

#include "sim/firmware/FirmwareCore.h"
#include "uefi/Guids.h"

namespace sim {

EFI_DRIVER_BINDING_PROTOCOL* Firmware::Impl::BindingOf(EFI_HANDLE h) {
  ProtocolEntry* p = Find(H(h), &gEfiDriverBindingProtocolGuid);
  return p ? static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(p->iface) : nullptr;
}

std::vector<EFI_HANDLE> Firmware::Impl::Children(EFI_HANDLE controller, EFI_HANDLE agent) const {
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

bool Firmware::Impl::ManagedBy(EFI_HANDLE controller, EFI_HANDLE agent) const {
  HandleRecord* rec = H(controller);
  if (rec == nullptr) return false;
  for (auto& p : rec->protocols) {
    for (const OpenRecord& o : p->opens) {
      if ((o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && o.agent == agent) return true;
    }
  }
  return false;
}

std::vector<EFI_HANDLE> Firmware::Impl::DriversInOrder(EFI_HANDLE* preferred) {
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

EFI_STATUS Firmware::Impl::Connect(EFI_HANDLE controller, EFI_HANDLE* preferred,
                                   EFI_DEVICE_PATH_PROTOCOL* remaining, bool recursive) {
  if (H(controller) == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> tried;
  bool started = false;
  lastStartStatus = EFI_NOT_STARTED;
  for (bool again = true; again && H(controller);) {
    again = false;
    for (EFI_HANDLE driver : DriversInOrder(preferred)) {
      if (std::find(tried.begin(), tried.end(), driver) != tried.end()) continue;
      EFI_DRIVER_BINDING_PROTOCOL* binding = BindingOf(driver);
      if (binding == nullptr) continue;
      if (EFI_ERROR(binding->Supported(binding, controller, remaining))) continue;
      tried.push_back(driver);
      if (!H(controller)) break;
      lastStartStatus = binding->Start(binding, controller, remaining);
      if (!EFI_ERROR(lastStartStatus)) {
        started = true;
        again = true;  // the handle database changed: collect the drivers anew
        break;
      }
    }
  }
  EFI_STATUS status = started ? EFI_SUCCESS : EFI_NOT_FOUND;
  if (recursive) {
    const EFI_STATUS ownStart = lastStartStatus;
    for (EFI_HANDLE child : Children(controller, nullptr)) {
      if (H(child)) Connect(child, nullptr, nullptr, true);
    }
    lastStartStatus = ownStart;
  }
  return status;
}

EFI_STATUS Firmware::Impl::Disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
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
  // Each managing driver gets its children in one Stop call (only ChildHandle
  // when one is named); the driver's own Stop follows when that succeeded and
  // no child of it is left. The children's consumers are stopped by the bus
  // driver's uninstalls, not here.
  EFI_STATUS result = EFI_SUCCESS;
  for (EFI_HANDLE agent : agents) {
    EFI_DRIVER_BINDING_PROTOCOL* binding = BindingOf(agent);
    if (binding == nullptr || !ManagedBy(controller, agent)) continue;
    std::vector<EFI_HANDLE> stopList = Children(controller, agent);
    const size_t childCount = stopList.size();
    if (child != nullptr) {
      if (std::find(stopList.begin(), stopList.end(), child) == stopList.end()) continue;
      stopList.assign(1, child);
    }
    EFI_STATUS status = EFI_SUCCESS;
    if (!stopList.empty()) status = binding->Stop(binding, controller, stopList.size(), stopList.data());
    if (!EFI_ERROR(status) && (child == nullptr || childCount == 1)) {
      if (!Children(controller, agent).empty()) {
        Violate(Name(agent) + "'s Stop of " + Name(controller) + "'s children succeeded, but children are left");
        status = EFI_DEVICE_ERROR;
      } else {
        status = binding->Stop(binding, controller, 0, nullptr);
      }
    }
    if (EFI_ERROR(status) && !EFI_ERROR(result)) result = status;
  }
  return result;
}

namespace {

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

}  // namespace

void SetDriverSupportServices(EFI_BOOT_SERVICES& bs) {
  bs.ConnectController = BsConnectController;
  bs.DisconnectController = BsDisconnectController;
}

std::vector<EFI_HANDLE> Firmware::ChildrenOf(EFI_HANDLE Controller, EFI_HANDLE AgentHandle) const {
  return impl_->Children(Controller, AgentHandle);
}

EFI_STATUS Firmware::ConnectController(EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath,
                                       bool Recursive) {
  return impl_->Connect(Controller, nullptr, RemainingDevicePath, Recursive);
}

EFI_STATUS Firmware::LastStartStatus() const { return impl_->lastStartStatus; }

EFI_STATUS Firmware::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child) {
  return impl_->Disconnect(Controller, DriverImage, Child);
}

}  // namespace sim
