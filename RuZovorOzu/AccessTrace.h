// SPDX-License-Identifier: BSD-2-Clause-Patent
// The trace image (RuZovorOzuTrace.efi, built with VX_ACCESS_TRACE): every
// PCI I/O access the driver makes goes to the serial port as one numbered
// line, "N SPACE R|W 0xOFFSET 0xVALUE[ xCOUNT]", chip registers by their
// offset in the register space with the inbound window resolved. Each
// protocol call the firmware makes is a phase, opened by a marker line
// ("N # Start", "N # SetMode 0", "N # Blt EfiBltVideoFill 0 0 8 8 ...") and
// closed by "N # Returned 0xSTATUS". Reads of one register that return one
// value again and again (a poll) are one line with the count of reads.
//
// In every other image the hooks below are empty and nothing of this is built.
#pragma once

#include "RuZovorOzu/vxefiDisplayDriver.h"

#if defined(VX_ACCESS_TRACE)

// The controller's PCI I/O as the driver should use it: the same protocol
// with every access recorded. Null stays null.
EFI_PCI_IO_PROTOCOL* VxTracePciIo(EFI_PCI_IO_PROTOCOL* PciIo);
// gBS->OpenProtocol; an opened PCI I/O comes back traced.
EFI_STATUS VxTracedOpenProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, VOID** Interface,
                                EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
// gBS->CloseProtocol; the closed PCI I/O's trace record is free again.
EFI_STATUS VxTracedCloseProtocol(EFI_HANDLE Handle, EFI_GUID* Protocol, EFI_HANDLE AgentHandle,
                                 EFI_HANDLE ControllerHandle);
// From here on the trace tells the register and PCIe-block BARs of Ctx's
// controller apart; returns Ctx.
DeviceContext* VxTraceBars(DeviceContext* Ctx);

// Protocol members that open a phase, then call the driver's own.
EFI_STATUS EFIAPI vxefiVideoControllerDriverSupportedTraced(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                            EFI_HANDLE Controller,
                                                            EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI vxefiVideoControllerDriverStartTraced(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                        EFI_HANDLE Controller,
                                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath);
EFI_STATUS EFIAPI vxefiVideoControllerDriverStopTraced(EFI_DRIVER_BINDING_PROTOCOL* This,
                                                       EFI_HANDLE Controller, UINTN NumberOfChildren,
                                                       EFI_HANDLE* ChildHandleBuffer);
EFI_STATUS EFIAPI vxefiVideoGraphicsOutputSetModeTraced(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                                        UINT32 ModeNumber);
EFI_STATUS EFIAPI vxefiVideoGraphicsOutputBltTraced(EFI_GRAPHICS_OUTPUT_PROTOCOL* This,
                                                    EFI_GRAPHICS_OUTPUT_BLT_PIXEL* BltBuffer,
                                                    EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation,
                                                    UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                                                    UINTN DestinationY, UINTN Width, UINTN Height,
                                                    UINTN Delta);

#define VX_TRACED(Function) Function##Traced
#define VX_TRACED_OPEN_PROTOCOL VxTracedOpenProtocol
#define VX_TRACED_CLOSE_PROTOCOL VxTracedCloseProtocol
#define VX_TRACE_BARS(Ctx) VxTraceBars(Ctx)

#else

#define VX_TRACED(Function) Function
#define VX_TRACED_OPEN_PROTOCOL gBS->OpenProtocol
#define VX_TRACED_CLOSE_PROTOCOL gBS->CloseProtocol
#define VX_TRACE_BARS(Ctx) (Ctx)

#endif
