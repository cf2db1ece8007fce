// SPDX-License-Identifier: BSD-2-Clause-Patent
// What a monitor on each HDMI port of the chip would see.
#pragma once

#include <cstdio>

#include "sim/vx5310/Chip.h"

namespace vxsim {

void PrintHdmiPorts(vx::Chip& chip, FILE* out);

}  // namespace vxsim
