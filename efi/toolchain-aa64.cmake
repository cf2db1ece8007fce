# SPDX-License-Identifier: BSD-2-Clause-Patent
# Cross toolchain for the AArch64 EFI images. The calling convention is the
# standard AArch64 one (EFIAPI is empty there).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VX_EFI_TARGET aarch64-unknown-windows)
set(VX_EFI_ARCH aa64)
set(VX_EFI_MACHINE arm64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
