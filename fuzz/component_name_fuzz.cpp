// SPDX-License-Identifier: BSD-2-Clause-Patent
// GetDriverName and GetControllerName of both component-name protocols with
// arbitrary language strings (NUL-terminated heap copies of the input).
//
// Input: a selector byte (bit 0: component name 2; bit 1: controller name;
// bit 2: the GOP child as ChildHandle; bit 3: a controller the driver does not
// manage; bit 4: NULL language; bit 5: NULL output), then the language.
#include <vector>

#include "fuzz/FuzzSupport.h"

namespace {

// Turns each input into one name query on a platform that lives for the whole run, and compares
// the returned status with one predicted from the selector bits and the language text. Two boards
// share one firmware: the constructor connects the first to the driver and leaves the second
// unconnected as the unmanaged controller. Because the platform is reused, a query must leave the
// open records, the pool and the TPL as they were.
struct Platforms {
  vxfuzz::Platform p;
  // Must stay declared after p, because it is constructed on p.fw.
  sim::SimBoard unmanaged{p.fw, SecondSlot()};
  static sim::BoardOptions SecondSlot() {
    sim::BoardOptions options;
    options.pciDevice = 3;
    return options;
  }
  Platforms() {
    unmanaged.SetTracing(false);
    if (p.fw.ConnectController(p.board.Controller()) != EFI_SUCCESS || p.Gop() == nullptr)
      vxfuzz::Fail("connecting the board");
    // Also clears what setup recorded, so the first input starts with an empty list.
    p.CheckViolations();
  }
};

Platforms& Get() {
  static Platforms* platforms = new Platforms;
  return *platforms;
}

// Stops at the first difference or at the end of a, so neither string is read past its terminator.
// "VX" against "VXG" stops at index 2, where 0 differs from 'G'.
bool SameString(const CHAR16* a, const char16_t* b) {
  for (; *a != 0 && *a == *b; a++, b++) {
  }
  return *a == *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Platforms& all = Get();
  vxfuzz::Platform& p = all.p;
  vxfuzz::Reader in(data, size);
  const uint8_t select = in.Byte();
  size_t length = 0;
  const uint8_t* text = in.Rest(&length);
  // Sized to the text plus its NUL, so a read past the terminator leaves the allocation. A NUL
  // inside the input ends the string early for the driver and for strcmp below alike.
  auto* language = static_cast<char*>(std::malloc(length + 1));
  std::memcpy(language, text, length);
  language[length] = 0;

  const bool rfc = select & 1, controllerName = select & 2, child = select & 4, unmanaged = select & 8;
  const bool nullLanguage = select & 16, nullOutput = select & 32;
  CHAR16* name = nullptr;
  CHAR8* lang = nullLanguage ? nullptr : language;
  CHAR16** out = nullOutput ? nullptr : &name;
  EFI_HANDLE controller = unmanaged ? all.unmanaged.Controller() : p.board.Controller();
  // The context exists here because the constructor connected the board and no input disconnects
  // it.
  EFI_HANDLE childHandle = child ? p.Context()->Handle : nullptr;
  const size_t opens = p.fw.TotalOpenRecords();
  const size_t live = p.fw.LiveAllocations();

  EFI_STATUS status;
  if (controllerName) {
    status = rfc ? gVxComponentName2.GetControllerName(&gVxComponentName2, controller, childHandle, lang, out)
                 : gVxComponentName.GetControllerName(&gVxComponentName, controller, childHandle, lang, out);
  } else {
    status = rfc ? gVxComponentName2.GetDriverName(&gVxComponentName2, lang, out)
                 : gVxComponentName.GetDriverName(&gVxComponentName, lang, out);
  }

  // The whole string must match: "en-US" counts as unsupported. Bytes 03 65 6E ask component name
  // 2 for the controller name in "en" and expect success.
  const bool matches = std::strcmp(language, rfc ? "en" : "eng") == 0;
  EFI_STATUS expected;
  // Tested before the NULL arguments, so selector 0x1A (controller name, unmanaged, NULL language)
  // expects EFI_UNSUPPORTED. Driver name queries take no handles and ignore both bits.
  if (controllerName && (child || unmanaged)) {
    expected = EFI_UNSUPPORTED;
  } else if (nullLanguage || nullOutput) {
    expected = EFI_INVALID_PARAMETER;
  } else {
    expected = matches ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  VX_FUZZ_CHECK(status == expected, status, expected);
  if (status == EFI_SUCCESS) {
    VX_FUZZ_CHECK(SameString(name, controllerName ? u"VXGPU Video PCI Adapter" : u"VXGPU Video Driver"));
  } else {
    // A failed call must not have written the output pointer.
    VX_FUZZ_CHECK(name == nullptr);
  }
  VX_FUZZ_CHECK(p.fw.TotalOpenRecords() == opens, p.fw.TotalOpenRecords(), opens);
  VX_FUZZ_CHECK(p.fw.LiveAllocations() == live);
  VX_FUZZ_CHECK(p.fw.CurrentTpl() == TPL_APPLICATION);
  p.CheckViolations();
  std::free(language);
  return 0;
}
