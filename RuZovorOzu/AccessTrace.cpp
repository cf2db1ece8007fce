// SPDX-License-Identifier: BSD-2-Clause-Patent
// The trace image's record of the driver's PCI I/O accesses (see
// AccessTrace.h). The driver is handed a copy of the controller's PCI I/O
// protocol whose members write the line of each access that reached the bus,
// then return what the platform's member returned. Accesses that failed are
// not on the bus and not in the trace.
#include "RuZovorOzu/AccessTrace.h"

#if defined(VX_ACCESS_TRACE)

#include "RuZovorOzu/VxRegisters.h"

namespace {

// Controllers that can be traced at one time; each holds a record from VxTracePciIo until
// VxTracedCloseProtocol frees it.
constexpr UINTN kTracedControllers = 8;
// Stands in both BAR fields until VxTraceBars fills them, so BARs 1 to 5 match neither and their
// accesses show as "bus" with the raw offset.
constexpr UINT8 kNoBar = 0xFF;
constexpr UINTN kLineBytes = 192;

struct TracedPciIo {
  EFI_PCI_IO_PROTOCOL Protocol;  // first: the driver's pointer is the record's
  // The platform's own protocol, which its members must get as This. Null marks the record as
  // free.
  EFI_PCI_IO_PROTOCOL* Real;
  // The handle the protocol was opened on. VxTracedCloseProtocol finds the record by it, as a
  // close names no interface pointer.
  EFI_HANDLE Controller;
  UINT8 RegisterBar;
  UINT8 PcieBar;
  // Where the register BAR's inbound region points, as the driver last set it.
  UINT64 RegionTarget;
};

// Static, so it starts zeroed with every record free, and a record's address stays valid while the
// driver keeps it as its PCI I/O pointer.
TracedPciIo gTraced[kTracedControllers];
UINT64 gLineNumber = 0;
// The number of Phase objects alive: 0 between protocol calls, 2 while Start runs a SetMode of its
// own.
UINT32 gPhaseDepth = 0;

// A phase's marker waits for its first access when the phase is one the
// firmware makes for every handle (Supported): handles that are not this
// driver's leave no line.
CHAR8 gPendingMarker[kLineBytes];
bool gMarkerPending = false;
// Whether the running phase's marker is already in the trace. Returned writes its closing line
// only then, so no phase is closed that was not opened.
bool gMarkerWritten = false;

// The last read, held back while the next ones read the same value.
struct HeldRead {
  bool Held;
  const CHAR8* Space;
  UINT64 Offset;
  UINT64 Value;
  UINT64 Reads;
};
HeldRead gHeld = {};

void WriteNumbered(const CHAR8* Text) {
  CHAR8 Line[kLineBytes];
  // The number goes up before it is printed, so lines count from 1 without a gap across all phases
  // and controllers.
  VxFormat(Line, sizeof(Line), "%lu %a\n", ++gLineNumber, Text);
  VxTraceWriteLine(Line);
}

void WriteAccess(const CHAR8* Space, bool Write, UINT64 Offset, UINT64 Value, UINT64 Count) {
  // The longest line fits: a space of 4 letters, two 64-bit hex values and a 20-digit count take
  // 67 bytes with the terminator.
  CHAR8 Text[96];
  // A count stands either for the elements of one block access, where the value is the first
  // element only, or for repeated single reads merged by Access.
  if (Count > 1) {
    VxFormat(Text, sizeof(Text), "%a %c 0x%08lx 0x%08lx x%lu", Space, Write ? 'W' : 'R', Offset, Value,
             Count);
  } else {
    VxFormat(Text, sizeof(Text), "%a %c 0x%08lx 0x%08lx", Space, Write ? 'W' : 'R', Offset, Value);
  }
  WriteNumbered(Text);
}

void FlushHeldRead() {
  if (gHeld.Held) {
    // A held read reaches the trace only through here, so whatever writes a later line must call
    // this first or the lines change order.
    gHeld.Held = false;
    WriteAccess(gHeld.Space, false, gHeld.Offset, gHeld.Value, gHeld.Reads);
  }
}

void FlushMarker() {
  if (gMarkerPending) {
    gMarkerPending = false;
    gMarkerWritten = true;
    WriteNumbered(gPendingMarker);
  }
}

// All recorded accesses come through here. Ten reads of 0 from one register followed by a read of
// 1 give two lines: the first with x10, written when the 1 arrives, and the second held until
// something else follows.
void Access(const CHAR8* Space, bool Write, UINT64 Offset, UINT64 Value, UINT64 Count) {
  // A waiting marker goes out before the access that proves its phase worth showing. No read of an
  // earlier phase can still be held then, as Phase flushed it before setting the marker.
  FlushMarker();
  const bool SingleRead = !Write && Count == 1;
  // Comparing the pointers is enough for Space: each space name of a read comes from one literal
  // in one place. A write in between flushes the held read, so reads on either side of it are
  // never merged.
  if (SingleRead && gHeld.Held && gHeld.Space == Space && gHeld.Offset == Offset && gHeld.Value == Value) {
    gHeld.Reads++;
    return;
  }
  FlushHeldRead();
  if (SingleRead) {
    gHeld = HeldRead{true, Space, Offset, Value, 1};
    return;
  }
  // Writes and block accesses are written at once and never merged, so two equal writes stay two
  // lines.
  WriteAccess(Space, Write, Offset, Value, Count);
}

// The first element of an access, as the bus saw it.
UINT64 FirstElement(EFI_PCI_IO_PROTOCOL_WIDTH Width, const VOID* Buffer) {
  // The low two bits of the protocol's width are the log2 of the element size, for the plain, FIFO
  // and fill kinds alike: a 32-bit width is 2 in them, so 1 << 2 = 4 bytes.
  const UINTN Bytes = static_cast<UINTN>(1) << (static_cast<UINT32>(Width) & 3);
  // Zeroed first, as a narrow element fills only the low bytes; on a little-endian machine the
  // rest then read as zero.
  UINT64 Value = 0;
  CopyMem(&Value, Buffer, Bytes);
  return Value;
}

// This must be a pointer VxTracePciIo handed out from a record; the cast relies on Protocol being
// the first member.
TracedPciIo* From(EFI_PCI_IO_PROTOCOL* This) { return reinterpret_cast<TracedPciIo*>(This); }

// The space of a BAR access; a register-BAR offset becomes the register's
// offset in the chip's register space.
const CHAR8* SpaceOf(const TracedPciIo* T, UINT8 BarIndex, UINT64* Offset) {
  // BAR 0 is tested before the two learned BARs, so it is video memory even before VxTraceBars has
  // run.
  if (BarIndex == 0) {
    return "vram";
  }
  if (BarIndex == T->PcieBar) {
    return "pcie";
  }
  if (BarIndex == T->RegisterBar) {
    const UINT64 Device = T->RegionTarget + *Offset;
    // The lower bound comes first so that the unsigned subtraction cannot wrap. With the region
    // 0x1000 above the register base, BAR offset 0x20 becomes register 0x1020. A target outside
    // the register space leaves Offset as the driver gave it.
    if (Device >= vxreg::kRegisterDeviceBase &&
        Device - vxreg::kRegisterDeviceBase < vxreg::kRegisterSpaceSize) {
      *Offset = Device - vxreg::kRegisterDeviceBase;
      return "reg";
    }
  }
  return "bus";
}

void TraceMem(TracedPciIo* T, bool Write, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
              UINTN Count, const VOID* Buffer) {
  // A call that moved no element has no value to show, and FirstElement would read through a null
  // Buffer.
  if (Count == 0 || Buffer == nullptr) {
    return;
  }
  const UINT64 Value = FirstElement(Width, Buffer);
  UINT64 Shown = Offset;
  const CHAR8* Space = SpaceOf(T, BarIndex, &Shown);
  Access(Space, Write, Shown, Value, Count);
  // Follows the driver's moves of the inbound region, so later register-BAR accesses resolve
  // against the new target. This comes after the line is written, and only for writes that
  // succeeded. The two halves arrive as separate writes, so each replaces its own 32 bits and
  // keeps the other half.
  if (Write && BarIndex == T->PcieBar && Count == 1) {
    if (Offset == vxreg::PCIE_REGION_TARGADDR_L) {
      T->RegionTarget = (T->RegionTarget & ~static_cast<UINT64>(0xFFFFFFFF)) | (Value & 0xFFFFFFFF);
    } else if (Offset == vxreg::PCIE_REGION_TARGADDR_H) {
      T->RegionTarget = (T->RegionTarget & 0xFFFFFFFF) | (Value << 32);
    }
  }
}

EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                          UINT64 Offset, UINTN Count, VOID* Buffer) {
  TracedPciIo* T = From(This);
  // The read has to come before the trace, as Buffer holds the value only afterwards. Real is
  // passed as This because the platform's member would not recognise the record.
  const EFI_STATUS Status = T->Real->Mem.Read(T->Real, Width, BarIndex, Offset, Count, Buffer);
  if (!EFI_ERROR(Status)) {
    TraceMem(T, false, Width, BarIndex, Offset, Count, Buffer);
  }
  return Status;
}

EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                           UINT64 Offset, UINTN Count, VOID* Buffer) {
  TracedPciIo* T = From(This);
  // Written to the bus before it is traced, so a refused write leaves no line and does not move
  // RegionTarget.
  const EFI_STATUS Status = T->Real->Mem.Write(T->Real, Width, BarIndex, Offset, Count, Buffer);
  if (!EFI_ERROR(Status)) {
    TraceMem(T, true, Width, BarIndex, Offset, Count, Buffer);
  }
  return Status;
}

EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                          UINTN Count, VOID* Buffer) {
  TracedPciIo* T = From(This);
  const EFI_STATUS Status = T->Real->Pci.Read(T->Real, Width, Offset, Count, Buffer);
  if (!EFI_ERROR(Status) && Count > 0 && Buffer != nullptr) {
    // Configuration space has no BAR, so the offset is shown as given and SpaceOf is not asked.
    Access("cfg", false, Offset, FirstElement(Width, Buffer), Count);
  }
  return Status;
}

EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                           UINTN Count, VOID* Buffer) {
  TracedPciIo* T = From(This);
  const EFI_STATUS Status = T->Real->Pci.Write(T->Real, Width, Offset, Count, Buffer);
  if (!EFI_ERROR(Status) && Count > 0 && Buffer != nullptr) {
    Access("cfg", true, Offset, FirstElement(Width, Buffer), Count);
  }
  return Status;
}

// The members the trace does not record pass the platform's protocol on.
EFI_STATUS EFIAPI PollMem(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                          UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result) {
  // Reads the platform makes inside PollMem leave no line; a poll shows in the trace only when the
  // driver loops over Mem.Read.
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->PollMem(Real, Width, BarIndex, Offset, Mask, Value, Delay, Result);
}

EFI_STATUS EFIAPI PollIo(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                         UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64* Result) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->PollIo(Real, Width, BarIndex, Offset, Mask, Value, Delay, Result);
}

EFI_STATUS EFIAPI IoRead(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                         UINT64 Offset, UINTN Count, VOID* Buffer) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->Io.Read(Real, Width, BarIndex, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI IoWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                          UINT64 Offset, UINTN Count, VOID* Buffer) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->Io.Write(Real, Width, BarIndex, Offset, Count, Buffer);
}

// The protocol's copy between BARs, not the library's CopyMem that FirstElement uses. It is not
// recorded even when it changes video memory.
EFI_STATUS EFIAPI CopyBarMem(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                             UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->CopyMem(Real, Width, DestBarIndex, DestOffset, SrcBarIndex, SrcOffset, Count);
}

EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID* HostAddress,
                      UINTN* NumberOfBytes, EFI_PHYSICAL_ADDRESS* DeviceAddress, VOID** Mapping) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->Map(Real, Operation, HostAddress, NumberOfBytes, DeviceAddress, Mapping);
}

EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->Unmap(Real, Mapping);
}

EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL* This, EFI_ALLOCATE_TYPE Type,
                                 EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID** HostAddress,
                                 UINT64 Attributes) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->AllocateBuffer(Real, Type, MemoryType, Pages, HostAddress, Attributes);
}

EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL* This, UINTN Pages, VOID* HostAddress) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->FreeBuffer(Real, Pages, HostAddress);
}

EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL* This) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->Flush(Real);
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL* This, UINTN* Segment, UINTN* Bus, UINTN* Device,
                              UINTN* Function) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->GetLocation(Real, Segment, Bus, Device, Function);
}

EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                             UINT64 Value, UINT64* Result) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->Attributes(Real, Operation, Value, Result);
}

EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL* This, UINT8 BarIndex, UINT64* Supports,
                                   VOID** Resources) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->GetBarAttributes(Real, BarIndex, Supports, Resources);
}

EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL* This, UINT64 Value, UINT8 BarIndex, UINT64* Offset,
                                   UINT64* Length) {
  EFI_PCI_IO_PROTOCOL* Real = From(This)->Real;
  return Real->SetBarAttributes(Real, Value, BarIndex, Offset, Length);
}

// A phase is the outermost protocol call: a call the driver makes to its
// own members (the first SetMode inside Start) belongs to the caller's phase.
struct Phase {
  bool Outer;
  bool Lazy;
  // The depth is raised for inner phases too, to pair with the destructor, but only the one that
  // finds it at 0 is Outer and touches the marker state.
  Phase(bool LazyMarker, const CHAR8* Format, ...) : Outer(gPhaseDepth++ == 0), Lazy(LazyMarker) {
    if (!Outer) {
      return;
    }
    // A read still held belongs before this phase's marker, so it goes out first.
    FlushHeldRead();
    va_list Args;
    va_start(Args, Format);
    // Formatted now even if the marker waits, because the arguments are gone once the constructor
    // returns.
    VxFormatV(gPendingMarker, sizeof(gPendingMarker), Format, Args);
    va_end(Args);
    gMarkerPending = true;
    gMarkerWritten = false;
    if (!Lazy) {
      FlushMarker();
    }
  }
  // Passes Status through unchanged, so a wrapper can return it directly. For an inner phase that
  // is all it does: a SetMode inside Start puts its accesses under "# Start", and only Start's
  // status is written.
  EFI_STATUS Returned(EFI_STATUS Status) {
    if (Outer) {
      FlushHeldRead();
      if (gMarkerWritten) {
        CHAR8 Text[48];
        VxFormat(Text, sizeof(Text), "# Returned 0x%lx", static_cast<UINT64>(Status));
        WriteNumbered(Text);
      }
      // Drops a marker no access ever claimed; otherwise the next access outside a phase would
      // print it.
      gMarkerPending = false;
      gMarkerWritten = false;
    }
    return Status;
  }
  ~Phase() { gPhaseDepth--; }
};

// Null for a value outside the four operations; the caller then shows the number instead.
const CHAR8* BltOperationName(EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation) {
  switch (Operation) {
    case EfiBltVideoFill:
      return "EfiBltVideoFill";
    case EfiBltVideoToBltBuffer:
      return "EfiBltVideoToBltBuffer";
    case EfiBltBufferToVideo:
      return "EfiBltBufferToVideo";
    case EfiBltVideoToVideo:
      return "EfiBltVideoToVideo";
    default:
      return nullptr;
  }
}

}  // namespace

EFI_PCI_IO_PROTOCOL* VxTracePciIo(EFI_PCI_IO_PROTOCOL* PciIo) {
  if (PciIo == nullptr) {
    return nullptr;
  }
  TracedPciIo* Slot = nullptr;
  for (TracedPciIo& T : gTraced) {
    // Already a record's protocol: handing it back keeps a record from becoming its own Real,
    // which would make each member call itself without end.
    if (&T.Protocol == PciIo) {
      return PciIo;
    }
    // A record that already stands for this protocol wins over a free one found earlier, so
    // opening it again gives the driver the same pointer.
    if (T.Real == PciIo) {
      Slot = &T;
      break;
    }
    if (Slot == nullptr && T.Real == nullptr) {
      Slot = &T;
    }
  }
  // With all records taken the driver still works, on the platform's protocol, and the trace says
  // once per attempt that its accesses are absent.
  if (Slot == nullptr) {
    WriteNumbered("# Untraced controller: no record left");
    return PciIo;
  }
  Slot->Real = PciIo;
  // Copies the data members, such as the option ROM's size and address. Every function member must
  // then be replaced, since a copied one would get the record as This.
  Slot->Protocol = *PciIo;
  Slot->Protocol.PollMem = PollMem;
  Slot->Protocol.PollIo = PollIo;
  Slot->Protocol.Mem.Read = MemRead;
  Slot->Protocol.Mem.Write = MemWrite;
  Slot->Protocol.Io.Read = IoRead;
  Slot->Protocol.Io.Write = IoWrite;
  Slot->Protocol.Pci.Read = PciRead;
  Slot->Protocol.Pci.Write = PciWrite;
  Slot->Protocol.CopyMem = CopyBarMem;
  Slot->Protocol.Map = Map;
  Slot->Protocol.Unmap = Unmap;
  Slot->Protocol.AllocateBuffer = AllocateBuffer;
  Slot->Protocol.FreeBuffer = FreeBuffer;
  Slot->Protocol.Flush = Flush;
  Slot->Protocol.GetLocation = GetLocation;
  Slot->Protocol.Attributes = Attributes;
  Slot->Protocol.GetBarAttributes = GetBarAttributes;
  Slot->Protocol.SetBarAttributes = SetBarAttributes;
  // A record used again starts over too, so VxTraceBars has to run after each open before
  // registers are told apart.
  Slot->RegisterBar = kNoBar;
  Slot->PcieBar = kNoBar;
  Slot->RegionTarget = vxreg::kRegisterDeviceBase;
  return &Slot->Protocol;
}

EFI_STATUS VxTracedOpenProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface,
                                EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  const EFI_STATUS Status =
      gBS->OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
  // The interface pointer is replaced only after a successful open that returned one; a failed
  // open or one that only tests for the protocol passes through.
  if (!EFI_ERROR(Status) && Interface != nullptr && CompareGuid(Protocol, &gEfiPciIoProtocolGuid)) {
    *Interface = VxTracePciIo(static_cast<EFI_PCI_IO_PROTOCOL*>(*Interface));
    for (TracedPciIo& T : gTraced) {
      // No record matches when the table was full, and then there is no handle to note.
      if (&T.Protocol == *Interface) {
        T.Controller = Handle;
      }
    }
  }
  return Status;
}

// The driver lets go of the function (Supported is done, Start failed, Stop):
// nothing uses its record any more.
EFI_STATUS VxTracedCloseProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                 EFI_HANDLE ControllerHandle) {
  const EFI_STATUS Status = gBS->CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
  // If the close fails the record stays, as the driver may go on using it. Opens are not counted:
  // one successful close frees the record, and its pointer must not be used after that.
  if (!EFI_ERROR(Status) && CompareGuid(Protocol, &gEfiPciIoProtocolGuid)) {
    for (TracedPciIo& T : gTraced) {
      if (T.Real != nullptr && T.Controller == Handle) {
        T.Real = nullptr;
        T.Controller = nullptr;
      }
    }
  }
  return Status;
}

DeviceContext* VxTraceBars(DeviceContext* Ctx) {
  for (TracedPciIo& T : gTraced) {
    // Matches only if Ctx holds the traced pointer; otherwise nothing changes.
    if (&T.Protocol == Ctx->PciIo) {
      // These are compared with the BarIndex the driver passes to Mem.Read and Mem.Write, so they
      // must be numbered the same way.
      T.RegisterBar = VxPciIoBar(Ctx, Ctx->RegisterBarIndex);
      T.PcieBar = VxPciIoBar(Ctx, Ctx->PcieBarIndex);
      // The region is taken to point at the register base from here on, so this call has to come
      // before the driver moves it.
      T.RegionTarget = vxreg::kRegisterDeviceBase;
    }
  }
  return Ctx;
}

EFI_STATUS EFIAPI vxefiVideoControllerDriverSupportedTraced(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                            EFI_HANDLE Controller,
                                                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  Phase P(true, "# Supported");
  // The driver's call is evaluated before Returned runs, so all its accesses lie between the two
  // lines. P stays alive until the function returns and keeps the depth raised meanwhile.
  return P.Returned(vxefiVideoControllerDriverSupported(This, Controller, RemainingDevicePath));
}

EFI_STATUS EFIAPI vxefiVideoControllerDriverStartTraced(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                        EFI_HANDLE Controller,
                                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath) {
  Phase P(false, "# Start");
  return P.Returned(vxefiVideoControllerDriverStart(This, Controller, RemainingDevicePath));
}

EFI_STATUS EFIAPI vxefiVideoControllerDriverStopTraced(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                       EFI_HANDLE Controller, UINTN NumberOfChildren,
                                                       EFI_HANDLE* ChildHandleBuffer) {
  Phase P(false, "# Stop %lu", static_cast<UINT64>(NumberOfChildren));
  return P.Returned(vxefiVideoControllerDriverStop(This, Controller, NumberOfChildren, ChildHandleBuffer));
}

EFI_STATUS EFIAPI vxefiVideoGraphicsOutputSetModeTraced(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                                        UINT32 ModeNumber) {
  Phase P(false, "# SetMode %u", ModeNumber);
  return P.Returned(vxefiVideoGraphicsOutputSetMode(This, ModeNumber));
}

EFI_STATUS EFIAPI vxefiVideoGraphicsOutputBltTraced(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                                    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                                                    EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation,
                                                    UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                                                    UINTN DestinationY, UINTN Width, UINTN Height,
                                                    UINTN Delta) {
  // Whatever the simulator needs to make the same call: the operation, the
  // rectangle, the buffer's layout and, for a fill, its colour.
  CHAR8 Operation[24];
  const CHAR8* Name = BltOperationName(BltOperation);
  if (Name != nullptr) {
    // The longest name, EfiBltVideoToBltBuffer, takes 23 of the 24 bytes with its terminator.
    VxFormat(Operation, sizeof(Operation), "%a", Name);
  } else {
    VxFormat(Operation, sizeof(Operation), "%u", static_cast<UINT32>(BltOperation));
  }
  CHAR8 Buffer[32];
  if (BltBuffer == nullptr) {
    VxFormat(Buffer, sizeof(Buffer), " buffer none");
  } else if (BltOperation == EfiBltVideoFill) {
    UINT32 Pixel = 0;
    // Copied rather than read through a cast, as a pixel is four single bytes with no alignment
    // promised. Blue is the lowest byte, so pure red shows as 0x00ff0000.
    CopyMem(&Pixel, BltBuffer, sizeof(Pixel));
    VxFormat(Buffer, sizeof(Buffer), " pixel 0x%08x", Pixel);
  } else {
    // For the other operations with a buffer nothing is added; the pixels themselves are not in
    // the trace.
    Buffer[0] = '\0';
  }
  // The destination and size come before the source, unlike in the call. The UINTN values are
  // widened because %lu takes 64 bits from the argument list.
  Phase P(false, "# Blt %a %lu %lu %lu %lu from %lu %lu delta %lu%a", Operation,
          static_cast<UINT64>(DestinationX), static_cast<UINT64>(DestinationY), static_cast<UINT64>(Width),
          static_cast<UINT64>(Height), static_cast<UINT64>(SourceX), static_cast<UINT64>(SourceY),
          static_cast<UINT64>(Delta), Buffer);
  return P.Returned(vxefiVideoGraphicsOutputBlt(This, BltBuffer, BltOperation, SourceX, SourceY, DestinationX,
                                                DestinationY, Width, Height, Delta));
}

#endif
