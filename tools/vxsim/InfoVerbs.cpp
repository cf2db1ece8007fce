// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim info and vxsim trace start.
#include <cstdio>
#include <cstring>
#include <string>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "sim/firmware/DebugCapture.h"
#include "tools/vxsim/HdmiReport.h"
#include "tools/vxsim/Verbs.h"

namespace vxsim {
namespace {

std::string ProtocolName(const EFI_GUID& guid) {
  if (CompareGuid(&gVxDeviceContextGuid, &guid)) return "VxDeviceContext (driver-private)";
  return sim::ProtocolName(guid);
}

std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL* node) {
  std::string text;
  for (int guard = 0; node != nullptr && !IsDevicePathEnd(node) && guard < 32; guard++) {
    char part[64];
    const auto* bytes = reinterpret_cast<const UINT8*>(node);
    if (node->Type == ACPI_DEVICE_PATH && node->SubType == ACPI_DP) {
      std::snprintf(part, sizeof(part), "PciRoot(0x%x)", bytes[8]);
    } else if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_PCI_DP) {
      std::snprintf(part, sizeof(part), "Pci(0x%x,0x%x)", bytes[5], bytes[4]);
    } else if (node->Type == ACPI_DEVICE_PATH && node->SubType == ACPI_ADR_DP) {
      UINT32 adr;
      std::memcpy(&adr, bytes + 4, 4);
      std::snprintf(part, sizeof(part), "AcpiAdr(0x%x)", adr);
    } else {
      std::snprintf(part, sizeof(part), "Node(%u,%u)", node->Type, node->SubType);
    }
    if (!text.empty()) text += "/";
    text += part;
    if (DevicePathNodeLength(node) < 4) break;
    node = NextDevicePathNode(node);
  }
  return text;
}

const char* BoardName(vx::Board board) {
  switch (board) {
    case vx::Board::Bar64: return "64bit";
    case vx::Board::Bar32: return "32bit";
    case vx::Board::Embedded: return "embedded";
  }
  return "?";
}

int Info(const Args& args) {
  Session session;
  bool ok = BootBoard(session, args.board, true);
  sim::Firmware& fw = session.firmware;
  std::printf("board: %s, register BAR %u MiB%s\n", BoardName(args.board.board), args.board.registerBarMiB,
              args.board.zoom ? ", zoom strap set" : "");
  std::printf("\nhandles:\n");
  for (EFI_HANDLE handle : fw.Handles()) {
    std::string role;
    if (handle == session.image) role = " (driver image)";
    else if (session.board && handle == session.board->Controller()) role = " (VX5310 controller)";
    std::printf("  handle %p%s\n", handle, role.c_str());
    for (const EFI_GUID& guid : fw.ProtocolsOn(handle)) {
      std::string extra;
      if (CompareGuid(&guid, &gEfiDevicePathProtocolGuid)) {
        extra = "  " + DevicePathText(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(fw.InterfaceOf(handle, guid)));
      } else if (CompareGuid(&guid, &gEfiGraphicsOutputProtocolGuid)) {
        auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(fw.InterfaceOf(handle, guid));
        if (gop->Mode != nullptr && gop->Mode->Info != nullptr) {
          char text[160];
          std::snprintf(text, sizeof(text), "  mode %u of %u: %ux%u, frame buffer 0x%llx + 0x%llx",
                        gop->Mode->Mode, gop->Mode->MaxMode, gop->Mode->Info->HorizontalResolution,
                        gop->Mode->Info->VerticalResolution,
                        static_cast<unsigned long long>(gop->Mode->FrameBufferBase),
                        static_cast<unsigned long long>(gop->Mode->FrameBufferSize));
          extra = text;
        }
      } else if (CompareGuid(&guid, &gEfiDriverBindingProtocolGuid)) {
        auto* binding = static_cast<EFI_DRIVER_BINDING_PROTOCOL*>(fw.InterfaceOf(handle, guid));
        char text[64];
        std::snprintf(text, sizeof(text), "  version 0x%x", binding->Version);
        extra = text;
      }
      std::printf("    %s%s\n", ProtocolName(guid).c_str(), extra.c_str());
    }
  }
  if (session.board) {
    std::printf("\nHDMI ports:\n");
    PrintHdmiPorts(session.board->Chip(), stdout);
  }
  std::printf("\ndriver log:\n");
  for (const auto& line : sim::DebugLines()) {
    std::printf("  [%s] %s", line.level == DEBUG_ERROR ? "error" : line.level == DEBUG_INFO ? "info " : "?    ",
                line.text.c_str());
    if (line.text.empty() || line.text.back() != '\n') std::printf("\n");
  }
  if (!fw.Violations().empty()) {
    std::printf("\nfirmware rule violations:\n");
    for (const auto& v : fw.Violations()) std::printf("  %s\n", v.c_str());
  }
  return ok ? 0 : 1;
}

int TraceStart(const Args& args) {
  Session session;
  if (!BootBoard(session, args.board, false)) return 1;
  session.board->ClearTrace();
  EFI_STATUS status = session.firmware.ConnectController(session.board->Controller());
  std::fputs(session.board->FormatTrace().c_str(), stdout);
  if (EFI_ERROR(status)) {
    const CHAR8* name = EfiStatusName(status);
    std::fprintf(stderr, "vxsim: ConnectController: %s\n", name ? name : "error");
    return 1;
  }
  return 0;
}

bool registered = RegisterVerb({"info", "info                 load and connect the driver, show handles, HDMI ports, log", Info}) &&
                  RegisterVerb({"trace start", "trace start          PCI I/O accesses of Supported + Start", TraceStart});

}  // namespace
}  // namespace vxsim
