# SPDX-License-Identifier: BSD-2-Clause-Patent
# Cross toolchain for the x64 EFI images (Microsoft x64 calling convention).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VX_EFI_TARGET x86_64-unknown-windows)
set(VX_EFI_ARCH x64)
set(VX_EFI_MACHINE x64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
