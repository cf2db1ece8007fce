// SPDX-License-Identifier: BSD-2-Clause-Patent
// VxReconnect.efi: what a driver-model conformance test does to the whole
// platform. Each round disconnects every handle in the handle database
// (DisconnectController with no driver and no child), then connects every
// handle again, recursively. The consoles go with the rest, so the results
// are printed once all rounds are done:
//   VxReconnect [ROUNDS]           2 rounds unless told
//   vxreconnect round N handles H disconnected D failed F connected C
//   vxreconnect done rounds R
// and, for each handle that refused to disconnect (the first few a round),
//   vxreconnect: round N: DisconnectController of handle H failed: STATUS. ...
#include "efi/emuboard/BoardOptions.h"
#include "efi/emuboard/ConsoleOut.h"
#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"

namespace {

constexpr UINTN kDefaultRounds = 2;
constexpr UINTN kMaxRounds = 16;
constexpr UINTN kMaxFailuresShown = 4;

struct Failure {
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = EFI_SUCCESS;
};

struct RoundResult {
  UINTN handles = 0;
  UINTN disconnected = 0;  // EFI_SUCCESS
  UINTN failed = 0;        // an error other than that of a handle gone meanwhile
  UINTN connected = 0;     // EFI_SUCCESS (EFI_NOT_FOUND: no driver for the handle)
  Failure failures[kMaxFailuresShown];
};

// A handle may go away while other handles are disconnected (children are
// destroyed with their parent); a handle value is only passed to a service
// while it is still in the handle database.
bool StillPresent(EFI_HANDLE handle) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) return false;
  bool found = false;
  for (UINTN i = 0; i < count && !found; ++i) found = handles[i] == handle;
  gBS->FreePool(handles);
  return found;
}

EFI_STATUS RunRound(RoundResult* result) {
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  EFI_STATUS status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;
  result->handles = count;
  for (UINTN i = 0; i < count; ++i) {
    if (!StillPresent(handles[i])) continue;
    status = gBS->DisconnectController(handles[i], nullptr, nullptr);
    if (!EFI_ERROR(status)) {
      ++result->disconnected;
    } else if (status != EFI_INVALID_PARAMETER || StillPresent(handles[i])) {
      if (result->failed < kMaxFailuresShown) result->failures[result->failed] = Failure{handles[i], status};
      ++result->failed;
    }
  }
  gBS->FreePool(handles);

  status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles);
  if (EFI_ERROR(status)) return status;
  for (UINTN i = 0; i < count; ++i) {
    if (!StillPresent(handles[i])) continue;
    if (!EFI_ERROR(gBS->ConnectController(handles[i], nullptr, nullptr, TRUE))) ++result->connected;
  }
  gBS->FreePool(handles);
  return EFI_SUCCESS;
}

bool ParseRounds(const VxWord& word, UINTN* rounds) {
  UINTN value = 0;
  if (word.Length == 0 || word.Length > 2) return false;
  for (UINTN i = 0; i < word.Length; ++i) {
    if (word.Text[i] < u'0' || word.Text[i] > u'9') return false;
    value = value * 10 + (word.Text[i] - u'0');
  }
  if (value == 0 || value > kMaxRounds) return false;
  *rounds = value;
  return true;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI VxReconnectEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS status = InitializeTablePointers(ImageHandle, SystemTable);
  if (EFI_ERROR(status)) return status;

  VxWord words[kVxMaxWords];
  UINTN count = VxLoadOptionWords(ImageHandle, words, kVxMaxWords);
  // The shell's command line starts with the program's own name.
  UINTN rounds = kDefaultRounds;
  UINTN first = (count > 0 && !ParseRounds(words[0], &rounds)) ? 1 : 0;
  if (count > first + 1 || (count == first + 1 && !ParseRounds(words[first], &rounds))) {
    VxPrint("usage: VxReconnect [ROUNDS]  (1 to %u, default %u)\n", static_cast<UINT32>(kMaxRounds),
            static_cast<UINT32>(kDefaultRounds));
    return EFI_INVALID_PARAMETER;
  }

  RoundResult results[kMaxRounds];
  for (UINTN round = 0; round < rounds; ++round) {
    status = RunRound(&results[round]);
    if (EFI_ERROR(status)) {
      VxPrint("vxreconnect error round %u %r\n", static_cast<UINT32>(round + 1), status);
      CHAR8 step[96];
      VxFormat(step, sizeof(step), "round %u: LocateHandleBuffer(AllHandles)",
               static_cast<UINT32>(round + 1));
      VxPrintFailure(
          "vxreconnect", step, status,
          "The handle database could not be listed, so the round neither disconnected nor connected "
          "all handles",
          nullptr);
      return status;
    }
  }
  for (UINTN round = 0; round < rounds; ++round) {
    const RoundResult& r = results[round];
    VxPrint("vxreconnect round %u handles %u disconnected %u failed %u connected %u\n",
            static_cast<UINT32>(round + 1), static_cast<UINT32>(r.handles),
            static_cast<UINT32>(r.disconnected), static_cast<UINT32>(r.failed),
            static_cast<UINT32>(r.connected));
    for (UINTN i = 0; i < r.failed && i < kMaxFailuresShown; ++i) {
      CHAR8 step[96];
      VxFormat(step, sizeof(step), "round %u: DisconnectController of handle %p",
               static_cast<UINT32>(round + 1), r.failures[i].handle);
      VxPrintFailure("vxreconnect", step, r.failures[i].status,
                     "A driver managing it refused to stop, so it kept its children and was connected again "
                     "on top of them",
                     nullptr);
    }
    if (r.failed > kMaxFailuresShown)
      VxPrint("vxreconnect: round %u: %u more handles refused to disconnect\n",
              static_cast<UINT32>(round + 1), static_cast<UINT32>(r.failed - kMaxFailuresShown));
  }
  VxPrint("vxreconnect done rounds %u\n", static_cast<UINT32>(rounds));
  return EFI_SUCCESS;
}
