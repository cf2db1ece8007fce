// SPDX-License-Identifier: BSD-2-Clause-Patent
// DMA block transfers under the mappings platforms give: translated, bounced
// through a device-visible buffer, shorter than asked, failing. The caller's
// buffer changes only inside the rectangle's rows, the screen gets exactly
// the rectangle, and every failure is a device error.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "RuZovorOzu/BltCommands.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "tests/support/DriverFixture.h"

namespace {

constexpr uint64_t kWidth = 800;
constexpr uint64_t kHeight = 600;
constexpr uint8_t kUntouched = 0x5A;

uint32_t Hash(uint64_t k) { return static_cast<uint32_t>(k * 2654435761u) | 0x01000000; }

class BltMappingTest : public vxtest::DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    board = &AddBoard();
    LoadDriver();
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    ASSERT_NE(gop, nullptr);
    for (uint64_t i = 0; i < kWidth * kHeight; i++) {
      const uint32_t v = Hash(i);
      std::memcpy(Video() + 4 * i, &v, 4);
    }
    board->ClearTrace();
    pools = Pools();
  }

  // Pool and page allocations but the staging buffer the controller keeps
  // mapped from its first DMA transfer to Stop.
  size_t Pools() const { return fw.LiveAllocations() - board->Board().counters.liveCommonBuffers; }

  void TearDown() override {
    EXPECT_EQ(board->DmaFaults(), 0u);
    EXPECT_EQ(board->Board().counters.liveMappings, 0u);
    EXPECT_EQ(Pools(), pools);
    EXPECT_LE(board->Board().counters.liveCommonBuffers, 1u);
    EXPECT_EQ(fw.CurrentTpl(), TPL_APPLICATION);
    DriverTest::TearDown();
  }

  EFI_STATUS Blt(std::vector<uint8_t>& buffer, uint32_t op, uint64_t sx, uint64_t sy, uint64_t dx,
                 uint64_t dy, uint64_t w, uint64_t h, uint64_t delta) {
    return gop->Blt(gop, reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(buffer.data()),
                    static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(op), sx, sy, dx, dy, w, h, delta);
  }

  uint8_t* Video() { return board->Chip().VideoMemory(); }
  std::vector<uint8_t> Screen() { return {Video(), Video() + kWidth * kHeight * 4}; }

  sim::SimBoard* board = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  size_t pools = 0;
};

// ---- Every mapping mode, every row layout -----------------------------------

struct Rectangle {
  const char* name;
  uint32_t op;
  uint64_t sx, sy, dx, dy, w, h, delta;
};

const Rectangle kRectangles[] = {
    {"v2b rows with gaps", EfiBltVideoToBltBuffer, 10, 10, 0, 0, 16, 4, 256},
    {"v2b inside a wider buffer", EfiBltVideoToBltBuffer, 700, 500, 3, 2, 21, 5, 200},
    {"v2b rows back to back", EfiBltVideoToBltBuffer, 1, 2, 0, 0, 16, 4, 0},
    {"v2b rows overlapping", EfiBltVideoToBltBuffer, 40, 30, 0, 0, 16, 3, 40},
    {"v2b one full line", EfiBltVideoToBltBuffer, 0, 599, 0, 0, 800, 1, 0},
    {"b2v rows with gaps", EfiBltBufferToVideo, 0, 0, 10, 10, 16, 4, 256},
    {"b2v from inside a wider buffer", EfiBltBufferToVideo, 3, 2, 780, 590, 20, 10, 200},
    {"b2v rows back to back", EfiBltBufferToVideo, 0, 0, 5, 5, 13, 7, 0},
    {"b2v rows overlapping", EfiBltBufferToVideo, 0, 0, 100, 100, 16, 3, 40},
};

// What the rectangle does by the GOP rules, row after row.
void Reference(const Rectangle& r, std::vector<uint8_t>& buffer, std::vector<uint8_t>& screen) {
  const uint64_t delta = r.delta == 0 ? r.w * 4 : r.delta;
  for (uint64_t i = 0; i < r.h; i++) {
    if (r.op == EfiBltVideoToBltBuffer) {
      std::memcpy(&buffer[(r.dy + i) * delta + r.dx * 4], &screen[((r.sy + i) * kWidth + r.sx) * 4], r.w * 4);
    } else {
      std::memcpy(&screen[((r.dy + i) * kWidth + r.dx) * 4], &buffer[(r.sy + i) * delta + r.sx * 4], r.w * 4);
    }
  }
}

uint64_t BufferBytes(const Rectangle& r) {
  const uint64_t delta = r.delta == 0 ? r.w * 4 : r.delta;
  const uint64_t x = r.op == EfiBltVideoToBltBuffer ? r.dx : r.sx;
  const uint64_t y = r.op == EfiBltVideoToBltBuffer ? r.dy : r.sy;
  return (y + r.h) * delta + x * 4 + r.w * 4 + 64;  // and bytes behind the last row
}

const char* const kMappings[] = {
    "none",
    "map-offset:0x100000000",
    "bounce",
    "map-short:100",
    "map-short:6",
    "map-short:4096",
    "bounce,map-short:100",
    "bounce,map-short:1",
};

class BltMappingModeTest : public BltMappingTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BltMappingModeTest, CallerBufferChangesOnlyInsideTheRowsAndTheScreenGetsTheRectangle) {
  ASSERT_TRUE(board->ApplyFaultWords(GetParam()));
  for (const Rectangle& r : kRectangles) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> buffer(BufferBytes(r), kUntouched);
    for (size_t i = 0; i < buffer.size(); i += 7) buffer[i] = static_cast<uint8_t>(i);
    std::vector<uint8_t> expectedBuffer = buffer;
    std::vector<uint8_t> expectedScreen = Screen();
    Reference(r, expectedBuffer, expectedScreen);

    ASSERT_EQ(Blt(buffer, r.op, r.sx, r.sy, r.dx, r.dy, r.w, r.h, r.delta), EFI_SUCCESS);
    size_t changedOutside = 0;
    for (size_t i = 0; i < buffer.size(); i++) changedOutside += buffer[i] != expectedBuffer[i];
    EXPECT_EQ(changedOutside, 0u) << "bytes of the caller's buffer that differ from the rows' copy";
    EXPECT_TRUE(Screen() == expectedScreen);
    EXPECT_EQ(board->Board().counters.liveMappings, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Mappings, BltMappingModeTest, ::testing::ValuesIn(kMappings),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c; c++) name += std::isalnum(*c) ? *c : '_';
                           return name;
                         });

// ---- What the driver asks the platform to map ------------------------------

struct MapCall {
  uint32_t operation;
  uint64_t host, bytes;
};

struct PlatformSpy {
  EFI_STATUS(EFIAPI* realMap)
  (EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_OPERATION, VOID*, UINTN*, EFI_PHYSICAL_ADDRESS*,
   VOID**) = nullptr;
  EFI_STATUS(EFIAPI* realUnmap)(EFI_PCI_IO_PROTOCOL*, VOID*) = nullptr;
  EFI_STATUS mapStatus = EFI_SUCCESS;    // returned instead of mapping, when an error
  bool mapNothing = false;               // map, then report 0 bytes
  EFI_STATUS unmapStatus = EFI_SUCCESS;  // every Unmap fails with it, when an error
  uint64_t unmapFailures = 0;            // ... or only the next this many
  // A common buffer's Map: refused with this status when an error (by
  // default: a platform that keeps none), else mapped and reported as at
  // most commonBytes (0: as mapped). Not counted in maps.
  EFI_STATUS commonStatus = EFI_UNSUPPORTED;
  uint64_t commonBytes = 0;
  bool commonNothing = false;  // map the common buffer, then report 0 bytes
  std::vector<MapCall> commonMaps;
  std::vector<MapCall> maps;
  uint64_t unmaps = 0;
};
PlatformSpy* gSpy = nullptr;

EFI_STATUS EFIAPI SpyMap(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID* Host,
                         UINTN* Bytes, EFI_PHYSICAL_ADDRESS* Device, VOID** Mapping) {
  if (Operation == EfiPciIoOperationBusMasterCommonBuffer) {
    gSpy->commonMaps.push_back({Operation, reinterpret_cast<uint64_t>(Host), *Bytes});
    if (EFI_ERROR(gSpy->commonStatus)) return gSpy->commonStatus;
    const EFI_STATUS status = gSpy->realMap(This, Operation, Host, Bytes, Device, Mapping);
    if (status == EFI_SUCCESS && gSpy->commonBytes != 0 && *Bytes > gSpy->commonBytes)
      *Bytes = gSpy->commonBytes;
    if (status == EFI_SUCCESS && gSpy->commonNothing) *Bytes = 0;
    return status;
  }
  gSpy->maps.push_back({Operation, reinterpret_cast<uint64_t>(Host), *Bytes});
  if (EFI_ERROR(gSpy->mapStatus)) return gSpy->mapStatus;
  const EFI_STATUS status = gSpy->realMap(This, Operation, Host, Bytes, Device, Mapping);
  if (status == EFI_SUCCESS && gSpy->mapNothing) *Bytes = 0;
  return status;
}

EFI_STATUS EFIAPI SpyUnmap(EFI_PCI_IO_PROTOCOL* This, VOID* Mapping) {
  gSpy->unmaps++;
  if (EFI_ERROR(gSpy->unmapStatus)) return gSpy->unmapStatus;
  if (gSpy->unmapFailures != 0) {
    gSpy->unmapFailures--;
    return EFI_DEVICE_ERROR;
  }
  return gSpy->realUnmap(This, Mapping);
}

class BltPlatformTest : public BltMappingTest {
 protected:
  void SetUp() override {
    BltMappingTest::SetUp();
    spy.realMap = board->PciIo()->Map;
    spy.realUnmap = board->PciIo()->Unmap;
    board->PciIo()->Map = SpyMap;
    board->PciIo()->Unmap = SpyUnmap;
    gSpy = &spy;
  }
  void TearDown() override {
    board->PciIo()->Map = spy.realMap;
    board->PciIo()->Unmap = spy.realUnmap;
    gSpy = nullptr;
    BltMappingTest::TearDown();
  }
  // What failed Unmaps left behind, released while the buffers they copy back to still live.
  void ReleaseLeftovers() {
    for (vx::BoardPciIo::Mapping& m : board->Board().mappings)
      if (m.live) spy.realUnmap(board->PciIo(), &m);
  }
  uint64_t Doorbells() const {
    uint64_t n = 0;
    for (const vx::TraceEvent& e : board->Trace())
      n += e.space == vx::TraceSpace::Pcie && e.write && (e.offset == 0x980 || e.offset == 0x9a0);
    return n;
  }
  PlatformSpy spy;
};

// The engine reaches host memory only through the driver's staging buffer,
// where the rows lie packed: rows with gaps between them take one mapping
// each way (a bounced bus-master write copies all of its mapped bytes back,
// so the caller's gaps are never in one).
TEST_F(BltPlatformTest, RowsWithGapsArePackedIntoOneStagingMapping) {
  std::vector<uint8_t> buffer(40 * 4 * 10, kUntouched);
  const uint64_t base = reinterpret_cast<uint64_t>(buffer.data());
  auto outside = [&](const MapCall& m) { return m.host + m.bytes <= base || m.host >= base + buffer.size(); };
  ASSERT_EQ(Blt(buffer, EfiBltVideoToBltBuffer, 0, 0, 1, 6, 7, 3, 160), EFI_SUCCESS);
  ASSERT_EQ(spy.maps.size(), 1u);
  EXPECT_TRUE(outside(spy.maps[0])) << "the caller's buffer mapped";
  EXPECT_EQ(spy.maps[0].operation, static_cast<uint32_t>(EfiPciIoOperationBusMasterWrite));
  EXPECT_EQ(spy.maps[0].bytes, 3u * 28);
  EXPECT_EQ(spy.unmaps, 1u);
  // The rows reached the caller, the gaps between them did not change.
  for (size_t row = 0; row < 10; row++) {
    for (size_t byte = 0; byte < 160; byte++) {
      const bool inRow = row >= 6 && row < 9 && byte >= 4 && byte < 32;
      if (!inRow) {
        ASSERT_EQ(buffer[row * 160 + byte], kUntouched) << row << "," << byte;
      }
    }
  }

  spy.maps.clear();
  ASSERT_EQ(Blt(buffer, EfiBltBufferToVideo, 3, 2, 0, 0, 5, 4, 160), EFI_SUCCESS);
  ASSERT_EQ(spy.maps.size(), 1u);
  EXPECT_EQ(spy.maps[0].operation, static_cast<uint32_t>(EfiPciIoOperationBusMasterRead));
  EXPECT_TRUE(outside(spy.maps[0])) << "the caller's buffer mapped";
  EXPECT_EQ(spy.maps[0].bytes, 4u * 20);
  for (uint64_t y = 0; y < 4; y++)
    EXPECT_EQ(0, std::memcmp(Video() + y * kWidth * 4, &buffer[(2 + y) * 160 + 12], 20)) << y;
}

// The staging buffer kept mapped: allocated and mapped as a common buffer by
// the first transfer, once for the controller, and given back by Stop. Where
// the platform refuses the allocation or the Map, or maps none of it, each
// transfer stages in pool memory mapped for it alone (the pages of a buffer
// the Map refused go back at once); a mapping shorter than asked serves the
// rectangles it holds, one that ends exactly with a rectangle among them.
TEST_F(BltPlatformTest, TheStagingBufferKeptMappedAndWhereThePlatformRefusesIt) {
  struct Case {
    const char* name;
    uint64_t failCall;  // PCI I/O call of the first transfer that fails (1: AllocateBuffer)
    EFI_STATUS commonStatus;
    uint64_t commonBytes;
    bool mapNothing;
    uint64_t keptBytes;  // what the kept buffer holds, 0: none kept
  };
  const Case cases[] = {
      {"kept", 0, EFI_SUCCESS, 0, false, blt::kStagingBytes},
      {"allocation refused", 1, EFI_SUCCESS, 0, false, 0},
      {"Map refused", 0, EFI_OUT_OF_RESOURCES, 0, false, 0},
      {"nothing mapped", 0, EFI_SUCCESS, 0, true, 0},
      {"mapped short", 0, EFI_SUCCESS, 1000, false, 1000},
      {"mapped just enough for the larger rectangle", 0, EFI_SUCCESS, 1216, false, 1216},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
    const size_t unbound = fw.LiveAllocations();
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    spy.commonStatus = c.commonStatus;
    spy.commonBytes = c.commonBytes;
    spy.commonNothing = c.mapNothing;
    spy.commonMaps.clear();
    spy.maps.clear();
    board->Faults().failPciIoCall = c.failCall;
    // A glyph (608 bytes) and a rectangle of 1,216 bytes, each way, twice.
    for (int round = 0; round < 2; round++) {
      for (const uint64_t rows : {19, 38}) {
        SCOPED_TRACE(rows);
        std::vector<uint8_t> glyph(8 * rows * 4);
        for (size_t i = 0; i < glyph.size(); i++) glyph[i] = static_cast<uint8_t>(i * 7 + round + c.failCall);
        const size_t mapsBefore = spy.maps.size();
        ASSERT_EQ(Blt(glyph, EfiBltBufferToVideo, 0, 0, 16, 16, 8, rows, 0), EFI_SUCCESS);
        std::vector<uint8_t> back(glyph.size());
        ASSERT_EQ(Blt(back, EfiBltVideoToBltBuffer, 16, 16, 0, 0, 8, rows, 0), EFI_SUCCESS);
        EXPECT_EQ(back, glyph);
        EXPECT_EQ(spy.maps.size() - mapsBefore, glyph.size() <= c.keptBytes ? 0u : 2u) << "per-call Maps";
      }
    }
    EXPECT_EQ(spy.commonMaps.size(), c.failCall == 0 ? 1u : 0u) << "one try for the controller";
    // A mapping of nothing serves no rectangle and goes back at Stop.
    EXPECT_EQ(board->Board().counters.liveCommonBuffers, c.keptBytes != 0 || c.mapNothing ? 1u : 0u);
    EXPECT_EQ(board->Board().counters.liveMappings, 0u);
    ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
    EXPECT_EQ(board->Board().counters.liveCommonBuffers, 0u);
    EXPECT_EQ(fw.LiveAllocations(), unbound) << "the staging buffer's pages left";
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
  }
}

// Behind a bounce buffer the pixels reach the driver only at Unmap: an Unmap
// that keeps failing is a transfer that did not happen. The mapping is held
// (with the staging buffer it copies back to) and given back by the next
// call once the platform takes it; so is one of a transfer from the caller.
TEST_F(BltPlatformTest, AFinalUnmapFailureIsReportedAndRetriedLater) {
  ASSERT_TRUE(board->ApplyFaultWords("bounce"));
  std::vector<uint8_t> buffer(8 * 8 * 4, kUntouched);
  std::vector<uint8_t> small(4 * 4, kUntouched);
  const size_t live = fw.LiveAllocations();
  struct Case {
    EFI_GRAPHICS_OUTPUT_BLT_OPERATION op;
    UINTN w, h, delta;
    uint64_t unmaps;
  };
  // Row by row, the first row's failure ends the call.
  for (const Case& c : {Case{EfiBltVideoToBltBuffer, 8, 8, 0, 2}, Case{EfiBltBufferToVideo, 8, 8, 0, 2},
                        Case{EfiBltVideoToBltBuffer, 4, 4, 32, 2}}) {
    SCOPED_TRACE(c.op);
    spy.unmaps = 0;
    spy.maps.clear();
    spy.unmapStatus = EFI_DEVICE_ERROR;
    std::fill(buffer.begin(), buffer.end(), kUntouched);
    EXPECT_EQ(Blt(buffer, c.op, 0, 0, 0, 0, c.w, c.h, c.delta), EFI_DEVICE_ERROR);
    EXPECT_EQ(buffer, std::vector<uint8_t>(8 * 8 * 4, kUntouched));
    EXPECT_EQ(spy.unmaps, c.unmaps) << "one retry";
    EXPECT_EQ(spy.maps.size(), 1u);
    EXPECT_EQ(board->Board().counters.liveMappings, 1u);
    // Still refused: the next call tries once more and keeps it.
    EXPECT_EQ(Blt(small, EfiBltBufferToVideo, 0, 0, 0, 0, 1, 1, 0), EFI_DEVICE_ERROR);
    EXPECT_GE(board->Board().counters.liveMappings, 1u);
    // Taken: the next call gives it back first, then works.
    spy.unmapStatus = EFI_SUCCESS;
    EXPECT_EQ(Blt(small, EfiBltBufferToVideo, 0, 0, 0, 0, 1, 1, 0), EFI_SUCCESS);
    EXPECT_EQ(board->Board().counters.liveMappings, 0u);
    EXPECT_EQ(fw.LiveAllocations(), live);
  }
}

// Stop gives the staging buffer kept mapped back: an Unmap refused once is
// tried again and the pages go; refused twice, the platform keeps the
// mapping, and the pages it reaches stay allocated rather than freed under it.
TEST_F(BltPlatformTest, StopGivesTheStagingBufferBackOrKeepsWhatTheMappingReaches) {
  spy.commonStatus = EFI_SUCCESS;
  for (const uint64_t refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
    const size_t unbound = fw.LiveAllocations();
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
    std::vector<uint8_t> glyph(8 * 19 * 4, kUntouched);
    ASSERT_EQ(Blt(glyph, EfiBltBufferToVideo, 0, 0, 0, 0, 8, 19, 0), EFI_SUCCESS);
    ASSERT_EQ(board->Board().counters.liveCommonBuffers, 1u);
    const uint64_t unmaps = spy.unmaps;
    spy.unmapFailures = refusals;
    ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
    EXPECT_EQ(spy.unmaps - unmaps, 2u);
    if (refusals == 1) {
      EXPECT_EQ(board->Board().counters.liveCommonBuffers, 0u);
      EXPECT_EQ(fw.LiveAllocations(), unbound);
    } else {
      EXPECT_EQ(board->Board().counters.liveCommonBuffers, 1u);
      EXPECT_EQ(fw.LiveAllocations(), unbound + 1) << "the pages the mapping still reaches";
      for (vx::BoardPciIo::Mapping& m : board->Board().mappings) {
        if (m.live) {
          const uint64_t pages = m.hostAddress;
          ReleaseLeftovers();
          ASSERT_EQ(board->PciIo()->FreeBuffer(board->PciIo(), 16, reinterpret_cast<VOID*>(pages)),
                    EFI_SUCCESS);
          break;
        }
      }
    }
    ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
    gop = GopOf(board->Controller());
  }
}

// Mappings the platform would not take back fill the driver's table of held
// mappings: the next call then maps nothing and fails (one more could not be
// kept, and would be lost for good), until the platform takes them back; the
// next call then gives them all back first and works.
TEST_F(BltPlatformTest, AFullTableOfHeldMappingsRefusesTheNextCallUntilItEmpties) {
  std::vector<uint8_t> buffer(8 * 8 * 4, kUntouched);
  spy.unmapStatus = EFI_DEVICE_ERROR;
  for (uint64_t held = 1; held <= kHeldMappings; held++) {
    EXPECT_EQ(Blt(buffer, EfiBltBufferToVideo, 0, 0, 0, 0, 8, 8, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(board->Board().counters.liveMappings, held);
  }
  spy.maps.clear();
  EXPECT_EQ(Blt(buffer, EfiBltBufferToVideo, 0, 0, 0, 0, 8, 8, 0), EFI_DEVICE_ERROR);
  EXPECT_TRUE(spy.maps.empty()) << "mapped with no room to hold the mapping";
  EXPECT_EQ(board->Board().counters.liveMappings, uint64_t{kHeldMappings});
  spy.unmapStatus = EFI_SUCCESS;
  EXPECT_EQ(Blt(buffer, EfiBltBufferToVideo, 0, 0, 0, 0, 8, 8, 0), EFI_SUCCESS);
  EXPECT_EQ(board->Board().counters.liveMappings, 0u);
}

// Stop gives back what the platform refused to release during a call.
TEST_F(BltPlatformTest, StopReleasesAMappingTheCallCouldNotGiveBack) {
  std::vector<uint8_t> buffer(8 * 8 * 4, kUntouched);
  spy.unmapStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Blt(buffer, EfiBltVideoToBltBuffer, 0, 0, 0, 0, 8, 8, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(board->Board().counters.liveMappings, 1u);
  spy.unmapStatus = EFI_SUCCESS;
  ASSERT_EQ(fw.DisconnectController(board->Controller()), EFI_SUCCESS);
  EXPECT_EQ(board->Board().counters.liveMappings, 0u);
  ASSERT_EQ(fw.ConnectController(board->Controller()), EFI_SUCCESS);
}

// A channel write that fails would start the engine with the size or an
// address of the previous transfer: the line is not started.
TEST_F(BltMappingTest, AChannelThatCouldNotBeProgrammedIsNotStarted) {
  std::vector<uint8_t> buffer(16 * 4 * 4, kUntouched);
  const std::vector<uint8_t> screen = Screen();
  // Map, then enable, mask, select, control, size: the size write fails.
  for (uint32_t op : {EfiBltVideoToBltBuffer, EfiBltBufferToVideo}) {
    const uint64_t transfers = board->Chip().Counters().dmaTransfers;
    board->Faults().failPciIoCall = 6;
    EXPECT_EQ(Blt(buffer, op, 0, 0, 0, 0, 16, 4, 0), EFI_DEVICE_ERROR) << op;
    EXPECT_EQ(board->Chip().Counters().dmaTransfers, transfers) << op;
  }
  EXPECT_TRUE(Screen() == screen);
  EXPECT_EQ(buffer, std::vector<uint8_t>(16 * 4 * 4, kUntouched));
  // The next call draws.
  ASSERT_EQ(Blt(buffer, EfiBltVideoToBltBuffer, 0, 0, 0, 0, 16, 4, 0), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buffer.data(), Video(), 64), 0);
}

// A done bit that stays set would let the next line's wait pass while that
// line still runs, into a row mapping that is released at once.
EFI_STATUS(EFIAPI* gRealMemWrite)
(EFI_PCI_IO_PROTOCOL*, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID*) = nullptr;
uint64_t gClearWritesToFail = 0;

EFI_STATUS EFIAPI ClearFailingMemWrite(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                                       UINT64 Offset, UINTN Count, VOID* Buffer) {
  if (Offset == 0x9c8 && gClearWritesToFail > 0) {
    gClearWritesToFail--;
    return EFI_DEVICE_ERROR;
  }
  return gRealMemWrite(This, Width, Bar, Offset, Count, Buffer);
}

TEST_F(BltMappingTest, ADoneBitThatCouldNotBeClearedIsADeviceError) {
  gRealMemWrite = board->PciIo()->Mem.Write;
  board->PciIo()->Mem.Write = ClearFailingMemWrite;
  gClearWritesToFail = 1;
  std::vector<uint8_t> buffer(64 * 4 * 4, kUntouched);
  EXPECT_EQ(Blt(buffer, EfiBltVideoToBltBuffer, 0, 0, 0, 0, 16, 4, 256), EFI_DEVICE_ERROR);
  uint64_t doorbells = 0;
  for (const vx::TraceEvent& e : board->Trace())
    doorbells += e.space == vx::TraceSpace::Pcie && e.write && e.offset == 0x980;
  EXPECT_EQ(doorbells, 1u) << "the next row is not started";
  EXPECT_EQ(buffer, std::vector<uint8_t>(64 * 4 * 4, kUntouched))
      << "rows of an unfinished transfer copied out";
  board->PciIo()->Mem.Write = gRealMemWrite;
}

// ---- Descriptor lists through several mappings -------------------------------

class BltTallMappingTest : public BltMappingTest {
 protected:
  static constexpr uint32_t kTallWidth = 16, kTallHeight = 2100;
  void UseTallScreen() {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = kTallWidth;
    info.VerticalResolution = kTallHeight;
    info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    info.PixelsPerScanLine = kTallWidth;
    ASSERT_EQ(SetBltFrameBuffer(gop->Mode->FrameBufferBase, &info), EFI_SUCCESS);
  }
  // Doorbells rung with the channel set to list transfers (the fast profile
  // sets a channel up once for several lists in a row).
  uint64_t ListTransfers() const {
    uint64_t n = 0;
    bool list = false;
    for (const vx::TraceEvent& e : board->Trace()) {
      if (e.space != vx::TraceSpace::Pcie || !e.write) continue;
      if (e.offset == 0xa70) list = e.value == 0x4000308;
      n += list && (e.offset == 0x9a0 || e.offset == 0x980);
    }
    return n;
  }
};

TEST_F(BltTallMappingTest, ATallRectangleIsMovedWhateverTheMappingsCover) {
  UseTallScreen();
  struct Case {
    const char* faults;
    uint64_t lists, fastLists;
  };
  // 2100 lines of 64 bytes: one list with one mapping; 128 KiB mappings give
  // a list of 2048 lines and 52 lines behind them (single transfers); 10000-
  // byte mappings split lines and give single transfers only. The fast
  // profile lists at most 128 lines at a time: 17 lists for the one mapping,
  // 16 and 1 for the 128 KiB ones, 2 for each 10000-byte mapping's 157 or 158
  // lines and 1 for the 70 of the last.
  const Case cases[] = {{"bounce", 1, 17}, {"map-short:131072", 1, 17}, {"bounce,map-short:10000", 0, 27}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    ASSERT_TRUE(board->ApplyFaultWords(std::string("none,") + c.faults));
    std::vector<uint8_t> buffer(size_t{kTallWidth} * kTallHeight * 4);
    for (size_t i = 0; i < buffer.size(); i++) buffer[i] = static_cast<uint8_t>(i * 13 + 1);
    board->ClearTrace();
    ASSERT_EQ(Blt(buffer, EfiBltBufferToVideo, 0, 0, 0, 0, kTallWidth, kTallHeight, 0), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(Video(), buffer.data(), buffer.size()), 0);
    EXPECT_EQ(ListTransfers(), kFastPaths ? c.fastLists : c.lists);

    std::vector<uint8_t> back(buffer.size() + 64, kUntouched);
    ASSERT_EQ(Blt(back, EfiBltVideoToBltBuffer, 0, 0, 0, 0, kTallWidth, kTallHeight, 0), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(back.data(), buffer.data(), buffer.size()), 0);
    EXPECT_EQ(back.back(), kUntouched);
  }
}

}  // namespace
