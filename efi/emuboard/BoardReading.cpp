// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "efi/emuboard/BoardReading.h"

#include <stdarg.h>

#include "uefi/Library/DebugLib.h"

namespace {

// Puts into words what the emulated board was set to do and what happened on it between two status
// snapshots. VxBoardSnapshot fetches a status through the control protocol. VxBoardReading then
// starts a Text over the caller's buffer and passes it through three steps in a fixed order: armed
// faults, counters that grew, silent HDMI ports. Each step appends clauses with Add, which owns
// the separators and the bounds. Text that does not fit is cut off, not reported.
struct Text {
  CHAR8* Buffer;
  // Size of the whole buffer, with room for the NUL included.
  UINTN Size;
  // Characters written so far without the NUL; the next clause starts here.
  UINTN Used;
  // Clauses begun; above 0 the next one needs a separator, and the finished text a full stop.
  UINTN Clauses;
};

// Appends one formatted clause, with "; " in front of all but the first. Once no room is left for
// a character and the NUL, it does nothing.
void Add(Text& T, const CHAR8* Format, ...) {
  if (T.Size == 0 || T.Used + 1 >= T.Size) return;
  if (T.Clauses++ > 0) T.Used += VxFormat(T.Buffer + T.Used, T.Size - T.Used, "; ");
  // Tested again because the separator may have used up the last room.
  if (T.Used + 1 >= T.Size) return;
  va_list Args;
  va_start(Args, Format);
  T.Used += VxFormatV(T.Buffer + T.Used, T.Size - T.Used, Format, Args);
  va_end(Args);
  // Pulls Used back onto the last byte if the formatter's count runs past the buffer, so the sizes
  // computed from it do not wrap below zero.
  if (T.Used >= T.Size) T.Used = T.Size - 1;
}

// Grown between two snapshots; a counter that went backwards (the board was
// set again in between) counts from 0.
UINT64 Grown(UINT64 Before, UINT64 After) { return After >= Before ? After - Before : After; }

// Zero takes the plural too: "0 writes dropped".
const CHAR8* Plural(UINT64 N) { return N == 1 ? "" : "s"; }

// Each clause begins with the fault's word and its value, then says what the fault does. A value
// is passed once for each place it appears in: drawBusyReads of 3 gives "draw-busy:3: the drawing
// engine reads busy 3 more times after each list". Zero in a numeric field adds no clause.
void AddFaults(Text& T, const VxBoardSettings& S) {
  const vx::ChipFaults& C = S.ChipFaults;
  const vx::BoardFaults& B = S.BoardFaults;
  if (C.phyLock == vx::PhyLockFault::Never) Add(T, "phy-never: no HDMI PHY ever locks");
  if (C.phyLock == vx::PhyLockFault::FromAttempt)
    Add(T, "phy-from:%u: an HDMI PHY locks only from attempt %u on", C.phyLockFromAttempt,
        C.phyLockFromAttempt);
  if (C.phyLock == vx::PhyLockFault::AfterSettle)
    Add(T, "phy-settle:%lu: an HDMI PHY locks only %lu ns after it was set", C.phyLockSettleNs,
        C.phyLockSettleNs);
  if (C.inboundReadbackNeverMatches)
    Add(T,
        "readback-never: the inbound window's register never reads back what was written, so the window "
        "does not switch");
  if (C.dmaDoneNeverComes) Add(T, "dma-never: the DMA engine never reports a transfer done");
  if (C.drawBusyNeverClears) Add(T, "draw-never: the drawing engine never leaves busy");
  if (C.drawBusyReads != 0)
    Add(T, "draw-busy:%u: the drawing engine reads busy %u more times after each list", C.drawBusyReads,
        C.drawBusyReads);
  if (C.engineExtraNs != 0)
    Add(T, "engine-slow:%lu: every DMA transfer and drawing list takes %lu ns longer", C.engineExtraNs,
        C.engineExtraNs);
  if (B.failPciIoCall != 0)
    Add(T, "pcio-fail:%lu: the platform fails PCI I/O call %lu after the board was set", B.failPciIoCall,
        B.failPciIoCall);
  if (B.failAttributeEnable) Add(T, "attr-enable: the platform refuses to enable the device's decoding");
  if (B.failGetBarAttributesMask != 0)
    Add(T, "bar-fail:%u: the platform refuses the BAR descriptors of mask 0x%x", B.failGetBarAttributesMask,
        B.failGetBarAttributesMask);
  if (B.mapMode == vx::MapMode::Fail) Add(T, "map-fail: the platform refuses every DMA mapping");
  if (B.mapMode == vx::MapMode::Offset)
    Add(T, "map-offset:0x%lx: device addresses lie 0x%lx above host addresses", B.mapOffset, B.mapOffset);
  if (B.mapMode == vx::MapMode::Bounce) Add(T, "bounce: the platform maps through bounce buffers");
  if (B.mapMode == vx::MapMode::Window)
    Add(T,
        "map-window: DMA mappings lie in the chip's video window [1 GiB, 2 GiB), out of its engine's reach");
  if (B.mapLimit != 0) Add(T, "map-short:%lu: each mapping covers %lu bytes at most", B.mapLimit, B.mapLimit);
  if (B.gone) Add(T, "gone: the card has left the bus");
  // Left out once the card is gone, since the clause above already says so.
  if (!B.gone && B.goneAfter != 0)
    Add(T, "gone-after:%lu: the card leaves the bus after %lu PCI I/O call%a", B.goneAfter, B.goneAfter,
        Plural(B.goneAfter));
}

// Compares the two snapshots and adds a clause only for counters that grew, so what happened
// before P is not blamed on the step being reported.
void AddCounted(Text& T, const VxBoardStatus& P, const VxBoardStatus& N) {
  const vx::BoardCounters& PB = P.Board;
  const vx::BoardCounters& NB = N.Board;
  // This is a call's number and not a count, so it is compared for change instead of subtracted.
  // From 0 to 7 it reports call 7; 7 in both snapshots is an older failure and is skipped.
  if (NB.firstFailedCall != 0 && NB.firstFailedCall != PB.firstFailedCall)
    Add(T, "the platform failed PCI I/O call %lu (%a)", NB.firstFailedCall,
        NB.firstFailedMember != nullptr ? NB.firstFailedMember : "?");
  const UINT64 GoneReads = Grown(PB.goneReads, NB.goneReads);
  const UINT64 GoneWrites = Grown(PB.goneWrites, NB.goneWrites);
  // One clause covers both directions, so either count may be 0 in it.
  if (GoneReads + GoneWrites != 0)
    Add(T, "the card was gone: %lu read%a answered all ones, %lu write%a dropped", GoneReads,
        Plural(GoneReads), GoneWrites, Plural(GoneWrites));
  // V is declared in the condition: an unchanged counter gives 0 and skips its clause.
  if (const UINT64 V = Grown(PB.refusedMaps, NB.refusedMaps))
    Add(T, "the platform refused %lu mapping%a", V, Plural(V));
  if (const UINT64 V = Grown(PB.shortMaps, NB.shortMaps))
    Add(T, "%lu mapping%a came back short", V, Plural(V));
  if (const UINT64 V = Grown(PB.dmaFaults, NB.dmaFaults))
    Add(T, "%lu transfer%a reached unmapped memory", V, Plural(V));
  const vx::ChipCounters& PC = P.Chip;
  const vx::ChipCounters& NC = N.Chip;
  if (const UINT64 V = Grown(PC.dmaFaults, NC.dmaFaults))
    Add(T, "the DMA engine faulted %lu time%a", V, Plural(V));
  if (const UINT64 V = Grown(PC.dmaOverruns, NC.dmaOverruns))
    Add(T, "%lu DMA doorbell%a rang while the engine was still busy", V, Plural(V));
  if (const UINT64 V = Grown(PC.drawErrors, NC.drawErrors))
    Add(T, "the drawing engine could not decode %lu command word%a", V, Plural(V));
  if (const UINT64 V = Grown(PC.drawRefused, NC.drawRefused))
    Add(T, "the drawing engine refused %lu list%a outside video memory", V, Plural(V));
  if (const UINT64 V = Grown(PC.drawDropped, NC.drawDropped))
    Add(T, "the drawing engine dropped %lu command word%a written while it was busy", V, Plural(V));
  // "access" takes "es", which Plural does not supply.
  if (const UINT64 V = Grown(PC.decodeRefused, NC.decodeRefused))
    Add(T, "%lu register or video memory access%a came while decoding was off", V, V == 1 ? "" : "es");
  if (const UINT64 V = Grown(PC.strayAccesses, NC.strayAccesses))
    Add(T, "%lu register access%a decoded to nothing", V, V == 1 ? "" : "es");
}

// An HDMI port the driver set up that sends nothing, and why: the
// reasons of a clock or PHY that did not come up (a port never configured is
// no sign of a fault: the board may reach fewer ports than the chip has).
void AddSilentPorts(Text& T, const VxBoardStatus& N) {
  // Looks at the state in the later snapshot alone; there is no growth to measure here.
  for (UINT32 Port = 0; Port < kVxBoardHdmiPorts; Port++) {
    const vx::HdmiSignal& H = N.Hdmi[Port];
    const CHAR8* Why = nullptr;
    switch (H.silence) {
      case vx::HdmiSilence::PhyNotLocked:
        Why = "its PHY PLL has not locked";
        break;
      case vx::HdmiSilence::BandMismatch:
        Why = "its PHY band does not suit the pixel clock";
        break;
      case vx::HdmiSilence::PllUnlocked:
        Why = "pixel PLL 1 gives it no clock";
        break;
      case vx::HdmiSilence::PhyDisabled:
        Why = "its PHY is disabled";
        break;
      // Other values of silence leave Why null, and the port is passed over.
      default:
        break;
    }
    if (Why == nullptr) continue;
    // A band of 0xFFFFFFFF is left out of the sentence.
    if (H.phyBand != 0xFFFFFFFF)
      Add(T, "HDMI port %u sends nothing: %a (band %u)", Port, Why, H.phyBand);
    else
      Add(T, "HDMI port %u sends nothing: %a", Port, Why);
  }
}

}  // namespace

// On false the caller must not use *Status: it is untouched if the lookup or the revision check
// failed, and may be partly filled if GetStatus did.
bool VxBoardSnapshot(EFI_BOOT_SERVICES* Bs, VxBoardStatus* Status) {
  VOID* Found = nullptr;
  if (Bs == nullptr || EFI_ERROR(Bs->LocateProtocol(&gVxBoardControlProtocolGuid, nullptr, &Found)) ||
      Found == nullptr)
    return false;
  auto* Control = static_cast<VX_BOARD_CONTROL_PROTOCOL*>(Found);
  // Checked before GetStatus is called, so that a protocol of another revision is not handed this
  // layout to fill.
  if (Control->Revision != kVxBoardControlRevision) return false;
  *Status = VxBoardStatus{};
  return !EFI_ERROR(Control->GetStatus(Control, Status));
}

void VxBoardReading(const VxBoardStatus& Before, const VxBoardStatus& After, CHAR8* Buffer, UINTN Size) {
  if (Size == 0) return;
  // Makes the result "" when no step adds a clause; VxPrintFailure tests the first character to
  // decide whether to mention the board.
  Buffer[0] = 0;
  Text T = {Buffer, Size, 0, 0};
  // The faults come from the later snapshot, that is, the settings in force when the step had
  // ended.
  AddFaults(T, After.Settings);
  AddCounted(T, Before, After);
  AddSilentPorts(T, After);
  // Leaves room for the stop and a new NUL. With 512 bytes, a text of up to 509 characters gets
  // its stop; a longer one ends without it.
  if (T.Clauses > 0 && T.Used + 2 < T.Size) {
    Buffer[T.Used++] = '.';
    Buffer[T.Used] = 0;
  }
}
