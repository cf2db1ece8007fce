// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated firmware's core: the system table and its construction, the boot-service
// hook, violations, and the services no family owns (CRC, memory copy, configuration tables).
//
// As the platform does it:
// - The system, boot-services and runtime-services tables carry their CRC32.
// - InstallConfigurationTable adds, replaces and (with a NULL table) removes
//   an entry; removing one that is not there is EFI_NOT_FOUND.
// Stricter on purpose: every boot service above the TPL it may be called at
// (TPL_NOTIFY for most, TPL_CALLBACK for connect and disconnect, below it for
// images) is a recorded violation, where the platform's checks only assert.
#include "sim/firmware/FirmwareCore.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/firmware/DebugCapture.h"
#include "uefi/Guids.h"
#include "uefi/Library/DebugLib.h"
#include "uefi/Library/UefiLib.h"

namespace sim {

// Builds a self-contained set of UEFI system, boot-services and runtime-services tables and points
// the global table pointers at it for as long as a Firmware object lives. The constructor lets
// each service family fill in its function pointers, seals the tables with a CRC, then saves the
// old globals and replaces them; the destructor puts them back. Services reach the shared Impl
// state through the current instance, and misuse is gathered there as a list of violation texts.
// Because each instance remembers its predecessor, nested instances must be destroyed in reverse
// order of construction.
Firmware* gCurrentFirmware = nullptr;

std::string ProtocolName(const EFI_GUID& g) {
  struct Named {
    const EFI_GUID* guid;
    const char* name;
  };
  const Named names[] = {
      {&gEfiPciIoProtocolGuid, "PciIo"},
      {&gEfiDevicePathProtocolGuid, "DevicePath"},
      {&gEfiDriverBindingProtocolGuid, "DriverBinding"},
      {&gEfiComponentNameProtocolGuid, "ComponentName"},
      {&gEfiComponentName2ProtocolGuid, "ComponentName2"},
      {&gEfiDriverSupportedEfiVersionProtocolGuid, "DriverSupportedEfiVersion"},
      {&gEfiGraphicsOutputProtocolGuid, "GraphicsOutput"},
      {&gEfiLoadedImageProtocolGuid, "LoadedImage"},
      {&gEfiLoadedImageDevicePathProtocolGuid, "LoadedImageDevicePath"},
      {&gEfiSimpleTextOutProtocolGuid, "SimpleTextOut"},
  };
  for (const Named& n : names) {
    if (SameGuid(*n.guid, g)) return n.name;
  }
  // An unlisted GUID is printed in its usual text form: 36 characters and a terminator, which fit
  // in the 48 bytes.
  char text[48];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string Hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

// Bitwise CRC-32 in reflected form, without a lookup table. The subtraction turns the low bit into
// a mask: 1 gives 0xFFFFFFFF, so the polynomial is XORed in, and 0 gives 0, leaving just the
// shift.
uint32_t Crc32(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFU;
  for (size_t i = 0; i < size; ++i) {
    crc ^= p[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
  }
  return ~crc;
}

void Firmware::Impl::Violate(const std::string& what) {
  violations.push_back(what);
  // The variable only has to exist for the echo to stderr; its value is not looked at.
  if (std::getenv("VX_SIM_LOG")) std::fprintf(stderr, "VIOLATION: %s\n", what.c_str());
}

// Asks the test's hook whether the service may go on. While the hook runs, inHook makes nested
// calls return true at once, so a hook that itself uses boot services neither recurses nor blocks
// itself.
bool Firmware::Impl::Enter(const char* service) {
  if (!self->OnBootService || inHook) return true;
  inHook = true;
  bool go = self->OnBootService(service);
  inHook = false;
  return go;
}

// Only records; the caller carries on after it. With a limit of TPL_CALLBACK - 1, which is 7, a
// call at TPL 8 is noted and one at 7 is not.
void Firmware::Impl::TplAtMost(const char* service, EFI_TPL limit) {
  if (tpl > limit) Violate(std::string(service) + " called at TPL " + std::to_string(tpl) + ", above " +
                           std::to_string(limit));
}

namespace {

// The CRC covers the whole table including its own field, so that field must be zero during the
// calculation. Any later change to a sealed table needs another call.
void SealHeader(EFI_TABLE_HEADER* header, size_t size) {
  header->CRC32 = 0;
  header->CRC32 = Crc32(header, size);
}

EFI_STATUS EFIAPI BsInstallConfigurationTable(EFI_GUID* Guid, VOID* Table) {
  VX_BS_ENTER("InstallConfigurationTable");
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  // Matching is by GUID value, so a GUID has at most one entry and installing it again just swaps
  // the table pointer.
  auto it = std::find_if(I.configTables.begin(), I.configTables.end(),
                         [&](const EFI_CONFIGURATION_TABLE& t) { return SameGuid(t.VendorGuid, *Guid); });
  if (Table == nullptr) {
    if (it == I.configTables.end()) return EFI_NOT_FOUND;
    I.configTables.erase(it);
  } else if (it != I.configTables.end()) {
    it->VendorTable = Table;
  } else {
    I.configTables.push_back({*Guid, Table});
  }
  // Adding or erasing can move the vector's storage or change its count, so both fields are
  // refreshed each time, and the system table is resealed only after that.
  I.st.NumberOfTableEntries = I.configTables.size();
  I.st.ConfigurationTable = I.configTables.empty() ? nullptr : I.configTables.data();
  SealHeader(&I.st.Hdr, sizeof I.st);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE, UINTN) {
  VX_BS_ENTER("ExitBootServices");
  return EFI_UNSUPPORTED;
}

// Increments before storing, so successive calls give strictly rising values.
EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64* Count) {
  VX_BS_ENTER("GetNextMonotonicCount");
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = ++I.monotonic;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN, UINT64, UINTN, CHAR16*) {
  VX_BS_ENTER("SetWatchdogTimer");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsCalculateCrc32(VOID* Data, UINTN DataSize, UINT32* Crc32Out) {
  VX_BS_ENTER("CalculateCrc32");
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) return EFI_INVALID_PARAMETER;
  *Crc32Out = Crc32(Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI BsCopyMem(VOID* Destination, VOID* Source, UINTN Length) {
  // The service returns no status, so the hook's answer is dropped and the copy goes ahead
  // regardless.
  Impl::Cur().Enter("CopyMem");
  // memmove keeps overlapping ranges correct.
  if (Length) std::memmove(Destination, Source, Length);
}

VOID EFIAPI BsSetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  Impl::Cur().Enter("SetMem");
  if (Size) std::memset(Buffer, Value, Size);
}

}  // namespace

void SetMiscServices(EFI_BOOT_SERVICES& bs) {
  bs.InstallConfigurationTable = BsInstallConfigurationTable;
  bs.ExitBootServices = BsExitBootServices;
  bs.GetNextMonotonicCount = BsGetNextMonotonicCount;
  bs.SetWatchdogTimer = BsSetWatchdogTimer;
  bs.CalculateCrc32 = BsCalculateCrc32;
  bs.CopyMem = BsCopyMem;
  bs.SetMem = BsSetMem;
}

Firmware::Firmware() : impl_(new Impl) {
  Impl& I = *impl_;
  I.self = this;

  EFI_BOOT_SERVICES& bs = I.bs;
  bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bs.Reserved = nullptr;
  SetMiscServices(bs);
  SetHandleServices(bs);
  SetLocateServices(bs);
  SetDriverSupportServices(bs);
  SetEventServices(bs);
  SetMemoryServices(bs);
  SetImageServices(bs);
  // Must follow all the setters, since the CRC covers the function pointers they store.
  SealHeader(&bs.Hdr, sizeof bs);

  I.rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  SealHeader(&I.rt.Hdr, sizeof I.rt);

  SetConsole(I);

  EFI_SYSTEM_TABLE& st = I.st;
  st.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_2_70_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  st.FirmwareVendor = I.vendor.data();
  st.FirmwareRevision = 0x00010000;
  st.ConOut = &I.conOut;
  st.StdErr = &I.conOut;
  st.RuntimeServices = &I.rt;
  st.BootServices = &I.bs;
  SealHeader(&st.Hdr, sizeof st);

  // The old globals have to be saved before the assignments below overwrite them.
  I.previousFirmware = gCurrentFirmware;
  I.previousST = gST;
  I.previousBS = gBS;
  I.previousRT = gRT;
  I.previousDebugSink = gVxDebugSink;
  I.previousAssertSink = gVxAssertSink;
  gCurrentFirmware = this;
  gST = &I.st;
  gBS = &I.bs;
  gRT = &I.rt;
  ClearDebugLines();
  ClearAsserts();
  InstallDebugCapture();
}

Firmware::~Firmware() {
  Impl& I = *impl_;
  // Releases whatever the code under test leaked; page memory from aligned_alloc also goes back
  // through free.
  for (auto& [pointer, allocation] : I.allocations) std::free(pointer);
  gCurrentFirmware = I.previousFirmware;
  gST = I.previousST;
  gBS = I.previousBS;
  gRT = I.previousRT;
  gVxDebugSink = I.previousDebugSink;
  gVxAssertSink = I.previousAssertSink;
  // Comes last because the saved globals and the tables themselves live in Impl.
  delete impl_;
}

Firmware* Firmware::Current() { return gCurrentFirmware; }

EFI_SYSTEM_TABLE* Firmware::SystemTable() { return &impl_->st; }

EFI_BOOT_SERVICES* Firmware::BootServices() { return &impl_->bs; }

// Refers to the live list: later violations show up in it, and ClearViolations empties it.
const std::vector<std::string>& Firmware::Violations() const { return impl_->violations; }

void Firmware::ClearViolations() { impl_->violations.clear(); }

void Firmware::RecordViolation(const std::string& What) { impl_->Violate(What); }

}  // namespace sim
