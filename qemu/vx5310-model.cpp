// SPDX-License-Identifier: BSD-2-Clause-Patent
// The C interface of qemu/vx5310-model.h over the chip model: the board's
// side of a card (video memory size, the zoom strap, a card pulled from the
// slot) and the fault words a device has, with the parser every other board
// uses.
#include "vx5310-model.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "sim/board/FaultWords.h"
#include "sim/vx5310/Chip.h"
#include "sim/vx5310/ChipRegisters.h"

namespace {

// Puts a plain C face on a C++ chip model, which reaches host memory and the clock through
// callbacks. A VxModel holds the chip together with what the chip itself does not know: the strap,
// the faults to restore after a reset, the last command register and whether the card is still on
// the bus. Configuration cycles and memory accesses go through Answers() first and Settle() last,
// so a countdown to the card's removal ends on an exact access. Scan-out, counters and fault text
// read the state without counting as accesses.
constexpr uint64_t kVideoBytes = 128ull << 20;
constexpr uint64_t kEmbeddedVideoBytes = 64ull << 20;
// The IDs the driver binds to, as the card's configuration space has them.
constexpr uint16_t kVendorId = 0xF0C5;
constexpr uint16_t kDeviceId = 0x5310;

}  // namespace

// The chip's config holds a pointer back to this object as callback context, so the object must
// stay at the address where it was built.
struct VxModel {
  vx::ChipConfig config;
  vx::Chip chip;
  bool zoom = false;
  vx::ChipFaults chipFaults;
  bool gone = false;
  uint64_t goneAfter = 0;  // accesses still answered, 0: not counting
  uint64_t accesses = 0;
  uint16_t command = 0;
  VxModelHost host{};

  bool leaving = false;  // the access being made is the last one answered

  // An access reaches the card; false once it is gone. With gone-after:N the
  // Nth access is still answered; Settle() after it takes the card away.
  bool Answers() {
    // Counted before the test for gone, so accesses to an absent card still show in the total.
    // With goneAfter at 3, two calls leave 2 and 1; the third reaches 0, sets leaving and still
    // returns true.
    ++accesses;
    if (gone) return false;
    if (goneAfter != 0 && --goneAfter == 0) leaving = true;
    return true;
  }
  // Has to follow the access, not precede it: while the last access runs, gone is still false, so
  // DMA made during it still passes Read and Write.
  void Settle() {
    if (!leaving) return;
    leaving = false;
    gone = true;
    // A card pulled from the slot masters nothing more.
    chip.ConfigWrite(0x04, 2, 0);
  }

  // Used both for a new model and for a reset. Faults, zoom strap and command register are laid
  // over the freshly initialized chip, so they come after Init. A card that is gone stays gone and
  // gets a command of 0.
  void PowerOn() {
    chip.Init(config);
    chip.Faults() = chipFaults;
    if (zoom)
      chip.PokeRegister(vx::reg::kGpuStatus,
                        chip.PeekRegister(vx::reg::kGpuStatus) | vx::reg::kGpuStatusZoom);
    chip.ConfigWrite(0x04, 2, gone ? 0 : command);
  }

  // The test for gone comes first, so the host callback is not called for an absent card and the
  // chip sees a failed transfer.
  static bool Read(void* context, uint64_t address, void* destination, uint64_t length) {
    auto* self = static_cast<VxModel*>(context);
    return !self->gone && self->host.dma_read(self->host.opaque, address, destination, length);
  }
  static bool Write(void* context, uint64_t address, const void* source, uint64_t length) {
    auto* self = static_cast<VxModel*>(context);
    return !self->gone && self->host.dma_write(self->host.opaque, address, source, length);
  }
  static uint64_t Now(void* context) {
    auto* self = static_cast<VxModel*>(context);
    return self->host.now_ns(self->host.opaque);
  }
};

extern "C" {

// Relies on the VX_MODEL_BOARD_* values being consecutive and equal to those of vx::Board, since
// the loop casts one to the other. A null word gives -1.
int vx_model_board_from_word(const char* word) {
  for (int b = VX_MODEL_BOARD_64BIT; b <= VX_MODEL_BOARD_EMBEDDED; ++b) {
    if (word != nullptr && strcmp(word, vx::BoardWord(static_cast<vx::Board>(b))) == 0) return b;
  }
  return -1;
}

uint64_t vx_model_video_bytes(int board) {
  return board == VX_MODEL_BOARD_EMBEDDED ? kEmbeddedVideoBytes : kVideoBytes;
}

// Video memory stays the caller's: only the pointer is kept, so it must outlive the model. The
// host struct is copied, but what its opaque points to must live as long too.
VxModel* vx_model_new(int board, uint32_t regbar_mib, bool zoom, uint8_t* vram, uint64_t vram_bytes,
                      const VxModelHost* host) {
  if (board < VX_MODEL_BOARD_64BIT || board > VX_MODEL_BOARD_EMBEDDED) return nullptr;
  if (regbar_mib != 16 && regbar_mib != 32) return nullptr;
  if (vram == nullptr || vram_bytes != vx_model_video_bytes(board) || host == nullptr) return nullptr;
  // The size is rounded up to a multiple of the alignment, as aligned_alloc asks. With size 1000
  // and alignment 64, 1063 with the low six bits cleared gives 1024.
  void* storage =
      aligned_alloc(alignof(VxModel), (sizeof(VxModel) + alignof(VxModel) - 1) & ~(alignof(VxModel) - 1));
  if (storage == nullptr) return nullptr;
  VxModel* m = new (storage) VxModel;
  m->host = *host;
  m->zoom = zoom;
  m->config.board = static_cast<vx::Board>(board);
  m->config.registerBarBytes = regbar_mib << 20;
  m->config.videoMemory = vram;
  m->config.videoMemoryBytes = vram_bytes;
  m->config.vendorId = kVendorId;
  m->config.deviceId = kDeviceId;
  m->config.host = vx::HostMemoryPort{m, &VxModel::Read, &VxModel::Write};
  m->config.time = vx::TimeSource{m, &VxModel::Now};
  m->PowerOn();
  return m;
}

// Memory from aligned_alloc with placement new needs the destructor called by hand and then free,
// not delete.
void vx_model_free(VxModel* m) {
  if (m == nullptr) return;
  m->~VxModel();
  free(m);
}

void vx_model_reset(VxModel* m) {
  m->command = 0;
  m->PowerOn();
}

// Parses into fresh local structs and touches the model only after both checks pass. Because the
// locals start out clear, a new list replaces the old one instead of adding to it.
bool vx_model_set_faults(VxModel* m, const char* words, char* err, size_t err_size) {
  vx::ChipFaults chip{};
  vx::BoardFaults board{};
  size_t bad = 0, badLength = 0;
  const size_t length = strlen(words);
  // Builds the message without overrunning err, cutting it short if needed and leaving room for
  // the terminator: an err_size of 8 yields "unknown" and a NUL. It returns false so that callers
  // can return its result directly.
  auto fail = [&](const char* why, size_t at, size_t n) {
    if (err_size == 0) return false;
    size_t used = 0;
    for (const char* p = why; *p != '\0' && used + 1 < err_size; ++p) err[used++] = *p;
    for (size_t i = 0; i < n && used + 1 < err_size; ++i) err[used++] = words[at + i];
    err[used] = '\0';
    return false;
  };
  if (!vx::ApplyFaultList(words, length, &chip, &board, &bad, &badLength))
    return fail("unknown fault word: ", bad, badLength);
  // The PCI I/O protocol's faults (failing calls, attributes, maps) are the
  // platform's, not the card's: the emulated board has them.
  const vx::BoardFaults none{};
  if (board.failPciIoCall != none.failPciIoCall || board.failAttributeEnable != none.failAttributeEnable ||
      board.failGetBarAttributesMask != none.failGetBarAttributesMask || board.mapMode != none.mapMode ||
      board.mapOffset != none.mapOffset || board.mapLimit != none.mapLimit)
    return fail("not a fault of the card (a PCI I/O fault of the emulated board): ", 0, length);
  // Two copies are set: chipFaults is what PowerOn puts back after a reset, the chip's own takes
  // effect now.
  m->chipFaults = chip;
  m->chip.Faults() = chip;
  m->gone = board.gone;
  // Gone outranks a countdown, so none is left running when both words are given.
  m->goneAfter = board.gone ? 0 : board.goneAfter;
  m->leaving = false;
  // Gone masters and decodes nothing; back on the bus, as the platform left the command register.
  m->chip.ConfigWrite(0x04, 2, m->gone ? 0 : m->command);
  return true;
}

// The countdown reported is what remains: after gone-after:5 and two accesses, board.goneAfter is
// 3.
void vx_model_format_faults(VxModel* m, char* buf, size_t size) {
  vx::BoardFaults board{};
  board.gone = m->gone;
  board.goneAfter = m->goneAfter;
  vx::FormatFaultWords(m->chip.Faults(), board, buf, size);
}

bool vx_model_gone(VxModel* m) { return m->gone; }

uint64_t vx_model_accesses(VxModel* m) { return m->accesses; }

VxModelBar vx_model_bar(VxModel* m, unsigned index) {
  VxModelBar out{};
  // Checked before the cast to uint8_t, which would turn 256 into BAR 0. The zeroed result reads
  // as VX_MODEL_BAR_NONE.
  if (index > 0xFF) return out;
  const vx::BarInfo bar = m->chip.Bar(static_cast<uint8_t>(index));
  switch (bar.kind) {
    case vx::BarKind::None:
      return out;
    case vx::BarKind::Video:
      out.kind = VX_MODEL_BAR_VIDEO;
      break;
    case vx::BarKind::Registers:
      out.kind = VX_MODEL_BAR_REGISTERS;
      break;
    case vx::BarKind::Pcie:
      out.kind = VX_MODEL_BAR_PCIE;
      break;
    case vx::BarKind::VbeControl:
      out.kind = VX_MODEL_BAR_VBE_CONTROL;
      break;
  }
  out.is_64bit = bar.is64Bit;
  out.prefetchable = bar.prefetchable;
  out.length = bar.length;
  return out;
}

uint32_t vx_model_config_read(VxModel* m, uint32_t offset, unsigned size) {
  return m->chip.ConfigRead(offset, size);
}

// Only accounts for the cycle; the caller supplies or stores the data. Settle runs before the
// return, so on the last answered cycle this returns true although the card is already gone.
bool vx_model_config_cycle(VxModel* m) {
  const bool answered = m->Answers();
  m->Settle();
  return answered;
}

void vx_model_set_command(VxModel* m, uint16_t command) {
  m->command = command;
  // The configuration write that used up the countdown still arrives here after the card has left.
  // Without this test it could switch decoding and bus mastering back on.
  if (!m->gone) m->chip.ConfigWrite(0x04, 2, command);
}

bool vx_model_mem_read(VxModel* m, unsigned bar, uint64_t offset, unsigned size, uint64_t* value) {
  // Absence counts as a taken access, answered with ones: size 2 gives 0xFFFF. Size 8 is handled
  // apart because shifting a 64-bit value by 64 is undefined.
  if (!m->Answers()) {
    *value = size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * size)) - 1;
    return true;
  }
  const bool taken = bar <= 0xFF && m->chip.MemRead(static_cast<uint8_t>(bar), offset, size, value);
  m->Settle();
  return taken;
}

bool vx_model_mem_write(VxModel* m, unsigned bar, uint64_t offset, unsigned size, uint64_t value) {
  if (!m->Answers()) return true;
  // A refused write has still used up one access, so Settle follows whatever the result.
  const bool taken = bar <= 0xFF && m->chip.MemWrite(static_cast<uint8_t>(bar), offset, size, value);
  m->Settle();
  return taken;
}

VxModelScanout vx_model_scanout(VxModel* m) {
  VxModelScanout out{};
  // Work that is due must finish first, or the geometry read next could be stale.
  m->chip.Sync();
  const vx::ScanoutGeometry scan = m->chip.Scanout(0);
  const vx::HdmiSignal port = m->chip.HdmiPort(0);
  out.silence = vx::HdmiSilenceText(port.silence);
  // The port's own reason stands unless the card is gone, which takes precedence, or the port
  // sends while the channel gives it no picture. Zero sizes end here, which keeps vActive - 1
  // below from wrapping.
  if (m->gone || !scan.scanning || !port.sending || scan.hActive == 0 || scan.vActive == 0) {
    if (m->gone)
      out.silence = "the card is gone";
    else if (port.sending)
      out.silence = "display channel 0 does not scan out";
    return out;
  }
  const uint64_t rowBytes = uint64_t{scan.hActive} * 4;
  const uint64_t memory = m->config.videoMemoryBytes;
  // The last line needs only its visible bytes, not a full pitch. For 1920 by 1080 at pitch 8192
  // that is 8192 * 1079 + 7680 = 8846848 bytes.
  const uint64_t span = uint64_t{scan.pitchBytes} * (scan.vActive - 1) + rowBytes;
  // The offset is compared with memory before it is subtracted, so the unsigned difference cannot
  // wrap. Callers may then use offset, pitch and height as a range inside video memory.
  if (scan.pitchBytes < rowBytes || scan.videoOffset > memory || span > memory - scan.videoOffset) {
    out.silence = "the scanned frame lies outside video memory";
    return out;
  }
  out.sending = true;
  out.width = scan.hActive;
  out.height = scan.vActive;
  out.pitch = scan.pitchBytes;
  out.offset = scan.videoOffset;
  out.silence = nullptr;
  return out;
}

VxModelCounters vx_model_counters(VxModel* m) {
  const vx::ChipCounters& c = m->chip.Counters();
  // Filled by position, so the order must match the fields of VxModelCounters.
  return VxModelCounters{c.dmaTransfers, c.dmaFaults, c.dmaWithoutBusMaster, c.decodeRefused,
                         c.strayAccesses};
}

}  // extern "C"
