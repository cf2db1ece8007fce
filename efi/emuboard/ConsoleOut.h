// SPDX-License-Identifier: BSD-2-Clause-Patent
// Formatted lines on the firmware console (ASCII formats of VxFormat).
#pragma once

#include "uefi/Uefi.h"

void VxPrint(const CHAR8* Format, ...);
