// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim info and vxsim trace start.
#include <cstdio>
#include <cstring>
#include <string>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "sim/board/FaultWords.h"
#include "sim/firmware/DebugCapture.h"
#include "tools/vxsim/HdmiReport.h"
#include "tools/vxsim/Reading.h"
#include "tools/vxsim/RegisterNames.h"
#include "tools/vxsim/Verbs.h"

namespace vxsim {
namespace {

// Handles the driver's own GUID here and passes the others on. The sim:: prefix is needed: without
// it the call would find this function again and recurse.
std::string ProtocolName(const EFI_GUID& guid) {
  if (CompareGuid(&gVxDeviceContextGuid, &guid)) return "VxDeviceContext (driver-private)";
  return sim::ProtocolName(guid);
}

// Joins the nodes with "/" up to the end node, for example "PciRoot(0x0)/Pci(0x2,0x0)". A null
// path gives an empty string, and at most 32 nodes are read so that a path without an end node
// cannot loop forever.
std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL* node) {
  std::string text;
  for (int guard = 0; node != nullptr && !IsDevicePathEnd(node) && guard < 32; guard++) {
    char part[64];
    // Fields are read by byte offset after the 4-byte node header. In an ACPI node the UID starts
    // at byte 8, of which the low byte is shown; a PCI node has the function at 4 and the device
    // at 5, printed device first.
    const auto* bytes = reinterpret_cast<const UINT8*>(node);
    if (node->Type == ACPI_DEVICE_PATH && node->SubType == ACPI_DP) {
      std::snprintf(part, sizeof(part), "PciRoot(0x%x)", bytes[8]);
    } else if (node->Type == HARDWARE_DEVICE_PATH && node->SubType == HW_PCI_DP) {
      std::snprintf(part, sizeof(part), "Pci(0x%x,0x%x)", bytes[5], bytes[4]);
    } else if (node->Type == ACPI_DEVICE_PATH && node->SubType == ACPI_ADR_DP) {
      UINT32 adr;
      // Device path nodes are packed and may be unaligned, so the 32-bit value is copied out
      // instead of read through a pointer.
      std::memcpy(&adr, bytes + 4, 4);
      std::snprintf(part, sizeof(part), "AcpiAdr(0x%x)", adr);
    } else {
      std::snprintf(part, sizeof(part), "Node(%u,%u)", node->Type, node->SubType);
    }
    if (!text.empty()) text += "/";
    text += part;
    // A length below the header size cannot lead to a valid next node; with 0 the walk would stay
    // on the same one. The node's own text has already been added.
    if (DevicePathNodeLength(node) < 4) break;
    node = NextDevicePathNode(node);
  }
  return text;
}

// Prints whatever state the session reached, even after a failed boot, because the handles and the
// driver log help to explain the failure. The exit code still reports it.
int Info(const Args& args) {
  Session session;
  bool ok = BootBoard(session, args, true);
  // Asked only after a successful boot; its answer replaces ok and so decides the exit code.
  if (ok) ok = ModeShown(session, "the driver's Start");
  sim::Firmware& fw = session.firmware;
  const std::string faults = FaultWordsInForce(args.chipFaults, args.boardFaults);
  std::printf("board: %s, register BAR %u MiB%s, faults: %s\n", vx::BoardWord(args.board.board),
              args.board.registerBarMiB, args.board.zoom ? ", zoom strap set" : "", faults.c_str());
  std::printf("\nhandles:\n");
  for (EFI_HANDLE handle : fw.Handles()) {
    std::string role;
    if (handle == session.image)
      role = " (driver image)";
    else if (session.board && handle == session.board->Controller())
      role = " (VX5310 controller)";
    std::printf("  handle %p%s\n", handle, role.c_str());
    for (const EFI_GUID& guid : fw.ProtocolsOn(handle)) {
      std::string extra;
      // The GUID decides what type the untyped interface pointer is cast to, so a cast must stay
      // under its matching test.
      if (CompareGuid(&guid, &gEfiDevicePathProtocolGuid)) {
        extra = "  " + DevicePathText(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(fw.InterfaceOf(handle, guid)));
      } else if (CompareGuid(&guid, &gEfiGraphicsOutputProtocolGuid)) {
        auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(fw.InterfaceOf(handle, guid));
        // Mode details are added only when both pointers are set; otherwise the protocol is listed
        // by name alone.
        if (gop->Mode != nullptr && gop->Mode->Info != nullptr) {
          char text[224];
          std::snprintf(text, sizeof(text), "  mode %u of %u: %ux%u, %s, frame buffer 0x%llx + 0x%llx",
                        gop->Mode->Mode, gop->Mode->MaxMode, gop->Mode->Info->HorizontalResolution,
                        gop->Mode->Info->VerticalResolution,
                        PixelFormatName(gop->Mode->Info->PixelFormat).c_str(),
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
    const vx::ScanoutGeometry scan = session.board->Chip().Scanout(0);
    std::printf("\ndisplay channel 0:\n");
    // Without a programmed scan-out the timing fields are not printed, and the reason for the
    // blank screen takes their place.
    if (scan.programmed)
      std::printf("  %ux%u active, %ux%u total, pixel clock %s, %.3f Hz, pitch %u bytes, frame at 0x%llx\n",
                  scan.hActive, scan.vActive, scan.hTotal, scan.vTotal, FormatMHz(scan.pixelClockHz).c_str(),
                  scan.refreshHz, scan.pitchBytes, static_cast<unsigned long long>(scan.videoOffset));
    else
      std::printf("  %s\n", BlankScreenReason(session).c_str());
    std::printf("\nHDMI ports:\n");
    PrintHdmiPorts(session.board->Chip(), stdout);
  }
  // The driver logs its steps at error level, so that a log filtered to errors still shows
  // how far it got: [error] lines of a run that succeeded are progress, not failures.
  std::printf(
      "\ndriver log (the driver logs its steps at error level: [error] here is progress, not a failure):\n");
  PrintDriverLog(stdout);
  if (!fw.Violations().empty()) {
    std::printf("\nfirmware rule violations:\n");
    for (const auto& v : fw.Violations()) std::printf("  %s\n", v.c_str());
  }
  // Rule violations are listed above but do not change the exit code, which depends on the boot
  // and the shown mode.
  return ok ? 0 : kExitFailed;
}

// Boots without connecting the driver, so that the connect can be made here and traced on its own.
int TraceStart(const Args& args, bool names) {
  Session session;
  if (!BootBoard(session, args, false)) return kExitFailed;
  // Must sit between boot and connect: it drops the accesses made so far, leaving those of the
  // connect in the trace.
  session.board->ClearTrace();
  EFI_STATUS status = session.firmware.ConnectController(session.board->Controller());
  // Printed before the status is checked, so a failed connect still shows how far its accesses
  // got.
  std::fputs(FormatTrace(*session.board, names).c_str(), stdout);
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "vxsim: ConnectController failed: %s\n", StatusName(status).c_str());
    ReportFailedConnect(session, stderr);
    return kExitFailed;
  }
  // A successful connect is not enough for exit code 0; ModeShown must hold as well.
  return ModeShown(session, "the driver's Start") ? 0 : kExitFailed;
}

// Adapts a verb without options: the command is ignored and the function pointer converts to a
// Runner.
Runner Plain(CLI::App&, int (*run)(const Args&)) { return run; }

// The && makes the second registration depend on the first: if "info" returned false, "trace
// start" would not be registered.
bool registered =
    RegisterVerb({"info", "load and connect the driver, show handles, HDMI ports and the driver's log",
                  [](CLI::App& command) { return Plain(command, Info); }}) &&
    RegisterVerb(
        {"trace start", "the PCI I/O accesses of Supported and Start", [](CLI::App& command) -> Runner {
           // The flag is set during parsing, after this lambda has ended, so it lives in a shared
           // pointer that the runner also holds.
           auto names = std::make_shared<bool>(false);
           command.add_flag("--names", *names, "append each register's name as a comment (# NAME port P)");
           return [names](const Args& args) { return TraceStart(args, *names); };
         }});

}  // namespace
}  // namespace vxsim
