// SPDX-License-Identifier: BSD-2-Clause-Patent
// The VX5310 model seen from the bus: every test drives it through Chip's
// public API with the literal offsets and values of the hardware.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "sim/vx5310/Chip.h"
#include "tests/support/CaseNames.h"

namespace {

// The constant is 64 bits wide, so a product such as `registerBarMiB * kMiB` is computed in 64
// bits even though the other factor is a `uint32_t`.
constexpr uint64_t kMiB = 1ull << 20;

// Host memory for the DMA tests: 64 KiB that starts at 4 GiB. The base does not fit in 32 bits, so
// a transfer reaches these bytes only if the high dword of its address is carried through as well
// as the low one.
struct FakeHost {
  uint64_t base = 0x100000000ull;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(64 * 1024);
  uint64_t reads = 0, writes = 0;

  // The offset is checked first and the length is then compared with what remains, so no sum of
  // address and length is formed that could wrap. With 65536 bytes, offset 65528 and length 16,
  // the remainder is 8 and the range is refused. A zero length exactly at the end is accepted.
  bool Covers(uint64_t address, uint64_t length) const {
    return address >= base && address - base <= bytes.size() && length <= bytes.size() - (address - base);
  }
  // The port callback gets its FakeHost back through the untyped context pointer. A refused range
  // returns false before anything is copied or counted, so `reads` holds successful accesses
  // alone, and a test can take zero to mean that no host byte was fetched.
  static bool Read(void* context, uint64_t address, void* destination, uint64_t length) {
    auto* host = static_cast<FakeHost*>(context);
    if (!host->Covers(address, length)) return false;
    std::memcpy(destination, host->bytes.data() + (address - host->base), length);
    ++host->reads;
    return true;
  }
  // Mirrors Read for the other direction: a range that is only partly mapped is refused whole,
  // with no bytes stored and `writes` unchanged.
  static bool Write(void* context, uint64_t address, const void* source, uint64_t length) {
    auto* host = static_cast<FakeHost*>(context);
    if (!host->Covers(address, length)) return false;
    std::memcpy(host->bytes.data() + (address - host->base), source, length);
    ++host->writes;
    return true;
  }
};

// Zeroed video memory; calloc hands out untouched pages, so a 128 MiB board boots fast.
class Vram {
 public:
  // Replaces the old block, so pointers taken earlier from data() no longer point at live memory.
  // Whoever calls this must hand the new pointer on, as Boot does through the configuration of a
  // new chip.
  void assign(size_t bytes) {
    bytes_.reset(static_cast<uint8_t*>(std::calloc(bytes, 1)));
    size_ = bytes;
  }
  uint8_t* data() { return bytes_.get(); }
  const uint8_t* data() const { return bytes_.get(); }
  size_t size() const { return size_; }
  uint8_t& operator[](size_t i) { return bytes_.get()[i]; }

 private:
  // The block comes from calloc, so it has to go back through free; the default deleter of
  // unique_ptr would use delete instead.
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes_;
  size_t size_ = 0;
};

// Virtual time in nanoseconds. It stands still until a test changes `now`, which lets the tests
// look one nanosecond before and exactly at the end of a job.
struct FakeClock {
  uint64_t now = 0;
  static uint64_t Now(void* context) { return static_cast<FakeClock*>(context)->now; }
};

class ChipTest : public ::testing::Test {
 protected:
  // Builds a new Chip on newly zeroed video memory, 64 MiB for Embedded and 128 MiB for the
  // others. The configuration is rebuilt from its defaults, so changes a test made to it do not
  // survive a second Boot. The host bytes and the clock are left as they are.
  void Boot(vx::Board board, uint32_t registerBarMiB = 32) {
    vram.assign(board == vx::Board::Embedded ? 64 * kMiB : 128 * kMiB);
    config = vx::ChipConfig{};
    config.board = board;
    config.registerBarBytes = registerBarMiB * kMiB;
    config.videoMemory = vram.data();
    config.videoMemoryBytes = vram.size();
    config.vendorId = 0x1ed5;
    config.deviceId = 0x5310;
    config.host = vx::HostMemoryPort{&host, &FakeHost::Read, &FakeHost::Write};
    config.time = vx::TimeSource{&clock, &FakeClock::Now};
    chip = std::make_unique<vx::Chip>();
    Reset();
  }
  // Power-on state, then memory decoding and bus mastering on, as firmware enables the device.
  void Reset() {
    // Init reads the fixture's `config`, so a test that edits a field, such as the engine rates or
    // the time source, must call Reset afterwards. Boot would discard the edit. The value 0x6
    // below sets bit 1, memory space, and bit 2, bus master.
    chip->Init(config);
    chip->ConfigWrite(0x04, 2, 0x6);
  }
  // Googletest runs this before each test body, so a test starts on a Bar64 board with a 32 MiB
  // register BAR unless it calls Boot again.
  void SetUp() override { Boot(vx::Board::Bar64); }

  // The index comes from the board in `config`, not from the chip's own RegisterBarIndex(), so the
  // helpers do not depend on the model's answer; BarLayoutTest compares that answer with its own
  // table. The value after the switch is reached only for a board outside the three enumerators.
  uint8_t RegBar() const {
    switch (config.board) {
      case vx::Board::Bar64: return 3;
      case vx::Board::Bar32: return 1;
      case vx::Board::Embedded: return 2;
    }
    return 0xff;
  }
  uint8_t PcieBar() const {
    switch (config.board) {
      case vx::Board::Bar64: return 2;
      case vx::Board::Bar32: return 3;
      case vx::Board::Embedded: return 4;
    }
    return 0xff;
  }

  // MemWrite returning true means that the access was accepted, not that the value was stored: a
  // write with memory decoding off also returns true. A failed ASSERT leaves this helper only, and
  // the calling test goes on.
  void Write(uint32_t barOffset, uint32_t value) { ASSERT_TRUE(chip->MemWrite(RegBar(), barOffset, 4, value)); }
  // EXPECT is used here because the ASSERT macros need a function that returns void. If the access
  // is refused, the failure is recorded and the caller goes on with whatever MemRead left in
  // `value`, which starts at 0.
  uint32_t Read(uint32_t barOffset) {
    uint64_t value = 0;
    EXPECT_TRUE(chip->MemRead(RegBar(), barOffset, 4, &value));
    return static_cast<uint32_t>(value);
  }
  void WritePcie(uint32_t offset, uint32_t value) { ASSERT_TRUE(chip->MemWrite(PcieBar(), offset, 4, value)); }
  uint32_t ReadPcie(uint32_t offset) {
    uint64_t value = 0;
    EXPECT_TRUE(chip->MemRead(PcieBar(), offset, 4, &value));
    return static_cast<uint32_t>(value);
  }
  // Bits are cleared before others are set, so a bit present in both masks ends up set. Bits in
  // neither mask keep the value just read.
  void Rmw(uint32_t offset, uint32_t clear, uint32_t set) { Write(offset, (Read(offset) & ~clear) | set); }
  // Lets a second of virtual time pass: every engine job started so far is done.
  void Later() {
    clock.now += 1000000000;
    // Checks such as Pixel look straight into `vram` and do not pass through the chip. Sync gives
    // the model its chance to finish due jobs first, where a register read would otherwise have to
    // do so.
    chip->Sync();
  }

  // The driver's switch sequence for controller BAR n.
  void Retarget(uint32_t n, uint64_t target) {
    // Selects region n, and the next writes stage its target. The last write makes it live and
    // must name the same region in bits 8 and up with bits 31 and 30 set: for n = 5 the words are
    // 0x80000005 and 0xC0000500. Region 5 stays selected, so a later read of 0x918 reports its
    // target.
    WritePcie(0x900, 0x80000000 | n);
    WritePcie(0x918, static_cast<uint32_t>(target));
    WritePcie(0x91c, static_cast<uint32_t>(target >> 32));
    WritePcie(0x904, 0);
    WritePcie(0x908, 0xC0000000 | (n << 8));
  }

  // Reads video memory directly, so it sees a job's result only after the chip has finished that
  // job. The default pitch is 800 pixels of 4 bytes. The row offset is formed in 64 bits, and
  // memcpy avoids reading through a cast pointer.
  uint32_t Pixel(uint32_t x, uint32_t y, uint32_t pitch = 3200) const {
    uint32_t value;
    std::memcpy(&value, vram.data() + static_cast<uint64_t>(y) * pitch + x * 4, 4);
    return value;
  }

  Vram vram;
  vx::ChipConfig config;
  FakeHost host;
  FakeClock clock;
  // Declared last and therefore destroyed first: the chip holds pointers to `vram`, `host` and
  // `clock`, which must outlive it. Keep this order when adding members.
  std::unique_ptr<vx::Chip> chip;
};

// ---- Configuration space --------------------------------------------------

TEST_F(ChipTest, ConfigHeaderIdentifiesAVgaControllerWithTheGivenIds) {
  EXPECT_EQ(chip->ConfigRead(0x00, 2), 0x1ed5u);
  EXPECT_EQ(chip->ConfigRead(0x02, 2), 0x5310u);
  EXPECT_EQ(chip->ConfigRead(0x00, 4), 0x53101ed5u);
  // The lowest byte of this dword is the revision, which the shift drops because the test does not
  // fix it. What remains is the class code of a VGA-compatible display controller.
  EXPECT_EQ(chip->ConfigRead(0x08, 4) >> 8, 0x030000u);
  EXPECT_EQ(chip->ConfigRead(0x0e, 1), 0u);
  EXPECT_EQ(chip->ConfigRead(0x06, 2), 0u);
  chip->ConfigWrite(0x00, 4, 0);  // IDs are read-only
  EXPECT_EQ(chip->ConfigRead(0x00, 4), 0x53101ed5u);
}

TEST_F(ChipTest, CommandRegisterKeepsOnlyIoMemoryAndBusMasterBits) {
  // Init alone, without the ConfigWrite that Reset adds, shows the power-on value of the command
  // register, which is 0.
  chip->Init(config);
  EXPECT_EQ(chip->ConfigRead(0x04, 2), 0u);
  chip->ConfigWrite(0x04, 2, 0xffff);
  EXPECT_EQ(chip->ConfigRead(0x04, 2), 0x7u);
  chip->ConfigWrite(0x04, 2, 0x0005);
  EXPECT_EQ(chip->ConfigRead(0x04, 2), 0x5u);
}

// Without memory space decoding no BAR answers: reads give all ones, writes
// are lost; both are counted.
TEST_F(ChipTest, WithoutMemoryDecodingNoBarAnswers) {
  Write(0x400034, 0x5);
  chip->ConfigWrite(0x04, 2, 0x4);  // bus master only
  Write(0x400034, 0x7);
  // The write and the read both succeed as bus accesses; only their effect is missing. The result
  // is limited to the access width, so the two-byte read further down gives 0xFFFF and not a full
  // dword of ones.
  EXPECT_EQ(Read(0x400034), 0xFFFFFFFFu);
  EXPECT_EQ(ReadPcie(0x918), 0xFFFFFFFFu);
  uint64_t value = 0;
  ASSERT_TRUE(chip->MemWrite(0, 0x10, 2, 0x1234));
  ASSERT_TRUE(chip->MemRead(0, 0x10, 2, &value));
  EXPECT_EQ(value, 0xFFFFu);
  // Five refusals: the register write of 0x7, the reads of 0x400034 and 0x918, and the two-byte
  // write and read on BAR 0. The check after decoding is back on finds 0x5, the value from before,
  // and the count unchanged.
  EXPECT_EQ(chip->Counters().decodeRefused, 5u);
  EXPECT_EQ(vram[0x10], 0);
  chip->ConfigWrite(0x04, 2, 0x6);
  EXPECT_EQ(Read(0x400034), 0x5u);
  EXPECT_EQ(chip->Counters().decodeRefused, 5u);
}

// One board with one register BAR size, and what configuration space should then show. A 64-bit
// BAR takes two of the six slots, the second being its upper address half.
struct BarCase {
  vx::Board board;
  uint32_t registerBarMiB;
  uint32_t sizing[6];  // read-back of each BAR dword after writing all ones
  uint8_t registerBar, pcieBar;
};

// Googletest finds this overload by the type's namespace and uses it to name the parameter in a
// failure message; without it the message would show raw bytes.
void PrintTo(const BarCase& c, std::ostream* os) {
  *os << "board " << static_cast<int>(c.board) << ", " << c.registerBarMiB << " MiB registers";
}

class BarLayoutTest : public ChipTest, public ::testing::WithParamInterface<BarCase> {};

TEST_P(BarLayoutTest, SizingReadsBackTheSizeMaskAndTypeBits) {
  const BarCase& c = GetParam();
  Boot(c.board, c.registerBarMiB);
  EXPECT_EQ(chip->RegisterBarIndex(), c.registerBar);
  EXPECT_EQ(chip->PcieBarIndex(), c.pcieBar);
  for (uint32_t slot = 0; slot < 6; ++slot) {
    uint32_t offset = 0x10 + 4 * slot;
    uint32_t original = chip->ConfigRead(offset, 4);
    // Writing all ones and reading back is the standard PCI way to size a BAR: address bits below
    // the size stay zero and the type bits stay fixed. The original value goes back before the
    // next slot is probed, so each slot is tried with the others at their normal addresses.
    chip->ConfigWrite(offset, 4, 0xffffffff);
    EXPECT_EQ(chip->ConfigRead(offset, 4), c.sizing[slot]) << "BAR " << slot;
    chip->ConfigWrite(offset, 4, original);
    EXPECT_EQ(chip->ConfigRead(offset, 4), original) << "BAR " << slot;
  }
}

// A mask is the two's complement of the size plus the type bits. 128 MiB is 0x08000000, which
// gives 0xF8000000, and the bits 0xC for 64-bit prefetchable make 0xF800000C. The slot after it is
// the upper half and reads all ones. 64 KiB gives 0xFFFF0000, and an unused slot reads 0.
INSTANTIATE_TEST_SUITE_P(
    Boards, BarLayoutTest,
    ::testing::Values(
        BarCase{vx::Board::Bar64, 32, {0xF800000C, 0xFFFFFFFF, 0xFFFF0000, 0xFE000004, 0xFFFFFFFF, 0}, 3, 2},
        BarCase{vx::Board::Bar64, 16, {0xF800000C, 0xFFFFFFFF, 0xFFFF0000, 0xFF000004, 0xFFFFFFFF, 0}, 3, 2},
        BarCase{vx::Board::Bar32, 32, {0xF8000008, 0xFE000000, 0xFFFF0000, 0xFFFF0000, 0, 0}, 1, 3},
        BarCase{vx::Board::Bar32, 16, {0xF8000008, 0xFF000000, 0xFFFF0000, 0xFFFF0000, 0, 0}, 1, 3},
        BarCase{vx::Board::Embedded, 32, {0xFC000008, 0, 0xFE000000, 0, 0xFFFF0000, 0}, 2, 4}),
    [](const ::testing::TestParamInfo<BarCase>& info) {
      // Test names must be unique within the suite. Bar64 and Bar32 each appear with two register
      // BAR sizes, so the size has to be part of the name.
      return vxtest::BoardCaseName(info.param.board) + "_regbar" + std::to_string(info.param.registerBarMiB);
    });

TEST_F(ChipTest, BarAttributesOfTheThreeBoards) {
  Boot(vx::Board::Bar64);
  EXPECT_EQ(chip->ConfigRead(0x10, 4), 0xC000000Cu);
  EXPECT_EQ(chip->ConfigRead(0x14, 4), 0u);
  vx::BarInfo video = chip->Bar(0);
  EXPECT_EQ(video.kind, vx::BarKind::Video);
  EXPECT_TRUE(video.is64Bit);
  EXPECT_TRUE(video.prefetchable);
  EXPECT_EQ(video.address, 0xC0000000u);
  EXPECT_EQ(video.length, 128 * kMiB);
  // Slot 1 holds the upper half of the 64-bit video BAR, so it has no kind of its own. The
  // register BAR is 64-bit as well but not prefetchable.
  EXPECT_EQ(chip->Bar(1).kind, vx::BarKind::None);
  EXPECT_EQ(chip->Bar(2).kind, vx::BarKind::Pcie);
  EXPECT_EQ(chip->Bar(2).length, 64u * 1024);
  vx::BarInfo regs = chip->Bar(3);
  EXPECT_EQ(regs.kind, vx::BarKind::Registers);
  EXPECT_TRUE(regs.is64Bit);
  EXPECT_FALSE(regs.prefetchable);
  EXPECT_EQ(regs.address, 0xB0000000u);
  EXPECT_EQ(regs.length, 32 * kMiB);

  Boot(vx::Board::Bar32, 16);
  EXPECT_EQ(chip->Bar(0).kind, vx::BarKind::Video);
  EXPECT_FALSE(chip->Bar(0).is64Bit);
  EXPECT_TRUE(chip->Bar(0).prefetchable);
  EXPECT_EQ(chip->Bar(1).kind, vx::BarKind::Registers);
  EXPECT_EQ(chip->Bar(1).length, 16 * kMiB);
  EXPECT_EQ(chip->Bar(2).kind, vx::BarKind::VbeControl);
  EXPECT_EQ(chip->Bar(3).kind, vx::BarKind::Pcie);
  // Starts at 1 so that the final check proves the read stored a zero. On Bar32 the control BAR
  // accepts accesses, yet the value written does not read back.
  uint64_t value = 1;
  EXPECT_TRUE(chip->MemWrite(2, 0x10, 4, 0x12345678));
  EXPECT_TRUE(chip->MemRead(2, 0x10, 4, &value));
  EXPECT_EQ(value, 0u);

  Boot(vx::Board::Embedded);
  EXPECT_EQ(chip->Bar(0).length, 64 * kMiB);
  EXPECT_EQ(chip->Bar(2).kind, vx::BarKind::Registers);
  EXPECT_EQ(chip->Bar(4).kind, vx::BarKind::Pcie);
  EXPECT_EQ(chip->VideoMemoryBytes(), 64 * kMiB);
}

TEST_F(ChipTest, MovedBarIsReportedAtItsNewAddress) {
  // The type bits are not writable: 0x80000000 goes in and 0x8000000C comes back. The second dword
  // supplies address bits 32 and up, so 0x1 there gives 0x180000000.
  chip->ConfigWrite(0x10, 4, 0x80000000);
  chip->ConfigWrite(0x14, 4, 0x1);
  EXPECT_EQ(chip->Bar(0).address, 0x180000000ull);
  EXPECT_EQ(chip->ConfigRead(0x10, 4), 0x8000000Cu);
}

TEST_F(ChipTest, AccessWidthsAndBounds) {
  uint64_t value = 0;
  EXPECT_TRUE(chip->MemWrite(0, 0x10, 8, 0x1122334455667788ull));
  // Video memory is little-endian. The bytes from 0x10 on are 88 77 66 55 and so on, so two bytes
  // at 0x12 are 66 55 and read as 0x5566.
  EXPECT_TRUE(chip->MemRead(0, 0x12, 2, &value));
  EXPECT_EQ(value, 0x5566u);
  EXPECT_TRUE(chip->MemRead(0, 128 * kMiB - 8, 8, &value));
  EXPECT_FALSE(chip->MemRead(0, 128 * kMiB - 4, 8, &value));
  EXPECT_FALSE(chip->MemRead(0, 0, 3, &value));
  EXPECT_FALSE(chip->MemRead(3, 0x400000, 2, &value));   // registers take 4 bytes
  EXPECT_FALSE(chip->MemRead(3, 0x400002, 4, &value));   // misaligned
  EXPECT_FALSE(chip->MemRead(3, 32 * kMiB, 4, &value));  // past the BAR
  EXPECT_FALSE(chip->MemRead(2, 0x10000, 4, &value));
  EXPECT_FALSE(chip->MemRead(1, 0, 4, &value));          // upper half of BAR 0
  EXPECT_FALSE(chip->MemRead(5, 0, 4, &value));
}

// ---- Inbound window and register file --------------------------------------

TEST_F(ChipTest, RegisterBarReachesRegisterSpaceAtRest) {
  // All eight regions start at device address 0x2000000, where register space begins. A BAR offset
  // is therefore also the register offset: 0x400000 maps to 0x2400000, which is register 0x400000.
  for (uint32_t region = 0; region < 8; ++region) EXPECT_EQ(chip->InboundTarget(region), 0x2000000u);
  EXPECT_EQ(chip->RegisterBarDeviceAddress(0x400000), 0x2400000u);
  Write(0x1800100, 0xcafef00d);
  EXPECT_EQ(chip->PeekRegister(0x1800100), 0xcafef00du);
  EXPECT_EQ(Read(0x1800100), 0xcafef00du);
  EXPECT_EQ(Read(0x1800104), 0u);  // never written
}

TEST_F(ChipTest, LeftOpenWindowReachesTheUpperRegisters) {
  Boot(vx::Board::Bar64, 16);
  // The bus cannot write this register, so the test sets it with PokeRegister. Peek and poke take
  // register offsets and ignore the inbound window, which is what lets the test tell apart the
  // cell it aimed at from the cell it reached.
  chip->PokeRegister(0x400000, 0x02000000);
  // Region 5 serves the register BAR on Bar64. With target 0x3000000, BAR offset 0x400000 becomes
  // device address 0x3400000; less the 0x2000000 where register space starts, that is register
  // 0x1400000.
  Retarget(5, 0x3000000);
  EXPECT_EQ(chip->InboundTarget(5), 0x3000000u);
  EXPECT_EQ(ReadPcie(0x918), 0x3000000u);
  uint32_t reg = 0;
  ASSERT_TRUE(chip->RegisterOffsetOf(0x400000, &reg));
  EXPECT_EQ(reg, 0x1400000u);
  // A "direct" access meant for GPU_STATUS_REG lands 16 MiB higher.
  EXPECT_EQ(Read(0x400000), 0u);
  Write(0x400000, 0x1234);
  EXPECT_EQ(chip->PeekRegister(0x1400000), 0x1234u);
  EXPECT_EQ(chip->PeekRegister(0x400000), 0x02000000u);
  // HDMI block of port 0 through the window: 8-bit registers.
  Write(0x4064, 0x320);
  EXPECT_EQ(chip->PeekRegister(0x1004064), 0x20u);
  Retarget(5, 0x2000000);
  EXPECT_EQ(Read(0x400000), 0x02000000u);
}

TEST_F(ChipTest, TargetTakesEffectOnlyOnAMatchingControlWrite) {
  Boot(vx::Board::Bar32, 16);
  WritePcie(0x900, 0x80000001);
  WritePcie(0x918, 0x3000000);
  WritePcie(0x91c, 0);
  // Reading 0x918 returns the live target, not the staged one, so software can poll it to learn
  // when a switch has happened. The staged value survives the two control writes that do not match
  // and is taken by the third without being written again.
  EXPECT_EQ(ReadPcie(0x918), 0x2000000u);  // staged, not live
  WritePcie(0x908, 0xC0000500);            // another region's number
  EXPECT_EQ(chip->InboundTarget(1), 0x2000000u);
  WritePcie(0x908, 0x80000100);            // bit 30 missing
  EXPECT_EQ(chip->InboundTarget(1), 0x2000000u);
  WritePcie(0x908, 0xC0000100);
  EXPECT_EQ(chip->InboundTarget(1), 0x3000000u);
  EXPECT_EQ(chip->InboundTarget(5), 0x2000000u);
  EXPECT_EQ(chip->RegisterBarDeviceAddress(0x10), 0x3000010u);
}

TEST_F(ChipTest, EmbeddedRegisterBarUsesRegionTwo) {
  Boot(vx::Board::Embedded, 16);
  chip->PokeRegister(0x400000, 0x01000000);
  EXPECT_EQ(Read(0x400000), 0x01000000u);
  // On Embedded the register BAR goes through region 2, where Bar64 uses region 5 and Bar32 region
  // 1. Moving that region shifts BAR offset 0 to the new target.
  Retarget(2, 0x3000000);
  EXPECT_EQ(chip->RegisterBarDeviceAddress(0), 0x3000000u);
}

TEST_F(ChipTest, ReadbackFaultNeverMatchesTheWrittenTarget) {
  Boot(vx::Board::Bar64, 16);
  // The fault concerns the value read back at 0x918. It differs from the latest target on each
  // poll and also after a return to the rest address, so a driver that waits for a match has to
  // give up by itself.
  chip->Faults().inboundReadbackNeverMatches = true;
  Retarget(5, 0x3000000);
  for (int i = 0; i < 51; ++i) EXPECT_NE(ReadPcie(0x918), 0x3000000u);
  Retarget(5, 0x2000000);
  EXPECT_NE(ReadPcie(0x918), 0x2000000u);
}

TEST_F(ChipTest, DeviceAddressesOutsideRegisterSpaceDecodeToNothing) {
  Retarget(5, 0x3000000);  // 32 MiB BAR: its upper half now lies past register space
  // The last dword that still decodes: 0x3000000 + 0xFFFFFC is register 0x1FFFFFC. The next
  // offset, 0x1000000, gives device address 0x4000000, the end of register space, so the write and
  // the read there each count as one stray access.
  Write(0xFFFFFC, 0x55);
  EXPECT_EQ(chip->PeekRegister(0x1FFFFFC), 0x55u);
  EXPECT_EQ(chip->Counters().strayAccesses, 0u);
  Write(0x1000000, 0x66);
  EXPECT_EQ(Read(0x1000000), 0xFFFFFFFFu);
  EXPECT_EQ(chip->Counters().strayAccesses, 2u);
  uint32_t reg;
  EXPECT_FALSE(chip->RegisterOffsetOf(0x1000000, &reg));
}

TEST_F(ChipTest, GpuStatusIsReadOnlyToTheBus) {
  chip->PokeRegister(0x400000, 0x02000000);
  Write(0x400000, 0xffffffff);
  EXPECT_EQ(Read(0x400000), 0x02000000u);
}

TEST_F(ChipTest, PcieBlockOffsetsWithoutABlockAreStorage) {
  // The PCIe block and the register file keep separate storage, so the same offset 0x10 in the two
  // BARs names two cells. An offset that was not written before reads 0.
  WritePcie(0x10, 0xabcd);
  EXPECT_EQ(ReadPcie(0x10), 0xabcdu);
  EXPECT_EQ(ReadPcie(0x14), 0u);
  Write(0x10, 0x1);  // register 0x10 is a different cell
  EXPECT_EQ(ReadPcie(0x10), 0xabcdu);
}

TEST_F(ChipTest, RegisterFileOverflowIsCountedNotFatal) {
  // Writes 5000 different registers, more than the register file can hold. The test pins a range
  // and not an exact capacity: at least one write must be lost and the first 4000 must be kept.
  // Storing i + 1 makes each value nonzero, so a lost cell cannot pass for a stored one.
  for (uint32_t i = 0; i < 5000; ++i) Write(0x800000 + 4 * i, i + 1);
  EXPECT_GT(chip->Counters().strayAccesses, 0u);
  EXPECT_LE(chip->Counters().strayAccesses, 5000u - 4000u);
  EXPECT_EQ(Read(0x800000), 1u);
  EXPECT_EQ(Read(0x800000 + 4 * 3999), 4000u);
  Write(0x800000, 77);  // existing cells still take writes
  EXPECT_EQ(Read(0x800000), 77u);
}

// ---- Pixel PLL -------------------------------------------------------------

struct Dividers {
  uint32_t refDiv, fbIntDiv, fbRacDiv, postDiv1, postDiv2, dsmPd;
};

class PllTest : public ChipTest {
 protected:
  // The first write selects the PLL whose staged set the following writes reach, so it has to come
  // first. Nothing here changes the running PLL; Program adds the write to 0x400c40 that latches
  // the set.
  void Stage(uint32_t id, const Dividers& d) {
    Write(0x400c44, id);
    Write(0x400c00, d.refDiv);
    Write(0x400c04, d.fbIntDiv);
    Write(0x400c08, d.fbRacDiv);
    Write(0x400c0c, d.postDiv1);
    Write(0x400c10, d.postDiv2);
    Write(0x400c1c, d.dsmPd);
    Write(0x400c48, 0);
  }
  void Program(uint32_t id, const Dividers& d) {
    Stage(id, d);
    Write(0x400c40, 1);
  }
};

TEST_F(PllTest, StagedValuesReadBackAndLatchOnlyOnUpdate) {
  Stage(1, {3, 25, 1136663, 7, 3, 0});
  EXPECT_EQ(Read(0x400c44), 1u);
  EXPECT_EQ(Read(0x400c00), 3u);
  EXPECT_EQ(Read(0x400c04), 25u);
  EXPECT_EQ(Read(0x400c08), 1136663u);
  EXPECT_EQ(Read(0x400c0c), 7u);
  EXPECT_EQ(Read(0x400c10), 3u);
  EXPECT_EQ(Read(0x400c1c), 0u);
  EXPECT_FALSE(chip->Pll(1).latched);
  EXPECT_EQ(chip->Pll(1).outputHz, 0u);
  // A zero written to the update register latches nothing; the value 1 is needed. Before the first
  // latch the output frequency is 0.
  Write(0x400c40, 0);
  EXPECT_FALSE(chip->Pll(1).latched);
  Write(0x400c40, 1);
  EXPECT_TRUE(chip->Pll(1).latched);
  EXPECT_EQ(chip->Pll(1).outputHz, 39790079u);
  EXPECT_FALSE(chip->Pll(1).violatesConstraint);

  // Another PLL has its own staged set; the latched one keeps running.
  Write(0x400c44, 2);
  EXPECT_EQ(Read(0x400c00), 0u);
  // The 9 goes to PLL 2 because the selector now points there, and selecting PLL 1 again still
  // shows its own 3. The later 27 is staged only: Pll() reports latched values, so it keeps
  // returning 25.
  Write(0x400c00, 9);
  Write(0x400c44, 1);
  EXPECT_EQ(Read(0x400c00), 3u);
  Write(0x400c04, 27);
  EXPECT_EQ(chip->Pll(1).fbIntDiv, 25u);
  EXPECT_FALSE(chip->Pll(2).latched);
}

struct FrequencyCase {
  Dividers d;
  uint64_t outputHz;
};

class PllFrequencyTest : public PllTest, public ::testing::WithParamInterface<FrequencyCase> {};

TEST_P(PllFrequencyTest, OutputFollowsTheLatchedDividers) {
  Program(1, GetParam().d);
  vx::PllState pll = chip->Pll(1);
  EXPECT_EQ(pll.outputHz, GetParam().outputHz);
  EXPECT_FALSE(pll.violatesConstraint) << pll.violation;
}

// Output is 100 MHz / refDiv x (fbIntDiv + fbRacDiv / 2^24) / (postDiv1 x postDiv2), rounded down.
// For {2, 16, 0, 4, 2, 1}: 100 / 2 x 16 = 800 MHz, and divided by 8 that is 100 MHz. In the first
// case the exact result is just under 39790080, so 39790079 is expected.
INSTANTIATE_TEST_SUITE_P(Dividers, PllFrequencyTest,
                         ::testing::Values(FrequencyCase{{3, 25, 1136663, 7, 3, 0}, 39790079},
                                           FrequencyCase{{3, 27, 5003851, 7, 2, 0}, 64995839},
                                           FrequencyCase{{2, 16, 0, 4, 2, 1}, 100000000},
                                           FrequencyCase{{1, 32, 0, 1, 1, 1}, 3200000000ull},
                                           FrequencyCase{{3, 24, 9, 7, 7, 0}, 16326530}),
                         [](const ::testing::TestParamInfo<FrequencyCase>& info) {
                           // The output frequency is the only thing that tells the test names
                           // apart, so a new case needs a frequency that is not in the list yet.
                           return "output_" + std::to_string(info.param.outputHz) + "_Hz";
                         });

struct ViolationCase {
  const char* what;
  Dividers d;
  const char* named;  // the one broken constraint, or null when several break at once
};

void PrintTo(const ViolationCase& c, std::ostream* os) { *os << c.what; }

class PllViolationTest : public PllTest, public ::testing::WithParamInterface<ViolationCase> {};

TEST_P(PllViolationTest, BrokenConstraintIsReported) {
  Program(4, GetParam().d);
  vx::PllState pll = chip->Pll(4);
  // Dividers that break a constraint are still latched, and the state then carries the reason. The
  // null check has to be an ASSERT because strstr must not be given a null pointer.
  ASSERT_TRUE(pll.latched);
  EXPECT_TRUE(pll.violatesConstraint);
  ASSERT_NE(pll.violation, nullptr);
  if (GetParam().named) {
    EXPECT_NE(std::strstr(pll.violation, GetParam().named), nullptr) << pll.violation;
  }
}

// Cases that name a constraint keep the other limits satisfied. With refDiv 64, an fbIntDiv of
// 1024 holds the VCO at 100 / 64 x 1024 = 1600 MHz, so refDiv alone is at fault. The two VCO cases
// give about 667 MHz and 3300 MHz; the frequency cases above show 3200 MHz and just over 800 MHz
// being accepted.
INSTANTIATE_TEST_SUITE_P(
    Constraints, PllViolationTest,
    ::testing::Values(ViolationCase{"refDiv 64", {64, 1024, 0, 2, 1, 1}, "refDiv"},
                      ViolationCase{"refDiv 0", {0, 25, 0, 2, 1, 1}, nullptr},
                      ViolationCase{"postDiv1 8", {3, 25, 1136663, 8, 3, 0}, "postDiv1"},
                      ViolationCase{"postDiv2 0", {3, 25, 1136663, 7, 0, 0}, nullptr},
                      ViolationCase{"postDiv1 below postDiv2", {3, 25, 1136663, 3, 7, 0}, "postDiv2"},
                      ViolationCase{"VCO below window", {3, 20, 1, 7, 3, 0}, "VCO"},
                      ViolationCase{"VCO above window", {1, 33, 0, 1, 1, 1}, "VCO"},
                      ViolationCase{"phase comparison", {1, 8, 0x5A0000, 7, 3, 0}, nullptr},
                      ViolationCase{"integer fbIntDiv 15", {1, 15, 0, 2, 1, 1}, nullptr},
                      ViolationCase{"fractional fbIntDiv 19", {1, 19, 0x800000, 2, 1, 0}, "fbIntDiv"},
                      ViolationCase{"fractional fbIntDiv 321", {16, 321, 1, 2, 1, 0}, "fbIntDiv"},
                      ViolationCase{"DSM powered down in fractional mode", {3, 25, 1136663, 7, 3, 1}, "DSM"},
                      ViolationCase{"DSM running in integer mode", {2, 16, 0, 4, 2, 0}, "DSM"},
                      ViolationCase{"fbRacDiv 2^24", {3, 25, 0x1000000, 7, 3, 0}, "fbRacDiv"}),
    [](const ::testing::TestParamInfo<ViolationCase>& info) { return vxtest::CaseName(info.param.what); });

// ---- Display controller ----------------------------------------------------

// A PLL outside any of its limits does not lock: no clock, and the channel it
// feeds scans nothing out although its timing is programmed.
TEST_F(PllTest, PllOutsideItsLimitsGivesNoClockAndTheChannelScansNothing) {
  // Swapping the post dividers keeps their product at 21, so the computed frequency is the same in
  // both passes. Their order is the one difference, which shows that the missing clock comes from
  // the constraint and not from the number.
  const Dividers swappedPostDividers{3, 25, 1136663, 3, 7, 0};
  for (const Dividers& d : {Dividers{3, 25, 1136663, 7, 3, 0}, swappedPostDividers}) {
    Boot(vx::Board::Bar64);
    Program(1, d);
    // Active size, each half stored less one: 0x0257 is 599 for 600 lines and 0x031f is 799 for
    // 800 pixels. The totals in the next two writes are stored as they are.
    Write(0x40943c, 0x0257031f);
    Write(0x409408, 1056);
    Write(0x409414, 628);
    Write(0x409420, 1);
    const bool valid = d.postDiv1 >= d.postDiv2;
    EXPECT_EQ(chip->Pll(1).locked, valid);
    EXPECT_EQ(chip->Pll(1).outputHz, 39790079u);  // what the dividers would give
    const vx::ScanoutGeometry g = chip->Scanout(0);
    EXPECT_TRUE(g.programmed);
    EXPECT_EQ(g.scanning, valid);
    EXPECT_EQ(g.pixelClockHz, valid ? 39790079u : 0u);
  }
}

TEST_F(PllTest, ScanoutOf800x600TimingAt60Hz) {
  Program(1, {3, 25, 1136663, 7, 3, 0});
  Write(0x409464, 0);
  Write(0x409420, 1);
  Write(0x40942c, 0);
  Write(0x409430, 0);
  // The pitch is given in units of 16 bytes: 200 x 16 = 3200 bytes, one line of 800 pixels at 4
  // bytes.
  Write(0x409434, 200);
  Write(0x40943c, 0x0257031f);
  // Sync positions pack the end into the upper half and the start into the lower: 0x00a8 is 168
  // and 0x0028 is 40. The vertical register at 0x409418 is built the same way, with end 5 and
  // start 1.
  Write(0x409400, 0x00a80028);
  Write(0x409404, 0x01000000);
  Rmw(0x409408, 0xffff, 0x0420);
  Write(0x40940c, 0x001c0000);
  Write(0x409458, 0x001c0000);
  Write(0x409418, 0x00050001);
  // The vertical total is still missing here, so the channel does not count as programmed although
  // the other timing values and the enable are in place.
  EXPECT_FALSE(chip->Scanout(0).programmed);
  Rmw(0x409414, 0xffff, 0x0274);
  Write(0x409420, 1);

  vx::ScanoutGeometry g = chip->Scanout(0);
  EXPECT_TRUE(g.programmed);
  EXPECT_EQ(g.hActive, 800u);
  EXPECT_EQ(g.vActive, 600u);
  EXPECT_EQ(g.hTotal, 1056u);
  EXPECT_EQ(g.vTotal, 628u);
  EXPECT_EQ(g.hSyncStart, 40u);
  EXPECT_EQ(g.hSyncEnd, 168u);
  EXPECT_EQ(g.vSyncStart, 1u);
  EXPECT_EQ(g.vSyncEnd, 5u);
  EXPECT_EQ(g.pitchBytes, 3200u);
  EXPECT_EQ(g.videoOffset, 0u);
  EXPECT_EQ(g.pixelClockHz, 39790079u);
  // 39790079 Hz over 1056 x 628 = 663168 pixels per frame is a hair under 60 Hz, hence the
  // tolerance.
  EXPECT_NEAR(g.refreshHz, 60.0, 0.001);
  EXPECT_FALSE(chip->Scanout(1).programmed);
}

TEST_F(PllTest, OtherChannelsUseTheirOwnBlockAndPll) {
  // Channel n takes its clock from PLL n + 1, so channel 2 needs PLL 3. Its registers lie 0x400
  // bytes per channel above those of channel 0: 0x40943c + 0x800 = 0x409c3c.
  Program(3, {2, 16, 0, 4, 2, 1});
  Write(0x409c3c, 0x02ff03ff);
  Write(0x409c08, 1344);
  Write(0x409c14, 806);
  Write(0x409c20, 1);
  vx::ScanoutGeometry g = chip->Scanout(2);
  EXPECT_TRUE(g.programmed);
  EXPECT_EQ(g.hActive, 1024u);
  EXPECT_EQ(g.vActive, 768u);
  EXPECT_EQ(g.pixelClockHz, 100000000u);
  EXPECT_FALSE(chip->Scanout(0).programmed);
  // PLL 1 was never latched, so channel 0 has no clock. Its totals are zero as well, and the
  // refresh rate must still come out as 0.
  EXPECT_EQ(chip->Scanout(0).pixelClockHz, 0u);
  EXPECT_EQ(chip->Scanout(0).refreshHz, 0.0);
}

// ---- HDMI controllers and PHYs ---------------------------------------------

struct PortTiming {
  uint32_t hActive, hTotal, vActive, vTotal, frameMilliHz;
};
constexpr PortTiming k800x600{800, 1056, 600, 628, 60000};

class HdmiTest : public ChipTest {
 protected:
  // The register blocks of the ports are 0x40000 bytes apart, so register 0x1004000 of port 2 is
  // at 0x1084000. The shared registers at 0x400248 and 0x403a00 use a bit per port instead and do
  // not go through this helper.
  static uint32_t Block(uint32_t port, uint32_t reg) { return reg + 0x40000 * port; }
  // These registers keep 8 bits, so a value is split over several and the low write relies on the
  // upper bits being dropped. 800 is 0x320: 0x3 goes to 0x1004008, and 0x320 written to 0x1004004
  // is stored as 0x20. Vertical blanking gets a single register here, so it must stay below 256.
  void Program(uint32_t port, const PortTiming& t) {
    Write(Block(port, 0x1004008), t.hActive >> 8);
    Write(Block(port, 0x1004004), t.hActive);
    Write(Block(port, 0x1004018), t.vActive >> 8);
    Write(Block(port, 0x1004014), t.vActive);
    Write(Block(port, 0x1004010), (t.hTotal - t.hActive) >> 8);
    Write(Block(port, 0x100400c), t.hTotal - t.hActive);
    Write(Block(port, 0x100401c), t.vTotal - t.vActive);
    Write(Block(port, 0x1004040), t.frameMilliHz >> 16);
    Write(Block(port, 0x100403c), t.frameMilliHz >> 8);
    Write(Block(port, 0x1004038), t.frameMilliHz);
  }
  void EnablePhy(uint32_t port, uint32_t word, bool highClock) {
    // Each port has two enable bits, four apart: port 1 uses 0x22. They are cleared first, so
    // setting them again counts as a new attempt, and power, band word and clock range are in
    // place before that. The second set at the end finds the bits already on and starts no further
    // attempt.
    const uint32_t mask = 0x11u << port;
    Rmw(0x403a00, mask, 0);
    Rmw(0x403400 + 0x100 * port, 0, 0x300);
    Write(0x403a04 + 4 * port, word);
    Rmw(0x403400 + 0x100 * port, 0xc0000, highClock ? 0x40000 : 0);
    Rmw(0x403a00, 0, mask);
    Rmw(0x403a00, 0, mask);
  }
  bool LockBit(uint32_t port) { return (Read(Block(port, 0x1000410)) & 0x2) != 0; }
  // The product is formed in 64 bits because it passes 2^32: for 1080p it is 2200 x 1125 x 60000 =
  // 148,500,000,000. The result is rounded down, here to 148.
  static uint32_t ClockMHz(const PortTiming& t) {
    return static_cast<uint32_t>(uint64_t{t.hTotal} * t.vTotal * t.frameMilliHz / 1000000000);
  }
  // Pixel PLL 1 in integer mode at a whole number of MHz: post dividers q, q,
  // refDiv 50, so fbIntDiv = q^2 x MHz / 2 with the VCO in its window.
  void ClockPll1(uint32_t mhz) {
    // Takes the largest of 6, 4 and 2 that keeps q x q x MHz within 3200, and stops at 2. 39 MHz
    // gives q = 6, fbIntDiv 702, a VCO of 1404 MHz and 1404 / 36 = 39. 148 MHz gives q = 4 and a
    // VCO of 2368 MHz. q is even, so halving q x q x MHz leaves no remainder even for an odd
    // frequency.
    uint32_t q = 6;
    while (q > 2 && q * q * mhz > 3200) q -= 2;
    Write(0x400c44, 1);
    Write(0x400c00, 50);
    Write(0x400c04, q * q * mhz / 2);
    Write(0x400c08, 0);
    Write(0x400c0c, q);
    Write(0x400c10, q);
    Write(0x400c1c, 1);
    Write(0x400c48, 0);
    Write(0x400c40, 1);
    ASSERT_TRUE(chip->Pll(1).locked) << chip->Pll(1).violation;
    ASSERT_EQ(chip->Pll(1).outputHz, mhz * 1000000ull);
  }
  // The documented configuration: soft-reset pulse, hold, port-reset pulse,
  // input timing, release.
  void Configure(uint32_t port, const PortTiming& t) {
    Write(Block(port, 0x1010008), 0x00);
    Write(Block(port, 0x1010008), 0xff);
    Write(Block(port, 0x1010004), 0xff);
    Rmw(0x400248, 1u << port, 0);
    Rmw(0x400248, 0, 1u << port);
    // The timing must go in while the port is held and after the port reset. Without the hold it
    // is not taken at all, and a reset that follows it leaves the port unconfigured;
    // HdmiSilenceTest covers both.
    Program(port, t);
    Write(Block(port, 0x1010004), 0x00);
  }
};

TEST_F(HdmiTest, BlockRegistersAreEightBitsWide) {
  Write(0x1044000, 0x1234);
  EXPECT_EQ(Read(0x1044000), 0x34u);
  Write(0x10c4070, 0xffffff10);
  EXPECT_EQ(Read(0x10c4070), 0x10u);
  // Writing ones must not change what the lock register reports. Bit 1 is masked out because it
  // carries the PHY's lock state; the other bits have to read 0.
  Write(0x1000410, 0xff);  // lock status is not storage
  EXPECT_EQ(Read(0x1000410) & ~0x2u, 0u);
  // Main-space registers of the HDMI ports are full words.
  Write(0x400014, 0x44332211);
  EXPECT_EQ(Read(0x400014), 0x44332211u);
  Write(0x403a04, 0x00280230);
  EXPECT_EQ(Read(0x403a04), 0x00280230u);
}

TEST_F(HdmiTest, PortReportsTheSignalItWasGiven) {
  const uint32_t p = 2;
  // 800 x 525 pixels at 60 Hz is 25.2 MHz, which the port reports as 25. PLL 1 is set to the same
  // figure, so the clock the timing asks for and the clock that arrives agree.
  ClockPll1(25);
  Write(Block(p, 0x1010008), 0x00);
  Write(Block(p, 0x1010008), 0xff);
  Write(Block(p, 0x1010004), 0xff);
  Rmw(0x400248, 0x4, 0);
  Rmw(0x400248, 0, 0x4);
  Program(p, {640, 800, 480, 525, 60000});
  Write(Block(p, 0x1004024), 0);
  Write(Block(p, 0x1004020), 8);
  Write(Block(p, 0x100402c), 0);
  Write(Block(p, 0x1004028), 96);
  Write(Block(p, 0x1004030), 2);
  Write(Block(p, 0x1004034), 2);
  Write(Block(p, 0x1004068), 0x19);
  Write(Block(p, 0x1004070), 1);
  Write(Block(p, 0x1004000), 0x40);  // vsync active high only
  EXPECT_TRUE(chip->HdmiPort(p).held);
  // Releases the hold. `held` is true up to this write, and the PHY is enabled only after it.
  Write(Block(p, 0x1010004), 0x00);
  EnablePhy(p, 0x00280230, false);

  vx::HdmiSignal s = chip->HdmiPort(p);
  EXPECT_EQ(s.hActive, 640u);
  EXPECT_EQ(s.vActive, 480u);
  EXPECT_EQ(s.hBlank, 160u);
  EXPECT_EQ(s.vBlank, 45u);
  EXPECT_EQ(s.hSyncDelay, 8u);
  EXPECT_EQ(s.hSyncWidth, 96u);
  EXPECT_EQ(s.vSyncDelay, 2u);
  EXPECT_EQ(s.vSyncWidth, 2u);
  EXPECT_TRUE(s.vSyncPositive);
  EXPECT_FALSE(s.hSyncPositive);
  EXPECT_EQ(s.frameRateMilliHz, 60000u);
  EXPECT_EQ(s.aspectCode, 9u);
  EXPECT_EQ(s.vic, 1u);
  EXPECT_EQ(s.phyBand, 1u);
  EXPECT_EQ(s.pixelClockMHz, 25u);
  EXPECT_EQ(s.inputClockMHz, 25u);
  EXPECT_FALSE(s.held);
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.locked);
  EXPECT_TRUE(s.sending);
  EXPECT_EQ(s.silence, vx::HdmiSilence::None);
  EXPECT_FALSE(chip->HdmiPort(1).enabled);
  // Port 1 was not given a band word, so its band reads as all ones, which keeps it apart from
  // band 0.
  EXPECT_EQ(chip->HdmiPort(1).phyBand, 0xFFFFFFFFu);
}

// One combination of timing, band word, clock range, enable bits and power bits. The valid cases
// set both enable bits of port 1 and both power bits; the others get one of these conditions
// wrong.
struct LockCase {
  const char* what;
  PortTiming timing;
  uint32_t word;
  bool highClock;
  uint32_t enableMask;  // for port 1
  uint32_t ctrlPower;
  bool locks;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.what; }

class HdmiLockTest : public HdmiTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(HdmiLockTest, LocksOnlyWithTheBandThatSuitsTheClock) {
  const LockCase& c = GetParam();
  const uint32_t p = 1;
  ClockPll1(ClockMHz(c.timing));
  Configure(p, c.timing);
  // Writes the PHY registers of port 1 directly and not through EnablePhy, which would always set
  // both power bits and the port's own enable bits. 0x403500 is port 1's control register and
  // 0x403a08 its band word.
  Write(0x403500, c.ctrlPower | (c.highClock ? 0x40000 : 0));
  Write(0x403a08, c.word);
  Write(0x403a00, c.enableMask);
  EXPECT_EQ(LockBit(p), c.locks);
  EXPECT_EQ(chip->HdmiPort(p).locked, c.locks);
  EXPECT_FALSE(LockBit(0));
}

constexpr PortTiming k1080p{1920, 2200, 1080, 1125, 60000};    // 148 MHz
constexpr PortTiming k1792x1344{1792, 2448, 1344, 1394, 60000};  // 204 MHz
constexpr PortTiming k2560x1600{2560, 3504, 1600, 1658, 60000};  // 348 MHz
constexpr PortTiming kTooFast{2560, 3504, 1600, 1658, 61000};    // 354 MHz

// The band has to suit the clock, and the range bit has to suit it too: 204 MHz locks with band 4
// in the high range and not in the low one, while 39 MHz fails in the high range. 348 MHz still
// locks and 354 MHz does not, so the upper limit lies between the two.
INSTANTIATE_TEST_SUITE_P(
    Conditions, HdmiLockTest,
    ::testing::Values(LockCase{"800x600 band 1", k800x600, 0x00280230, false, 0x22, 0x300, true},
                      LockCase{"800x600 band 2 word", k800x600, 0x00280420, false, 0x22, 0x300, false},
                      LockCase{"800x600 band 0 word", k800x600, 0x00280040, false, 0x22, 0x300, false},
                      LockCase{"800x600 high-clock range", k800x600, 0x00280230, true, 0x22, 0x300, false},
                      LockCase{"one enable bit", k800x600, 0x00280230, false, 0x02, 0x300, false},
                      LockCase{"other port enabled", k800x600, 0x00280230, false, 0x11, 0x300, false},
                      LockCase{"one power bit", k800x600, 0x00280230, false, 0x22, 0x100, false},
                      LockCase{"1080p band 3", k1080p, 0x00280810, false, 0x22, 0x300, true},
                      LockCase{"204 MHz band 4 high range", k1792x1344, 0x00281000, true, 0x22, 0x300, true},
                      LockCase{"204 MHz band 4 low range", k1792x1344, 0x00281000, false, 0x22, 0x300, false},
                      LockCase{"348 MHz band 4", k2560x1600, 0x00281000, true, 0x22, 0x300, true},
                      LockCase{"354 MHz has no band", kTooFast, 0x00281000, true, 0x22, 0x300, false}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return vxtest::CaseName(info.param.what); });

TEST_F(HdmiTest, NeverLockFault) {
  chip->Faults().phyLock = vx::PhyLockFault::Never;
  ClockPll1(39);
  Configure(0, k800x600);
  EnablePhy(0, 0x00280230, false);
  EXPECT_FALSE(LockBit(0));
}

TEST_F(HdmiTest, LocksOnlyFromTheGivenEnableAttempt) {
  chip->Faults().phyLock = vx::PhyLockFault::FromAttempt;
  // Attempts count from one, so two complete enables fail and the third locks. EnablePhy clears
  // the bits each time, which is what makes each call a separate attempt.
  chip->Faults().phyLockFromAttempt = 3;
  ClockPll1(39);
  Configure(3, k800x600);
  EnablePhy(3, 0x00280230, false);  // each enable sets the bits twice: one attempt
  EXPECT_FALSE(LockBit(3));
  EnablePhy(3, 0x00280230, false);
  EXPECT_FALSE(LockBit(3));
  EnablePhy(3, 0x00280230, false);
  EXPECT_TRUE(LockBit(3));
  EXPECT_TRUE(chip->HdmiPort(3).locked);
}

TEST_F(HdmiTest, LocksOnlyAfterTheSettleTime) {
  chip->Faults().phyLock = vx::PhyLockFault::AfterSettle;
  chip->Faults().phyLockSettleNs = 1000;
  ClockPll1(39);
  Configure(0, k800x600);
  // Settling runs from the enable, not from time zero: enabled at 5000 with 1000 ns to settle, the
  // PHY locks at 6000 and not at 5999. The second enable happens at 6000, so the lock is lost and
  // returns at 7000.
  clock.now = 5000;
  EnablePhy(0, 0x00280230, false);
  clock.now = 5999;
  EXPECT_FALSE(LockBit(0));
  clock.now = 6000;
  EXPECT_TRUE(LockBit(0));
  EnablePhy(0, 0x00280230, false);  // a new enable restarts the settle time
  EXPECT_FALSE(LockBit(0));
  clock.now = 7000;
  EXPECT_TRUE(LockBit(0));
}

// What each port needs before it sends, one missing step at a time.
struct SilenceCase {
  const char* what;
  bool softReset, hold, portReset, resetAfterTiming, pllValid;
  uint32_t pllMHz;
  vx::HdmiSilence silence;
  bool timingTaken;
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.what; }

class HdmiSilenceTest : public HdmiTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(HdmiSilenceTest, PortSendsOnlyWhenEveryStepHappened) {
  const SilenceCase& c = GetParam();
  const uint32_t p = 2;
  if (c.pllValid) {
    ClockPll1(c.pllMHz);
  } else {
    Write(0x400c44, 1);  // the 800 x 600 dividers with the post dividers swapped
    Write(0x400c00, 3);
    Write(0x400c04, 25);
    Write(0x400c08, 1136663);
    Write(0x400c0c, 3);
    Write(0x400c10, 7);
    Write(0x400c1c, 0);
    Write(0x400c48, 0);
    Write(0x400c40, 1);
  }
  if (c.softReset) {
    Write(Block(p, 0x1010008), 0x00);
    Write(Block(p, 0x1010008), 0xff);
  }
  if (c.hold) Write(Block(p, 0x1010004), 0xff);
  if (c.portReset) {
    Rmw(0x400248, 0x4, 0);
    Rmw(0x400248, 0, 0x4);
  }
  Program(p, k800x600);
  // Repeats the port reset after the timing was written. The timing values stay readable, but the
  // port no longer counts as configured.
  if (c.resetAfterTiming) {
    Rmw(0x400248, 0x4, 0);
    Rmw(0x400248, 0, 0x4);
  }
  Write(Block(p, 0x1010004), 0x00);
  EnablePhy(p, 0x00280230, false);  // the band word of 39 MHz

  const vx::HdmiSignal s = chip->HdmiPort(p);
  EXPECT_EQ(s.silence, c.silence) << vx::HdmiSilenceText(s.silence);
  EXPECT_EQ(s.sending, c.silence == vx::HdmiSilence::None);
  EXPECT_EQ(s.hActive, c.timingTaken ? 800u : 0u);
  // The port sees no input clock when PLL 1 is outside its limits, even though the dividers would
  // give about 39 MHz.
  EXPECT_EQ(s.inputClockMHz, c.pllValid ? c.pllMHz : 0u);
  // The lock flag is the PHY's alone: it follows the clock PLL 1 gives.
  const bool phyLocks = c.pllValid && c.pllMHz == 39;
  EXPECT_EQ(LockBit(p), phyLocks);
  EXPECT_FALSE(chip->HdmiPort(1).sending);
}

// The first case takes each step in order and is the only one that sends. In the last, PLL 1 is
// valid but runs at 64 MHz while the band word suits 39 MHz, so the PHY does not lock and the
// reason is the band and not the PLL.
INSTANTIATE_TEST_SUITE_P(
    Steps, HdmiSilenceTest,
    ::testing::Values(
        SilenceCase{"documented order", true, true, true, false, true, 39, vx::HdmiSilence::None, true},
        SilenceCase{"no hold", true, false, true, false, true, 39, vx::HdmiSilence::BracketMissing, false},
        SilenceCase{"no soft reset", false, true, true, false, true, 39, vx::HdmiSilence::ResetMissing, true},
        SilenceCase{"no port reset", true, true, false, false, true, 39, vx::HdmiSilence::ResetMissing, true},
        SilenceCase{"port reset after the timing", true, true, false, true, true, 39,
                    vx::HdmiSilence::NotConfigured, true},
        SilenceCase{"PLL 1 outside its limits", true, true, true, false, false, 39,
                    vx::HdmiSilence::PllUnlocked, true},
        SilenceCase{"PLL 1 at 64 MHz, band 1 word", true, true, true, false, true, 64,
                    vx::HdmiSilence::BandMismatch, true}),
    [](const ::testing::TestParamInfo<SilenceCase>& info) { return vxtest::CaseName(info.param.what); });

TEST_F(HdmiTest, PortResetEndsTheConfigurationUntilTheNextOne) {
  ClockPll1(39);
  Configure(0, k800x600);
  EnablePhy(0, 0x00280230, false);
  EXPECT_TRUE(chip->HdmiPort(0).sending);
  Rmw(0x400248, 0x1, 0);
  EXPECT_FALSE(chip->HdmiPort(0).sending);
  Rmw(0x400248, 0, 0x1);
  EXPECT_EQ(chip->HdmiPort(0).silence, vx::HdmiSilence::NotConfigured);
  // Configuring again is enough to make the port send. The PHY was left enabled and PLL 1 is still
  // running, so no second EnablePhy is needed.
  Configure(0, k800x600);
  EXPECT_TRUE(chip->HdmiPort(0).sending);
}

// ---- DMA engine ------------------------------------------------------------

class DmaTest : public ChipTest {
 protected:
  // Programs one transfer and starts it with the last write, so the parameters must be complete by
  // then. `toHost` picks the engine direction with its own enable, doorbell and register bank, and
  // does not restrict the addresses. Device address 0x40000000 is the start of video memory.
  void Single(bool toHost, uint64_t src, uint64_t dst, uint32_t size) {
    WritePcie(toHost ? 0x97c : 0x99c, 1);
    WritePcie(toHost ? 0x9c4 : 0xa18, 0);
    WritePcie(0xa6c, toHost ? 0 : 0x80000000);
    WritePcie(0xa70, 0x4000008);
    WritePcie(0xa78, size);
    WritePcie(0xa7c, static_cast<uint32_t>(src));
    WritePcie(0xa80, static_cast<uint32_t>(src >> 32));
    WritePcie(0xa84, static_cast<uint32_t>(dst));
    WritePcie(0xa88, static_cast<uint32_t>(dst >> 32));
    WritePcie(toHost ? 0x980 : 0x9a0, 0);
    if (settle) Later();
  }
  // When false, Single returns with the transfer still pending, and the test moves the clock
  // itself.
  bool settle = true;  // let each transfer finish before the test looks
  void Put32(uint64_t vramOffset, uint32_t value) { std::memcpy(vram.data() + vramOffset, &value, 4); }
};

TEST_F(DmaTest, SingleBlockFromHostAndBack) {
  for (uint32_t i = 0; i < 400; ++i) host.bytes[i] = static_cast<uint8_t>(i * 7);
  Single(false, host.base, 0x4000FA28, 400);
  EXPECT_EQ(ReadPcie(0xa10) & 1, 1u);
  EXPECT_EQ(std::memcmp(vram.data() + 0xFA28, host.bytes.data(), 400), 0);
  // Writing 1 here clears the done bit of the from-host direction; 0x9c8 does the same for the
  // other. The bit is cleared before the second transfer so that the later check can show that a
  // to-host transfer leaves it alone.
  WritePcie(0xa1c, 1);
  EXPECT_EQ(ReadPcie(0xa10) & 1, 0u);

  Single(true, 0x4000FA28, host.base + 0x1000, 400);
  EXPECT_EQ(ReadPcie(0x9bc) & 1, 1u);
  EXPECT_EQ(ReadPcie(0xa10) & 1, 0u);
  EXPECT_EQ(std::memcmp(host.bytes.data() + 0x1000, host.bytes.data(), 400), 0);
  EXPECT_EQ(chip->Counters().dmaTransfers, 2u);
  EXPECT_EQ(chip->Counters().dmaBytes, 800u);
  EXPECT_EQ(chip->Counters().dmaFaults, 0u);
}

TEST_F(DmaTest, ChannelBanksAreKeptPerDirection) {
  WritePcie(0xa6c, 0);
  WritePcie(0xa78, 111);
  // Bit 31 of 0xa6c picks the bank that the registers from 0xa70 on refer to. Both sizes survive
  // switching back and forth, so a driver has to select the bank before it writes parameters.
  WritePcie(0xa6c, 0x80000000);
  WritePcie(0xa78, 222);
  EXPECT_EQ(ReadPcie(0xa78), 222u);
  WritePcie(0xa6c, 0);
  EXPECT_EQ(ReadPcie(0xa78), 111u);
}

TEST_F(DmaTest, DoorbellOfADisabledDirectionDoesNothing) {
  host.bytes[0] = 0xaa;
  Single(false, host.base, 0x40000000, 4);
  WritePcie(0xa1c, 1);
  WritePcie(0x99c, 0);
  // The registers still describe the first transfer, so a working doorbell would copy this new
  // byte. Video memory keeping 0xaa shows that nothing ran.
  host.bytes[0] = 0xbb;
  WritePcie(0x9a0, 0);
  EXPECT_EQ(ReadPcie(0xa10) & 1, 0u);
  EXPECT_EQ(vram[0], 0xaa);
  EXPECT_EQ(chip->Counters().dmaTransfers, 1u);
}

// Bus mastering is looked at when the bytes move: a transfer started with it
// on that finishes after it went off reaches no host memory, and is no DMA
// fault; a video-to-video transfer needs no bus mastering.
TEST_F(DmaTest, WithoutBusMasteringNoHostMemoryIsReached) {
  settle = false;
  for (uint32_t i = 0; i < 64; ++i) vram[0x2000 + i] = static_cast<uint8_t>(i + 1);
  Single(true, 0x40002000, host.base, 64);
  chip->ConfigWrite(0x04, 2, 0x2);  // memory space on, bus master off
  Later();
  // The host byte stays 0 although the source begins with 1. The done bit still comes, so it does
  // not prove that data moved, and neither this transfer nor the next counts in `dmaTransfers`.
  EXPECT_EQ(host.bytes[0], 0);
  EXPECT_EQ(ReadPcie(0x9bc) & 1, 1u);  // the engine still ends the transfer
  EXPECT_EQ(chip->Counters().dmaWithoutBusMaster, 1u);
  EXPECT_EQ(chip->Counters().dmaFaults, 0u);
  WritePcie(0x9c8, 1);

  host.bytes[0] = 0x5a;
  Single(false, host.base, 0x40003000, 4);
  Later();
  EXPECT_EQ(vram[0x3000], 0);
  EXPECT_EQ(chip->Counters().dmaWithoutBusMaster, 2u);

  Single(true, 0x40002000, 0x40004000, 64);  // inside video memory: moves
  Later();
  EXPECT_EQ(std::memcmp(vram.data() + 0x4000, vram.data() + 0x2000, 64), 0);
  EXPECT_EQ(chip->Counters().dmaWithoutBusMaster, 2u);
  EXPECT_EQ(chip->Counters().dmaTransfers, 1u);

  chip->ConfigWrite(0x04, 2, 0x6);
  WritePcie(0x9c8, 1);
  Single(true, 0x40002000, host.base, 64);
  Later();
  EXPECT_EQ(std::memcmp(host.bytes.data(), vram.data() + 0x2000, 64), 0);
  EXPECT_EQ(chip->Counters().dmaTransfers, 2u);
}

TEST_F(DmaTest, DescriptorListRunsUntilTheLastElement) {
  const uint32_t lines = 3, width = 16;
  for (uint32_t i = 0; i < lines * width * 4; ++i) vram[0x100000 + i] = static_cast<uint8_t>(i + 1);
  // The list lies in video memory at offset 0x1000000, which the engine addresses as 0x41000000.
  // An element is 24 bytes: control, size, source low and high, destination low and high.
  const uint64_t list = 0x1000000;
  for (uint32_t i = 0; i < lines; ++i) {
    uint64_t e = list + 24 * i;
    uint64_t dst = host.base + 0x200 * i;
    // Control 1 marks a data element and 9 the last one. The element with control 6 behind the
    // list holds a link address in its source field, here back to the start; the engine must stop
    // at the 9 and never reach it.
    Put32(e + 0, i == lines - 1 ? 9 : 1);
    Put32(e + 4, width * 4);
    Put32(e + 8, 0x40100000 + i * width * 4);
    Put32(e + 12, 0);
    Put32(e + 16, static_cast<uint32_t>(dst));
    Put32(e + 20, static_cast<uint32_t>(dst >> 32));
  }
  Put32(list + 24 * lines + 0, 6);
  Put32(list + 24 * lines + 4, 0);
  Put32(list + 24 * lines + 8, 0x41000000);
  Put32(list + 24 * lines + 12, 0);

  WritePcie(0x97c, 1);
  WritePcie(0x9c4, 0);
  WritePcie(0xa6c, 0);
  // Single uses 0x4000008 here; the extra 0x300 makes the engine take its work from the list at
  // the address in 0xa8c and 0xa90 instead of from the single-block registers.
  WritePcie(0xa70, 0x4000308);
  WritePcie(0xa8c, 0x41000000);
  WritePcie(0xa90, 0);
  WritePcie(0x980, 0);
  Later();
  EXPECT_EQ(ReadPcie(0x9bc) & 1, 1u);
  for (uint32_t i = 0; i < lines; ++i) {
    EXPECT_EQ(std::memcmp(host.bytes.data() + 0x200 * i, vram.data() + 0x100000 + i * width * 4, width * 4), 0);
  }
  // A fourth line would have landed here, so a zero shows that the engine stopped after the last
  // element. The whole list counts as one transfer.
  EXPECT_EQ(host.bytes[0x200 * 3], 0);
  EXPECT_EQ(chip->Counters().dmaTransfers, 1u);
  EXPECT_EQ(chip->Counters().dmaBytes, lines * width * 4);
}

// Lists of any length: one element, two, and far more than any screen has
// lines (each element here moves 4 bytes inside video memory).
TEST_F(DmaTest, DescriptorListsOfAnyLength) {
  for (uint32_t lines : {1u, 2u, 70000u}) {
    SCOPED_TRACE(lines);
    const uint64_t list = 0x1000000, from = 0x100000, to = 0x3000000;
    for (uint32_t i = 0; i < lines; ++i) {
      const uint64_t e = list + 24 * i;
      // Adding `lines` makes the data differ between passes: the first word ends in 1 + 0, 2 + 0
      // and then 70000 + 0. Words left at the destination by a shorter list therefore cannot pass
      // for a fresh copy.
      Put32(from + 4 * i, 0xA0000000u | (i + lines));
      Put32(e + 0, i == lines - 1 ? 9 : 1);
      Put32(e + 4, 4);
      Put32(e + 8, static_cast<uint32_t>(0x40000000 + from + 4 * i));
      Put32(e + 12, 0);
      Put32(e + 16, static_cast<uint32_t>(0x40000000 + to + 4 * i));
      Put32(e + 20, 0);
    }
    Put32(list + 24 * lines, 6);
    Put32(list + 24 * lines + 8, 0x41000000);
    const uint64_t bytesBefore = chip->Counters().dmaBytes;
    WritePcie(0x99c, 1);
    WritePcie(0xa6c, 0x80000000);
    WritePcie(0xa70, 0x4000308);
    WritePcie(0xa8c, 0x41000000);
    WritePcie(0xa90, 0);
    WritePcie(0x9a0, 0);
    Later();
    EXPECT_EQ(ReadPcie(0xa10) & 3, 1u);
    WritePcie(0xa1c, 1);
    EXPECT_EQ(std::memcmp(vram.data() + to, vram.data() + from, 4 * lines), 0);
    // The chip is not reset between the passes, so its counters add up and the test compares the
    // difference.
    EXPECT_EQ(chip->Counters().dmaBytes - bytesBefore, 4u * lines);
  }
  EXPECT_EQ(chip->Counters().dmaFaults, 0u);
}

TEST_F(DmaTest, ListThatLinksBackWithoutALastElementIsAbandoned) {
  Put32(0x1000000, 1);
  Put32(0x1000004, 4);
  Put32(0x1000008, 0x40000000);
  Put32(0x1000010, 0x40000100);
  // The link at 0x1000018 points back to the only data element, and nothing carries the last mark,
  // so following the list would never end. The model has to give up by itself, count one fault and
  // report no finished transfer.
  Put32(0x1000018, 6);
  Put32(0x1000020, 0x41000000);
  WritePcie(0x99c, 1);
  WritePcie(0xa6c, 0x80000000);
  WritePcie(0xa70, 0x4000308);
  WritePcie(0xa8c, 0x41000000);
  WritePcie(0xa90, 0);
  WritePcie(0x9a0, 0);
  Later();
  EXPECT_EQ(chip->Counters().dmaFaults, 1u);
  EXPECT_EQ(chip->Counters().dmaTransfers, 0u);
}

TEST_F(DmaTest, UnmappedHostMemoryIsAFault) {
  // 8 GiB lies outside the mapping, so FakeHost refuses the read. The done bit comes all the same,
  // and software cannot tell this transfer from a good one by the status register.
  Single(false, 0x200000000ull, 0x40000000, 64);
  EXPECT_EQ(chip->Counters().dmaFaults, 1u);
  EXPECT_EQ(chip->Counters().dmaTransfers, 0u);
  EXPECT_EQ(ReadPcie(0xa10), 0x1u);  // done: the status has no other bit
  EXPECT_EQ(host.reads, 0u);

  // Starts 8 bytes before the end of the mapping and asks for 16. Nothing may be written, not even
  // the part that would fit.
  Single(true, 0x40000000, host.base + host.bytes.size() - 8, 16);  // runs off the mapping
  EXPECT_EQ(chip->Counters().dmaFaults, 2u);
  EXPECT_EQ(host.writes, 0u);
}

TEST_F(DmaTest, VideoAddressesAreBoundsChecked) {
  // The first transfer begins inside video memory and runs 4 bytes past its end; the second begins
  // exactly at the end. Each adds one fault.
  Single(false, host.base, 0x40000000 + 128 * kMiB - 4, 8);
  EXPECT_EQ(chip->Counters().dmaFaults, 1u);
  Single(true, 0x40000000 + 128 * kMiB, host.base, 4);
  EXPECT_EQ(chip->Counters().dmaFaults, 2u);
}

TEST_F(DmaTest, DoneNeverComesFault) {
  chip->Faults().dmaDoneNeverComes = true;
  host.bytes[0] = 0x5a;
  Single(false, host.base, 0x40000000, 4);
  EXPECT_EQ(vram[0], 0x5a);  // the data moves, the done bit does not come
  // Reading the status again does not help either. The data is already in place, so only the
  // completion signal is lost, and a driver needs a timeout of its own.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ReadPcie(0xa10) & 1, 0u);
}

// A transfer takes 1 us to start, then 2 bytes a nanosecond: 400 bytes are
// done 1200 ns after the doorbell, not before; the bytes land only then.
TEST_F(DmaTest, TransferTakesItsTimeAndTheBytesLandWhenItIsDone) {
  settle = false;
  for (uint32_t i = 0; i < 400; ++i) host.bytes[i] = static_cast<uint8_t>(i + 1);
  clock.now = 10000;
  Single(false, host.base, 0x40000000, 400);
  clock.now = 11199;
  EXPECT_EQ(ReadPcie(0xa10) & 1, 0u);
  EXPECT_EQ(vram[0], 0);
  // A doorbell while the transfer runs is lost.
  WritePcie(0x9a0, 0);
  EXPECT_EQ(chip->Counters().dmaOverruns, 1u);
  clock.now = 11200;
  EXPECT_EQ(ReadPcie(0xa10) & 1, 1u);
  EXPECT_EQ(std::memcmp(vram.data(), host.bytes.data(), 400), 0);
  EXPECT_EQ(chip->Counters().dmaTransfers, 1u);

  // A slow engine takes longer, and still finishes.
  WritePcie(0xa1c, 1);
  // Delays the next transfer by half a second on top of its normal 1200 ns. The count of overruns
  // stays at 1, since the first transfer had ended before this doorbell.
  chip->Faults().engineExtraNs = 500000000;
  Single(false, host.base, 0x40001000, 400);
  clock.now += 1200;
  EXPECT_EQ(ReadPcie(0xa10) & 1, 0u);
  clock.now += 500000000;
  EXPECT_EQ(ReadPcie(0xa10) & 1, 1u);
  EXPECT_EQ(chip->Counters().dmaOverruns, 1u);
}

// The engines' rates are the part's and its link's, given when the chip is
// made: a transfer takes the start, then every element's payload and the
// overhead of each packet that carries it at the link's rate. A single
// transfer of 400 bytes and a list of three 64-byte elements, each done at
// the nanosecond its time has passed and not one before.
struct LinkCase {
  const char* name;
  vx::EngineRates rates;
  uint64_t singleNs, listNs;
};

class DmaRatesTest : public DmaTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(DmaRatesTest, TransferTakesTheStartAndItsPacketsAtTheLinkRate) {
  // The rates are part of the configuration, so Reset must follow for the chip to take them. It
  // also enables bus mastering again, which the transfer from the host needs.
  config.rates = GetParam().rates;
  Reset();
  settle = false;
  clock.now = 5000;
  Single(false, host.base, 0x40000000, 400);
  // One nanosecond before the expected end the done bit must be off, and one later it must be on,
  // so the time is pinned exactly from both sides.
  clock.now = 5000 + GetParam().singleNs - 1;
  EXPECT_EQ(ReadPcie(0xa10) & 1, 0u);
  clock.now += 1;
  EXPECT_EQ(ReadPcie(0xa10) & 1, 1u);
  WritePcie(0xa1c, 1);

  const uint64_t list = 0x1000000;
  for (uint32_t i = 0; i < 3; ++i) {
    const uint64_t e = list + 24 * i;
    Put32(e + 0, i == 2 ? 9 : 1);
    Put32(e + 4, 64);
    Put32(e + 8, 0x40100000 + 0x100 * i);
    Put32(e + 12, 0);
    Put32(e + 16, 0x40200000 + 0x100 * i);
    Put32(e + 20, 0);
  }
  // The list's time counts from its doorbell, so the start is taken after the first transfer has
  // ended. This list copies inside video memory and still takes the time given by the link rates.
  const uint64_t start = clock.now;
  WritePcie(0xa6c, 0x80000000);
  WritePcie(0xa70, 0x4000308);
  WritePcie(0xa8c, 0x41000000);
  WritePcie(0xa90, 0);
  WritePcie(0x9a0, 0);
  clock.now = start + GetParam().listNs - 1;
  EXPECT_EQ(ReadPcie(0xa10) & 1, 0u);
  clock.now += 1;
  EXPECT_EQ(ReadPcie(0xa10) & 1, 1u);
  EXPECT_EQ(chip->Counters().dmaTransfers, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Links, DmaRatesTest,
    ::testing::Values(
        // Gen2 x4: 1 us, then 2 bytes a nanosecond, no packet overhead counted.
        LinkCase{"Gen2x4", vx::EngineRates{}, 1000 + 200, 1000 + 96},
        // 1.6 GB/s with 24 bytes per packet of up to 256: 400 bytes go in two
        // packets (448 link bytes, 280 ns), each 64-byte element in its own (264, 165 ns).
        LinkCase{"Slow1g6WithOverhead", vx::EngineRates{1000, 1600, 256, 24, 8000}, 1000 + 280, 1000 + 165},
        // A first fetch of 3 us (a slow read round trip).
        LinkCase{"SlowStart", vx::EngineRates{3000, 2000, 256, 0, 8000}, 3000 + 200, 3000 + 96}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// ---- Drawing engine --------------------------------------------------------

class DrawTest : public ChipTest {
 protected:
  // Each word goes to the same register address, so the order of the words is all that gives them
  // meaning. The clock moves only after the complete list has been written.
  void Words(std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) Write(0x205000, w);
    if (settle) Later();
  }
  bool settle = true;  // let each list finish before the test looks
  void Fill(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t colour, uint32_t pitch = 3200) {
    // The pitch goes into the upper half in units of 16 bytes: 3200 becomes 200, or 0x00C80000.
    // Position and size pack y over x and h over w, so each must fit in 16 bits, and a pitch that
    // is no multiple of 16 would be cut down. The list is 12 words long, a number other tests
    // count on.
    Words({0x4001600C, 0, 0x40016020, colour, 0x82000054, 0, (pitch / 16) << 16, (y << 16) | x, (h << 16) | w,
           0x83000000, 0x81000000, 0x83000000});
  }
  void Copy(uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, uint32_t w, uint32_t h, uint32_t pitch = 3200) {
    const uint32_t pitchWord = (pitch / 16) << 16;
    // A copy sets the source pitch and position first and then gives the destination the way Fill
    // does, with 0x200 as the operation. Both sides use the same pitch here.
    Words({0x4001600C, 0, 0x40016010, pitchWord, 0x40016018, (sy << 16) | sx, 0x82000054, 0x200, pitchWord,
           (dy << 16) | dx, (h << 16) | w, 0x83000000, 0x81000000, 0x83000000});
  }
  void Pattern(uint32_t w, uint32_t h) {
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Each pixel carries its own coordinates, so a wrong pixel shows where it came from. The
        // top bit keeps pixel (0, 0) different from cleared memory.
        uint32_t v = (y << 16) | x | 0x80000000;
        std::memcpy(vram.data() + y * 3200 + x * 4, &v, 4);
      }
    }
  }
};

TEST_F(DrawTest, FillWritesTheColourIntoTheRectangleOnly) {
  Fill(5, 7, 3, 2, 0x44332211);
  for (uint32_t y = 6; y <= 9; ++y) {
    for (uint32_t x = 4; x <= 8; ++x) {
      // The loops cover a border of one pixel around the 3 x 2 rectangle, so a fill that is one
      // pixel too large on any side is caught.
      bool inside = x >= 5 && x < 8 && y >= 7 && y < 9;
      EXPECT_EQ(Pixel(x, y), inside ? 0x44332211u : 0u) << x << "," << y;
    }
  }
  EXPECT_EQ(chip->Counters().drawLists, 1u);
  EXPECT_EQ(chip->Counters().drawPixels, 6u);
  Fill(799, 599, 1, 1, 0xffffffff);
  EXPECT_EQ(Pixel(799, 599), 0xffffffffu);
  EXPECT_EQ(Pixel(798, 599), 0u);
  EXPECT_EQ(chip->Counters().drawErrors, 0u);
}

// A fill takes its pitch from the list, whatever the screen: the mode set's
// 4 MiB clear (1024 x 1024 at 4096 bytes), all 128 MiB of video memory, the
// widest pitch the pitch word holds, and a pitch narrower than the rows.
TEST_F(DrawTest, FillOfAnyPitchOverAllOfVideoMemory) {
  struct Case {
    uint32_t w, h, pitch;
    uint64_t end;  // first byte past the last pixel
  };
  // In the last case the pitch of 16 is less than the 32 bytes of a row, so the rows overlap: the
  // fourth starts at byte 48 and ends at 80. Overlapped pixels are counted each time, giving 8 x 4
  // = 32. The second case ends exactly at the end of video memory.
  const Case cases[] = {
      {1024, 1024, 4096, 4 * kMiB},
      {1024, 32768, 4096, 128 * kMiB},
      {16, 128, 0xFFFF * 16, 127 * uint64_t{0xFFFF * 16} + 64},
      {8, 4, 16, 3 * 16 + 32},
  };
  uint32_t colour = 0x01020304;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch);
    std::memset(vram.data(), 0, vram.size());
    const uint64_t pixels = chip->Counters().drawPixels;
    Fill(0, 0, c.w, c.h, ++colour, c.pitch);
    Later();
    EXPECT_EQ(chip->Counters().drawRefused, 0u);
    EXPECT_EQ(chip->Counters().drawPixels - pixels, uint64_t{c.w} * c.h);
    uint32_t first, last;
    std::memcpy(&first, vram.data(), 4);
    std::memcpy(&last, vram.data() + c.end - 4, 4);
    EXPECT_EQ(first, colour);
    EXPECT_EQ(last, colour);
    // The case that fills video memory has no byte behind its end to look at. The gap test below
    // applies only where the pitch leaves room between the rows.
    if (c.end < vram.size()) {
      EXPECT_EQ(vram[c.end], 0u);
    }
    if (c.pitch > c.w * 4u) {
      EXPECT_EQ(vram[c.w * 4], 0u);  // the gap behind the first row
    }
  }
  // 32769 lines of 4096 bytes need 4096 bytes more than the 128 MiB there are, and the fill must
  // be refused.
  Fill(0, 0, 1024, 32769, 5, 4096);  // one line past the end
  Later();
  EXPECT_EQ(chip->Counters().drawRefused, 1u);
}

TEST_F(DrawTest, FullScreenFill) {
  Fill(0, 0, 800, 600, 0x00ff0000);
  EXPECT_EQ(Pixel(0, 0), 0x00ff0000u);
  EXPECT_EQ(Pixel(799, 599), 0x00ff0000u);
  EXPECT_EQ(Pixel(0, 600), 0u);
  EXPECT_EQ(chip->Counters().drawPixels, 480000u);
}

struct CopyCase {
  const char* what;
  int32_t dx, dy;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.what; }

class DrawCopyTest : public DrawTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(DrawCopyTest, OverlappingCopyMovesTheSourceAsItWas) {
  const uint32_t sx = 20, sy = 20, w = 9, h = 7;
  Pattern(64, 64);
  // The expected picture comes from this snapshot, because the copy may overwrite parts of its own
  // source.
  std::vector<uint8_t> before(vram.data(), vram.data() + 64 * 3200);
  // A negative offset is added in unsigned arithmetic and wraps to the right result: 20 + (-3)
  // gives 17.
  const uint32_t dx = sx + GetParam().dx, dy = sy + GetParam().dy;
  Copy(sx, sy, dx, dy, w, h);
  for (uint32_t y = 0; y < 64; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      uint32_t expected;
      bool inDestination = x >= dx && x < dx + w && y >= dy && y < dy + h;
      // A pixel inside the destination must hold what the source held before the copy, and any
      // other pixel must be unchanged. For "right", the destination starts at x = 23, so x = 25
      // must show the old pixel from x = 22.
      uint32_t fromX = inDestination ? x - dx + sx : x, fromY = inDestination ? y - dy + sy : y;
      std::memcpy(&expected, before.data() + fromY * 3200 + fromX * 4, 4);
      ASSERT_EQ(Pixel(x, y), expected) << GetParam().what << " at " << x << "," << y;
    }
  }
  EXPECT_EQ(chip->Counters().drawPixels, w * h);
}

// The offsets are smaller than the 9 x 7 rectangle in all but the last case, so source and
// destination overlap. Different directions need the pixels taken in a different order, or the
// copy would read pixels it has already replaced.
INSTANTIATE_TEST_SUITE_P(Directions, DrawCopyTest,
                         ::testing::Values(CopyCase{"right", 3, 0}, CopyCase{"left", -3, 0},
                                           CopyCase{"down", 0, 2}, CopyCase{"up", 0, -2},
                                           CopyCase{"down-left", -4, 3}, CopyCase{"up-right", 4, -3},
                                           CopyCase{"disjoint", 30, 30}),
                         [](const ::testing::TestParamInfo<CopyCase>& info) {
                           return vxtest::CaseName(info.param.what);
                         });

TEST_F(DrawTest, RectanglesOutsideVideoMemoryAreRefused) {
  Fill(0, 0xFFFF, 10, 1, 0x12345678);  // line 65535 at 3200 bytes lies past 128 MiB
  // Only the source lies outside here and the destination is valid, so the source needs its own
  // bounds check. The refused copy leaves pixel (0, 0) untouched.
  Copy(0, 0xFFFF, 0, 0, 4, 4);
  EXPECT_EQ(chip->Counters().drawRefused, 2u);
  EXPECT_EQ(chip->Counters().drawPixels, 0u);
  EXPECT_EQ(Pixel(0, 0), 0u);
  Fill(0, 0, 1, 1, 0x1);  // the engine still works
  EXPECT_EQ(Pixel(0, 0), 1u);
}

TEST_F(DrawTest, BusyReadsCountDownAfterEachList) {
  EXPECT_EQ(Read(0x206048), 0u);
  chip->Faults().drawBusyReads = 3;
  Fill(0, 0, 1, 1, 0x1);
  // The fault makes the next three bus reads after a list return busy, even though its time has
  // passed. Peeking does not use up one of them, and each new list starts the count again.
  EXPECT_EQ(chip->PeekRegister(0x206048), 1u);  // a peek does not count
  EXPECT_EQ(Read(0x206048), 1u);
  EXPECT_EQ(Read(0x206048), 1u);
  EXPECT_EQ(Read(0x206048), 1u);
  EXPECT_EQ(Read(0x206048), 0u);
  EXPECT_EQ(Read(0x206048), 0u);
  Fill(0, 0, 1, 1, 0x2);
  EXPECT_EQ(Read(0x206048), 1u);
}

// The engine moves 8 bytes a nanosecond: a full-screen fill (1,920,000 bytes)
// is busy for 240 us and lands then; words written meanwhile are lost.
TEST_F(DrawTest, ListTakesItsTimeAndWordsWrittenMeanwhileAreLost) {
  settle = false;
  clock.now = 1000;
  Fill(0, 0, 800, 600, 0x00ff0000);
  EXPECT_EQ(Read(0x206048), 1u);
  EXPECT_EQ(Pixel(0, 0), 0u);
  Fill(0, 0, 1, 1, 0x1);
  // The second fill arrives while the first is running and loses all of its 12 words. It does not
  // wait in a queue: in the end only the first fill and the later copy count as lists.
  EXPECT_EQ(chip->Counters().drawDropped, 12u);
  clock.now = 1000 + 239999;
  EXPECT_EQ(Read(0x206048), 1u);
  clock.now = 1000 + 240000;
  // This read is also what lets the chip notice that the time is up, so it must come before the
  // pixels are checked.
  EXPECT_EQ(Read(0x206048), 0u);
  EXPECT_EQ(Pixel(0, 0), 0x00ff0000u);
  EXPECT_EQ(Pixel(799, 599), 0x00ff0000u);
  // A copy reads and writes: 8 x 8 pixels, 512 bytes, 64 ns.
  Copy(0, 0, 100, 100, 8, 8);
  clock.now += 63;
  EXPECT_EQ(Read(0x206048), 1u);
  clock.now += 1;
  EXPECT_EQ(Read(0x206048), 0u);
  EXPECT_EQ(Pixel(107, 107), 0x00ff0000u);
  EXPECT_EQ(chip->Counters().drawLists, 2u);
}

// A part whose video memory is slower: at 2 GB/s the full-screen fill is busy 960 us.
TEST_F(DrawTest, ListTakesTheTimeOfThePartsRate) {
  // At 2000 bytes per microsecond, 1,920,000 bytes take 960,000 ns. Reset hands the new rate to
  // the chip and keeps the video memory, which is still all zero.
  config.rates.drawBytesPerUs = 2000;
  Reset();
  settle = false;
  clock.now = 1000;
  Fill(0, 0, 800, 600, 0x00ff0000);
  clock.now = 1000 + 959999;
  EXPECT_EQ(Read(0x206048), 1u);
  EXPECT_EQ(Pixel(799, 599), 0u);
  clock.now = 1000 + 960000;
  EXPECT_EQ(Read(0x206048), 0u);
  EXPECT_EQ(Pixel(799, 599), 0x00ff0000u);
}

TEST_F(DrawTest, ChipWithoutAClockRunsItsEnginesAtOnce) {
  // An empty time source gives the model no clock to wait for, so the fill has finished by the
  // time the last word is written, without a call to Later.
  config.time = vx::TimeSource{};
  Reset();
  settle = false;
  Fill(0, 0, 800, 600, 0x7);
  EXPECT_EQ(Read(0x206048), 0u);
  EXPECT_EQ(Pixel(799, 599), 0x7u);
}

TEST_F(DrawTest, BusyNeverClearsFault) {
  chip->Faults().drawBusyNeverClears = true;
  Fill(0, 0, 1, 1, 0x1);
  // ASSERT stops at the first wrong read and does not report up to a thousand failures.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(Read(0x206048), 1u);
}

TEST_F(DrawTest, UnknownWordsAreCountedAndTheNextListStillRuns) {
  Words({0xDEADBEEF});
  EXPECT_EQ(chip->Counters().drawErrors, 1u);
  // A list whose closing sequence breaks off runs nothing.
  Words({0x82000054, 0, 0x00C80000, 0, 0x00010001, 0x83000000, 0x12345678});
  EXPECT_EQ(chip->Counters().drawErrors, 3u);
  EXPECT_EQ(chip->Counters().drawLists, 0u);
  // An unknown operation is an error, not a fill.
  Words({0x40016020, 0x7, 0x82000054, 0x300, 0x00C80000, 0, 0x00010001, 0x83000000, 0x81000000, 0x83000000});
  EXPECT_EQ(Pixel(0, 0), 0u);
  EXPECT_EQ(chip->Counters().drawErrors, 4u);
  // A valid list after the broken ones must run, which shows that the engine finds the start of a
  // list again without a reset.
  Fill(2, 0, 1, 1, 0x9);
  EXPECT_EQ(Pixel(2, 0), 0x9u);
}

}  // namespace
