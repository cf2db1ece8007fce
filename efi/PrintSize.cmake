# SPDX-License-Identifier: BSD-2-Clause-Patent
# Prints an image's size in bytes: cmake -DIMAGE=<file> -P PrintSize.cmake
file(SIZE "${IMAGE}" bytes)
get_filename_component(name "${IMAGE}" NAME)
message(STATUS "${name}: ${bytes} bytes")
