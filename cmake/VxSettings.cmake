# SPDX-License-Identifier: BSD-2-Clause-Patent
# Build-time settings of the driver, as cache options (-DVX_...=), and the
# release version as a header for every target.
#
# The settings reach the code as compile definitions of the targets that link
# vx_settings, never through CMAKE_<LANG>_FLAGS, which the firmware toolchain
# files own (their --target flag is in it).

set(VX_SUPPORTED_VENDOR_ID 0xF0C5 CACHE STRING "PCI vendor ID the driver binds to")
set(VX_SUPPORTED_DEVICE_ID 0x5310 CACHE STRING "PCI device ID the driver binds to")
set(VX_SUPPORTED_FIRMWARE_VERSION 0 CACHE STRING
    "UEFI revision the supported-EFI-version protocol reports (FirmwareVersion), such as 0x00020032")
set(VX_DEBUG_LEVEL_MASK 0x80000040 CACHE STRING
    "Debug image: levels logged (bit mask; 0x80000000 errors, 0x40 info)")
if(VX_EFI_ARCH STREQUAL "aa64")
  set(vx_uart_default 0x09000000)  # the PL011 of QEMU's virt board
else()
  set(vx_uart_default 0x3F8)  # COM1
endif()
set(VX_DEBUG_UART ${vx_uart_default} CACHE STRING
    "Debug image: UART used when the platform has no serial I/O protocol (x64: 16550 I/O port; AArch64: PL011 address; 0: none)")

set(vx_number "^(0[xX][0-9A-Fa-f]+|[0-9]+)$")
foreach(setting VX_SUPPORTED_VENDOR_ID VX_SUPPORTED_DEVICE_ID VX_SUPPORTED_FIRMWARE_VERSION
        VX_DEBUG_LEVEL_MASK VX_DEBUG_UART)
  if(NOT "${${setting}}" MATCHES "${vx_number}")
    message(FATAL_ERROR "${setting}=${${setting}} is not a number (decimal or 0x hexadecimal)")
  endif()
endforeach()
foreach(setting VX_SUPPORTED_VENDOR_ID VX_SUPPORTED_DEVICE_ID)
  math(EXPR value "${${setting}}")
  if(value GREATER 0xFFFF)
    message(FATAL_ERROR "${setting}=${${setting}} is wider than 16 bits")
  endif()
endforeach()

add_library(vx_settings INTERFACE)
target_compile_definitions(vx_settings INTERFACE
  VX_SUPPORTED_VENDOR_ID=${VX_SUPPORTED_VENDOR_ID}
  VX_SUPPORTED_DEVICE_ID=${VX_SUPPORTED_DEVICE_ID}
  VX_SUPPORTED_FIRMWARE_VERSION=${VX_SUPPORTED_FIRMWARE_VERSION}
  VX_DEBUG_LEVEL_MASK=${VX_DEBUG_LEVEL_MASK}
  VX_DEBUG_UART=${VX_DEBUG_UART})

# VxVersion.h: VX_VERSION_MAJOR/MINOR/PATCH, VX_VERSION_STRING ("1.0.0") and
# VX_VERSION_CODE_REVISION (major << 8 | minor, the option ROM's 16-bit code
# revision). Host tools and images link vx_version and include "VxVersion.h".
math(EXPR VX_VERSION_CODE_REVISION "(${PROJECT_VERSION_MAJOR} << 8) | ${PROJECT_VERSION_MINOR}"
     OUTPUT_FORMAT HEXADECIMAL)
if(PROJECT_VERSION_MAJOR GREATER 255 OR PROJECT_VERSION_MINOR GREATER 255)
  message(FATAL_ERROR "version ${PROJECT_VERSION}: major and minor must fit 8 bits each")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/VxVersion.h.in ${CMAKE_BINARY_DIR}/generated/VxVersion.h @ONLY)
add_library(vx_version INTERFACE)
target_include_directories(vx_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
