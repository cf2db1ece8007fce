// SPDX-License-Identifier: BSD-2-Clause-Patent
// VX5310 display driver: the per-controller record and the routines the
// driver's source files share.
#pragma once

#include "RuZovorOzu/Profile.h"
#include "uefi/Guids.h"
#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/DevicePath.h"
#include "uefi/Protocol/DriverBinding.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/PciIo.h"
#include "uefi/Uefi.h"

// Code size: the inliner takes a routine into each of its few callers where
// one copy called from each is smaller; VX_OUT_OF_LINE marks those routines.
// Taken into a long caller, a routine's registers also spill to stack slots
// more than 127 bytes from the stack pointer, and on x64 each access to one is
// three bytes longer: VX_OUT_OF_LINE_ON_X64 keeps such routines out of line in
// x64 images (AArch64 code is smaller with them inlined).
// VX_OUT_OF_LINE_ON_X64_OR_FAST does so in the fast profile's AArch64 images
// too, whose longer transfer paths spill the same way.
#define VX_OUT_OF_LINE __attribute__((noinline))
#if defined(__x86_64__)
#define VX_OUT_OF_LINE_ON_X64 VX_OUT_OF_LINE
#else
#define VX_OUT_OF_LINE_ON_X64
#endif
#if defined(__x86_64__) || VX_FAST_PATHS
#define VX_OUT_OF_LINE_ON_X64_OR_FAST VX_OUT_OF_LINE
#else
#define VX_OUT_OF_LINE_ON_X64_OR_FAST
#endif

// A routine called from many places that reads only a few fields of its
// context: link-time optimisation would pass those fields in its place
// (more arguments, on x64 some on the stack), and every caller would load
// them. VX_WHOLE_CONTEXT keeps its signature as written.
#define VX_WHOLE_CONTEXT __attribute__((used))

// PCI IDs of the VX5310. Build-time constants; these belong to no vendor.
#ifndef VX_SUPPORTED_VENDOR_ID
#define VX_SUPPORTED_VENDOR_ID 0xF0C5
#endif
#ifndef VX_SUPPORTED_DEVICE_ID
#define VX_SUPPORTED_DEVICE_ID 0x5310
#endif
inline constexpr UINT16 SupportedVendorId = VX_SUPPORTED_VENDOR_ID;
inline constexpr UINT16 SupportedDeviceId = VX_SUPPORTED_DEVICE_ID;

// UEFI revision reported by the supported-EFI-version protocol. Integrators
// running certification suites set it (for example to 0x00020032).
#ifndef VX_SUPPORTED_FIRMWARE_VERSION
#define VX_SUPPORTED_FIRMWARE_VERSION 0
#endif

inline constexpr UINT32 kDriverVersion = 0x34;
inline constexpr UINT64 kDeviceContextSignature = 0x44565856;  // "VXVD"
inline constexpr UINT32 kGopChildAdr = 0x80010100;             // ACPI_DISPLAY_ADR(1, 0, 0, 1, 0, VGA, 0, 0)

enum BoardVariantId : UINT8 { kBoard64BitBar = 0, kBoard32BitBar = 1, kBoardEmbedded = 2 };

struct VX_VIDEO_MODE_DATA {
  UINT32 InternalModeIndex;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  UINT32 ColorDepth;
  UINT32 RefreshRate;
};
static_assert(sizeof(VX_VIDEO_MODE_DATA) == 20);

struct VX_VIDEO_MODE_RECORD {
  UINT32 Width;
  UINT32 Height;
  UINT32 ColorDepth;
  UINT32 RefreshRate;
};

inline constexpr UINT32 kHeldMappings = 8;
inline constexpr UINT32 kMaxGopConsumers = 4;

struct DeviceContext {
  UINT64 Signature;
  EFI_HANDLE Handle;  // child handle: device path and GOP
  EFI_PCI_IO_PROTOCOL* PciIo;
  UINT64 SavedPciAttributes;
  EFI_GRAPHICS_OUTPUT_PROTOCOL GraphicsOutput;
  EFI_DEVICE_PATH_PROTOCOL* GopDevicePath;
  UINT64 MaxMode;
  VX_VIDEO_MODE_DATA* ModeData;
  BOOLEAN HardwareNeedsStarting;
  // BARs by their slot in the configuration header (the chip's own BAR
  // numbers); PCI I/O calls name them through VxPciIoBar.
  UINT8 RegisterBarIndex;
  UINT8 PcieBarIndex;
  BOOLEAN FullRegisterBar;
  UINT8 BoardVariant;
  BOOLEAN ZoomFlag;
  // Bookkeeping beyond the hardware description. The fields most paths
  // read come first: on x64 a field within 128 bytes of the context's start
  // is reached with a one-byte displacement, one further on with four.
  // The device left the bus (its vendor ID reads all ones): nothing more is
  // written to it and every call fails.
  BOOLEAN DeviceGone;
  // The register window could not be brought back to rest: direct accesses
  // would reach registers 16 MiB too high, so none is made until it is.
  BOOLEAN RegisterWindowFailed;
  // An engine wait ran out (or a DMA done status could not be cleared): the
  // engine is presumed hung until its status reads done (DMA, in the
  // direction concerned) or idle (drawing engine).
  BOOLEAN DmaEngineHung;
  BOOLEAN HungDmaToHost;
  BOOLEAN DrawEngineHung;
  // Bus mastering taken away from a DMA engine presumed hung, so that a
  // transfer finishing late cannot reach memory whose mapping was released;
  // given back once the engine is seen finished.
  BOOLEAN BusMasterStopped;
  // The mode set's clear was started and not yet waited for: the next user
  // of the drawing engine waits for it first.
  BOOLEAN DrawEngineClearing;
  // An engine wait at TPL_NOTIFY may drop to WaitYieldTpl for a moment (the
  // level its caller raised from); while it has, WaitYielding is set and a
  // call into this controller from an event refuses at once.
  BOOLEAN WaitMayYield;
  BOOLEAN WaitYielding;
  BOOLEAN StagingTried;  // the staging buffer below was asked for
  BOOLEAN ChildOpenedPciIo;
  BOOLEAN GopInstalled;  // the GOP is on the child handle (unload takes it off first)
  // Register accesses the bus refused twice (each is tried once more): a
  // sequence that sees this grow did not reach the chip whole.
  UINT32 RegisterAccessFailures;
  UINT32 HeldMappingCount;  // entries of HeldMappings in use
  UINT32 GopConsumerCount;  // entries of GopConsumers in use
  // Fast profile: what the descriptor lists kept in video memory for small
  // transfers to the screen hold, allocated by the mode set, freed with the controller.
  struct ResidentLists* Resident;
  // The staging buffer every DMA transfer goes through, allocated and mapped
  // as a common buffer at the first one and kept until Stop (StagingBytes 0:
  // none; each transfer then stages in pool memory mapped for it alone).
  VOID* StagingBuffer;
  VOID* StagingMapping;
  UINT64 StagingDeviceAddress;
  UINTN StagingBytes;
  UINT64 RegisterBarBytes;  // length of the register BAR, from its descriptor
  EFI_TPL WaitYieldTpl;
  // Length of BAR 0 (video memory), from its descriptor at each mode set.
  UINT64 VideoBarBytes;
  EFI_HANDLE ControllerHandle;
  // The binding of the image that made this context: another copy of the
  // driver (an option ROM's) makes contexts with the same GUID.
  const EFI_DRIVER_BINDING_PROTOCOL* Owner;
  // The drivers that held the GOP when unload took it off, connected again
  // when it goes back on; one slot more for the null that ends the list
  // ConnectController takes.
  EFI_HANDLE GopConsumers[kMaxGopConsumers + 1];
  // Mappings not yet given back: the platform refused their release twice,
  // or a transfer through them may still run (bus mastering could not be
  // stopped). Each holds the driver's staging buffer it maps, freed with the
  // last mapping of it. Retried on every later transfer and by Stop.
  struct HeldMapping {
    VOID* Mapping;
    VOID* Staging;
    BOOLEAN EngineMayRun;
  } HeldMappings[kHeldMappings];
};

// Driver-private protocol on the controller: its interface is the DeviceContext.
extern EFI_GUID gVxDeviceContextGuid;

DeviceContext* DeviceContextFromGop(EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop);

// The PCI I/O BAR index of a configuration-header BAR slot. A platform's PCI
// bus driver numbers BARs, not slots: a 64-bit BAR is one index for its two
// slots. On the 64-bit board the video BAR fills slots 0 and 1, so the PCIe
// block (slot 2) is index 1 and the registers (slots 3 and 4) index 2; the
// 32-bit and embedded boards have 32-bit BARs only, index = slot.
inline UINT8 VxPciIoBar(const DeviceContext* Ctx, UINT8 Slot) {
  return (Ctx->BoardVariant == kBoard64BitBar && Slot >= 2) ? static_cast<UINT8>(Slot - 1) : Slot;
}

// Reads a BAR's address-space descriptor (minimum address and length, either
// may be NULL); the descriptor buffer is released before returning.
EFI_STATUS VxReadBarDescriptor(EFI_PCI_IO_PROTOCOL* PciIo, UINT8 BarIndex, UINT64* Minimum, UINT64* Length);

// ---- Protocol instances (image lifetime, writable) ----
extern EFI_DRIVER_BINDING_PROTOCOL gVxDriverBinding;
extern EFI_COMPONENT_NAME_PROTOCOL gVxComponentName;
extern EFI_COMPONENT_NAME2_PROTOCOL gVxComponentName2;
extern EFI_DRIVER_SUPPORTED_EFI_VERSION_PROTOCOL gVxSupportedEfiVersion;

// ---- Binding ----
EFI_STATUS EFIAPI vxefiVideoControllerDriverSupported(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                      EFI_HANDLE Controller,
                                                      EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI vxefiVideoControllerDriverStart(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                                  EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI vxefiVideoControllerDriverStop(EFI_DRIVER_BINDING_PROTOCOL* This, EFI_HANDLE Controller,
                                                 UINTN NumberOfChildren, EFI_HANDLE* ChildHandleBuffer);
EFI_STATUS EFIAPI vxefiUnload(EFI_HANDLE ImageHandle);

// ---- Component names ----
EFI_STATUS EFIAPI vxefiComponentNameGetDriverName(EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* Language,
                                                  CHAR16** DriverName);
EFI_STATUS EFIAPI vxefiComponentNameGetControllerName(EFI_COMPONENT_NAME_PROTOCOL* This,
                                                      EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                                      CHAR8* Language, CHAR16** ControllerName);

// ---- Register access (results: 0, 253 access refused twice, 254 timeout, 255 unsupported BAR) ----
inline constexpr UINT32 kRegisterAccessFailed = 253;
inline constexpr UINT32 kRegisterSwitchTimeout = 254;
inline constexpr UINT32 kRegisterUnsupportedBar = 255;
UINT32 WriteRegister(DeviceContext* Ctx, UINT32 Offset, UINT32 Value);
UINT32 ReadRegister(DeviceContext* Ctx, UINT32 Offset, UINT32* Value);
// One read, then one write of (read value & KeepMask) | SetBits; after a
// failed read nothing is written and the read's result is returned.
UINT32 ModifyRegister(DeviceContext* Ctx, UINT32 Offset, UINT32 KeepMask, UINT32 SetBits);
// One 32-bit PCI I/O access (Mem.Write or Mem.Read, count 1) of the BAR in
// configuration-header slot Slot; the PCI I/O status, nothing else checked.
VX_WHOLE_CONTEXT VX_OUT_OF_LINE EFI_STATUS VxBarAccess32(DeviceContext* Ctx, bool Write, UINT8 Slot,
                                                         UINT32 Offset, UINT32* Value);
EFI_STATUS WritePcieRegister(DeviceContext* Ctx, UINT32 Offset, UINT32 Value);
EFI_STATUS ReadPcieRegister(DeviceContext* Ctx, UINT32 Offset, UINT32* Value);
UINT32 rvc510SetPCIERegionInBoundBarInnerNolock(DeviceContext* Ctx, UINT32 BarIndex, UINT64 TargetAddress);
// A register the chip never shows as all ones (a status the driver polls)
// read as all ones: true when the device has gone, as its vendor ID then
// tells (or cannot tell: read refused twice), and DeviceGone is set. Any
// other value answers false at once.
bool VxDeviceGone(DeviceContext* Ctx, UINT32 Value);
// The vendor ID read (once more when refused): false when it cannot be read,
// false with DeviceGone set when it reads all ones. A sequence that may have
// ended in writes asks this before it reports success: a gone device drops
// writes without a word.
bool VxDevicePresent(DeviceContext* Ctx);
// Registers from 16 MiB up can be reached on this board (directly or through the window).
bool UpperRegistersReachable(const DeviceContext* Ctx);
// After a failed switch back: one read-only look at the window; clears
// RegisterWindowFailed when it targets its resting address again.
bool RegisterWindowAtRest(DeviceContext* Ctx);
// The same, and when the window is not at rest its resting target written
// once more and read back (what a reconnect does).
bool RecoverRegisterWindow(DeviceContext* Ctx);

// ---- Display programming ----
INT32 SetPixelPll(DeviceContext* Ctx, UINT32 PllId, UINT32 Frequency);
// The same with the search's answer for Frequency already at hand.
struct PllSettings;
INT32 ProgramPixelPll(DeviceContext* Ctx, UINT32 PllId, UINT32 Frequency, const PllSettings& Pll);
// The same with the sequence's values for that answer at hand too.
struct PllProgram;
INT32 ProgramPixelPll(DeviceContext* Ctx, UINT32 PllId, UINT32 Frequency, const PllSettings& Pll,
                      const PllProgram& Program);
INT32 SetDisplayTiming(DeviceContext* Ctx, UINT32 DisplayChannel, UINT32 RowNumber);
INT32 ProgramDisplayTiming(DeviceContext* Ctx, UINT32 DisplayChannel, UINT32 HTotal, UINT32 HActive,
                           UINT32 HFrontPorch, UINT32 HSyncWidth, UINT32 VTotal, UINT32 VActive,
                           UINT32 VFrontPorch, UINT32 VSyncWidth, UINT32 RefreshRate);
INT32 sethdmimodeEx(DeviceContext* Ctx, INT32 Port, INT32 TimingIndex);
INT32 rvc510_hdmi_config_phy_pll_withcheck(DeviceContext* Ctx, INT32 Port, INT32 Band, UINT32 HSyncNegative,
                                           UINT32 VSyncNegative);
extern INT32 gPixelClockMHz;

// ---- Mode set ----
extern const VX_VIDEO_MODE_RECORD VideoModeRecord[];
inline constexpr UINT32 kVideoModeRecordCount = 1;
EFI_STATUS vbeSetMode(DeviceContext* Ctx, const VX_VIDEO_MODE_RECORD* Mode);
EFI_STATUS ConfigDisplayMode(DeviceContext* Ctx, UINT16 Width, UINT16 Height);
EFI_STATUS ClearFrameBuffer(DeviceContext* Ctx);
EFI_STATUS ClearFrameBufferByWrites(DeviceContext* Ctx);
EFI_STATUS FastSetMode(DeviceContext* Ctx, const VX_VIDEO_MODE_RECORD* Mode);

// ---- Graphics output ----
// The GOP on the child handle (Handle holds the child's device path), the
// mode list first when the controller has none.
EFI_STATUS VxGopProduceChild(DeviceContext* Ctx, EFI_DRIVER_BINDING_PROTOCOL* Binding);
EFI_STATUS VxGopTeardown(DeviceContext* Ctx);
// The GOP alone off the child and back on (same interface, same handle):
// taking it off stops its consumers; putting it back connects them again.
EFI_STATUS VxGopWithdraw(DeviceContext* Ctx, bool RecordConsumers);
VOID VxGopReinstate(DeviceContext* Ctx);
EFI_STATUS VxModeListSetup(DeviceContext* Ctx);
EFI_STATUS vxefiVideoGraphicsOutputConstructor(DeviceContext* Ctx);
EFI_STATUS vxefiVideoGraphicsOutputDestructor(DeviceContext* Ctx);
EFI_STATUS EFIAPI vxefiVideoGraphicsOutputQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber,
                                                    UINTN* SizeOfInfo,
                                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
EFI_STATUS EFIAPI vxefiVideoGraphicsOutputSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber);
EFI_STATUS EFIAPI vxefiVideoGraphicsOutputBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                              EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                                              EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                                              UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                                              UINTN Width, UINTN Height, UINTN Delta);

// ---- Block transfer ----
extern DeviceContext* gBltContext;
extern UINT64 mBltLibScreenWidth;
extern UINT64 mBltLibScreenHeight;
extern UINT64 mBltLibBytesPerPixel;
extern UINT64 mBltLibWidthInBytes;
VOID SetBltContext(DeviceContext* Context);
// TPL_NOTIFY for engine work, remembering the caller's level so that a long
// wait can let that level's events run now and then (VxYieldDuringWait).
struct VxEngineTpl {
  DeviceContext* Ctx;
  EFI_TPL Old;
  BOOLEAN WasAllowed;
  EFI_TPL WasTpl;
  explicit VxEngineTpl(DeviceContext* Context);
  ~VxEngineTpl();
  VxEngineTpl(const VxEngineTpl&) = delete;
  VxEngineTpl& operator=(const VxEngineTpl&) = delete;
};
// Inside a wait: drops to the caller's level and back to TPL_NOTIFY, when allowed.
VOID VxYieldDuringWait(DeviceContext* Ctx);
// Gives back every held mapping that may go (no transfer can still run
// through it), and with the last mapping of each staging buffer the buffer.
VOID ReleaseHeldMappings(DeviceContext* Ctx);
// At Stop: the staging buffer's mapping and pages go back, unless a transfer
// may still reach them (bus mastering could not be stopped) or the platform
// keeps the mapping.
VOID ReleaseStagingBuffer(DeviceContext* Ctx);
// Gives bus mastering back after it was stopped for a hung DMA engine, once
// that engine was seen finished; false when the platform refused twice.
bool VxRestoreBusMastering(DeviceContext* Ctx);
// Brings engines presumed hung back: the DMA direction that hung gets one
// probe transfer inside video memory and, once that is seen finished, bus
// mastering back; the drawing engine must read idle within the bounded
// wait. EFI_SUCCESS when no engine is presumed hung any more. Runs at
// TPL_NOTIFY, as the engines' other users do.
EFI_STATUS VxRecoverEngines(DeviceContext* Ctx);
// A drawing-engine fill from the start of video memory at a pitch of its own,
// for the mode set's clear; EFI_SUCCESS only when every command word was
// taken and the engine went idle within the bounded wait.
EFI_STATUS EngineFillVideoMemory(DeviceContext* Ctx, UINT32 Width, UINT32 Height, UINT32 Pitch, UINT32 Color);
// Such a fill, its command list given (the mode set's is made when the
// driver is built), started and not waited for (the mode set programs the
// display meanwhile): EFI_SUCCESS when every word was taken; and the bounded
// wait that ends it: EFI_SUCCESS when the engine went idle.
EFI_STATUS EngineStartFillVideoMemory(DeviceContext* Ctx, const UINT32* Words);
EFI_STATUS EngineWaitVideoMemory(DeviceContext* Ctx);
// The fast profile's table of resident descriptor lists: allocated by the mode set
// (without it small transfers go the ordinary way), freed with the controller.
VOID BltPrepareController(DeviceContext* Ctx);
VOID BltReleaseController(DeviceContext* Ctx);
EFI_STATUS SetBltFrameBuffer(UINT64 FrameBuffer, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* FrameBufferInfo);
VOID AnalyzePixelMasks(const EFI_PIXEL_BITMASK* Masks);
EFI_STATUS BltDispatch(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                       EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX, UINTN SourceY,
                       UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
EFI_STATUS VideoToBltBuffer(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, UINTN SourceX, UINTN SourceY,
                            UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
EFI_STATUS BufferToVideo(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, UINTN SourceX, UINTN SourceY,
                         UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta);
EFI_STATUS VideoFill(EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer, UINTN DestinationX, UINTN DestinationY,
                     UINTN Width, UINTN Height);
EFI_STATUS VideoToVideo(UINTN SourceX, UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                        UINTN Height);

// The trace image's hooks (empty in every other image).
#include "RuZovorOzu/AccessTrace.h"
