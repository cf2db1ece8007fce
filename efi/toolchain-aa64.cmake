# Cross toolchain for the AArch64 EFI images: clang emitting COFF for ARM64,
# lld-link producing the PE32+ image. No C runtime. The calling convention is
# the standard AArch64 one (EFIAPI is empty there).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER /usr/bin/clang)
set(CMAKE_CXX_COMPILER /usr/bin/clang++)
set(CMAKE_C_FLAGS_INIT --target=aarch64-unknown-windows)
set(CMAKE_CXX_FLAGS_INIT --target=aarch64-unknown-windows)
set(CMAKE_LINKER /usr/bin/lld-link CACHE FILEPATH "PE linker")
set(VX_READOBJ /usr/bin/llvm-readobj CACHE FILEPATH "object dumper")
set(VX_EFI_ARCH aa64)
set(VX_EFI_MACHINE arm64)

# Nothing can be linked during configuration checks: there is no runtime.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_OUTPUT_EXTENSION .obj)
set(CMAKE_CXX_OUTPUT_EXTENSION .obj)

set(CMAKE_C_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_LINKER> <LINK_FLAGS> <OBJECTS> /out:<TARGET> <LINK_LIBRARIES>")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
