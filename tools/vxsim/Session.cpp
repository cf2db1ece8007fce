// SPDX-License-Identifier: BSD-2-Clause-Patent
#include <cstdio>

#include "tools/vxsim/Verbs.h"
#include "uefi/Library/UefiLib.h"

namespace vxsim {
namespace {

bool Succeeded(const char* step, EFI_STATUS status) {
  if (!EFI_ERROR(status)) return true;
  const CHAR8* name = EfiStatusName(status);
  if (name)
    std::fprintf(stderr, "vxsim: %s failed: %s\n", step, name);
  else
    std::fprintf(stderr, "vxsim: %s failed: status 0x%llx\n", step, static_cast<unsigned long long>(status));
  return false;
}

}  // namespace

bool BootBoard(Session& session, const sim::BoardOptions& options, bool connect) {
  session.board = std::make_unique<sim::SimBoard>(session.firmware, options);
  if (!Succeeded("LoadImage", session.firmware.LoadImage(VxImageEntryPoint, &session.image))) return false;
  if (connect &&
      !Succeeded("ConnectController", session.firmware.ConnectController(session.board->Controller())))
    return false;
  return true;
}

}  // namespace vxsim
