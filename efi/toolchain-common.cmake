# SPDX-License-Identifier: BSD-2-Clause-Patent
# Shared by the EFI toolchain files, which set VX_EFI_TARGET, VX_EFI_ARCH,
# VX_EFI_MACHINE and CMAKE_SYSTEM_PROCESSOR first: clang emitting COFF,
# lld-link producing the PE32+ image, no C runtime.
set(CMAKE_SYSTEM_NAME Generic)

set(CMAKE_C_COMPILER /usr/bin/clang)
set(CMAKE_CXX_COMPILER /usr/bin/clang++)
set(CMAKE_C_FLAGS_INIT --target=${VX_EFI_TARGET})
set(CMAKE_CXX_FLAGS_INIT --target=${VX_EFI_TARGET})
set(CMAKE_LINKER /usr/bin/lld-link CACHE FILEPATH "PE linker")
set(VX_READOBJ /usr/bin/llvm-readobj CACHE FILEPATH "object dumper")

# Nothing can be linked during configuration checks: there is no runtime.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_OUTPUT_EXTENSION .obj)
set(CMAKE_CXX_OUTPUT_EXTENSION .obj)

set(CMAKE_C_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
