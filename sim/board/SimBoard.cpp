// SPDX-License-Identifier: BSD-2-Clause-Patent
// The simulated board: the controller handle with its device path and PCI I/O,
// video memory, the access trace and the scanout picture.
#include "sim/board/SimBoard.h"

#include <png.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RuZovorOzu/VxRegisters.h"
#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "sim/board/FaultWords.h"
#include "uefi/Guids.h"

namespace sim {
namespace {

// Builds a display controller in host memory and offers it to the simulated firmware as a handle
// with a device path and PCI I/O. The constructor allocates video memory, fills in the chip's
// configuration, starts chip and board, and installs the protocols last; the destructor takes them
// off again before the memory goes. Impl holds all the state, and its address is handed out as
// callback context and protocol storage, so it must not move while the handle is installed.
// Accesses reach the trace through the board's observer, while the scanout functions read video
// memory directly and leave no trace events.
constexpr uint64_t kVideoBytes = 128ull << 20;
// Sizes used when the options give none: 64 MiB for the embedded board, 128 MiB for the others.
constexpr uint64_t kEmbeddedVideoBytes = 64ull << 20;
// An EISA ID keeps the packed letters "PNP" (0x41D0) in the low half and the product number 0x0A03
// in the high half.
constexpr uint32_t kPciRootBridgeHid = 0x0A0341D0;  // EISA "PNP0A03"
constexpr uint64_t kSupportedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                                          EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY |
                                          EFI_PCI_IO_ATTRIBUTE_VGA_IO | EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO |
                                          EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE;

// Firmware walks a device path by adding each node's Length to its address, so the nodes must lie
// back to back with no padding: 12 + 6 + 4 = 22 bytes.
struct BoardDevicePath {
  ACPI_HID_DEVICE_PATH root;
  PCI_DEVICE_PATH pci;
  EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));
static_assert(sizeof(BoardDevicePath) == 22);

// Length is two separate bytes, low byte first, because a node may start at an odd address; 12 is
// stored as 0x0C, 0x00.
void SetNode(EFI_DEVICE_PATH_PROTOCOL* node, uint8_t type, uint8_t subType, uint16_t length) {
  node->Type = type;
  node->SubType = subType;
  node->Length[0] = static_cast<uint8_t>(length & 0xff);
  node->Length[1] = static_cast<uint8_t>(length >> 8);
}

const char* SpaceName(vx::TraceSpace space) {
  switch (space) {
    case vx::TraceSpace::Cfg:
      return "cfg";
    case vx::TraceSpace::Reg:
      return "reg";
    case vx::TraceSpace::Pcie:
      return "pcie";
    case vx::TraceSpace::Vram:
      return "vram";
    case vx::TraceSpace::Other:
      break;
  }
  return "bus";
}

}  // namespace

// The firmware is held by reference and used again in the destructor, so it must outlive the
// board. The options are a copy.
struct SimBoard::Impl {
  Firmware& firmware;
  BoardOptions options;
  uint8_t* video = nullptr;
  vx::ChipConfig config;
  vx::Chip chip;
  vx::BoardPciIo board;
  BoardDevicePath devicePath{};
  EFI_HANDLE controller = nullptr;
  // Recording is on from the start, and the trace grows until ClearTrace.
  bool tracing = true;
  std::vector<vx::TraceEvent> trace;

  Impl(Firmware& fw, const BoardOptions& opts) : firmware(fw), options(opts) {}

  static void Observe(void* context, const vx::TraceEvent& event) {
    auto* self = static_cast<Impl*>(context);
    if (self->tracing) self->trace.push_back(event);
  }
  void ResetChip() {
    chip.Init(config);
    // Comes after Init so that the bit is set on the fresh register value; the OR keeps the other
    // status bits.
    if (options.zoom)
      chip.PokeRegister(vxreg::GPU_STATUS_REG,
                        chip.PeekRegister(vxreg::GPU_STATUS_REG) | vxreg::GPU_STATUS_ZOOM_BIT);
  }
  // The chip's clock: the firmware's (Stall) plus what the bus reads took.
  static uint64_t Now(void* context) {
    auto* self = static_cast<Impl*>(context);
    // With the default round trip, three reads put the chip 3000 ns ahead of the firmware's clock,
    // so a polling loop makes time pass for the chip even without a Stall.
    return self->firmware.NowNs() + self->board.busTimeNs;
  }
};

SimBoard::SimBoard(Firmware& firmware, const BoardOptions& options)
    : impl_(std::make_unique<Impl>(firmware, options)) {
  Impl& s = *impl_;
  s.config.board = options.board;
  s.config.registerBarBytes = options.registerBarMiB << 20;
  // A size from the options wins over the board's default. It is widened before the shift, so 4096
  // MiB gives 2^32 bytes instead of wrapping to 0 in 32 bits.
  s.config.videoMemoryBytes = options.videoMiB != 0                  ? uint64_t{options.videoMiB} << 20
                              : options.board == vx::Board::Embedded ? kEmbeddedVideoBytes
                                                                     : kVideoBytes;
  // Zeroed, so video memory starts the same on every run. Impl holds it as a raw pointer, which
  // the destructor frees.
  s.video = static_cast<uint8_t*>(std::calloc(1, s.config.videoMemoryBytes));
  if (s.video == nullptr) std::abort();
  s.config.videoMemory = s.video;
  // An ID of 0 in the options selects the one the driver supports.
  s.config.vendorId = options.vendorId ? options.vendorId : SupportedVendorId;
  s.config.deviceId = options.deviceId ? options.deviceId : SupportedDeviceId;
  s.config.host = s.board.HostPort();
  s.config.time = vx::TimeSource{&s, &Impl::Now};
  // Init reads the configuration, so every field above must be set by now.
  s.ResetChip();

  s.board.Init(&s.chip, kSupportedAttributes, options.pciDevice, firmware.BootServices());
  s.board.observer = &Impl::Observe;
  s.board.observerContext = &s;

  SetNode(&s.devicePath.root.Header, ACPI_DEVICE_PATH, ACPI_DP, sizeof(ACPI_HID_DEVICE_PATH));
  s.devicePath.root.HID = kPciRootBridgeHid;
  s.devicePath.root.UID = 0;
  SetNode(&s.devicePath.pci.Header, HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof(PCI_DEVICE_PATH));
  s.devicePath.pci.Device = options.pciDevice;
  s.devicePath.pci.Function = 0;
  SetNode(&s.devicePath.end, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE,
          sizeof(EFI_DEVICE_PATH_PROTOCOL));

  // Installed last because a protocol notification may use the board during this call. The null
  // controller asks for a new handle, and the two protocols go on together or not at all.
  EFI_STATUS status = firmware.BootServices()->InstallMultipleProtocolInterfaces(
      &s.controller, &gEfiDevicePathProtocolGuid, &s.devicePath, &gEfiPciIoProtocolGuid, &s.board.protocol,
      nullptr);
  if (EFI_ERROR(status)) {
    std::fprintf(stderr, "SimBoard: installing the controller failed (0x%" PRIx64 ")\n", status);
    std::abort();
  }
}

namespace {
// One hook for the whole process, shared by all boards and set without locking.
SimBoard::RetireHook gRetireHook = nullptr;
void* gRetireContext = nullptr;
}  // namespace

void SimBoard::SetRetireHook(RetireHook hook, void* context) {
  gRetireHook = hook;
  gRetireContext = context;
}

SimBoard::~SimBoard() {
  // Runs before anything is taken down, so the hook can still read the board's trace, counters and
  // picture.
  if (gRetireHook != nullptr) gRetireHook(gRetireContext, *this);
  Impl& s = *impl_;
  EFI_BOOT_SERVICES* bs = s.firmware.BootServices();
  auto uninstall = [&] {
    return bs->UninstallMultipleProtocolInterfaces(s.controller, &gEfiDevicePathProtocolGuid, &s.devicePath,
                                                   &gEfiPciIoProtocolGuid, &s.board.protocol, nullptr);
  };
  // Uninstalling can be refused while a driver holds PCI I/O open, so a refusal disconnects the
  // drivers and tries once more.
  if (EFI_ERROR(uninstall())) {
    s.firmware.DisconnectController(s.controller);
    if (EFI_ERROR(uninstall())) std::fprintf(stderr, "SimBoard: the controller handle stays installed\n");
  }
  // Freed after the disconnect, since a driver may still draw or touch registers while it stops.
  std::free(s.video);
}

EFI_HANDLE SimBoard::Controller() const { return impl_->controller; }
EFI_PCI_IO_PROTOCOL* SimBoard::PciIo() { return &impl_->board.protocol; }
vx::Chip& SimBoard::Chip() { return impl_->chip; }

void SimBoard::ResetChip() { impl_->ResetChip(); }
vx::BoardPciIo& SimBoard::Board() { return impl_->board; }
vx::BoardFaults& SimBoard::Faults() { return impl_->board.faults; }

// For "bounce,nope" the parser gives offset 7 and length 4, so *badWord becomes "nope" and the
// bounce is not applied either.
bool SimBoard::ApplyFaultWords(std::string_view words, std::string* badWord) {
  size_t bad = 0, badLength = 0;
  if (vx::ApplyFaultList(words.data(), words.size(), &Chip().Faults(), &impl_->board.faults, &bad,
                         &badLength))
    return true;
  if (badWord != nullptr) *badWord = std::string(words.substr(bad, badLength));
  return false;
}
const BoardOptions& SimBoard::Options() const { return impl_->options; }

void SimBoard::SetTracing(bool on) { impl_->tracing = on; }
// This refers to the live vector: later accesses add to it and ClearTrace empties it, so copy it
// to keep a snapshot.
const std::vector<vx::TraceEvent>& SimBoard::Trace() const { return impl_->trace; }
void SimBoard::ClearTrace() { impl_->trace.clear(); }

std::string SimBoard::FormatEvent(const vx::TraceEvent& event) {
  // The longest line is 66 characters: 44 for a four-letter space with two 16-digit numbers, then
  // " x" and up to 20 digits of count.
  char line[96];
  int n = std::snprintf(line, sizeof line, "%s %c 0x%08" PRIx64 " 0x%08" PRIx64, SpaceName(event.space),
                        event.write ? 'W' : 'R', event.offset, event.value);
  if (event.count > 1)
    std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " x%" PRIu64, event.count);
  return line;
}

std::string SimBoard::FormatTrace() const {
  std::string text;
  for (const vx::TraceEvent& event : impl_->trace) {
    text += FormatEvent(event);
    text += '\n';
  }
  return text;
}

uint64_t SimBoard::DmaFaults() const { return impl_->board.counters.dmaFaults; }

// Returns the picture row by row without padding, or an empty vector with both sizes 0 when
// channel 0 is not scanning or its picture does not fit in video memory.
std::vector<uint32_t> SimBoard::ScanoutPixels(uint32_t* width, uint32_t* height) const {
  const vx::ScanoutGeometry scan = impl_->chip.Scanout(0);
  if (width) *width = 0;
  if (height) *height = 0;
  if (!scan.scanning || scan.hActive == 0 || scan.vActive == 0) return {};
  const uint64_t rowBytes = uint64_t{scan.hActive} * 4;
  const uint64_t memory = impl_->config.videoMemoryBytes;
  if (scan.pitchBytes < rowBytes) return {};
  // The last row counts only its visible bytes, as its padding may lie past the end of memory. For
  // 1920 x 1080 with a pitch of 8192 that is 8192 * 1079 + 7680 = 8846848. The check for vActive
  // of 0 above keeps the subtraction from wrapping.
  const uint64_t span = uint64_t{scan.pitchBytes} * (scan.vActive - 1) + rowBytes;
  // The offset is compared first so that memory - videoOffset cannot wrap, and no sum is formed
  // that could overflow.
  if (scan.videoOffset > memory || span > memory - scan.videoOffset) return {};

  std::vector<uint32_t> pixels(size_t{scan.hActive} * scan.vActive);
  for (uint32_t y = 0; y < scan.vActive; ++y) {
    const uint8_t* row = impl_->video + scan.videoOffset + uint64_t{y} * scan.pitchBytes;
    for (uint32_t x = 0; x < scan.hActive; ++x) {
      const uint8_t* p = row + x * 4;
      // Pixels lie in memory as blue, green, red and an unused byte: 33 22 11 FF becomes
      // 0x00112233.
      pixels[size_t{y} * scan.hActive + x] = uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
    }
  }
  if (width) *width = scan.hActive;
  if (height) *height = scan.vActive;
  return pixels;
}

bool SimBoard::WriteScanoutPng(const std::string& path, std::string* error) const {
  uint32_t width = 0, height = 0;
  const std::vector<uint32_t> pixels = ScanoutPixels(&width, &height);
  // Nothing is opened in this case, so a file already at the path stays as it is.
  if (pixels.empty()) {
    if (error) *error = "display channel 0 shows nothing";
    return false;
  }
  return WritePng(path, pixels, width, height, error);
}

bool SimBoard::WritePng(const std::string& path, const std::vector<uint32_t>& pixels, uint32_t width,
                        uint32_t height, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  // The size must match exactly, because the loops below index pixels by width and height without
  // further checks.
  if (width == 0 || height == 0 || pixels.size() != size_t{width} * height) return fail("no picture");
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return fail(std::strerror(errno));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // Covers a failure of either create call, as info is also null when png is; the destroy call
  // accepts a null png.
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::fclose(file);
    return fail("libpng could not start");
  }
  // Made before setjmp, so that a longjmp skips no constructor or destructor of it.
  std::vector<png_byte> row(size_t{width} * 3);
  // libpng reports errors by longjmp; nothing here needs unwinding but the file.
  if (setjmp(png_jmpbuf(png))) {
    // Saved first, as the cleanup calls may change errno.
    const int lost = errno;
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return fail(lost != 0 ? std::strerror(lost) : "libpng failed");
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t rgb = pixels[size_t{y} * width + x];
      // The casts keep the low 8 bits, so 0x00112233 gives 11, 22, 33 and the top byte is dropped.
      row[x * 3 + 0] = static_cast<png_byte>(rgb >> 16);
      row[x * 3 + 1] = static_cast<png_byte>(rgb >> 8);
      row[x * 3 + 2] = static_cast<png_byte>(rgb);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // A full disk shows only when the buffered bytes go out.
  const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
  // Kept because fclose may overwrite the errno of a failed flush.
  const int lost = errno;
  // fclose stands first in the condition so that the file is closed even when the flush failed;
  // flushed then picks whose errno to report.
  if (std::fclose(file) != 0 || !flushed) return fail(std::strerror(flushed ? errno : lost));
  return true;
}

}  // namespace sim
