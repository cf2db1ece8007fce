// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated board: the PCI I/O protocol over the chip model, its faults,
// the access trace, DMA through mappings and the scanout picture.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/board/FaultWords.h"
#include "sim/board/SimBoard.h"
#include "uefi/Guids.h"
#include "uefi/Library/UefiLib.h"
#include "uefi/Protocol/GraphicsOutput.h"

namespace {

using sim::BoardOptions;
using sim::Firmware;
using sim::SimBoard;
using vx::Board;

// Tests a simulated PCI display board from two sides: through the PCI I/O protocol that a driver
// calls, and directly through the chip model, its video memory, counters, trace and fault
// switches. The BoardTest fixture keeps one firmware per test and puts a board on it. Boot or
// BootAtPowerOn has to run before a helper uses io_, and a test that boots again drops the old
// board first. The DMA tests pass a host buffer through Map, hand the resulting device address to
// the engine with RunDma, and judge the outcome by comparing memory and reading the fault counts.
constexpr uint32_t kDeviceEnable = 0x718;  // I/O, memory, bus master, VGA memory, VGA I/O
// The low three bits of this register enable I/O decoding, memory decoding and bus mastering,
// which is why the tests mask it with 7.
constexpr uint32_t kCommandRegister = 0x04;

BoardOptions Options(Board board, uint32_t registerBarMiB = 32) {
  BoardOptions options;
  options.board = board;
  options.registerBarMiB = registerBarMiB;
  return options;
}

class BoardTest : public ::testing::Test {
 protected:
  // The board at power-on: the command register 0, nothing decodes.
  void BootAtPowerOn(const BoardOptions& options) {
    // The assignment builds the new board before it destroys the one board_ holds. A test that
    // boots more than once therefore calls board_.reset() first, so that two boards do not share
    // firmware_ for a moment.
    board_ = std::make_unique<SimBoard>(firmware_, options);
    // Borrowed from the board: the pointer is stale once board_ is reset, until the next boot sets
    // it again.
    io_ = board_->PciIo();
  }
  // Memory decoding and bus mastering on, as a driver's Start turns them on;
  // the counters and the trace start from there.
  void Boot(const BoardOptions& options) {
    BootAtPowerOn(options);
    ASSERT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationEnable, kDeviceEnable, nullptr), EFI_SUCCESS);
    board_->Board().counters = vx::BoardCounters{};
    board_->ClearTrace();
  }

  uint32_t Config(uint32_t offset, EFI_PCI_IO_PROTOCOL_WIDTH width = EfiPciIoWidthUint32) {
    // A narrow read fills just the low bytes, so the rest of this preset has to be masked off
    // below. A 16-bit read of 0x5310 leaves 0xdead5310, which the mask turns into 0x5310.
    uint32_t value = 0xdeadbeef;
    EXPECT_EQ(io_->Pci.Read(io_, width, offset, 1, &value), EFI_SUCCESS);
    if (width == EfiPciIoWidthUint16) value &= 0xffff;
    if (width == EfiPciIoWidthUint8) value &= 0xff;
    return value;
  }
  // Returns the status instead of checking it, so that the caller decides how to test it. The bar
  // argument is a PCI I/O index, not a configuration-header slot.
  EFI_STATUS Write32(uint8_t bar, uint64_t offset, uint32_t value) {
    return io_->Mem.Write(io_, EfiPciIoWidthUint32, bar, offset, 1, &value);
  }
  uint32_t Read32(uint8_t bar, uint64_t offset) {
    uint32_t value = 0;
    EXPECT_EQ(io_->Mem.Read(io_, EfiPciIoWidthUint32, bar, offset, 1, &value), EFI_SUCCESS);
    return value;
  }
  // Translates the chip's register BAR slot into the PCI I/O index, because the two differ on the
  // 64-bit board: slot 3 is index 2 there. The helper returns void because ASSERT_EQ can be used
  // only in functions without a return value; Config and Read32 return one and so use EXPECT_EQ.
  void WriteReg(uint32_t reg, uint32_t value) {
    ASSERT_EQ(Write32(board_->Board().PciIoBarIndex(board_->Chip().RegisterBarIndex()), reg, value),
              EFI_SUCCESS);
  }
  void WritePcie(uint32_t reg, uint32_t value) {
    ASSERT_EQ(Write32(board_->Board().PciIoBarIndex(board_->Chip().PcieBarIndex()), reg, value), EFI_SUCCESS);
  }
  // Copies from the chip's memory directly, past the protocol. It adds no trace event, does not
  // advance a pending call fault, and still shows the real contents while the device is gone.
  uint32_t VideoDword(uint64_t offset) {
    uint32_t value;
    std::memcpy(&value, board_->Chip().VideoMemory() + offset, 4);
    return value;
  }
  uint64_t Attributes(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION op) {
    // Starts at all ones, so a call that reports success without writing the result cannot pass
    // for an empty attribute set.
    uint64_t result = ~0ull;
    EXPECT_EQ(io_->Attributes(io_, op, 0, &result), EFI_SUCCESS);
    return result;
  }
  std::vector<std::string> TraceLines() {
    std::vector<std::string> lines;
    for (const vx::TraceEvent& e : board_->Trace()) lines.push_back(SimBoard::FormatEvent(e));
    return lines;
  }

  // Declared before board_ and therefore destroyed after it: the board is built on this firmware
  // and takes its handle off it when it goes.
  Firmware firmware_;
  std::unique_ptr<SimBoard> board_;
  EFI_PCI_IO_PROTOCOL* io_ = nullptr;
};

// ---- Configuration space ----------------------------------------------------

struct BarDword {
  uint32_t offset;
  uint32_t address;  // BAR dword without its type bits
  // Tells whether bit 2 of the dword is set, the mark of a 64-bit memory BAR. The upper dword of
  // such a BAR holds address bits instead, so the entry for 0x14 on the 64-bit board expects 0 and
  // false: the video BAR lies below 4 GiB.
  bool is64;
};

struct ConfigCase {
  const char* name;
  Board board;
  std::vector<BarDword> bars;
};

TEST_F(BoardTest, ConfigSpaceShowsIdsAndBarsOfEachBoard) {
  const ConfigCase cases[] = {
      {"Bar64",
       Board::Bar64,
       {{0x10, 0xC0000000, true}, {0x14, 0, false}, {0x18, 0xAFFF0000, false}, {0x1c, 0xB0000000, true}}},
      {"Bar32",
       Board::Bar32,
       {{0x10, 0xC0000000, false}, {0x14, 0xB0000000, false}, {0x1c, 0xAFFF0000, false}}},
      {"Embedded",
       Board::Embedded,
       {{0x10, 0xC0000000, false}, {0x18, 0xB0000000, false}, {0x20, 0xAFFF0000, false}}},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous board before Boot constructs the next one on the same firmware.
    board_.reset();
    Boot(Options(c.board));
    // The dword holds the device ID in its upper half and the vendor ID in its lower half. Reading
    // 16 bits at offset 2 thus gives 0x5310, and the single byte at offset 1 is the high byte of
    // 0xF0C5.
    EXPECT_EQ(Config(0x00), 0x5310F0C5u);
    EXPECT_EQ(Config(0x02, EfiPciIoWidthUint16), 0x5310u);
    EXPECT_EQ(Config(0x01, EfiPciIoWidthUint8), 0xF0u);
    for (const BarDword& bar : c.bars) {
      SCOPED_TRACE(bar.offset);
      // The low four bits are type bits, not address. They are masked off for the address check,
      // then bit 0 (memory or I/O) and bit 2 (64-bit) are tested on their own.
      const uint32_t dword = Config(bar.offset);
      EXPECT_EQ(dword & 0xFFFFFFF0u, bar.address);
      EXPECT_EQ(dword & 0x1u, 0u);  // memory space
      EXPECT_EQ((dword & 0x4u) != 0, bar.is64);
    }
  }
}

TEST_F(BoardTest, ConfigSpaceCarriesGivenIds) {
  BoardOptions options = Options(Board::Bar32);
  options.vendorId = 0x1234;
  options.deviceId = 0xABCD;
  Boot(options);
  EXPECT_EQ(Config(0x00), 0xABCD1234u);
}

TEST_F(BoardTest, ConfigAccessChecksWidthAlignmentAndBounds) {
  Boot(Options(Board::Bar64));
  // Four dwords are enough for the largest read that succeeds, the FIFO case with a count of 4.
  uint32_t buffer[4] = {};
  struct Case {
    EFI_PCI_IO_PROTOCOL_WIDTH width;
    uint32_t offset;
    UINTN count;
    EFI_STATUS status;
  };
  // An access has to end within 256 bytes: one dword at 252 ends at 256 and fits, two would end at
  // 260. Running out of bounds gives EFI_UNSUPPORTED, while a misaligned offset or a width that
  // configuration space does not take gives EFI_INVALID_PARAMETER.
  const Case cases[] = {
      {EfiPciIoWidthUint8, 255, 1, EFI_SUCCESS},          {EfiPciIoWidthUint32, 252, 1, EFI_SUCCESS},
      {EfiPciIoWidthUint32, 252, 2, EFI_UNSUPPORTED},     {EfiPciIoWidthUint8, 256, 1, EFI_UNSUPPORTED},
      {EfiPciIoWidthFifoUint32, 252, 4, EFI_SUCCESS},  // the address does not advance
      {EfiPciIoWidthUint32, 2, 1, EFI_INVALID_PARAMETER}, {EfiPciIoWidthUint16, 1, 1, EFI_INVALID_PARAMETER},
      {EfiPciIoWidthUint64, 0, 1, EFI_INVALID_PARAMETER}, {EfiPciIoWidthMaximum, 0, 1, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "width " << c.width << " offset " << c.offset << " count " << c.count);
    EXPECT_EQ(io_->Pci.Read(io_, c.width, c.offset, c.count, buffer), c.status);
  }
  // Width, offset and count are valid here, so the refusal can come only from the null buffer.
  EXPECT_EQ(io_->Pci.Read(io_, EfiPciIoWidthUint32, 0, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(BoardTest, ConfigFifoRepeatsOneOffsetAndFillKeepsTheLastValue) {
  Boot(Options(Board::Bar64));
  // A FIFO read stays on one offset and advances through the buffer, so the three elements receive
  // the same ID dword.
  uint32_t fifo[3] = {};
  ASSERT_EQ(io_->Pci.Read(io_, EfiPciIoWidthFifoUint32, 0, 3, fifo), EFI_SUCCESS);
  EXPECT_EQ(fifo[0], 0x5310F0C5u);
  EXPECT_EQ(fifo[2], 0x5310F0C5u);
  // A fill read does the reverse: it walks offsets 0x10, 0x14, 0x18 and 0x1c but stores each value
  // in fill[0], where the last one remains. The second element is a guard that shows the buffer
  // position did not advance.
  uint32_t fill[2] = {0, 0x55555555};
  ASSERT_EQ(io_->Pci.Read(io_, EfiPciIoWidthFillUint32, 0x10, 4, fill), EFI_SUCCESS);
  EXPECT_EQ(fill[0] & 0xFFFFFFF0u, 0xB0000000u);  // BAR 3, the last of the four
  EXPECT_EQ(fill[1], 0x55555555u);
}

// ---- Memory space -------------------------------------------------------------

TEST_F(BoardTest, MemAccessChecksBarWidthAlignmentAndBounds) {
  // The smaller register BAR makes 16 MiB the first offset beyond its end, which one of the cases
  // below uses.
  Boot(Options(Board::Bar64, 16));
  uint64_t buffer[4] = {};
  struct Case {
    const char* name;
    EFI_PCI_IO_PROTOCOL_WIDTH width;
    uint8_t bar;
    uint64_t offset;
    UINTN count;
    EFI_STATUS status;
  };
  // Video memory takes bytes and qwords, while the register BAR and the PCIe block refuse the
  // other widths tried here with EFI_UNSUPPORTED. The last video dword starts at 0x7FFFFFC; a
  // second one would end at 0x8000004, past the 128 MiB. A BAR index without a BAR behind it gives
  // EFI_INVALID_PARAMETER instead.
  const Case cases[] = {
      {"last vram dword", EfiPciIoWidthUint32, 0, (128u << 20) - 4, 1, EFI_SUCCESS},
      {"past vram end", EfiPciIoWidthUint32, 0, (128u << 20) - 4, 2, EFI_UNSUPPORTED},
      {"vram qword", EfiPciIoWidthUint64, 0, 8, 1, EFI_SUCCESS},
      {"vram byte", EfiPciIoWidthUint8, 0, 3, 1, EFI_SUCCESS},
      {"misaligned", EfiPciIoWidthUint32, 0, 2, 1, EFI_INVALID_PARAMETER},
      // PCI I/O numbers BARs: registers (slots 3 and 4) are index 2, the PCIe block (slot 2) index 1.
      {"register byte", EfiPciIoWidthUint8, 2, 0x400000, 1, EFI_UNSUPPORTED},
      {"register qword", EfiPciIoWidthUint64, 2, 0x400000, 1, EFI_UNSUPPORTED},
      {"past 16 MiB register BAR", EfiPciIoWidthUint32, 2, 16u << 20, 1, EFI_UNSUPPORTED},
      {"pcie byte", EfiPciIoWidthUint8, 1, 0x900, 1, EFI_UNSUPPORTED},
      {"no BAR 3 (slot 5)", EfiPciIoWidthUint32, 3, 0, 1, EFI_INVALID_PARAMETER},
      {"no BAR 5", EfiPciIoWidthUint32, 5, 0, 1, EFI_INVALID_PARAMETER},
      {"no BAR 6", EfiPciIoWidthUint32, 6, 0, 1, EFI_INVALID_PARAMETER},
      {"bad width", EfiPciIoWidthMaximum, 0, 0, 1, EFI_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reads and writes go through the same table, so both directions have to apply the same checks
    // and return the same status.
    EXPECT_EQ(io_->Mem.Read(io_, c.width, c.bar, c.offset, c.count, buffer), c.status);
    EXPECT_EQ(io_->Mem.Write(io_, c.width, c.bar, c.offset, c.count, buffer), c.status);
  }
  EXPECT_EQ(io_->Mem.Read(io_, EfiPciIoWidthUint32, 0, 0, 1, nullptr), EFI_INVALID_PARAMETER);
  // The buffer and width are valid, so this shows that port I/O itself is refused, in both
  // directions.
  EXPECT_EQ(io_->Io.Read(io_, EfiPciIoWidthUint32, 0, 0, 1, buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(io_->Io.Write(io_, EfiPciIoWidthUint32, 0, 0, 1, buffer), EFI_UNSUPPORTED);
}

TEST_F(BoardTest, VideoMemoryTakesEveryWidthAndMode) {
  Boot(Options(Board::Bar32));
  const uint8_t* vram = board_->Chip().VideoMemory();
  // The first element goes to the lower address, so it becomes the low half of the dword: 0x1122
  // then 0x3344 reads back as 0x33441122.
  uint16_t halves[2] = {0x1122, 0x3344};
  ASSERT_EQ(io_->Mem.Write(io_, EfiPciIoWidthUint16, 0, 0x100, 2, halves), EFI_SUCCESS);
  EXPECT_EQ(VideoDword(0x100), 0x33441122u);

  // Written as one qword and read back as bytes, which shows the little-endian layout: byte 0 is
  // 0x08 and byte 7 is 0x01.
  uint64_t qword = 0x0102030405060708ull;
  ASSERT_EQ(io_->Mem.Write(io_, EfiPciIoWidthUint64, 0, 0x200, 1, &qword), EFI_SUCCESS);
  uint8_t bytes[8] = {};
  ASSERT_EQ(io_->Mem.Read(io_, EfiPciIoWidthUint8, 0, 0x200, 8, bytes), EFI_SUCCESS);
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[7], 0x01);

  // The three values go to the same offset 0x300, so the last one, 3, stays there and 0x304 keeps
  // the zero of fresh video memory.
  uint32_t sequence[3] = {1, 2, 3};
  ASSERT_EQ(io_->Mem.Write(io_, EfiPciIoWidthFifoUint32, 0, 0x300, 3, sequence), EFI_SUCCESS);
  EXPECT_EQ(VideoDword(0x300), 3u);
  EXPECT_EQ(VideoDword(0x304), 0u);

  // A fill write repeats one source element over advancing offsets: five bytes cover 0x400 to
  // 0x404, and 0x405 has to stay untouched.
  uint8_t pattern = 0xA5;
  ASSERT_EQ(io_->Mem.Write(io_, EfiPciIoWidthFillUint8, 0, 0x400, 5, &pattern), EFI_SUCCESS);
  EXPECT_EQ(vram[0x404], 0xA5);
  EXPECT_EQ(vram[0x405], 0x00);
}

TEST_F(BoardTest, FillWriteClearsVideoMemoryAsOneTraceEvent) {
  Boot(Options(Board::Bar64));
  // The fill covers 0x100000 dwords, that is 0x400000 bytes. Four more bytes are marked here, so
  // the dword at 0x400000 shows whether the fill stops where it should.
  std::memset(board_->Chip().VideoMemory(), 0xEE, 0x400004);
  board_->ClearTrace();
  uint32_t zero = 0;
  ASSERT_EQ(io_->Mem.Write(io_, EfiPciIoWidthFillUint32, 0, 0, 0x100000, &zero), EFI_SUCCESS);
  EXPECT_EQ(VideoDword(0), 0u);
  EXPECT_EQ(VideoDword(0x3FFFFC), 0u);
  EXPECT_EQ(VideoDword(0x400000), 0xEEEEEEEEu);
  // The trace folds the whole fill into one event with a repeat count, 0x100000 printed in decimal
  // as x1048576.
  ASSERT_EQ(board_->Trace().size(), 1u);
  EXPECT_TRUE(board_->Trace()[0].fill);
  EXPECT_EQ(board_->FormatTrace(), "vram W 0x00000000 0x00000000 x1048576\n");
  // Unlike the trace, this counter goes up by the number of elements written, not by calls.
  EXPECT_EQ(board_->Board().counters.memWrites, 0x100000u);
}

TEST_F(BoardTest, CopyMemMovesOverlappingVideoRanges) {
  Boot(Options(Board::Bar64));
  uint32_t values[4] = {10, 20, 30, 40};
  ASSERT_EQ(io_->Mem.Write(io_, EfiPciIoWidthUint32, 0, 0x1000, 4, values), EFI_SUCCESS);
  // The ranges overlap, with the destination one dword above the source. A plain ascending copy
  // would overwrite each source dword before reading it and spread 10 over the range; the 40
  // arriving at 0x1010 shows that the source values survived.
  ASSERT_EQ(io_->CopyMem(io_, EfiPciIoWidthUint32, 0, 0x1004, 0, 0x1000, 4), EFI_SUCCESS);
  EXPECT_EQ(VideoDword(0x1000), 10u);
  EXPECT_EQ(VideoDword(0x1004), 10u);
  EXPECT_EQ(VideoDword(0x1010), 40u);
  // The source is in range, but the second destination dword would lie past the end of video
  // memory.
  EXPECT_EQ(io_->CopyMem(io_, EfiPciIoWidthUint32, 0, (128u << 20) - 4, 0, 0, 2), EFI_UNSUPPORTED);
}

TEST_F(BoardTest, PollMemEndsOnMatchOrAfterBoundedReads) {
  Boot(Options(Board::Bar64));
  ASSERT_EQ(Write32(0, 0x80, 0x12345601), EFI_SUCCESS);
  uint64_t result = 0;
  // The comparison uses the masked value, 0x12345601 & 0xFF = 0x01, but the result hands back the
  // full dword.
  EXPECT_EQ(io_->PollMem(io_, EfiPciIoWidthUint32, 0, 0x80, 0xFF, 0x01, 1000000, &result), EFI_SUCCESS);
  EXPECT_EQ(result, 0x12345601u);

  board_->ClearTrace();
  // The value cannot match, and the delay is the largest possible. The poll has to end by its own
  // limit on reads, and since each read leaves a trace event, the trace size gives their number.
  EXPECT_EQ(io_->PollMem(io_, EfiPciIoWidthUint32, 0, 0x80, 0xFF, 0x02, ~0ull, &result), EFI_TIMEOUT);
  EXPECT_EQ(board_->Trace().size(), vx::BoardPciIo::kMaxPollReads);
  EXPECT_EQ(io_->PollMem(io_, EfiPciIoWidthUint32, 0, 0x80, 0xFF, 0x02, 0, &result), EFI_TIMEOUT);
  // The masked value would match at once, so the refusal is due to the fill width: a poll takes
  // plain widths.
  EXPECT_EQ(io_->PollMem(io_, EfiPciIoWidthFillUint32, 0, 0x80, 0xFF, 0x01, 0, &result),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(io_->PollIo(io_, EfiPciIoWidthUint32, 0, 0, 0, 0, 0, &result), EFI_UNSUPPORTED);
}

// ---- BAR descriptors --------------------------------------------------------

struct DescriptorCase {
  const char* name;
  Board board;
  uint32_t registerBarMiB;
  // The PCI I/O index handed to GetBarAttributes, not the configuration-header slot.
  uint8_t bar;
  // The address width of the BAR in bits: 64 for the 64-bit BARs, 32 for the others.
  uint64_t granularity;
  uint64_t min;
  uint64_t length;
  bool prefetchable;
};

TEST_F(BoardTest, BarDescriptorsDescribeEachBoard) {
  const DescriptorCase cases[] = {
      {"Bar64 video", Board::Bar64, 32, 0, 64, 0xC0000000, 0x8000000, true},
      {"Bar64 registers", Board::Bar64, 32, 2, 64, 0xB0000000, 0x2000000, false},
      {"Bar64 16 MiB registers", Board::Bar64, 16, 2, 64, 0xB0000000, 0x1000000, false},
      {"Bar64 PCIe block", Board::Bar64, 32, 1, 32, 0xAFFF0000, 0x10000, false},
      {"Bar32 video", Board::Bar32, 32, 0, 32, 0xC0000000, 0x8000000, true},
      {"Bar32 registers", Board::Bar32, 16, 1, 32, 0xB0000000, 0x1000000, false},
      {"Embedded video", Board::Embedded, 32, 0, 32, 0xC0000000, 0x4000000, true},
      {"Embedded registers", Board::Embedded, 32, 2, 32, 0xB0000000, 0x2000000, false},
  };
  for (const DescriptorCase& c : cases) {
    SCOPED_TRACE(c.name);
    board_.reset();
    Boot(Options(c.board, c.registerBarMiB));
    // GetBarAttributes gives the caller a pool allocation to free. The count taken here, after
    // Boot, is the level that FreePool has to restore.
    const size_t live = firmware_.LiveAllocations();
    VOID* resources = nullptr;
    ASSERT_EQ(io_->GetBarAttributes(io_, c.bar, nullptr, &resources), EFI_SUCCESS);
    ASSERT_TRUE(firmware_.IsLiveAllocation(resources));
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d;
    std::memcpy(&d, resources, sizeof d);
    const uint8_t* end = static_cast<const uint8_t*>(resources) + sizeof d;
    // 0x8A is the ACPI QWORD address space descriptor. Its length field leaves out the 3-byte
    // header: 0x2B is 43 bytes, 46 in total.
    EXPECT_EQ(d.Desc, 0x8A);
    EXPECT_EQ(d.Len, 0x2B);
    EXPECT_EQ(d.ResType, 0);
    EXPECT_EQ(d.AddrSpaceGranularity, c.granularity);
    EXPECT_EQ(d.AddrRangeMin, c.min);
    // The maximum is the last address inside the BAR: 0xB0000000 with length 0x2000000 ends at
    // 0xB1FFFFFF.
    EXPECT_EQ(d.AddrRangeMax, c.min + c.length - 1);
    EXPECT_EQ(d.AddrLen, c.length);
    // Bits 1 and 2 hold the ACPI memory attribute; both set means prefetchable memory, which the
    // table expects for the video BARs.
    EXPECT_EQ(d.SpecificFlag & 0x06, c.prefetchable ? 0x06 : 0);
    // An ACPI end tag has to follow directly, because a reader walks the list until it meets one.
    // Its second byte is the checksum, here 0.
    EXPECT_EQ(end[0], 0x79);
    EXPECT_EQ(end[1], 0);
    EXPECT_EQ(firmware_.BootServices()->FreePool(resources), EFI_SUCCESS);
    EXPECT_EQ(firmware_.LiveAllocations(), live);
  }
}

// A platform's PCI bus driver numbers BARs, not configuration-header slots:
// a 64-bit BAR is one PCI I/O index for its two slots, so on the 64-bit board
// every BAR after the video BAR has an index one below its slot.
TEST_F(BoardTest, PciIoNumbersBarsAsThePlatformsBusDriverDoes) {
  struct Case {
    Board board;
    uint64_t length[6];  // of PCI I/O BAR index 0 to 5, 0: no BAR there
  };
  // On the 64-bit board slots 0 and 1 become index 0, slot 2 index 1, and slots 3 and 4 index 2.
  // On the other two boards the index equals the slot, so the embedded board, with BARs in slots
  // 0, 2 and 4, has gaps at 1 and 3.
  const Case cases[] = {
      {Board::Bar64, {0x8000000, 0x10000, 0x2000000, 0, 0, 0}},
      {Board::Bar32, {0x8000000, 0x2000000, 0x10000, 0x10000, 0, 0}},
      {Board::Embedded, {0x4000000, 0, 0x2000000, 0, 0x10000, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vx::BoardWord(c.board));
    board_.reset();
    Boot(Options(c.board));
    for (uint8_t index = 0; index < 6; ++index) {
      SCOPED_TRACE(testing::Message() << "BAR index " << int{index});
      VOID* resources = nullptr;
      const EFI_STATUS status = io_->GetBarAttributes(io_, index, nullptr, &resources);
      if (c.length[index] == 0) {
        EXPECT_EQ(status, EFI_INVALID_PARAMETER);
        continue;
      }
      ASSERT_EQ(status, EFI_SUCCESS);
      EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d;
      std::memcpy(&d, resources, sizeof d);
      EXPECT_EQ(d.AddrLen, c.length[index]);
      firmware_.BootServices()->FreePool(resources);
    }
    // Checks the translation that WriteReg and WritePcie depend on: only the 64-bit board moves
    // the register BAR, from slot 3 to index 2.
    EXPECT_EQ(board_->Board().PciIoBarIndex(board_->Chip().RegisterBarIndex()),
              c.board == Board::Bar64 ? 2 : board_->Chip().RegisterBarIndex());
  }
}

TEST_F(BoardTest, BarDescriptorFailures) {
  Boot(Options(Board::Bar64));
  VOID* resources = nullptr;
  UINT64 supports = 0;
  EXPECT_EQ(io_->GetBarAttributes(io_, 3, nullptr, &resources),
            EFI_INVALID_PARAMETER);  // slot 5: the 64-bit BARs took slots 0, 1, 3 and 4
  EXPECT_EQ(io_->GetBarAttributes(io_, 5, nullptr, &resources), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io_->GetBarAttributes(io_, 6, nullptr, &resources), EFI_INVALID_PARAMETER);
  // With both output pointers null there is nothing to return, and the call is refused.
  EXPECT_EQ(io_->GetBarAttributes(io_, 0, nullptr, nullptr), EFI_INVALID_PARAMETER);

  board_->Faults().failGetBarAttributesMask = 1u << 3;  // by slot: the register BAR, PCI I/O index 2
  EXPECT_EQ(io_->GetBarAttributes(io_, 2, nullptr, &resources), EFI_DEVICE_ERROR);
  // The mask names one slot, so the video BAR still answers while the register BAR fails.
  ASSERT_EQ(io_->GetBarAttributes(io_, 0, nullptr, &resources), EFI_SUCCESS);
  firmware_.BootServices()->FreePool(resources);

  const size_t live = firmware_.LiveAllocations();
  // Makes the next allocation fail. The call then has to report it and leave the output pointer as
  // it was.
  firmware_.FailAllocation(1);
  resources = nullptr;
  EXPECT_EQ(io_->GetBarAttributes(io_, 0, nullptr, &resources), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(resources, nullptr);
  // Asking only for the supported attributes needs no descriptor list, so the number of live
  // allocations stays the same.
  EXPECT_EQ(io_->GetBarAttributes(io_, 0, &supports, nullptr), EFI_SUCCESS);
  EXPECT_EQ(firmware_.LiveAllocations(), live);
  EXPECT_EQ(io_->SetBarAttributes(io_, 0, 0, nullptr, nullptr), EFI_UNSUPPORTED);
}

// ---- Attributes -------------------------------------------------------------

TEST_F(BoardTest, AttributesFollowGetEnableDisableSetAndDriveTheCommandRegister) {
  // Starts without Boot, which would already have enabled the attributes whose zero state is
  // checked first.
  BootAtPowerOn(Options(Board::Bar64));
  const uint64_t supported = Attributes(EfiPciIoAttributeOperationSupported);
  for (uint64_t bit : {EFI_PCI_IO_ATTRIBUTE_IO, EFI_PCI_IO_ATTRIBUTE_MEMORY, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER,
                       EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY, EFI_PCI_IO_ATTRIBUTE_VGA_IO,
                       EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO, EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE})
    EXPECT_NE(supported & bit, 0u) << bit;
  EXPECT_EQ(Attributes(EfiPciIoAttributeOperationGet), 0u);
  EXPECT_EQ(Config(kCommandRegister, EfiPciIoWidthUint16) & 7u, 0u);

  ASSERT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationEnable, kDeviceEnable, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Attributes(EfiPciIoAttributeOperationGet), kDeviceEnable);
  // I/O, memory and bus mastering set bits 0, 1 and 2, which makes 7. The VGA attributes in
  // kDeviceEnable do not show in these three bits.
  EXPECT_EQ(Config(kCommandRegister, EfiPciIoWidthUint16) & 7u, 7u);

  ASSERT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER, nullptr),
            EFI_SUCCESS);
  // Disable takes away just the bits it is given: 0x718 becomes 0x318, and the command register
  // goes from 7 to 3.
  EXPECT_EQ(Attributes(EfiPciIoAttributeOperationGet), kDeviceEnable & ~EFI_PCI_IO_ATTRIBUTE_BUS_MASTER);
  EXPECT_EQ(Config(kCommandRegister, EfiPciIoWidthUint16) & 7u, 3u);

  // An unsupported bit makes both Enable and Set fail, and the Get after them shows that neither
  // call changed the current attributes.
  EXPECT_EQ(
      io_->Attributes(io_, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM, nullptr),
      EFI_UNSUPPORTED);
  EXPECT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationSet, EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM, nullptr),
            EFI_UNSUPPORTED);
  EXPECT_EQ(Attributes(EfiPciIoAttributeOperationGet), kDeviceEnable & ~EFI_PCI_IO_ATTRIBUTE_BUS_MASTER);

  // Set replaces the whole set instead of adding to it. I/O decoding and the VGA bits go away, and
  // only the memory bit, value 2, is left in the command register.
  ASSERT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationSet, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Attributes(EfiPciIoAttributeOperationGet), EFI_PCI_IO_ATTRIBUTE_MEMORY);
  EXPECT_EQ(Config(kCommandRegister, EfiPciIoWidthUint16) & 7u, 2u);

  // Get has to return a value, so it needs a result pointer, which Enable, Disable and Set do
  // without.
  EXPECT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationGet, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationMaximum, 0, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(BoardTest, AttributeEnableFaultRefusesAndChangesNothing) {
  // Begins at power-on, where the attributes are 0, so a partly applied Enable would be visible.
  BootAtPowerOn(Options(Board::Bar32));
  board_->Faults().failAttributeEnable = true;
  EXPECT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationEnable, kDeviceEnable, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Attributes(EfiPciIoAttributeOperationGet), 0u);
  EXPECT_EQ(Config(kCommandRegister, EfiPciIoWidthUint16) & 7u, 0u);
  // The fault covers the Enable operation alone: Set with the same bits goes through while the
  // fault is still on.
  EXPECT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationSet, kDeviceEnable, nullptr), EFI_SUCCESS);
}

// ---- The failing Nth call ---------------------------------------------------

TEST_F(BoardTest, NthCallFailsOnceWithoutTouchingTheChip) {
  Boot(Options(Board::Bar64));
  board_->ClearTrace();
  const uint64_t before = board_->Board().counters.pciIoCalls;
  // The count starts when the fault is set: the two reads are calls 1 and 2, and the write is the
  // third.
  board_->Faults().failPciIoCall = 3;
  uint32_t value = 0xCAFEF00D;
  EXPECT_EQ(io_->Mem.Read(io_, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(io_->Mem.Read(io_, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_SUCCESS);
  // The reads above overwrote value with the zero in video memory, so it is loaded again before
  // the write under test.
  value = 0xCAFEF00D;
  EXPECT_EQ(io_->Mem.Write(io_, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_DEVICE_ERROR);
  EXPECT_EQ(VideoDword(0), 0u);
  // The refused write leaves no trace event, only the two reads do, but it still counts as a call
  // in the total of 4 below.
  EXPECT_EQ(board_->Trace().size(), 2u);
  EXPECT_EQ(io_->Mem.Write(io_, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(VideoDword(0), 0xCAFEF00Du);
  EXPECT_EQ(board_->Board().counters.pciIoCalls - before, 4u);
}

TEST_F(BoardTest, EveryProtocolMemberCanBeTheFailingCall) {
  Boot(Options(Board::Bar64));
  uint32_t value = 0;
  uint64_t result = 0;
  VOID* pointer = nullptr;
  UINTN bytes = 16, a, b, c, d;
  EFI_PHYSICAL_ADDRESS device = 0;
  // Each entry is a call that succeeds when no fault is set, so a device error can only come from
  // the injected failure.
  const std::pair<const char*, std::function<EFI_STATUS()>> calls[] = {
      {"Pci.Read", [&] { return io_->Pci.Read(io_, EfiPciIoWidthUint32, 0, 1, &value); }},
      {"Pci.Write", [&] { return io_->Pci.Write(io_, EfiPciIoWidthUint16, 4, 1, &value); }},
      {"Mem.Read", [&] { return io_->Mem.Read(io_, EfiPciIoWidthUint32, 0, 0, 1, &value); }},
      {"PollMem", [&] { return io_->PollMem(io_, EfiPciIoWidthUint32, 0, 0, 0, 0, 0, &result); }},
      {"CopyMem", [&] { return io_->CopyMem(io_, EfiPciIoWidthUint32, 0, 4, 0, 0, 1); }},
      {"Attributes", [&] { return io_->Attributes(io_, EfiPciIoAttributeOperationGet, 0, &result); }},
      {"GetBarAttributes", [&] { return io_->GetBarAttributes(io_, 0, &result, nullptr); }},
      {"Map",
       [&] { return io_->Map(io_, EfiPciIoOperationBusMasterRead, &value, &bytes, &device, &pointer); }},
      {"GetLocation", [&] { return io_->GetLocation(io_, &a, &b, &c, &d); }},
      {"Flush", [&] { return io_->Flush(io_); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Arms the fault for the very next call. Running the same entry twice shows both that this
    // member is covered and that the fault is used up after one failure.
    board_->Faults().failPciIoCall = 1;
    EXPECT_EQ(call(), EFI_DEVICE_ERROR);
    EXPECT_EQ(call(), EFI_SUCCESS);
  }
  // Map ran twice and its second call succeeded, so one live mapping means that the failed attempt
  // left none behind.
  EXPECT_EQ(board_->Board().counters.liveMappings, 1u);
}

// A failure that outlasts one retry: the calls right after the Nth fail too.
TEST_F(BoardTest, RepeatedFailureTakesTheFollowingCallsToo) {
  Boot(Options(Board::Bar64));
  board_->Faults().failPciIoCall = 2;
  // Adds one more failure after the Nth: calls 2 and 3 fail, calls 1 and 4 succeed.
  board_->Faults().failPciIoRepeat = 1;
  uint32_t value = 0;
  EXPECT_EQ(io_->Mem.Read(io_, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(io_->Mem.Read(io_, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_DEVICE_ERROR);
  EXPECT_EQ(io_->Mem.Read(io_, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_DEVICE_ERROR);
  EXPECT_EQ(io_->Mem.Read(io_, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_SUCCESS);
}

// A surprise-removed device: reads of its memory and configuration space
// answer all ones, writes reach nothing, the platform's side still works.
TEST_F(BoardTest, GoneDeviceReadsAllOnesAndDropsWrites) {
  Boot(Options(Board::Bar64));
  const uint32_t reg = board_->Board().PciIoBarIndex(board_->Chip().RegisterBarIndex());
  ASSERT_TRUE(board_->ApplyFaultWords("gone-after:2"));
  uint32_t value = 0x12345678;
  EXPECT_EQ(io_->Mem.Write(io_, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_SUCCESS);  // call 1 lands
  EXPECT_EQ(io_->Mem.Read(io_, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_SUCCESS);   // call 2 reads it
  EXPECT_EQ(value, 0x12345678u);
  // From call 3 on the device is gone.
  EXPECT_EQ(io_->Mem.Read(io_, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(value, 0xFFFFFFFFu);
  EXPECT_TRUE(board_->Faults().gone);
  uint32_t status = 0;
  EXPECT_EQ(io_->Mem.Read(io_, EfiPciIoWidthFillUint32, static_cast<UINT8>(reg), 0x400000, 1, &status),
            EFI_SUCCESS);
  EXPECT_EQ(status, 0xFFFFFFFFu);
  uint16_t vendor = 0;
  EXPECT_EQ(io_->Pci.Read(io_, EfiPciIoWidthUint16, 0, 1, &vendor), EFI_SUCCESS);
  EXPECT_EQ(vendor, 0xFFFFu);
  uint64_t polled = 0;
  // The poll waits for bit 0 to become 0, but all ones keep it set, so it runs into its limit.
  EXPECT_EQ(io_->PollMem(io_, EfiPciIoWidthUint32, 0, 0, 1, 0, 100, &polled), EFI_TIMEOUT);
  EXPECT_EQ(polled, 0xFFFFFFFFu);
  value = 0xCAFEF00D;
  EXPECT_EQ(io_->Mem.Write(io_, EfiPciIoWidthUint32, 0, 4, 1, &value), EFI_SUCCESS);
  EXPECT_EQ(VideoDword(4), 0u);
  // Read from the chip directly, because a protocol read would now return all ones whatever the
  // register holds.
  const uint16_t command = static_cast<uint16_t>(board_->Chip().ConfigRead(0x04, 2));
  EXPECT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(board_->Chip().ConfigRead(0x04, 2), command);
  UINTN bytes = 16;
  EFI_PHYSICAL_ADDRESS device = 0;
  VOID* mapping = nullptr;
  ASSERT_EQ(io_->Map(io_, EfiPciIoOperationBusMasterRead, &value, &bytes, &device, &mapping), EFI_SUCCESS);
  EXPECT_EQ(io_->Unmap(io_, mapping), EFI_SUCCESS);
  // The four are the two memory reads, the configuration read and the poll, which counts once
  // however often it reads. The dropped memory write is the one gone write; the attribute change
  // is not counted as such.
  EXPECT_EQ(board_->Board().counters.goneReads, 4u);
  EXPECT_EQ(board_->Board().counters.goneWrites, 1u);
  // Back on the bus with "none", as a test may bring it.
  ASSERT_TRUE(board_->ApplyFaultWords("none"));
  EXPECT_EQ(io_->Mem.Read(io_, EfiPciIoWidthUint32, 0, 0, 1, &value), EFI_SUCCESS);
  // Call 1 stored this value before the device went away, so video memory outlives the absence.
  EXPECT_EQ(value, 0x12345678u);
}

// ---- Trace ------------------------------------------------------------------

TEST_F(BoardTest, FormatEventLines) {
  struct Case {
    vx::TraceEvent event;
    const char* line;
  };
  // Offsets and values print as eight hex digits. A repeat count above 1 is added in decimal, as
  // in x2, and a count of 1 adds nothing. An access that belongs to no known space is named "bus".
  const Case cases[] = {
      {{vx::TraceSpace::Cfg, false, 0x0, 0x5310F0C5, 1, false, 0, 4}, "cfg R 0x00000000 0x5310f0c5"},
      {{vx::TraceSpace::Reg, true, 0x1004000, 0x60, 1, true, 3, 4}, "reg W 0x01004000 0x00000060"},
      {{vx::TraceSpace::Pcie, false, 0x918, 0x2000000, 1, true, 2, 4}, "pcie R 0x00000918 0x02000000"},
      {{vx::TraceSpace::Vram, true, 0, 0, 0x100000, true, 0, 4}, "vram W 0x00000000 0x00000000 x1048576"},
      {{vx::TraceSpace::Other, true, 0xFFFFFC, 1, 2, false, 3, 4}, "bus W 0x00fffffc 0x00000001 x2"},
  };
  for (const Case& c : cases) EXPECT_EQ(SimBoard::FormatEvent(c.event), c.line);
}

TEST_F(BoardTest, TraceRecordsEachAccessInOrder) {
  Boot(Options(Board::Bar32));
  board_->ClearTrace();
  // Called for its trace event alone; the value it returns is not needed.
  Config(0x00);
  WriteReg(0x409434, 0xc8);
  WritePcie(0xa78, 0x400);
  uint32_t pixels[3] = {0x00112233, 0x00445566, 0x00778899};
  ASSERT_EQ(io_->Mem.Write(io_, EfiPciIoWidthUint32, 0, 0x40, 3, pixels), EFI_SUCCESS);
  // A write of three elements makes one line, with the first value and the count.
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{
                              "cfg R 0x00000000 0x5310f0c5",
                              "reg W 0x00409434 0x000000c8",
                              "pcie W 0x00000a78 0x00000400",
                              "vram W 0x00000040 0x00112233 x3",
                          }));
  // Turning tracing off keeps the four events already recorded and adds none for the next access.
  board_->SetTracing(false);
  Config(0x00);
  EXPECT_EQ(board_->Trace().size(), 4u);
}

// With the inbound region of controller BAR 5 moved to 0x3000000 the register
// BAR shows the upper half of register space, and beyond it no register.
TEST_F(BoardTest, TraceNamesTheRegisterTheInboundWindowReaches) {
  struct Case {
    uint32_t registerBarMiB;
    uint64_t barOffset;
    const char* line;
  };
  // The window adds 0x1000000 to the register offset: BAR offset 0x4000 reaches register
  // 0x1004000, and 0xFFFFFC reaches 0x1FFFFFC, the last register. BAR offset 0x1800000 lies beyond
  // register space, so its line keeps the plain BAR offset.
  const Case cases[] = {
      {16, 0x4000, "reg W 0x01004000 0x00000060"},
      {32, 0xFFFFFC, "reg W 0x01fffffc 0x00000060"},
      {32, 0x1800000, "bus W 0x01800000 0x00000060"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    board_.reset();
    Boot(Options(Board::Bar64, c.registerBarMiB));
    WritePcie(0x900, 0x80000005);
    WritePcie(0x918, 0x3000000);
    WritePcie(0x91c, 0);
    WritePcie(0x904, 0);
    WritePcie(0x908, 0xC0000500);
    // Index 1 is the PCIe block on the 64-bit board, the one this test boots. Reading the target
    // back confirms the window before its effect is traced.
    ASSERT_EQ(Read32(1, 0x918), 0x3000000u);
    // Removes the window writes and the read-back from the trace, so the write under test is the
    // single event left.
    board_->ClearTrace();
    WriteReg(static_cast<uint32_t>(c.barOffset), 0x60);
    ASSERT_EQ(board_->Trace().size(), 1u);
    EXPECT_EQ(SimBoard::FormatEvent(board_->Trace()[0]), c.line);
    // The trace records the configuration-header slot, 3, although the write used PCI I/O index 2.
    EXPECT_EQ(board_->Trace()[0].bar, 3);
  }
}

// ---- Controller handle ------------------------------------------------------

TEST_F(BoardTest, ControllerCarriesPciDevicePathAndGoesAwayWithTheBoard) {
  BoardOptions options = Options(Board::Bar64);
  options.pciDevice = 5;
  Boot(options);
  const EFI_HANDLE controller = board_->Controller();
  EXPECT_EQ(firmware_.InterfaceOf(controller, gEfiPciIoProtocolGuid), io_);
  // The path is a packed run of nodes: 12 bytes for the ACPI root, 6 for the PCI node, then the
  // end node at byte 18. That is where the fixed offsets below come from.
  const auto* path =
      static_cast<const uint8_t*>(firmware_.InterfaceOf(controller, gEfiDevicePathProtocolGuid));
  ASSERT_NE(path, nullptr);
  ACPI_HID_DEVICE_PATH root;
  PCI_DEVICE_PATH pci;
  std::memcpy(&root, path, sizeof root);
  std::memcpy(&pci, path + 12, sizeof pci);
  EXPECT_EQ(root.Header.Type, 2);
  EXPECT_EQ(root.Header.SubType, 1);
  EXPECT_EQ(root.Header.Length[0], 12);
  // The compressed EISA form of PNP0A03, the PCI root bridge: the product number in the upper half
  // and the letters in the lower.
  EXPECT_EQ(root.HID, 0x0A0341D0u);
  EXPECT_EQ(root.UID, 0u);
  EXPECT_EQ(pci.Header.Type, 1);
  EXPECT_EQ(pci.Header.SubType, 1);
  EXPECT_EQ(pci.Header.Length[0], 6);
  EXPECT_EQ(pci.Device, 5);
  EXPECT_EQ(pci.Function, 0);
  EXPECT_EQ(path[18], 0x7F);
  EXPECT_EQ(path[19], 0xFF);
  EXPECT_EQ(path[20], 4);

  // Preset to a value that is not expected anywhere, so the zeros below prove that the call wrote
  // its outputs.
  UINTN segment = 9, bus = 9, device = 9, function = 9;
  ASSERT_EQ(io_->GetLocation(io_, &segment, &bus, &device, &function), EFI_SUCCESS);
  EXPECT_EQ(segment, 0u);
  EXPECT_EQ(bus, 0u);
  EXPECT_EQ(device, 5u);
  EXPECT_EQ(function, 0u);

  // Destroying the board has to take its handle and allocations off the firmware. From here on io_
  // must not be used.
  board_.reset();
  EXPECT_FALSE(firmware_.HandleExists(controller));
  EXPECT_EQ(firmware_.LiveAllocations(), 0u);
  EXPECT_TRUE(firmware_.Violations().empty());
}

TEST_F(BoardTest, ZoomBoardShowsZoomBitInGpuStatus) {
  BoardOptions options = Options(Board::Bar32);
  options.zoom = true;
  Boot(options);
  EXPECT_NE(Read32(1, 0x400000) & (1u << 25), 0u);
  // A second board without the option shows that the bit follows the option and is not simply
  // always set.
  board_.reset();
  Boot(Options(Board::Bar32));
  EXPECT_EQ(Read32(1, 0x400000) & (1u << 25), 0u);
}

// ---- Map and DMA ------------------------------------------------------------

TEST_F(BoardTest, MapModesGiveDeviceAddresses) {
  Boot(Options(Board::Bar64));
  std::vector<uint8_t> buffer(256);
  const uint64_t host = reinterpret_cast<uint64_t>(buffer.data());
  struct Case {
    vx::MapMode mode;
    uint64_t offset;
    EFI_STATUS status;
    uint64_t device;
  };
  // The device address is the host address itself, or the host address plus the offset, here 4
  // GiB. The failing mode has to report an error from Map.
  const Case cases[] = {
      {vx::MapMode::Identity, 0, EFI_SUCCESS, host},
      {vx::MapMode::Offset, 0x100000000ull, EFI_SUCCESS, host + 0x100000000ull},
      {vx::MapMode::Fail, 0, EFI_OUT_OF_RESOURCES, 0},
  };
  for (const Case& c : cases) {
    board_->Faults().mapMode = c.mode;
    board_->Faults().mapOffset = c.offset;
    UINTN bytes = buffer.size();
    EFI_PHYSICAL_ADDRESS device = 0;
    VOID* mapping = nullptr;
    ASSERT_EQ(io_->Map(io_, EfiPciIoOperationBusMasterRead, buffer.data(), &bytes, &device, &mapping),
              c.status);
    // The failing mode created no mapping, so there is nothing to compare or unmap.
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(device, c.device);
    EXPECT_EQ(bytes, buffer.size());
    EXPECT_EQ(board_->Board().counters.liveMappings, 1u);
    EXPECT_EQ(io_->Unmap(io_, mapping), EFI_SUCCESS);
    // A mapping ends with its first Unmap; the same token is refused afterwards, as is a pointer
    // that Map did not return, tried below.
    EXPECT_EQ(io_->Unmap(io_, mapping), EFI_INVALID_PARAMETER);
    EXPECT_EQ(board_->Board().counters.liveMappings, 0u);
  }
  int unknown = 0;
  EXPECT_EQ(io_->Unmap(io_, &unknown), EFI_INVALID_PARAMETER);
  UINTN bytes = 16;
  EFI_PHYSICAL_ADDRESS device = 0;
  VOID* mapping = nullptr;
  // The loop ended in the failing mode. Without going back to identity, Map could fail for that
  // reason and not for the invalid operation.
  board_->Faults().mapMode = vx::MapMode::Identity;
  EXPECT_EQ(io_->Map(io_, EfiPciIoOperationMaximum, buffer.data(), &bytes, &device, &mapping),
            EFI_INVALID_PARAMETER);
}

TEST_F(BoardTest, AllocateBufferHandsOutFirmwarePages) {
  Boot(Options(Board::Bar64));
  VOID* buffer = nullptr;
  ASSERT_EQ(io_->AllocateBuffer(io_, AllocateAnyPages, EfiBootServicesData, 2, &buffer,
                                EFI_PCI_IO_ATTRIBUTE_MEMORY_CACHED),
            EFI_SUCCESS);
  ASSERT_NE(buffer, nullptr);
  // Writes both pages to their last byte, so the buffer has to cover the two pages asked for.
  std::memset(buffer, 0x5A, 2 * 4096);
  EXPECT_EQ(io_->FreeBuffer(io_, 2, buffer), EFI_SUCCESS);

  // The four refusals are, in order: a memory type not accepted for DMA buffers, no place for the
  // result, an attribute that does not apply to a buffer, and a failed allocation.
  EXPECT_EQ(io_->AllocateBuffer(io_, AllocateAnyPages, EfiLoaderData, 1, &buffer, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(io_->AllocateBuffer(io_, AllocateAnyPages, EfiBootServicesData, 1, nullptr, 0),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(
      io_->AllocateBuffer(io_, AllocateAnyPages, EfiBootServicesData, 1, &buffer, EFI_PCI_IO_ATTRIBUTE_IO),
      EFI_UNSUPPORTED);
  firmware_.FailAllocation(1);
  EXPECT_EQ(io_->AllocateBuffer(io_, AllocateAnyPages, EfiBootServicesData, 1, &buffer, 0),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(firmware_.LiveAllocations(), 0u);
}

class BoardDmaTest : public BoardTest {
 protected:
  // An offset into video memory. The tests add it to the chip's memory pointer, while RunDma adds
  // it to 0x40000000, where the engine sees that memory.
  static constexpr uint64_t kVideoOffset = 0x10000;
  static constexpr uint32_t kBytes = 256;

  // One single-block transfer on channel 0, polled (boundedly) for done.
  void RunDma(bool toHost, uint64_t hostDevice) {
    const uint64_t video = 0x40000000 + kVideoOffset;
    // The source and destination swap with the direction; the engine takes video memory and host
    // memory by address in the same way.
    const uint64_t src = toHost ? video : hostDevice;
    const uint64_t dst = toHost ? hostDevice : video;
    WritePcie(toHost ? 0x97c : 0x99c, 1);
    WritePcie(toHost ? 0x9c4 : 0xa18, 0);
    WritePcie(0xa6c, toHost ? 0 : 0x80000000);
    WritePcie(0xa70, 0x4000008);
    WritePcie(0xa78, kBytes);
    // Addresses are passed as two 32-bit halves. With the offset mapping the device address is
    // above 4 GiB, so the upper half is not zero and must be written too.
    WritePcie(0xa7c, static_cast<uint32_t>(src));
    WritePcie(0xa80, static_cast<uint32_t>(src >> 32));
    WritePcie(0xa84, static_cast<uint32_t>(dst));
    WritePcie(0xa88, static_cast<uint32_t>(dst >> 32));
    WritePcie(toHost ? 0x980 : 0x9a0, 0);
    for (int i = 0; i < 100 && !(Read32(board_->Chip().PcieBarIndex(), toHost ? 0x9bc : 0xa10) & 1); ++i) {
    }
    WritePcie(toHost ? 0x9c8 : 0xa1c, 1);
  }
};

struct DmaCase {
  const char* name;
  bool toHost;
  // False skips Map, and the engine is then given the plain host address.
  bool map;
  EFI_PCI_IO_PROTOCOL_OPERATION operation;
  vx::MapMode mode;
  // The length passed to Map, which may be less than the kBytes the engine transfers. Cases
  // without a mapping leave it unused.
  uint64_t mappedBytes;
  bool unmapFirst;
  // The expected outcome: either the whole pattern arrives and no DMA fault is counted, or it does
  // not arrive and faults are.
  bool moves;
};

// map-window: what an identity-mapped platform with memory from 1 GiB gives,
// a device address inside the chip's video window (the processor address
// modulo 1 GiB, from 1 GiB), whatever the host bridge's offset.
TEST_F(BoardDmaTest, WindowMappingsLieInsideTheChipsVideoWindow) {
  Boot(Options(Board::Bar64));
  ASSERT_TRUE(board_->ApplyFaultWords("map-window"));
  // Set to show that it has no influence: the expected address below is calculated without it.
  board_->Board().busOffset = 0x100000000ull;
  std::vector<uint8_t> host(kBytes);
  UINTN bytes = kBytes;
  EFI_PHYSICAL_ADDRESS device = 0;
  VOID* mapping = nullptr;
  ASSERT_EQ(io_->Map(io_, EfiPciIoOperationBusMasterRead, host.data(), &bytes, &device, &mapping),
            EFI_SUCCESS);
  EXPECT_EQ(bytes, kBytes);
  // For example, a host address ending in 0x12345678 gives a device address of 0x52345678; the
  // modulo keeps the result between 0x40000000 and 0x7FFFFFFF.
  EXPECT_EQ(device, 0x40000000u + reinterpret_cast<uint64_t>(host.data()) % 0x40000000u);
  EXPECT_EQ(io_->Unmap(io_, mapping), EFI_SUCCESS);
}

TEST_F(BoardDmaTest, EngineReachesHostMemoryOnlyThroughLiveMappings) {
  constexpr uint64_t k4G = 0x100000000ull;
  // The mapping's direction decides: a read mapping lets the engine read host memory, a write
  // mapping lets it write there, and the opposite use faults. A mapping 4 bytes too short stops
  // the 256-byte transfer just as a missing one does.
  const DmaCase cases[] = {
      {"from host, read mapping", false, true, EfiPciIoOperationBusMasterRead, vx::MapMode::Identity, kBytes,
       false, true},
      {"from host above 4 GiB", false, true, EfiPciIoOperationBusMasterRead64, vx::MapMode::Offset, kBytes,
       false, true},
      {"from host, common buffer", false, true, EfiPciIoOperationBusMasterCommonBuffer, vx::MapMode::Identity,
       kBytes, false, true},
      {"from host, write mapping", false, true, EfiPciIoOperationBusMasterWrite, vx::MapMode::Identity,
       kBytes, false, false},
      {"from host, unmapped", false, false, EfiPciIoOperationBusMasterRead, vx::MapMode::Identity, 0, false,
       false},
      {"from host, after unmap", false, true, EfiPciIoOperationBusMasterRead, vx::MapMode::Identity, kBytes,
       true, false},
      {"from host, mapping too short", false, true, EfiPciIoOperationBusMasterRead, vx::MapMode::Identity,
       kBytes - 4, false, false},
      {"to host, write mapping", true, true, EfiPciIoOperationBusMasterWrite, vx::MapMode::Identity, kBytes,
       false, true},
      {"to host above 4 GiB", true, true, EfiPciIoOperationBusMasterWrite64, vx::MapMode::Offset, kBytes,
       false, true},
      {"to host, read mapping", true, true, EfiPciIoOperationBusMasterRead, vx::MapMode::Identity, kBytes,
       false, false},
      {"to host, unmapped", true, false, EfiPciIoOperationBusMasterWrite, vx::MapMode::Identity, 0, false,
       false},
  };
  for (const DmaCase& c : cases) {
    SCOPED_TRACE(c.name);
    board_.reset();
    Boot(Options(Board::Bar64));
    ASSERT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationEnable, kDeviceEnable, nullptr), EFI_SUCCESS);
    std::vector<uint8_t> host(kBytes);
    std::vector<uint8_t> pattern(kBytes);
    // Since 7 is odd, the 256 bytes take 256 different values (1, 8, 15 and so on), so a shifted
    // or partial copy cannot match.
    for (uint32_t i = 0; i < kBytes; ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    uint8_t* vram = board_->Chip().VideoMemory() + kVideoOffset;
    // The pattern goes to the source side. The destination stays zero, so an unwanted transfer
    // would show.
    if (c.toHost)
      std::memcpy(vram, pattern.data(), kBytes);
    else
      host = pattern;

    board_->Faults().mapMode = c.mode;
    board_->Faults().mapOffset = c.mode == vx::MapMode::Offset ? k4G : 0;
    // Stays in use for the cases without a mapping; a successful Map replaces it with the device
    // address.
    uint64_t device = reinterpret_cast<uint64_t>(host.data());
    if (c.map) {
      UINTN bytes = c.mappedBytes;
      VOID* mapping = nullptr;
      ASSERT_EQ(io_->Map(io_, c.operation, host.data(), &bytes, &device, &mapping), EFI_SUCCESS);
      if (c.mode == vx::MapMode::Offset) {
        EXPECT_GE(device, k4G);
      }
      // The device address is kept after Unmap, so the transfer below uses an address whose
      // mapping has ended.
      if (c.unmapFirst) {
        ASSERT_EQ(io_->Unmap(io_, mapping), EFI_SUCCESS);
      }
    }
    RunDma(c.toHost, device);

    const bool moved = std::memcmp(c.toHost ? host.data() : vram, pattern.data(), kBytes) == 0;
    EXPECT_EQ(moved, c.moves);
    // Checked through the board as well as the chip's own counters: both have to report a fault
    // exactly in the cases that move nothing.
    EXPECT_EQ(board_->DmaFaults() != 0, !c.moves);
    EXPECT_EQ(board_->Chip().Counters().dmaFaults != 0, !c.moves);
  }
}

// A bouncing platform: the device never sees the caller's memory, only a pool
// buffer taken at Map; what it writes reaches the caller at Unmap, all of the
// mapped span, whatever the device left of it.
TEST_F(BoardDmaTest, BounceCopiesInOnMapAndTheWholeSpanBackOnUnmap) {
  Boot(Options(Board::Bar64));
  ASSERT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationEnable, kDeviceEnable, nullptr), EFI_SUCCESS);
  board_->Faults().mapMode = vx::MapMode::Bounce;
  uint8_t* vram = board_->Chip().VideoMemory() + kVideoOffset;
  // The level before mapping. It rises by one while a bounce buffer exists and has to be restored
  // at the end.
  const size_t pools = firmware_.LiveAllocations();

  // Bus-master read: the device reads what the buffer held at Map.
  std::vector<uint8_t> source(kBytes, 0x31);
  UINTN bytes = kBytes;
  EFI_PHYSICAL_ADDRESS device = 0;
  VOID* mapping = nullptr;
  ASSERT_EQ(io_->Map(io_, EfiPciIoOperationBusMasterRead, source.data(), &bytes, &device, &mapping),
            EFI_SUCCESS);
  EXPECT_NE(device, reinterpret_cast<uint64_t>(source.data()));
  EXPECT_EQ(firmware_.LiveAllocations(), pools + 1);
  // Changes the caller's buffer after Map. The engine must still deliver 0x31, the bytes copied at
  // Map, and not 0x32.
  std::memset(source.data(), 0x32, kBytes);
  RunDma(false, device);
  EXPECT_EQ(std::vector<uint8_t>(vram, vram + kBytes), std::vector<uint8_t>(kBytes, 0x31));
  ASSERT_EQ(io_->Unmap(io_, mapping), EFI_SUCCESS);
  // Unmapping a bus-master read copies nothing back; otherwise the older 0x31 would replace the
  // caller's 0x32.
  EXPECT_EQ(source, std::vector<uint8_t>(kBytes, 0x32));

  // Bus-master write of a span 64 bytes longer than the transfer: those 64
  // bytes come back as the bounce buffer's fill.
  std::memset(vram, 0x44, kBytes);
  std::vector<uint8_t> target(kBytes + 64, 0x11);
  bytes = target.size();
  ASSERT_EQ(io_->Map(io_, EfiPciIoOperationBusMasterWrite, target.data(), &bytes, &device, &mapping),
            EFI_SUCCESS);
  // The simulated device address is a host pointer in this mode, so the test can look into the
  // bounce buffer. It begins with the fill value and not the caller's 0x11.
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(device), vx::kBounceFill);
  RunDma(true, device);
  EXPECT_EQ(target, std::vector<uint8_t>(kBytes + 64, 0x11)) << "nothing reaches the caller before Unmap";
  ASSERT_EQ(io_->Unmap(io_, mapping), EFI_SUCCESS);
  // Of the 320 bytes mapped, 256 come from the engine and the last 64 are the fill, which shows
  // that the caller's old contents are overwritten there too.
  std::vector<uint8_t> expected(kBytes, 0x44);
  expected.resize(kBytes + 64, vx::kBounceFill);
  EXPECT_EQ(target, expected);
  EXPECT_EQ(firmware_.LiveAllocations(), pools);
  EXPECT_EQ(board_->DmaFaults(), 0u);

  // A common buffer cannot bounce; a bounce buffer that cannot be allocated is no mapping.
  for (EFI_PCI_IO_PROTOCOL_OPERATION op :
       {EfiPciIoOperationBusMasterCommonBuffer, EfiPciIoOperationBusMasterCommonBuffer64}) {
    // Map takes the length in and may change it, so it is set again before each call.
    bytes = kBytes;
    EXPECT_EQ(io_->Map(io_, op, target.data(), &bytes, &device, &mapping), EFI_UNSUPPORTED);
  }
  firmware_.FailAllocation(1);
  bytes = kBytes;
  EXPECT_EQ(io_->Map(io_, EfiPciIoOperationBusMasterWrite, target.data(), &bytes, &device, &mapping),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(board_->Board().counters.liveMappings, 0u);
  EXPECT_EQ(firmware_.LiveAllocations(), pools);
}

// map-short:N maps at most N bytes a call, with any mode; the engine cannot go past what was mapped.
TEST_F(BoardDmaTest, MapShortMapsAtMostItsLimit) {
  for (vx::MapMode mode : {vx::MapMode::Identity, vx::MapMode::Offset, vx::MapMode::Bounce}) {
    SCOPED_TRACE(static_cast<int>(mode));
    board_.reset();
    Boot(Options(Board::Bar64));
    ASSERT_EQ(io_->Attributes(io_, EfiPciIoAttributeOperationEnable, kDeviceEnable, nullptr), EFI_SUCCESS);
    board_->Faults().mapMode = mode;
    board_->Faults().mapOffset = mode == vx::MapMode::Offset ? 0x100000000ull : 0;
    board_->Faults().mapLimit = 100;
    std::vector<uint8_t> host(kBytes, 0x5A);
    // Below the limit of 100, so the request is mapped in full and does not count as a short
    // mapping.
    UINTN bytes = 64;
    EFI_PHYSICAL_ADDRESS device = 0;
    VOID* mapping = nullptr;
    ASSERT_EQ(io_->Map(io_, EfiPciIoOperationBusMasterRead, host.data(), &bytes, &device, &mapping),
              EFI_SUCCESS);
    EXPECT_EQ(bytes, 64u);
    ASSERT_EQ(io_->Unmap(io_, mapping), EFI_SUCCESS);
    EXPECT_EQ(board_->Board().counters.shortMaps, 0u);

    bytes = kBytes;
    ASSERT_EQ(io_->Map(io_, EfiPciIoOperationBusMasterRead, host.data(), &bytes, &device, &mapping),
              EFI_SUCCESS);
    // The 256 bytes asked for are cut to 100, and the new length is reported through the same
    // variable. A caller has to read it back to know what was mapped.
    EXPECT_EQ(bytes, 100u);
    EXPECT_EQ(board_->Board().counters.shortMaps, 1u);
    RunDma(false, device);  // 256 bytes through a 100-byte mapping
    EXPECT_EQ(board_->DmaFaults(), 1u);
    ASSERT_EQ(io_->Unmap(io_, mapping), EFI_SUCCESS);
  }
}

// ---- Scanout ----------------------------------------------------------------

TEST_F(BoardTest, ScanoutIsEmptyUntilChannelZeroIsProgrammed) {
  Boot(Options(Board::Bar64));
  // Both start at 1, so the zero width below shows that the call writes its outputs even when
  // there is no picture.
  uint32_t width = 1, height = 1;
  EXPECT_TRUE(board_->ScanoutPixels(&width, &height).empty());
  EXPECT_EQ(width, 0u);
  const std::string path = testing::TempDir() + "board_test_unprogrammed.png";
  // Removes a file that an earlier run may have left; otherwise the check that none was written
  // could find the old one.
  std::remove(path.c_str());
  EXPECT_FALSE(board_->WriteScanoutPng(path));
  FILE* file = std::fopen(path.c_str(), "rb");
  EXPECT_EQ(file, nullptr);
  if (file) std::fclose(file);
}

TEST_F(BoardTest, ProgrammedScanoutWritesItsPicture) {
  Boot(Options(Board::Bar32));
  // A line needs 16 * 4 = 64 bytes, so 32 bytes of padding follow it. A scanout that ignored the
  // pitch would take its second line from the wrong place.
  constexpr uint32_t kWidth = 16, kHeight = 8, kPitchBytes = 96;  // pitch wider than a line
  // Each pixel encodes its position: red is fixed at 0x80, green is y and blue is x * 16. The
  // pixel at x 5, y 3 is thus 0x00800350.
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x)
      ASSERT_EQ(Write32(0, y * kPitchBytes + x * 4, 0x00800000u | (y << 8) | (x * 16)), EFI_SUCCESS);
  // Pixel PLL 1 at 100 MHz: without its clock the channel scans nothing out.
  WriteReg(0x400c44, 1);
  WriteReg(0x400c00, 2);
  WriteReg(0x400c04, 16);
  WriteReg(0x400c08, 0);
  WriteReg(0x400c0c, 4);
  WriteReg(0x400c10, 2);
  WriteReg(0x400c1c, 1);
  WriteReg(0x400c48, 0);
  WriteReg(0x400c40, 1);
  WriteReg(0x409420, 1);
  // The pitch register counts units of 16 bytes: 96 / 16 = 6.
  WriteReg(0x409434, kPitchBytes / 16);
  // Height and width are stored minus one, height in the upper half: 16 by 8 gives 0x0007000F.
  WriteReg(0x40943c, (kHeight - 1) << 16 | (kWidth - 1));
  WriteReg(0x409420, 1);

  uint32_t width = 0, height = 0;
  const std::vector<uint32_t> pixels = board_->ScanoutPixels(&width, &height);
  ASSERT_EQ(width, kWidth);
  ASSERT_EQ(height, kHeight);
  EXPECT_EQ(pixels[0], 0x00800000u);
  // The returned pixels are packed without the pitch padding, so the index is row times width plus
  // column: 3 * 16 + 5 = 53.
  EXPECT_EQ(pixels[3 * kWidth + 5], 0x00800350u);

  const std::string path = testing::TempDir() + "board_test_scanout.png";
  ASSERT_TRUE(board_->WriteScanoutPng(path));
  png_image image{};
  // libpng checks the version field when it begins reading, so it has to be set first.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str()));
  EXPECT_EQ(image.width, kWidth);
  EXPECT_EQ(image.height, kHeight);
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_COLOR, PNG_FORMAT_FLAG_COLOR);
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, 0u);
  // Has to be set between the two libpng calls: the first one reports the file's format here,
  // PNG_IMAGE_SIZE calculates from it, and the second converts to it. Three bytes for each of 128
  // pixels make 384.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
  const uint8_t* p = &rgb[(3 * kWidth + 5) * 3];
  EXPECT_EQ(p[0], 0x80);  // red
  EXPECT_EQ(p[1], 0x03);  // green
  EXPECT_EQ(p[2], 0x50);  // blue
  std::remove(path.c_str());
}

// The driver on the board: what its GOP draws reaches the scanout, and the
// engine copies the caller's pixels only through the mappings it made.
TEST_F(BoardTest, DriverDrawsOntoTheScanoutThroughMappedDma) {
  Boot(Options(Board::Bar64));
  EFI_HANDLE image = nullptr;
  ASSERT_EQ(firmware_.LoadImage(VxImageEntryPoint, &image), EFI_SUCCESS);
  ASSERT_EQ(firmware_.ConnectController(board_->Controller()), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = nullptr;
  // Searches the handles for the graphics protocol, so the test does not depend on which handle
  // the driver installs it on.
  for (EFI_HANDLE h : firmware_.Handles())
    if (firmware_.HasProtocol(h, gEfiGraphicsOutputProtocolGuid))
      gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(
          firmware_.InterfaceOf(h, gEfiGraphicsOutputProtocolGuid));
  ASSERT_NE(gop, nullptr);

  // A Blt pixel is ordered blue, green, red, reserved, so this is pure blue and appears in the
  // scanout as 0x000000FF. In the same way, the cell's {0x10, 0x20, 0x30} becomes 0x00302010.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL blue = {0xFF, 0, 0, 0};
  ASSERT_EQ(gop->Blt(gop, &blue, EfiBltVideoFill, 0, 0, 0, 0, 800, 600, 0), EFI_SUCCESS);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> cell(8 * 19, EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0x10, 0x20, 0x30, 0});
  ASSERT_EQ(gop->Blt(gop, cell.data(), EfiBltBufferToVideo, 0, 0, 100, 200, 8, 19, 0), EFI_SUCCESS);
  // No fault means that the engine stayed within live mappings, and no live mapping means that the
  // driver undid those it made.
  EXPECT_EQ(board_->DmaFaults(), 0u);
  EXPECT_EQ(board_->Board().counters.liveMappings, 0u);

  uint32_t width = 0, height = 0;
  const std::vector<uint32_t> pixels = board_->ScanoutPixels(&width, &height);
  ASSERT_EQ(width, 800u);
  ASSERT_EQ(height, 600u);
  EXPECT_EQ(pixels[0], 0x000000FFu);
  EXPECT_EQ(pixels[599 * 800 + 799], 0x000000FFu);
  // The cell covers columns 100 to 107 and rows 200 to 218. Its first and last pixels are checked,
  // then the one directly below the last, which has to be blue still.
  EXPECT_EQ(pixels[200 * 800 + 100], 0x00302010u);
  EXPECT_EQ(pixels[218 * 800 + 107], 0x00302010u);
  EXPECT_EQ(pixels[219 * 800 + 107], 0x000000FFu);

  const std::string path = testing::TempDir() + "board_test_driver.png";
  ASSERT_TRUE(board_->WriteScanoutPng(path));
  FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // Just the 8-byte PNG signature is compared here; ProgrammedScanoutWritesItsPicture decodes a
  // whole file.
  uint8_t signature[8] = {};
  EXPECT_EQ(std::fread(signature, 1, 8, file), 8u);
  std::fclose(file);
  EXPECT_EQ(png_sig_cmp(signature, 0, 8), 0);
  std::remove(path.c_str());

  // Done while the board still exists, so the driver can stop on a live controller. The firmware
  // then must not have recorded a violation over the whole run.
  ASSERT_EQ(firmware_.DisconnectController(board_->Controller()), EFI_SUCCESS);
  EXPECT_TRUE(firmware_.Violations().empty());
}

}  // namespace
