// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxoptionrom's library: ROM layout byte by byte, multi-image ROMs, the
// reader over good and broken ROMs, and the EFI compression round trip.
#include "OptionRom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "EfiCompress.h"

namespace {

using vxrom::Bytes;

// Builds the value from the highest address down, so the bytes 55 AA read at width 2 give 0xAA and
// then 0xAA55. The result holds at most four bytes. at() throws on an offset past the end, so a
// ROM that is too short fails the test instead of being read out of bounds.
uint32_t Le(const Bytes& b, size_t at, int width) {
  uint32_t v = 0;
  for (int k = width - 1; k >= 0; --k) v = v << 8 | b.at(at + k);
  return v;
}

// Stores only the low width bytes of v, lowest first, and leaves neighbouring bytes alone. Tests
// use it both to lay out headers and to damage single fields of a finished ROM.
void SetLe(Bytes& b, size_t at, int width, uint32_t v) {
  for (int k = 0; k < width; ++k) b.at(at + k) = static_cast<uint8_t>(v >> (8 * k));
}

// A minimal PE32+ image: MZ header, PE header at 0x80, optional header with
// the subsystem; the rest a pattern.
Bytes FakePe(uint16_t machine, uint16_t subsystem, size_t size, uint8_t seed = 1) {
  Bytes b(size);
  // The pattern makes a shifted or truncated copy show up in a comparison. A different seed gives
  // images of the same size different contents.
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  SetLe(b, 0, 2, 0x5A4D);
  SetLe(b, 0x3C, 4, 0x80);
  SetLe(b, 0x80, 4, 0x00004550);
  SetLe(b, 0x84, 2, machine);
  SetLe(b, 0x98, 2, 0x20B);
  // The optional header starts at 0x98, which is 0x80 plus the 4-byte PE signature and the 20-byte
  // file header; the subsystem lies 0x44 into it. This last write ends at 0xDE, so size must be at
  // least 222 bytes or at() throws.
  SetLe(b, 0x98 + 0x44, 2, subsystem);
  return b;
}

// A file that can't be opened yields an empty vector, not an error. The driver image test relies
// on that to tell that the firmware build is absent.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets only the two IDs and leaves every other option at its default. Tests that check the class
// code 0x030000 or an uncompressed image therefore check those defaults too.
vxrom::RomOptions Options(uint16_t vendor, uint16_t device) {
  vxrom::RomOptions o;
  o.vendorId = vendor;
  o.deviceId = device;
  return o;
}

TEST(OptionRom, EveryHeaderFieldOfOneImage) {
  const Bytes pe = FakePe(0x8664, 11, 1500);
  vxrom::RomOptions options = Options(0x1B36, 0x0005);
  options.codeRevision = 0x0102;
  Bytes rom;
  std::string error;
  ASSERT_TRUE(vxrom::BuildOptionRom({pe}, options, &rom, &error)) << error;
  // 64 + 1500 = 1564 bytes don't fit in three blocks (1536), so the fourth is needed. The same
  // count must appear in the header at 0x02 and at 0x2C.
  ASSERT_EQ(rom.size(), 4u * 512);  // 0x40 + 1500 bytes, rounded up to blocks
  struct Field {
    size_t offset;
    int width;
    uint32_t value;
    const char* name;
  };
  // The rows cover offsets 0x00 to 0x3F without a gap, so a stray byte anywhere in front of the
  // EFI image is caught. The class code is split into single bytes because it is stored low byte
  // first: 00 00 03 for 0x030000.
  const Field fields[] = {
      {0x00, 2, 0xAA55, "ROM signature"},
      {0x02, 2, 4, "initialization size (blocks)"},
      {0x04, 4, 0x0EF1, "EFI signature"},
      {0x08, 2, 11, "EFI subsystem"},
      {0x0A, 2, 0x8664, "EFI machine"},
      {0x0C, 2, 0, "compression type"},
      {0x0E, 4, 0, "reserved"},
      {0x12, 4, 0, "reserved"},
      {0x16, 2, 0x40, "EFI image offset"},
      {0x18, 2, 0x1C, "PCIR offset"},
      {0x1A, 2, 0, "padding"},
      {0x1C, 4, 0x52494350, "PCIR signature"},
      {0x20, 2, 0x1B36, "vendor"},
      {0x22, 2, 0x0005, "device"},
      {0x24, 2, 0, "device list offset"},
      {0x26, 2, 0x1C, "PCIR length"},
      {0x28, 1, 3, "PCIR revision"},
      {0x29, 1, 0x00, "class code: programming interface"},
      {0x2A, 1, 0x00, "class code: sub-class"},
      {0x2B, 1, 0x03, "class code: display controller"},
      {0x2C, 2, 4, "image length (blocks)"},
      {0x2E, 2, 0x0102, "code revision"},
      {0x30, 1, 3, "code type EFI"},
      {0x31, 1, 0x80, "indicator: last image"},
      {0x32, 2, 0, "max runtime image length"},
      {0x34, 2, 0, "config utility offset"},
      {0x36, 2, 0, "DMTF CLP offset"},
      {0x38, 4, 0, "gap before the EFI image"},
      {0x3C, 4, 0, "gap before the EFI image"},
  };
  for (const Field& f : fields)
    EXPECT_EQ(Le(rom, f.offset, f.width), f.value) << f.name << " at " << f.offset;
  EXPECT_TRUE(std::equal(pe.begin(), pe.end(), rom.begin() + 0x40)) << "the EFI image follows unchanged";
  // The image ends at 1564 and the ROM at 2048, so 484 bytes of padding are checked.
  EXPECT_TRUE(std::all_of(rom.begin() + 0x40 + pe.size(), rom.end(), [](uint8_t b) { return b == 0; }))
      << "padding is zero";
}

TEST(OptionRom, ClassCodeOptionAndExactBlockFit) {
  vxrom::RomOptions options = Options(0x1234, 0x5678);
  options.classCode = 0x038001;
  Bytes rom;
  std::string error;
  // 448 bytes of image and the 64 bytes in front of it make exactly 512, so rounding up must not
  // add an empty block.
  ASSERT_TRUE(vxrom::BuildOptionRom({FakePe(0xAA64, 11, 512 - 0x40)}, options, &rom, &error)) << error;
  EXPECT_EQ(rom.size(), 512u);
  // The three class code bytes at 0x29 are 01 80 03, read here as one little-endian value.
  EXPECT_EQ(Le(rom, 0x29, 3), 0x038001u);
  EXPECT_EQ(Le(rom, 0x0A, 2), 0xAA64u);
  EXPECT_EQ(Le(rom, 0x2C, 2), 1u);
}

TEST(OptionRom, MultiImageRomMarksOnlyTheLastImage) {
  const std::vector<Bytes> images = {FakePe(0x8664, 11, 3000, 1), FakePe(0xAA64, 11, 700, 2),
                                     FakePe(0x8664, 12, 400, 3)};
  Bytes rom;
  std::string error;
  ASSERT_TRUE(vxrom::BuildOptionRom(images, Options(0x1B36, 0x0005), &rom, &error)) << error;
  // With 64 bytes in front of each image the sizes are 3064, 764 and 464 bytes, which round up to
  // 6, 2 and 1 blocks.
  const size_t blocks[] = {6, 2, 1};
  ASSERT_EQ(rom.size(), (6u + 2 + 1) * 512);
  size_t at = 0;
  for (size_t n = 0; n < images.size(); ++n) {
    SCOPED_TRACE("image " + std::to_string(n + 1));
    EXPECT_EQ(Le(rom, at, 2), 0xAA55u);
    EXPECT_EQ(Le(rom, at + 0x02, 2), blocks[n]);
    // The expected machine and subsystem come from each image's own PE header, so a builder that
    // reused the first image's values would fail on the second or third.
    EXPECT_EQ(Le(rom, at + 0x0A, 2), Le(images[n], 0x84, 2));
    EXPECT_EQ(Le(rom, at + 0x08, 2), Le(images[n], 0x98 + 0x44, 2));
    EXPECT_EQ(Le(rom, at + 0x2C, 2), blocks[n]);
    EXPECT_EQ(rom[at + 0x31], n == 2 ? 0x80 : 0x00);
    EXPECT_TRUE(std::equal(images[n].begin(), images[n].end(), rom.begin() + static_cast<long>(at + 0x40)));
    // Images lie back to back, so the next header starts where this image's blocks end: at 3072,
    // then at 4096.
    at += blocks[n] * 512;
  }
  const vxrom::RomReport report = vxrom::ReadOptionRom(rom);
  EXPECT_TRUE(report.problems.empty()) << vxrom::FormatReport(report);
  ASSERT_EQ(report.images.size(), 3u);
  EXPECT_EQ(report.images[1].offset, 6u * 512);
  EXPECT_EQ(report.images[2].offset, 8u * 512);
  EXPECT_EQ(report.images[2].efiSubsystem, 12);
}

TEST(OptionRom, DumpReadsBackWhatWasBuilt) {
  vxrom::RomOptions options = Options(0xABCD, 0x5310);
  options.classCode = 0x030001;
  options.codeRevision = 7;
  Bytes rom;
  std::string error;
  ASSERT_TRUE(vxrom::BuildOptionRom({FakePe(0xAA64, 11, 5000)}, options, &rom, &error)) << error;
  const vxrom::RomReport report = vxrom::ReadOptionRom(rom);
  ASSERT_EQ(report.images.size(), 1u);
  const vxrom::RomImage& i = report.images[0];
  EXPECT_TRUE(report.problems.empty());
  EXPECT_EQ(i.vendorId, 0xABCD);
  EXPECT_EQ(i.deviceId, 0x5310);
  EXPECT_EQ(i.classCode, 0x030001u);
  EXPECT_EQ(i.codeRevision, 7);
  EXPECT_EQ(i.efiMachine, 0xAA64);
  // 64 + 5000 = 5064 bytes take 10 blocks (5120).
  EXPECT_EQ(i.imageLength, 10);
  EXPECT_EQ(i.initializationSize, 10);
  EXPECT_TRUE(i.hasPe);
  EXPECT_EQ(i.pe.machine, 0xAA64);
  const std::string text = vxrom::FormatReport(report);
  // The line feed in each expected string pins the end of the line, so a longer value that merely
  // starts with the same digits doesn't match.
  for (const char* line :
       {"  vendor: 0xABCD\n", "  device: 0x5310\n", "  EFI machine: 0xAA64 (AARCH64)\n",
        "  indicator: 0x80 (last image)\n", "  class code: 0x030001\n", "no problems found\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << "missing " << line << " in\n" << text;
  }
}

TEST(OptionRom, RefusesWhatIsNotAnEfiImage) {
  Bytes rom;
  std::string error;
  Bytes notPe(4096, 0x90);
  // 4096 bytes of 0x90 are large enough for every header, so the refusal has to come from the
  // missing MZ signature and not from the size.
  EXPECT_FALSE(vxrom::BuildOptionRom({notPe}, Options(1, 2), &rom, &error));
  EXPECT_NE(error.find("MZ"), std::string::npos) << error;
  // The headers are well formed here and only the subsystem is unacceptable; the message must name
  // its value. The other tests build with subsystems 11 and 12.
  EXPECT_FALSE(vxrom::BuildOptionRom({FakePe(0x8664, 3, 1024)}, Options(1, 2), &rom, &error));
  EXPECT_NE(error.find("subsystem 3"), std::string::npos) << error;
  EXPECT_FALSE(vxrom::BuildOptionRom({}, Options(1, 2), &rom, &error));
}

TEST(OptionRom, MalformedRomsAreFlagged) {
  Bytes good;
  std::string error;
  ASSERT_TRUE(vxrom::BuildOptionRom({FakePe(0x8664, 11, 2000, 1), FakePe(0xAA64, 11, 2000, 2)},
                                    Options(0x1B36, 5), &good, &error));
  // The undamaged ROM must be free of problems, otherwise a case below could pass on a complaint
  // that its own damage didn't cause.
  ASSERT_TRUE(vxrom::ReadOptionRom(good).problems.empty());
  // Each image takes 64 + 2000 = 2064 bytes, so 5 blocks, and the second header lies at 2560 =
  // 0xA00. That is the offset the expected message for the second signature names.
  const size_t second = 5 * 512;
  struct Case {
    const char* name;
    // The second image's offset is passed in as a parameter because a lambda that converts to a
    // plain function pointer can't capture it.
    void (*breakIt)(Bytes&, size_t second);
    const char* problem;
  };
  // Each row damages one thing and names a piece of the message it must produce. Where the message
  // quotes a value, it is the damaged one: byte 0 set to 0x56 turns 0xAA55 into 0xAA56, and 40
  // blocks are reported as 20480 bytes.
  const Case cases[] = {
      {"ROM signature", [](Bytes& r, size_t) { r[0] = 0x56; }, "ROM signature 0xAA56"},
      {"second image signature", [](Bytes& r, size_t s) { r[s + 1] = 0; },
       "image at 0x000A00: ROM signature"},
      {"PCIR signature", [](Bytes& r, size_t) { r[0x1C] = 'Q'; }, "PCIR signature"},
      {"EFI signature", [](Bytes& r, size_t) { r[0x04] = 0xF2; }, "EFI signature 0x00000EF2"},
      {"PCIR offset past the end", [](Bytes& r, size_t) { SetLe(r, 0x18, 2, 0xFFF0); }, "PCIR offset 0xFFF0"},
      {"cut short", [](Bytes& r, size_t) { r.resize(r.size() - 512); }, "runs past the end of the file"},
      {"image length past the end", [](Bytes& r, size_t s) { SetLe(r, s + 0x2C, 2, 40); },
       "image length 20480 bytes runs past"},
      {"no last image", [](Bytes& r, size_t s) { r[s + 0x31] = 0; },
       "no image carries the last-image indicator"},
      {"machine differs from the PE image", [](Bytes& r, size_t) { SetLe(r, 0x0A, 2, 0x014C); },
       "header names machine 0x014C"},
      {"compression type", [](Bytes& r, size_t) { SetLe(r, 0x0C, 2, 5); }, "unknown compression type 5"},
      {"initialization size", [](Bytes& r, size_t) { SetLe(r, 0x02, 2, 9); }, "initialization size 9 blocks"},
      {"image length 0", [](Bytes& r, size_t) { SetLe(r, 0x2C, 2, 0); }, "image length 0"},
      {"empty file", [](Bytes& r, size_t) { r.clear(); }, "empty file"},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy, so damage doesn't add up from row to row.
    Bytes rom = good;
    c.breakIt(rom, second);
    const vxrom::RomReport report = vxrom::ReadOptionRom(rom);
    const std::string text = vxrom::FormatReport(report);
    EXPECT_NE(text.find(std::string("PROBLEM: ")), std::string::npos) << c.name;
    EXPECT_NE(text.find(c.problem), std::string::npos) << c.name << ": expected '" << c.problem << "' in\n"
                                                       << text;
  }
}

TEST(OptionRom, LegacyImageBeforeAnEfiImageIsWalkedPast) {
  Bytes efi;
  std::string error;
  ASSERT_TRUE(vxrom::BuildOptionRom({FakePe(0x8664, 11, 700)}, Options(0x1B36, 5), &efi, &error)) << error;
  // The legacy image is two blocks of zeros with a few fields set. Its code type and indicator
  // bytes stay 0, which makes it a legacy x86 image that isn't the last one, so the reader has to
  // go on to the next.
  Bytes rom(1024, 0);
  SetLe(rom, 0, 2, 0xAA55);
  rom[2] = 2;     // size in blocks
  rom[3] = 0xEB;  // entry code overlaps what would be the high byte of an EFI size
  // The PCIR structure sits at 0x40 here, not at 0x1C as in the ROMs the library builds, so the
  // reader has to follow this pointer.
  SetLe(rom, 0x18, 2, 0x40);
  SetLe(rom, 0x40, 4, 0x52494350);
  // The structure length is 0x18, shorter than the 0x1C the builder writes, and must be accepted
  // without a problem.
  SetLe(rom, 0x4A, 2, 0x18);
  // The image length, 0x10 into the structure, is 2 blocks. It leads the reader to the EFI image
  // at 1024.
  SetLe(rom, 0x50, 2, 2);
  rom.insert(rom.end(), efi.begin(), efi.end());
  const vxrom::RomReport report = vxrom::ReadOptionRom(rom);
  EXPECT_TRUE(report.problems.empty()) << vxrom::FormatReport(report);
  ASSERT_EQ(report.images.size(), 2u);
  // Read as a 16-bit field, the size would be 0xEB02. For a legacy image only the byte at offset 2
  // counts.
  EXPECT_EQ(report.images[0].initializationSize, 2);
  EXPECT_EQ(report.images[0].codeType, 0);
  EXPECT_EQ(report.images[1].offset, 1024u);
  EXPECT_TRUE(report.images[1].hasPe);
  const std::string text = vxrom::FormatReport(report);
  EXPECT_NE(text.find("code type: 0 (legacy x86)"), std::string::npos) << text;
  // The first and the last match are at the same place when the phrase isn't repeated, so the
  // legacy image must not print an EFI signature of its own.
  EXPECT_EQ(text.find("EFI signature"), text.rfind("EFI signature")) << "EFI fields only for the EFI image\n"
                                                                     << text;
}

// Yields values from 0 to alphabet - 1, with alphabet between 1 and 256. The standard fixes the
// output of mt19937, so a seed gives the same bytes on every run and platform.
Bytes RandomBytes(size_t n, uint32_t seed, int alphabet) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(gen() % alphabet);
  return b;
}

// The packed form starts with two 4-byte sizes: the stream's length without these 8 bytes, then
// the original length. A failed ASSERT leaves only this helper, so a caller that loops still tries
// its remaining inputs.
void ExpectRoundTrip(const Bytes& input, const std::string& name) {
  const Bytes packed = vxrom::EfiCompress(input);
  ASSERT_GE(packed.size(), 8u) << name;
  EXPECT_EQ(Le(packed, 0, 4), packed.size() - 8) << name << ": compressed size field";
  EXPECT_EQ(Le(packed, 4, 4), input.size()) << name << ": original size field";
  Bytes output;
  std::string error;
  ASSERT_TRUE(vxrom::EfiDecompress(packed, &output, &error)) << name << ": " << error;
  ASSERT_EQ(output, input) << name;
}

TEST(EfiCompression, RoundTrip) {
  Bytes text;
  for (int i = 0; i < 3000; ++i) {
    // The number starts over after 97 lines, or 4258 bytes, so whole lines recur at a fixed
    // distance while neighbouring lines still differ.
    const std::string line = "line " + std::to_string(i % 97) + ": VXGPU Video Driver, mode 800 x 600\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  Bytes window(8192 + 300);
  // The same 300 bytes stand at 0 and at 8192 with zeros between them, so the second copy can
  // match the first only at a distance of exactly 8192.
  for (size_t i = 0; i < 300; ++i) window[i] = window[8192 + i] = static_cast<uint8_t>(i * 7 + 3);
  Bytes allBytes(256 * 3);
  for (size_t i = 0; i < allBytes.size(); ++i) allBytes[i] = static_cast<uint8_t>(i);
  const struct {
    const char* name;
    Bytes data;
  } inputs[] = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"one repeated byte", Bytes(100000, 0xAB)},
      {"random", RandomBytes(50000, 1, 256)},
      {"four-letter alphabet", RandomBytes(70000, 2, 4)},
      {"text with repeats, several blocks", text},
      {"match at the window's far end", window},
      {"every byte value", allBytes},
      {"pe image", FakePe(0x8664, 11, 20000)},
  };
  for (const auto& in : inputs) ExpectRoundTrip(in.data, in.name);
  // The round trip would also succeed if nothing were compressed, so these limits check that
  // repeats are really used.
  EXPECT_LT(vxrom::EfiCompress(text).size(), text.size() / 5);
  EXPECT_LT(vxrom::EfiCompress(Bytes(100000, 0xAB)).size(), 2000u);
}

TEST(EfiCompression, RoundTripOfTheDriverImages) {
  for (const char* name : {"RuZovorOzu.efi", "RuZovorOzuDebug.efi"}) {
    const std::string path = std::string(VX_FIRMWARE_IMAGE_DIR) + "/" + name;
    const Bytes image = ReadFile(path);
    // A host-only run may lack the firmware build; the test command and CI
    // always build it first and require this test.
    if (image.empty() && std::getenv("VX_REQUIRE_FIRMWARE_TESTS") == nullptr &&
        std::getenv("CI") == nullptr) {
      // The skip ends the whole test, so the second image isn't tried once the first is absent.
      GTEST_SKIP() << "no " << path << ": build the firmware preset to run this test";
    }
    ASSERT_FALSE(image.empty()) << "no " << path
                                << ": build the firmware preset first (cmake --preset firmware && "
                                   "cmake --build --preset firmware)";
    ExpectRoundTrip(image, name);
    EXPECT_LT(vxrom::EfiCompress(image).size(), image.size() * 3 / 4) << name;
  }
}

TEST(EfiCompression, BrokenStreamsAreRefused) {
  const Bytes packed = vxrom::EfiCompress(RandomBytes(20000, 3, 16));
  Bytes output;
  std::string error;
  Bytes cut(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
  EXPECT_FALSE(vxrom::EfiDecompress(cut, &output, &error)) << "compressed size past the data";
  // The first attempt fails on the size field, which still holds the full length. Rewriting it to
  // match the cut data gets past that check, so the decoder itself must notice that the stream
  // ends early.
  SetLe(cut, 0, 4, static_cast<uint32_t>(cut.size() - 8));
  EXPECT_FALSE(vxrom::EfiDecompress(cut, &output, &error)) << "stream ends early";
  // Three bytes are too few even for the two size fields.
  EXPECT_FALSE(vxrom::EfiDecompress(Bytes{1, 2, 3}, &output, &error));
}

TEST(OptionRom, CompressedImageReadsBackAsTheSamePeImage) {
  vxrom::RomOptions options = Options(0x1B36, 5);
  options.compress = true;
  const Bytes pe = FakePe(0x8664, 11, 30000);
  Bytes rom;
  std::string error;
  ASSERT_TRUE(vxrom::BuildOptionRom({pe}, options, &rom, &error)) << error;
  EXPECT_EQ(Le(rom, 0x0C, 2), 1u);
  const vxrom::RomReport report = vxrom::ReadOptionRom(rom);
  EXPECT_TRUE(report.problems.empty()) << vxrom::FormatReport(report);
  ASSERT_EQ(report.images.size(), 1u);
  // The bytes at 0x40 are now the compressed stream's size fields, not MZ, so the reader has to
  // decompress before it can report a PE image.
  EXPECT_TRUE(report.images[0].hasPe);
  Bytes plain;
  // The slice runs to the end of the ROM and so can include the zeros that fill the last block.
  // Decompression must go by the size fields and accept extra bytes behind the stream.
  const Bytes packed(rom.begin() + 0x40, rom.end());
  ASSERT_TRUE(vxrom::EfiDecompress(packed, &plain, &error)) << error;
  EXPECT_EQ(plain, pe);
}

// A stand-in for sbsign: appends a 1704-byte certificate table (after
// aligning to 8 bytes) and remembers what it was given.
struct FakeSigner {
  // Inputs in call order, so back() is what the latest call signed.
  std::vector<Bytes> given;
  // A static function, so the signer's state arrives through context, which must point to a
  // FakeSigner that outlives the build.
  static bool Sign(const Bytes& image, Bytes* out, std::string*, void* context) {
    static_cast<FakeSigner*>(context)->given.push_back(image);
    *out = image;
    // Rounds up to a multiple of 8: 15360 stays as it is, 15361 would become 15368. The 1704 bytes
    // added next are also a multiple of 8, so the result stays aligned.
    out->resize((out->size() + 7) / 8 * 8, 0);
    out->insert(out->end(), 1704, 0xCE);
    return true;
  }
};

TEST(OptionRom, SignedImagesAreSignedBeforeCompressionAndUncompressedOnesFillTheirBlocks) {
  for (const bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "uncompressed");
    FakeSigner signer;
    vxrom::RomOptions options = Options(0xF0C5, 0x5310);
    options.compress = compress;
    options.sign = &FakeSigner::Sign;
    options.signContext = &signer;
    const Bytes pe = FakePe(0x8664, 11, 15360);
    Bytes rom;
    std::string error;
    ASSERT_TRUE(vxrom::BuildOptionRom({pe}, options, &rom, &error)) << error;
    ASSERT_FALSE(signer.given.empty());
    // Only the beginning is compared, because an uncompressed image may be handed over with
    // padding behind it.
    EXPECT_TRUE(std::equal(pe.begin(), pe.end(), signer.given.back().begin()))
        << "the image itself is signed";
    const size_t blocks = Le(rom, 0x02, 2);
    const Bytes stored(rom.begin() + 0x40, rom.begin() + static_cast<long>(blocks * 512));
    Bytes image;
    if (compress) {
      ASSERT_TRUE(vxrom::EfiDecompress(stored, &image, &error)) << error;
      EXPECT_EQ(signer.given.size(), 1u) << "a compressed image is signed once, as it is";
    } else {
      // For this to match, the signed size must equal the blocks less the 64 bytes in front. In 34
      // blocks that is 17344 = 15640 + 1704, so the 15360-byte image is signed with 280 zeros
      // behind it.
      image = stored;  // what firmware hands its loader: no padding behind the signature
      EXPECT_TRUE(std::all_of(signer.given.back().begin() + static_cast<long>(pe.size()),
                              signer.given.back().end(), [](uint8_t b) { return b == 0; }))
          << "the padding that fills the ROM blocks is inside what is signed";
    }
    // This must be a copy. Sign appends to given, which can reallocate the vector and leave a
    // reference to its last element dangling while Sign still reads from it.
    const Bytes lastGiven = signer.given.back();
    Bytes expected;
    // Signing the same input again gives the same bytes, so this rebuilds what the ROM should
    // hold. It also adds an entry to given, so the call count has to be checked before this point.
    FakeSigner::Sign(lastGiven, &expected, &error, &signer);
    EXPECT_EQ(image, expected) << "the ROM holds the signed image";
  }
}

TEST(OptionRom, ASigningFailureFailsTheBuild) {
  vxrom::RomOptions options = Options(0xF0C5, 0x5310);
  options.sign = [](const Bytes&, Bytes*, std::string* error, void*) {
    *error = "sbsign failed";
    return false;
  };
  Bytes rom;
  std::string error;
  EXPECT_FALSE(vxrom::BuildOptionRom({FakePe(0x8664, 11, 2048)}, options, &rom, &error));
  // The signer's own text must survive, with the image's number, counted from 1, put in front of
  // it.
  EXPECT_EQ(error, "image 1: sbsign failed");
}

}  // namespace
