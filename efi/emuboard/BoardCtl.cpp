// SPDX-License-Identifier: BSD-2-Clause-Patent
// VxBoardCtl.efi: the emulated board from the shell.
//   VxBoardCtl status              one "vxboard NAME VALUE" line per item
//   VxBoardCtl set WORD...         reconfigure (board=, regbar=, fault=);
//                                  refused while a driver is bound
//   VxBoardCtl unbind              disconnect every driver from the board's
//                                  controller, so that set is taken
#include "efi/emuboard/BoardOptions.h"
#include "efi/emuboard/BoardReading.h"
#include "efi/emuboard/ConsoleOut.h"
#include "efi/emuboard/VxBoardControl.h"
#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"

namespace {

// Runs one verb from the shell against the emulated board's control protocol and answers in
// vxboard lines. The entry point picks the verb, locates the protocol, checks its revision and
// takes one status snapshot before it branches. That snapshot is what status prints, what set
// starts from, and the earlier reading a failed set is compared with. Unbind looks the board up
// again by handle and takes snapshots of its own. The board refuses a set while a driver holds its
// PCI I/O, so a bound driver has to be unbound first.
void PrintSettings(const VxBoardSettings& s) {
  CHAR8 faults[160];
  VxFormatFaults(s, faults, sizeof(faults));
  VxPrint("vxboard board %a\n", VxBoardName(s.Variant));
  VxPrint("vxboard regbar %u\n", s.RegisterBarMiB);
  VxPrint("vxboard faults %a\n", faults);
}

// Prints from the snapshot alone, without asking the board again; the counters show what they held
// when GetStatus ran.
void PrintStatus(const VxBoardStatus& s) {
  PrintSettings(s.Settings);
  VxPrint("vxboard video-base 0x%lx\n", s.VideoBase);
  // Whole MiB: 33554432 bytes shift down to 32.
  VxPrint("vxboard video-mib %lu\n", s.VideoBytes >> 20);
  VxPrint("vxboard bus-offset 0x%lx\n", s.BusOffset);
  VxPrint("vxboard driver-bound %u\n", s.DriverBound ? 1u : 0u);
  if (s.ScanoutProgrammed) {
    VxPrint("vxboard scanout %ux%u\n", s.ScanoutWidth, s.ScanoutHeight);
  } else {
    VxPrint("vxboard scanout off\n");
  }
  // Pitch and offset are printed even when scanout is off, so a reader of the output finds the
  // same items each time.
  VxPrint("vxboard scanout-pitch %u\n", s.ScanoutPitch);
  VxPrint("vxboard scanout-offset 0x%lx\n", s.ScanoutOffset);
  if (s.PlatformDisplay) {
    VxPrint("vxboard display %ux%u\n", s.PlatformWidth, s.PlatformHeight);
  } else {
    VxPrint("vxboard display none\n");
  }
  VxPrint("vxboard display-exclusive %u\n", s.PlatformExclusive ? 1u : 0u);
  // This count and the two frame counts below run on across a set, since Reconfigure does not
  // clear them.
  VxPrint("vxboard display-taken %lu\n", s.PlatformTaken);
  VxPrint("vxboard frames-shown %lu\n", s.FramesShown);
  VxPrint("vxboard frames-failed %lu\n", s.FramesFailed);

  const vx::BoardCounters& b = s.Board;
  VxPrint("vxboard pcio-calls %lu\n", b.pciIoCalls);
  VxPrint("vxboard mem-reads %lu\n", b.memReads);
  VxPrint("vxboard mem-writes %lu\n", b.memWrites);
  VxPrint("vxboard cfg-reads %lu\n", b.cfgReads);
  VxPrint("vxboard cfg-writes %lu\n", b.cfgWrites);
  VxPrint("vxboard maps %lu\n", b.maps);
  VxPrint("vxboard unmaps %lu\n", b.unmaps);
  VxPrint("vxboard live-mappings %lu\n", b.liveMappings);
  VxPrint("vxboard live-common-buffers %lu\n", b.liveCommonBuffers);
  VxPrint("vxboard short-maps %lu\n", b.shortMaps);
  // The board's dmaFaults; the chip has a counter of the same name, printed further down as
  // dma-faults.
  VxPrint("vxboard unmapped-dma %lu\n", b.dmaFaults);

  // InitChip zeroes these, so they count from the load or from the last set that succeeded.
  const VxAccessCounters& a = s.Accesses;
  VxPrint("vxboard cfg-accesses %lu\n", a.Cfg);
  VxPrint("vxboard reg-accesses %lu\n", a.Reg);
  VxPrint("vxboard pcie-accesses %lu\n", a.Pcie);
  VxPrint("vxboard vram-accesses %lu\n", a.Vram);
  VxPrint("vxboard other-accesses %lu\n", a.Other);

  // GetStatus syncs the chip before it copies these, so work the engines had due by then is
  // already counted.
  const vx::ChipCounters& c = s.Chip;
  VxPrint("vxboard dma-transfers %lu\n", c.dmaTransfers);
  VxPrint("vxboard dma-bytes %lu\n", c.dmaBytes);
  VxPrint("vxboard dma-faults %lu\n", c.dmaFaults);
  VxPrint("vxboard draw-lists %lu\n", c.drawLists);
  VxPrint("vxboard draw-pixels %lu\n", c.drawPixels);
  VxPrint("vxboard draw-errors %lu\n", c.drawErrors);
  VxPrint("vxboard draw-refused %lu\n", c.drawRefused);
  VxPrint("vxboard dma-overruns %lu\n", c.dmaOverruns);
  VxPrint("vxboard draw-dropped %lu\n", c.drawDropped);
  VxPrint("vxboard stray-accesses %lu\n", c.strayAccesses);
}

// Serves two tests in the entry point: whether the first word is already the verb or still the
// program's name, and whether the chosen word is one the tool knows. Case does not matter, so
// STATUS passes too.
bool IsVerb(const VxWord& word) {
  return VxWordIs(word, "status") || VxWordIs(word, "set") || VxWordIs(word, "unbind");
}

void Usage() {
  VxPrint(
      "usage: VxBoardCtl status | VxBoardCtl set [board=64bit|32bit|embedded] [regbar=16|32] "
      "[fault=NAME[,NAME...]] | VxBoardCtl unbind\n");
}

// The board's controller is the handle that carries its control protocol.
EFI_STATUS Unbind() {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // Looks for the handle rather than the interface, because DisconnectController works on a
  // controller handle.
  EFI_STATUS status =
      gBS->LocateHandleBuffer(ByProtocol, &gVxBoardControlProtocolGuid, nullptr, &count, &handles);
  if (EFI_ERROR(status) || count == 0 || handles == nullptr) {
    VxPrint("vxboard error no-board (load VxEmuBoard.efi first)\n");
    return EFI_NOT_FOUND;
  }
  // If several handles carry the protocol, the first is taken. It is copied out before the buffer
  // that listed it is freed.
  EFI_HANDLE controller = handles[0];
  gBS->FreePool(handles);
  // Taken before the disconnect, so that a failure message can tell what the board counted during
  // it. Without a snapshot b is null and VxPrintFailure compares with zeros.
  VxBoardStatus before;
  const VxBoardStatus* b = VxBoardSnapshot(gBS, &before) ? &before : nullptr;
  // Null for both driver and child asks the firmware to disconnect every driver that manages the
  // controller.
  status = gBS->DisconnectController(controller, nullptr, nullptr);
  if (EFI_ERROR(status)) {
    VxPrint("vxboard error unbind %r\n", status);
    VxBoardStatus after;
    const bool bound = VxBoardSnapshot(gBS, &after) && after.DriverBound;
    VxPrintFailure(
        "vxboard", "unbind: DisconnectController of the board's controller", status,
        bound ? "A driver still holds the board's PCI I/O: its Stop refused, so set stays refused"
              : "No driver holds the board's PCI I/O any more, though the firmware reported an error",
        b);
    return status;
  }
  VxPrint("vxboard unbind ok\n");
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI VxBoardCtlEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  // Comes first because VxPrint needs gST and the lookups below need gBS.
  EFI_STATUS status = InitializeTablePointers(ImageHandle, SystemTable);
  if (EFI_ERROR(status)) return status;

  VxWord words[kVxMaxWords];
  UINTN count = VxLoadOptionWords(ImageHandle, words, kVxMaxWords);
  // The shell's command line starts with the program's own name.
  UINTN first = (count > 0 && !IsVerb(words[0])) ? 1 : 0;
  // For "VxBoardCtl.efi set regbar=32" the first word is no verb, so first is 1 and words[1] is
  // set; for a bare "status" first stays 0. With no words at all, 0 >= 0 ends here before
  // words[first] is read.
  if (first >= count || !IsVerb(words[first])) {
    Usage();
    return EFI_INVALID_PARAMETER;
  }

  VOID* found = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gVxBoardControlProtocolGuid, nullptr, &found)) || found == nullptr) {
    VxPrint("vxboard error no-board (load VxEmuBoard.efi first)\n");
    return EFI_NOT_FOUND;
  }
  auto* control = static_cast<VX_BOARD_CONTROL_PROTOCOL*>(found);
  // Checked before any of the protocol's functions is called, since another revision may lay out
  // the protocol or its status differently.
  if (control->Revision != kVxBoardControlRevision) {
    VxPrint("vxboard error revision %u\n", control->Revision);
    return EFI_INCOMPATIBLE_VERSION;
  }
  VxBoardStatus current;
  status = control->GetStatus(control, &current);
  if (EFI_ERROR(status)) {
    VxPrint("vxboard error status %r\n", status);
    return status;
  }

  if (VxWordIs(words[first], "unbind")) {
    // unbind and status take no arguments: with first at 1, count has to be 2.
    if (first + 1 != count) {
      Usage();
      return EFI_INVALID_PARAMETER;
    }
    return Unbind();
  }
  if (VxWordIs(words[first], "status")) {
    if (first + 1 != count) {
      Usage();
      return EFI_INVALID_PARAMETER;
    }
    PrintStatus(current);
    return EFI_SUCCESS;
  }

  // Starts from the settings in force, so a key that is not named keeps its value: "set regbar=32"
  // leaves the board variant and the faults as they were.
  VxBoardSettings settings = current.Settings;
  for (UINTN i = first + 1; i < count; ++i) {
    // Words change only the local copy. One bad word ends the command before Reconfigure, so
    // earlier good words on the same line have no effect on the board.
    if (!VxApplySetting(words[i], &settings)) {
      CHAR8 text[64];
      CHAR8 why[160];
      VxWordToAscii(words[i], text, sizeof(text));
      VxWhySettingRefused(words[i], why, sizeof(why));
      VxPrint("vxboard error bad-setting %a: %a\n", text, why);
      return EFI_INVALID_PARAMETER;
    }
  }
  // Reconfigure allocates the new video memory before it frees the old, so both blocks have to fit
  // for a moment.
  status = control->Reconfigure(control, &settings);
  if (status == EFI_ACCESS_DENIED) {
    VxPrint(
        "vxboard error driver-bound (run VxBoardCtl unbind first, or disconnect the board's controller: the "
        "handle whose device path starts VenHw(8C5E77DB-55F7-423F-BA44-9704A1532051))\n");
    return status;
  }
  if (EFI_ERROR(status)) {
    VxPrint("vxboard error reconfigure %r\n", status);
    CHAR8 cause[160];
    if (status == EFI_OUT_OF_RESOURCES) {
      VxFormat(cause, sizeof(cause),
               "The firmware had no room for the %a board's video memory; the board keeps its old settings",
               VxBoardName(settings.Variant));
    } else if (status == EFI_INVALID_PARAMETER) {
      VxFormat(cause, sizeof(cause), "The board does not take these settings (board=%a regbar=%u)",
               VxBoardName(settings.Variant), settings.RegisterBarMiB);
    } else {
      // Other codes end up here, such as EFI_NOT_FOUND from the page allocator. The old settings
      // still hold, because Reconfigure replaces them only once the allocation has succeeded.
      VxFormat(cause, sizeof(cause), "The board keeps its old settings");
    }
    VxPrintFailure("vxboard", "set: the board's Reconfigure", status, cause, &current);
    return status;
  }
  VxPrint("vxboard set ok\n");
  PrintSettings(settings);
  return EFI_SUCCESS;
}
