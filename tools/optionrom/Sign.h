// SPDX-License-Identifier: BSD-2-Clause-Patent
// Authenticode signing of EFI images with sbsigntool's sbsign.
#pragma once

#include <string>

#include "OptionRom.h"

namespace vxrom {

struct SbsignKey {
  std::string key;   // PEM private key
  std::string cert;  // PEM certificate
  // OpenSSL -passin argument (pass:WORD, env:VAR, file:PATH) for a
  // passphrase-protected key; empty for a key without one.
  std::string passin;
  std::string folder;  // the session's private temporary folder
};

// Prepares a signing session: checks the files and, with a passphrase,
// unlocks the key into a private temporary folder. False and error when the
// key cannot be used.
bool OpenSbsign(SbsignKey* key, std::string* error);
// Removes the session's temporary files.
void CloseSbsign(SbsignKey* key);

// Signs one image with sbsign (a RomOptions::sign function; context is the
// SbsignKey of an open session).
bool SbsignImage(const Bytes& image, Bytes* signedImage, std::string* error, void* context);

}  // namespace vxrom
