// SPDX-License-Identifier: BSD-2-Clause-Patent
// The UEFI driver model: ConnectController with its driver binding search order,
// and DisconnectController.
#include "sim/firmware/FirmwareCore.h"

#include <algorithm>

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

EFI_STATUS Firmware::Impl::Disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  HandleRecord* rec = H(controller);
  if (rec == nullptr || (driver != nullptr && !H(driver)) || (child != nullptr && !H(child))) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> agents;
  if (driver != nullptr) {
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

EFI_STATUS Firmware::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child) {
  return impl_->Disconnect(Controller, DriverImage, Child);
}

}  // namespace sim
