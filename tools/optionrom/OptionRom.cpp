// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "OptionRom.h"

#include <algorithm>
#include <cstdio>

#include "EfiCompress.h"

namespace vxrom {
namespace {

// Packs EFI PE images into a PCI option ROM and reads such a ROM back for a report. BuildOptionRom
// takes each image through ReadPeInfo, optional signing and optional compression, then places it
// behind a ROM header and a PCIR structure in a whole number of ROM blocks. ReadOptionRom steps
// from image to image by the PCIR image length until the last-image indicator, gathering problems
// in a report that FormatReport turns into text. The byte accessors are little-endian and do not
// check bounds, so callers must first make sure that the bytes exist.
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Get32(const Bytes& b, size_t at) {
  return Get16(b, at) | static_cast<uint32_t>(Get16(b, at + 2)) << 16;
}
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// digits is a minimum width: a larger value is printed in full. Eight digits, the prefix and the
// terminator take 11 of the 16 bytes.
std::string Hex(uint32_t v, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", digits, v);
  return text;
}

// EFI ROM header fields, relative to the image start.
constexpr size_t kInitializationSize = 0x02;
constexpr size_t kEfiSignatureField = 0x04;
constexpr size_t kEfiSubsystem = 0x08;
constexpr size_t kEfiMachine = 0x0A;
constexpr size_t kCompressionType = 0x0C;
constexpr size_t kEfiImageOffsetField = 0x16;
constexpr size_t kPcirOffsetField = 0x18;
// The header ends with the two-byte PCIR offset at 0x18; ReadOptionRom wants this many bytes
// before it reads a field.
constexpr size_t kRomHeaderSize = 0x1A;
// PCIR fields, relative to the structure.
constexpr size_t kPcirVendor = 0x04;
constexpr size_t kPcirDevice = 0x06;
constexpr size_t kPcirDeviceList = 0x08;
constexpr size_t kPcirLengthField = 0x0A;
constexpr size_t kPcirRevisionField = 0x0C;
constexpr size_t kPcirClassCode = 0x0D;
constexpr size_t kPcirImageLength = 0x10;
constexpr size_t kPcirCodeRevision = 0x12;
constexpr size_t kPcirCodeType = 0x14;
constexpr size_t kPcirIndicator = 0x15;
constexpr size_t kPcirMaxRuntimeLength = 0x16;
constexpr size_t kPcirConfigUtility = 0x18;
constexpr size_t kPcirDmtfClp = 0x1A;
// Reaches to the end of the field at 0x1A. ReadOptionRom wants this many bytes in the file
// whatever length the structure states for itself, since it reads all the fields.
constexpr size_t kPcirStructureSize = 0x1C;

constexpr uint16_t kPeSubsystemEfiApplication = 10;
constexpr uint16_t kPeSubsystemEfiRuntimeDriver = 12;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionWrite = 0x80000000;
constexpr uint16_t kWinCertificateRevision = 0x0200;
constexpr uint16_t kWinCertificatePkcsSignedData = 0x0002;
constexpr uint32_t kSecurityDirectory = 4;

// Section alignment, DLL characteristics, section flags and the security
// directory, when the headers holding them lie inside the image.
void ReadPeLayout(const Bytes& image, uint32_t pe, uint16_t magic, PeInfo* info) {
  // The optional header follows the 4-byte signature and the 20-byte file header. ReadPeInfo has
  // already made sure that its first 0x46 bytes are present, which puts the two reads below in
  // range.
  const size_t optional = size_t{pe} + 24;
  const size_t optionalSize = Get16(image, pe + 20);
  const size_t sections = Get16(image, pe + 6);
  // The directories start 16 bytes later in PE32+ (magic 0x20B) than in PE32. Their count sits in
  // the 4 bytes just before them, so the check below covers reading it too.
  const size_t directories = optional + (magic == 0x20B ? 112 : 96);
  if (directories > image.size()) return;
  const size_t directoryCount = Get32(image, optional + (magic == 0x20B ? 108 : 92));
  const size_t table = optional + optionalSize;
  // The security entry must exist and lie inside the optional header, and the table of 40-byte
  // section headers must fit in the image. Returning here leaves layoutKnown as it was, and
  // ReadPeInfo still succeeds with the machine and subsystem.
  if (directoryCount <= kSecurityDirectory || directories + 8 * (kSecurityDirectory + 1) > table ||
      table > image.size() || (image.size() - table) / 40 < sections)
    return;
  info->sectionAlignment = Get32(image, optional + 32);
  info->dllCharacteristics = Get16(image, optional + 0x46);
  info->writableExecutable.clear();
  for (size_t n = 0; n < sections; ++n) {
    const size_t at = table + 40 * n;
    const uint32_t flags = Get32(image, at + 36);
    if ((flags & (kSectionExecute | kSectionWrite)) == (kSectionExecute | kSectionWrite)) {
      std::string name;
      // A section name that uses all 8 bytes has no terminator.
      for (size_t k = 0; k < 8 && image[at + k] != 0; ++k) name += static_cast<char>(image[at + k]);
      info->writableExecutable += (info->writableExecutable.empty() ? "" : " ") + name;
    }
  }
  // Unlike the other directories, this one holds a file offset, not an address in the loaded
  // image, so it can index the buffer directly.
  info->certificateOffset = Get32(image, directories + 8 * kSecurityDirectory);
  info->certificateSize = Get32(image, directories + 8 * kSecurityDirectory + 4);
  // The range checks come first so that the two reads of the certificate header stay inside the
  // image. The result says that a table of this kind is present; the signature itself is not
  // verified.
  info->authenticode = info->certificateSize >= 8 && info->certificateOffset <= image.size() &&
                       image.size() - info->certificateOffset >= info->certificateSize &&
                       Get16(image, info->certificateOffset + 4) == kWinCertificateRevision &&
                       Get16(image, info->certificateOffset + 6) == kWinCertificatePkcsSignedData;
  info->layoutKnown = true;
}

}  // namespace

bool ReadPeInfo(const Bytes& image, PeInfo* info, std::string* error) {
  if (image.size() < 0x40 || Get16(image, 0) != 0x5A4D) {
    *error = "no MZ header";
    return false;
  }
  const uint32_t pe = Get32(image, 0x3C);
  // The first comparison keeps the subtraction from wrapping. 24 + 0x46 bytes reach the end of the
  // subsystem field, which lies at 0x44 in the optional header of both PE32 and PE32+.
  if (pe > image.size() || image.size() - pe < 24 + 0x46) {
    *error = "PE header offset " + Hex(pe, 8) + " past the end of the image";
    return false;
  }
  if (Get32(image, pe) != 0x00004550) {
    *error = "no PE signature at " + Hex(pe, 8);
    return false;
  }
  const uint16_t magic = Get16(image, pe + 24);
  if (magic != 0x10B && magic != 0x20B) {
    *error = "optional header magic " + Hex(magic, 4) + " is neither PE32 nor PE32+";
    return false;
  }
  info->machine = Get16(image, pe + 4);
  info->subsystem = Get16(image, pe + 24 + 0x44);
  ReadPeLayout(image, pe, magic, info);
  return true;
}

// An empty result means that the requirements are met; otherwise the failed ones are joined with
// semicolons. Without layoutKnown the fields tested here were not read from the image, so they are
// not judged.
std::string SigningRequirementsUnmet(const PeInfo& info) {
  if (!info.layoutKnown) return "headers incomplete";
  std::string unmet;
  auto add = [&](const std::string& what) { unmet += (unmet.empty() ? "" : "; ") + what; };
  if (info.sectionAlignment != 4096)
    add("section alignment " + Hex(info.sectionAlignment, 4) + ", not 4 KiB");
  if (!info.writableExecutable.empty()) add("writable and executable: " + info.writableExecutable);
  if ((info.dllCharacteristics & kDllNxCompat) == 0) add("NX_COMPAT not set");
  return unmet;
}

namespace {

// Firmware hands an uncompressed image to its loader with the ROM padding
// behind it, and the Authenticode hash covers whatever follows the sections
// up to the certificate table at the end: with padding after the table the
// hash comes out wrong. So an uncompressed signed image is padded (before
// signing, inside what the signature covers) until the signed image ends
// exactly on a ROM block. A compressed image decompresses to its own size.
bool SignForRom(const RomOptions& options, Bytes* image, std::string* error) {
  // Padding is added to this unsigned copy, not to signed bytes, and *image is replaced only on
  // success.
  Bytes unsignedImage = *image;
  // More padding may change how much the signer adds, so the fit is measured again on each newly
  // signed image.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Bytes signedImage;
    if (!options.sign(unsignedImage, &signedImage, error, options.signContext)) return false;
    if (options.compress) {
      image->swap(signedImage);
      return true;
    }
    // The outer remainder turns a full block into 0. With 512-byte blocks and a total of 1300,
    // 1300 % 512 = 276, so 512 - 276 = 236 bytes are missing.
    const size_t shortOfBlock = (kRomBlock - (kEfiImageOffset + signedImage.size()) % kRomBlock) % kRomBlock;
    if (shortOfBlock == 0) {
      image->swap(signedImage);
      return true;
    }
    unsignedImage.resize(unsignedImage.size() + shortOfBlock, 0);
  }
  *error = "the signed image does not come out a whole number of ROM blocks";
  return false;
}

}  // namespace

bool BuildOptionRom(const std::vector<Bytes>& images, const RomOptions& options, Bytes* rom,
                    std::string* error) {
  if (images.empty()) {
    *error = "no EFI image to pack";
    return false;
  }
  if (options.classCode > 0xFFFFFF) {
    *error = "class code " + Hex(options.classCode, 6) + " is wider than 24 bits";
    return false;
  }
  // The checks above leave rom untouched; a failure from here on leaves it with the images packed
  // before the failing one.
  rom->clear();
  for (size_t n = 0; n < images.size(); ++n) {
    const std::string which = "image " + std::to_string(n + 1);
    PeInfo pe;
    if (!ReadPeInfo(images[n], &pe, error)) {
      *error = which + ": " + *error;
      return false;
    }
    if (pe.subsystem < kPeSubsystemEfiApplication || pe.subsystem > kPeSubsystemEfiRuntimeDriver) {
      *error = which + ": subsystem " + std::to_string(pe.subsystem) + " is not an EFI subsystem";
      return false;
    }
    Bytes image = images[n];
    if (options.sign != nullptr && !SignForRom(options, &image, error)) {
      *error = which + ": " + *error;
      return false;
    }
    // Signing comes before compression, so the signature covers the plain image and travels inside
    // the compressed data.
    const Bytes payload = options.compress ? EfiCompress(image) : image;
    // Rounds up to whole blocks: with 512-byte blocks, 1025 bytes give (1025 + 511) / 512 = 3.
    const size_t blocks = (kEfiImageOffset + payload.size() + kRomBlock - 1) / kRomBlock;
    // The block count goes into two 16-bit fields, the initialization size and the PCIR image
    // length.
    if (blocks > 0xFFFF) {
      *error = which + " is too large for a ROM image (" + std::to_string(blocks) + " blocks of 512 bytes)";
      return false;
    }
    // Zero-filled, so header fields not set below, such as the device list offset and the maximum
    // runtime length, are 0, and so is the padding after the payload.
    Bytes out(blocks * kRomBlock, 0);
    Put16(out, 0, kRomSignature);
    Put16(out, kInitializationSize, static_cast<uint16_t>(blocks));
    Put32(out, kEfiSignatureField, kEfiSignature);
    Put16(out, kEfiSubsystem, pe.subsystem);
    Put16(out, kEfiMachine, pe.machine);
    Put16(out, kCompressionType, options.compress ? kCompressionEfi : kCompressionNone);
    Put16(out, kEfiImageOffsetField, kEfiImageOffset);
    Put16(out, kPcirOffsetField, kPcirOffset);
    Put32(out, kPcirOffset, kPcirSignature);
    Put16(out, kPcirOffset + kPcirVendor, options.vendorId);
    Put16(out, kPcirOffset + kPcirDevice, options.deviceId);
    Put16(out, kPcirOffset + kPcirLengthField, kPcirLength);
    out[kPcirOffset + kPcirRevisionField] = kPcirRevision;
    // The lowest byte goes first: 0x020000 is stored as 00 00 02.
    out[kPcirOffset + kPcirClassCode] = static_cast<uint8_t>(options.classCode);
    out[kPcirOffset + kPcirClassCode + 1] = static_cast<uint8_t>(options.classCode >> 8);
    out[kPcirOffset + kPcirClassCode + 2] = static_cast<uint8_t>(options.classCode >> 16);
    Put16(out, kPcirOffset + kPcirImageLength, static_cast<uint16_t>(blocks));
    Put16(out, kPcirOffset + kPcirCodeRevision, options.codeRevision);
    out[kPcirOffset + kPcirCodeType] = kCodeTypeEfi;
    // Only the last image carries the indicator, because ReadOptionRom stops at the first one that
    // does.
    out[kPcirOffset + kPcirIndicator] = n + 1 == images.size() ? kLastImageIndicator : 0;
    std::copy(payload.begin(), payload.end(), out.begin() + kEfiImageOffset);
    rom->insert(rom->end(), out.begin(), out.end());
  }
  return true;
}

RomReport ReadOptionRom(const Bytes& rom) {
  RomReport report;
  auto problem = [&](uint32_t at, const std::string& what) {
    report.problems.push_back("image at " + Hex(at, 6) + ": " + what);
  };
  size_t offset = 0;
  for (;;) {
    // Reached with an empty file, or when an image without the indicator ended exactly at the end
    // of the file.
    if (offset >= rom.size()) {
      if (report.images.empty())
        report.problems.push_back("empty file");
      else
        report.problems.push_back("no image carries the last-image indicator before the end of the file");
      break;
    }
    RomImage img;
    img.offset = static_cast<uint32_t>(offset);
    // No field is read from a cut-off header, so this image appears only as a problem and not in
    // the list of images.
    if (rom.size() - offset < kRomHeaderSize) {
      problem(img.offset, "header cut short by the end of the file");
      break;
    }
    img.signature = Get16(rom, offset);
    img.initializationSize = Get16(rom, offset + kInitializationSize);
    img.efiSignature = Get32(rom, offset + kEfiSignatureField);
    img.efiSubsystem = Get16(rom, offset + kEfiSubsystem);
    img.efiMachine = Get16(rom, offset + kEfiMachine);
    img.compressionType = Get16(rom, offset + kCompressionType);
    img.efiImageOffset = Get16(rom, offset + kEfiImageOffsetField);
    img.pcirOffset = Get16(rom, offset + kPcirOffsetField);
    // Without the signature there is no trustworthy length to step by, so the walk ends. The image
    // is still added, so that its header fields can be printed.
    if (img.signature != kRomSignature) {
      problem(img.offset, "ROM signature " + Hex(img.signature, 4) + ", not 0xAA55");
      report.images.push_back(img);
      break;
    }
    // The PCIR offset counts from the start of the image, not of the file.
    if (img.pcirOffset + kPcirStructureSize > rom.size() - offset) {
      problem(img.offset, "PCIR offset " + Hex(img.pcirOffset, 4) + " runs past the end of the file");
      report.images.push_back(img);
      break;
    }
    const size_t pcir = offset + img.pcirOffset;
    // Set before the signature is checked, so FormatReport prints the PCIR fields even when that
    // signature is wrong.
    img.hasPcir = true;
    img.pcirSignature = Get32(rom, pcir);
    img.vendorId = Get16(rom, pcir + kPcirVendor);
    img.deviceId = Get16(rom, pcir + kPcirDevice);
    img.deviceListOffset = Get16(rom, pcir + kPcirDeviceList);
    img.pcirLength = Get16(rom, pcir + kPcirLengthField);
    img.pcirRevision = rom[pcir + kPcirRevisionField];
    img.classCode = rom[pcir + kPcirClassCode] | rom[pcir + kPcirClassCode + 1] << 8 |
                    static_cast<uint32_t>(rom[pcir + kPcirClassCode + 2]) << 16;
    img.imageLength = Get16(rom, pcir + kPcirImageLength);
    img.codeRevision = Get16(rom, pcir + kPcirCodeRevision);
    img.codeType = rom[pcir + kPcirCodeType];
    img.indicator = rom[pcir + kPcirIndicator];
    img.maxRuntimeImageLength = Get16(rom, pcir + kPcirMaxRuntimeLength);
    img.configUtilityOffset = Get16(rom, pcir + kPcirConfigUtility);
    img.dmtfClpOffset = Get16(rom, pcir + kPcirDmtfClp);
    // A legacy image keeps its size in one byte; the next is its entry code.
    if (img.codeType != kCodeTypeEfi) img.initializationSize = rom[offset + kInitializationSize];
    if (img.pcirSignature != kPcirSignature) {
      problem(img.offset, "PCIR signature " + Hex(img.pcirSignature, 8) + ", not \"PCIR\"");
      report.images.push_back(img);
      break;
    }
    const size_t length = size_t{img.imageLength} * kRomBlock;
    const size_t available = rom.size() - offset;
    // A bad length is noted here but ends the walk only at the bottom of the loop, so the rest of
    // the image is still examined.
    if (length == 0) problem(img.offset, "image length 0");
    if (length > available) {
      problem(img.offset, "image length " + std::to_string(length) +
                              " bytes runs past the end of the file (" + std::to_string(available) +
                              " bytes left)");
    }
    if (img.pcirLength < kPcirMinimumLength)
      problem(img.offset, "PCIR length " + Hex(img.pcirLength, 4) + " below 0x18");
    if (img.codeType == kCodeTypeEfi) {
      if (img.efiSignature != kEfiSignature) {
        problem(img.offset, "EFI signature " + Hex(img.efiSignature, 8) + ", not 0x00000EF1");
      }
      if (size_t{img.initializationSize} * kRomBlock > std::min(length, available)) {
        problem(img.offset, "initialization size " + std::to_string(img.initializationSize) +
                                " blocks is more than the image holds");
      }
      // The EFI data is cut out by the initialization size, not the image length, and clipped to
      // the file, so whatever is present can still be read after the problem above.
      const size_t end = std::min(size_t{img.initializationSize} * kRomBlock, available);
      if (img.efiImageOffset >= end) {
        problem(img.offset, "EFI image offset " + Hex(img.efiImageOffset, 4) + " is past the image");
      } else if (img.compressionType != kCompressionNone && img.compressionType != kCompressionEfi) {
        problem(img.offset, "unknown compression type " + std::to_string(img.compressionType));
      } else {
        // For an uncompressed image this takes in the ROM padding behind it. A compressed one
        // starts with its own sizes, which let EfiDecompress ignore the padding.
        Bytes efi(rom.begin() + static_cast<long>(offset + img.efiImageOffset),
                  rom.begin() + static_cast<long>(offset + end));
        std::string error;
        if (img.compressionType == kCompressionEfi) {
          Bytes plain;
          if (!EfiDecompress(efi, &plain, &error)) {
            problem(img.offset, "compressed EFI image does not decompress: " + error);
          }
          efi.swap(plain);
        }
        // A decompression failure has already been reported and leaves error set, which skips
        // ReadPeInfo, as efi then holds only the part that was decoded. The second branch compares
        // the two headers once the PE image has been read.
        if (error.empty() && !(img.hasPe = ReadPeInfo(efi, &img.pe, &error))) {
          problem(img.offset, "EFI image: " + error);
        } else if (img.hasPe && (img.pe.machine != img.efiMachine || img.pe.subsystem != img.efiSubsystem)) {
          problem(img.offset, "header names machine " + Hex(img.efiMachine, 4) + " subsystem " +
                                  std::to_string(img.efiSubsystem) + ", the PE image machine " +
                                  Hex(img.pe.machine, 4) + " subsystem " + std::to_string(img.pe.subsystem));
        }
      }
    }
    report.images.push_back(img);
    // The indicator is tested first, so it ends the walk whatever the length says.
    if (img.indicator & kLastImageIndicator) break;
    // A length of 0 would visit the same offset forever, and one past the end would add a second
    // problem about the missing indicator.
    if (length == 0 || length > available) break;
    offset += length;
  }
  return report;
}

namespace {

// An unknown machine gives an empty string, so the report shows just its number.
std::string MachineName(uint16_t machine) {
  switch (machine) {
    case 0x014C:
      return " (IA32)";
    case 0x8664:
      return " (X64)";
    case 0xAA64:
      return " (AARCH64)";
    case 0x01C2:
      return " (ARM)";
    case 0x0EBC:
      return " (EBC)";
    case 0x5064:
      return " (RISCV64)";
    default:
      return "";
  }
}

std::string SubsystemName(uint16_t subsystem) {
  switch (subsystem) {
    case 10:
      return " (application)";
    case 11:
      return " (boot service driver)";
    case 12:
      return " (runtime driver)";
    default:
      return "";
  }
}

}  // namespace

std::string FormatReport(const RomReport& report) {
  std::string out;
  auto line = [&](const std::string& name, const std::string& value) {
    out += "  " + name + ": " + value + "\n";
  };
  for (size_t n = 0; n < report.images.size(); ++n) {
    const RomImage& i = report.images[n];
    out += "image " + std::to_string(n + 1) + " at offset " + Hex(i.offset, 6) + "\n";
    line("signature", Hex(i.signature, 4));
    line("initialization size", std::to_string(i.initializationSize) + " x 512 bytes");
    // These fields have a meaning only in an EFI image. They are also shown when no PCIR structure
    // was read, because the code type is then unknown.
    if (!i.hasPcir || i.codeType == kCodeTypeEfi) {
      line("EFI signature", Hex(i.efiSignature, 8));
      line("EFI subsystem", Hex(i.efiSubsystem, 4) + SubsystemName(i.efiSubsystem));
      line("EFI machine", Hex(i.efiMachine, 4) + MachineName(i.efiMachine));
      line("compression",
           std::to_string(i.compressionType) + (i.compressionType == 1 ? " (EFI compression)" : ""));
      line("EFI image offset", Hex(i.efiImageOffset, 4));
    }
    line("PCIR offset", Hex(i.pcirOffset, 4));
    if (i.hasPcir) {
      line("PCIR signature", Hex(i.pcirSignature, 8));
      line("vendor", Hex(i.vendorId, 4));
      line("device", Hex(i.deviceId, 4));
      line("device list offset", Hex(i.deviceListOffset, 4));
      line("PCIR length", Hex(i.pcirLength, 4));
      line("PCIR revision", std::to_string(i.pcirRevision));
      line("class code", Hex(i.classCode, 6));
      line("image length", std::to_string(i.imageLength) + " x 512 bytes");
      line("code revision", Hex(i.codeRevision, 4));
      line("code type", std::to_string(i.codeType) + (i.codeType == kCodeTypeEfi ? " (EFI)"
                                                      : i.codeType == 0          ? " (legacy x86)"
                                                                                 : ""));
      line("indicator", Hex(i.indicator, 2) + (i.indicator & kLastImageIndicator ? " (last image)" : ""));
      line("max runtime image length", std::to_string(i.maxRuntimeImageLength));
      line("config utility offset", Hex(i.configUtilityOffset, 4));
      line("DMTF CLP offset", Hex(i.dmtfClpOffset, 4));
    }
    if (i.hasPe) {
      line("PE image", "machine " + Hex(i.pe.machine, 4) + MachineName(i.pe.machine) + ", subsystem " +
                           std::to_string(i.pe.subsystem) + SubsystemName(i.pe.subsystem));
      // authenticode is false both without a certificate table and with one that fails the checks
      // in ReadPeLayout; a non-zero size tells the two apart.
      line("signed", i.pe.authenticode
                         ? "yes (Authenticode, " + std::to_string(i.pe.certificateSize) + " bytes)"
                     : i.pe.certificateSize != 0 ? "no (certificate table of another kind)"
                                                 : "no");
      // Judged apart from the signature: a signed image can miss these requirements and an
      // unsigned one can meet them.
      const std::string unmet = SigningRequirementsUnmet(i.pe);
      line("signing requirements", unmet.empty()
                                       ? "met (4 KiB sections, none writable and executable, NX_COMPAT)"
                                       : "not met: " + unmet);
    }
  }
  for (const std::string& p : report.problems) out += "PROBLEM: " + p + "\n";
  if (report.problems.empty()) out += "no problems found\n";
  return out;
}

}  // namespace vxrom
