// SPDX-License-Identifier: BSD-2-Clause-Patent
// The system table's text console (ConOut and StdErr): one 80x25 text mode whose
// output is kept as one string for the tests to read.
//
// As the platform does it: only mode 0 exists, a cursor outside 80x25 is
// EFI_UNSUPPORTED, and OutputString refuses NULL.
#include "sim/firmware/FirmwareCore.h"

namespace sim {

namespace {

EFI_STATUS EFIAPI ConReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI ConOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  Impl::Cur().console += String;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI ConQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN ModeNumber, UINTN* Columns, UINTN* Rows) {
  if (ModeNumber != 0) return EFI_UNSUPPORTED;
  if (Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  *Columns = 80;
  *Rows = 25;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN ModeNumber) {
  return ModeNumber == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ConSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute) {
  This->Mode->Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI ConSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row) {
  if (Column >= 80 || Row >= 25) return EFI_UNSUPPORTED;
  This->Mode->CursorColumn = static_cast<INT32>(Column);
  This->Mode->CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible) {
  This->Mode->CursorVisible = Visible;
  return EFI_SUCCESS;
}

}  // namespace

void SetConsole(Impl& I) {
  I.conOutMode = {1, 0, 0x07, 0, 0, TRUE};
  I.conOut = {ConReset,      ConOutputString,      ConTestString,   ConQueryMode, ConSetMode, ConSetAttribute,
              ConClearScreen, ConSetCursorPosition, ConEnableCursor, &I.conOutMode};
}

const std::u16string& Firmware::ConsoleText() const { return impl_->console; }

void Firmware::ClearConsoleText() { impl_->console.clear(); }

}  // namespace sim
