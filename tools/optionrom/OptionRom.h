// SPDX-License-Identifier: BSD-2-Clause-Patent
// PCI expansion ROMs holding EFI images: the builder behind vxoptionrom and
// a reader that describes any ROM file and flags what is wrong with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxrom {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kRomSignature = 0xAA55;
constexpr uint32_t kEfiSignature = 0x0EF1;
constexpr uint32_t kPcirSignature = 0x52494350;  // "PCIR"
constexpr uint8_t kCodeTypeEfi = 3;
constexpr uint8_t kLastImageIndicator = 0x80;
constexpr uint16_t kCompressionNone = 0;
constexpr uint16_t kCompressionEfi = 1;
constexpr uint32_t kRomBlock = 512;

// Layout of one image: the EFI ROM header, the PCIR structure at kPcirOffset,
// the EFI image at kEfiImageOffset, padded to a whole number of blocks.
constexpr uint16_t kPcirOffset = 0x1C;
// A revision 3 structure runs to the DMTF entry-point field: 0x1C bytes;
// older revisions end after the indicator at 0x18.
constexpr uint16_t kPcirLength = 0x1C;
constexpr uint16_t kPcirMinimumLength = 0x18;
constexpr uint8_t kPcirRevision = 3;
constexpr uint16_t kEfiImageOffset = 0x40;

struct PeInfo {
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  // The optional header's data directories and the section table lie inside
  // the image: the fields below are read from them.
  bool layoutKnown = false;
  uint32_t sectionAlignment = 0;
  uint16_t dllCharacteristics = 0;
  std::string writableExecutable;  // names of sections both writable and executable
  uint32_t certificateOffset = 0;  // the security directory (a file offset)
  uint32_t certificateSize = 0;
  bool authenticode = false;  // it holds a PKCS#7 signed-data certificate
};

constexpr uint16_t kDllNxCompat = 0x0100;

// Machine and subsystem of a PE32/PE32+ image, with its layout when the
// headers are whole; false and error when it is none.
bool ReadPeInfo(const Bytes& image, PeInfo* info, std::string* error);

// What signing authorities require of an image: 4 KiB section alignment, no
// section both writable and executable, NX_COMPAT. Empty when all is met,
// otherwise what is not, in words.
std::string SigningRequirementsUnmet(const PeInfo& info);

struct RomOptions {
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint32_t classCode = 0x030000;  // display controller, VGA
  uint16_t codeRevision = 0;
  bool compress = false;
  // Each image is signed (Authenticode) before it is compressed, when set:
  // Sign(unsigned, signed, error) returns false and an error when it cannot.
  bool (*sign)(const Bytes& image, Bytes* signedImage, std::string* error, void* context) = nullptr;
  void* signContext = nullptr;
};

// Packs the EFI images, in order, into one ROM; the last carries the
// last-image indicator. False and error when an image is not an EFI PE image
// or the ROM would not fit its 16-bit length fields.
bool BuildOptionRom(const std::vector<Bytes>& images, const RomOptions& options, Bytes* rom,
                    std::string* error);

struct RomImage {
  uint32_t offset = 0;  // of the image in the ROM
  uint16_t signature = 0;
  uint16_t initializationSize = 0;
  uint32_t efiSignature = 0;
  uint16_t efiSubsystem = 0;
  uint16_t efiMachine = 0;
  uint16_t compressionType = 0;
  uint16_t efiImageOffset = 0;
  uint16_t pcirOffset = 0;
  bool hasPcir = false;
  uint32_t pcirSignature = 0;
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint16_t deviceListOffset = 0;
  uint16_t pcirLength = 0;
  uint8_t pcirRevision = 0;
  uint32_t classCode = 0;
  uint16_t imageLength = 0;
  uint16_t codeRevision = 0;
  uint8_t codeType = 0;
  uint8_t indicator = 0;
  uint16_t maxRuntimeImageLength = 0;
  uint16_t configUtilityOffset = 0;
  uint16_t dmtfClpOffset = 0;
  bool hasPe = false;
  PeInfo pe;  // of the (decompressed) EFI image
};

struct RomReport {
  std::vector<RomImage> images;
  std::vector<std::string> problems;
};

// Walks the images of a ROM file as firmware does (each image's length
// leads to the next until the last-image indicator) and lists problems.
RomReport ReadOptionRom(const Bytes& rom);

// The report as text: one block per image, then every problem on a line
// starting with "PROBLEM:".
std::string FormatReport(const RomReport& report);

}  // namespace vxrom
