// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim blt SCRIPT: replays a client's GOP calls, one a line, on the
// connected default board and prints each call's status; see
// docs/blt-script.md for the format.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "tools/vxsim/Reading.h"
#include "tools/vxsim/Verbs.h"

namespace vxsim {
namespace {

// Longer than any engine job of a fault-free chip takes.
constexpr uint64_t kSettleNs = 1000000000;

// ---- SHA-256 (FIPS 180-4) ------------------------------------------------------

class Sha256 {
 public:
  Sha256() { Reset(); }

  // Bytes gather in block_ and each full 64 are folded into state_, so between calls used_ stays
  // between 0 and 63 and a message may arrive in pieces of any size.
  void Update(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; i++) {
      block_[used_++] = data[i];
      if (used_ == 64) {
        Compress();
        used_ = 0;
      }
    }
    bits_ += uint64_t{length} * 8;
  }

  // Ends the message with the standard padding: a 0x80 byte, zeros up to byte 56 of a block, then
  // the length in 8 bytes, which fills the block and triggers the last Compress. When fewer than 8
  // bytes remain after the 0x80, the zeros run over into one more block: with 60 bytes pending
  // they fill that block first, then 56 bytes of the next. The object is reset afterwards and can
  // take a new message.
  std::string HexDigest() {
    // Taken before the padding, because Update adds the padding bytes to bits_ as well.
    const uint64_t bits = bits_;
    const uint8_t one = 0x80, zero = 0;
    Update(&one, 1);
    while (used_ != 56) Update(&zero, 1);
    uint8_t length[8];
    // Most significant byte first, as the algorithm requires.
    for (int i = 0; i < 8; i++) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(length, 8);
    std::string hex;
    char byte[3];
    for (uint32_t word : state_)
      for (int shift = 24; shift >= 0; shift -= 8) {
        std::snprintf(byte, sizeof byte, "%02x", (word >> shift) & 0xFF);
        hex += byte;
      }
    Reset();
    return hex;
  }

 private:
  // n must be 1 to 31: with 0 the left shift would be by 32 bits, which is undefined for a 32-bit
  // value.
  static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void Reset() {
    static constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(state_, kInitial, sizeof state_);
    used_ = 0;
    bits_ = 0;
  }

  void Compress() {
    static constexpr uint32_t kRound[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    // The block is read as big-endian words. Each byte is widened to uint32_t first, since
    // shifting a promoted int left by 24 could reach the sign bit.
    for (int i = 0; i < 16; i++)
      w[i] = uint32_t{block_[4 * i]} << 24 | uint32_t{block_[4 * i + 1]} << 16 |
             uint32_t{block_[4 * i + 2]} << 8 | block_[4 * i + 3];
    for (int i = 16; i < 64; i++) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; i++) {
      const uint32_t t1 =
          h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The rounds' result is added to the previous state, not stored over it, which chains each
    // block to those before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }

  uint32_t state_[8];
  uint8_t block_[64];
  // Bytes waiting in block_.
  size_t used_;
  // Message length so far in bits, needed for the padding.
  uint64_t bits_;
};

// ---- Script lines ----------------------------------------------------------------

// Largest caller buffer the tool allocates for one call.
constexpr uint64_t kMaxBufferBytes = 512ull << 20;

// Bytes from the buffer's start to the end of the last row the call may
// touch at (x, y); false when that arithmetic wraps.
bool BufferBytes(uint64_t x, uint64_t y, uint64_t w, uint64_t h, uint64_t delta, uint64_t* bytes) {
  // An empty rectangle touches no bytes. Leaving here also keeps h - 1 below from wrapping to 2^64
  // - 1.
  if (w == 0 || h == 0) {
    *bytes = 0;
    return true;
  }
  // A delta of 0 stands for tightly packed rows, so a width of 3 gives 12 bytes a row. Only the
  // local copy changes; Transfer works out the same value for itself.
  if (delta == 0 && __builtin_mul_overflow(w, uint64_t{4}, &delta)) return false;
  uint64_t lastRow, rowStart, xBytes, rowBytes, sum;
  // For x 2, y 1, w 3, h 2 and delta 32 the last row is 2, starting at byte 64; 8 bytes to reach x
  // and 12 of pixels make 84. When the final addition wraps, *bytes is left holding the wrapped
  // sum, so a caller must not use it after false.
  if (__builtin_add_overflow(y, h - 1, &lastRow) || __builtin_mul_overflow(lastRow, delta, &rowStart) ||
      __builtin_mul_overflow(x, uint64_t{4}, &xBytes) || __builtin_mul_overflow(w, uint64_t{4}, &rowBytes) ||
      __builtin_add_overflow(rowStart, xBytes, &sum) || __builtin_add_overflow(sum, rowBytes, bytes))
    return false;
  return true;
}

// The caller's buffer: pixel k holds (k x 2654435761) mod 2^32 with the top
// byte cleared, or zero. At least one pixel, so that it is never NULL.
std::vector<uint32_t> MakeBuffer(uint64_t bytes, bool pattern) {
  // Rounds up to whole pixels: 84 bytes make 21 pixels, 85 make 22. Transfer has already limited
  // bytes to kMaxBufferBytes, so the + 3 cannot wrap.
  std::vector<uint32_t> buffer(bytes == 0 ? 1 : (bytes + 3) / 4, 0);
  if (pattern)
    for (size_t k = 0; k < buffer.size(); k++)
      buffer[k] = static_cast<uint32_t>(k * 2654435761u) & 0x00FFFFFF;
  return buffer;
}

// What a v2b buffer holds outside the call's rows: byte i is 0x50 + (i mod 16),
// never 0 and never the 0xAA of a bounce buffer, so that either shows.
uint8_t GuardByte(uint64_t i) { return static_cast<uint8_t>(0x50 | (i & 0x0F)); }

// The largest value each number of a line may take, by verb.
struct LineForm {
  const char* verb;
  const char* words;  // for messages
  // One entry per number, in the order Run indexes them; its size is also the operand count that
  // ReadLine demands.
  std::vector<uint64_t> max;
};

// No limit below the 64-bit range; ReadLine also compares against it to word its message.
constexpr uint64_t kAny = UINT64_MAX;
// The 32-bit limits on OP and N mean that the narrowing casts in Run lose nothing, and the limit
// on COLOR keeps the pixel's top byte zero. A new verb needs an entry here and a branch in Run.
const LineForm kForms[] = {
    {"fill", "X Y W H COLOR", {kAny, kAny, kAny, kAny, 0xFFFFFF}},
    {"v2v", "SX SY DX DY W H", {kAny, kAny, kAny, kAny, kAny, kAny}},
    {"b2v", "SX SY DX DY W H DELTA", {kAny, kAny, kAny, kAny, kAny, kAny, kAny}},
    {"v2b", "SX SY DX DY W H DELTA", {kAny, kAny, kAny, kAny, kAny, kAny, kAny}},
    {"raw", "OP SX SY DX DY W H DELTA", {0xFFFFFFFF, kAny, kAny, kAny, kAny, kAny, kAny, kAny}},
    {"setmode", "N", {0xFFFFFFFF}},
    {"query", "N", {0xFFFFFFFF}},
};

// The numbers of one line, or why it cannot be read.
bool ReadLine(const std::vector<std::string>& words, std::vector<uint64_t>* numbers, std::string* why) {
  // words must not be empty; BltScript drops blank lines before calling. After a false return
  // numbers may hold the operands read before the bad one.
  for (const LineForm& form : kForms) {
    if (words[0] != form.verb) continue;
    if (words.size() != form.max.size() + 1) {
      *why = std::string("takes ") + form.verb + " " + form.words;
      return false;
    }
    for (size_t i = 0; i < form.max.size(); i++) {
      uint64_t v = 0;
      if (!ParseNumber(words[i + 1], form.max[i], &v)) {
        *why = "'" + words[i + 1] + "' is not a number from 0 to " +
               (form.max[i] == kAny ? std::string("2^64 - 1") : std::to_string(form.max[i]));
        return false;
      }
      numbers->push_back(v);
    }
    return true;
  }
  // Kept out of kForms because its operand is a file name; numbers stays empty.
  if (words[0] == "png") {
    if (words.size() == 2) return true;
    *why = "takes png FILE";
    return false;
  }
  *why = "unknown operation '" + words[0] + "' (fill, v2v, b2v, v2b, raw, setmode, query, png)";
  return false;
}

// Carries out script lines one at a time. Each protocol call is bracketed by Start, which notes
// the clock and the trace length, and Print, which measures against them, so a new verb must call
// Start right before its call. The session and the protocol are borrowed and must outlive the
// object.
class Replayer {
 public:
  Replayer(Session& session, EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, bool timing)
      : session_(session), gop_(gop), timing_(timing) {}

  // Runs one line that ReadLine read; false when a picture could not be written.
  bool Run(const std::string& text, const std::vector<std::string>& words, const std::vector<uint64_t>& n) {
    const std::string& verb = words[0];
    if (verb == "fill") {
      // In little-endian order 0xRRGGBB lands on the pixel's blue, green, red and reserved bytes:
      // 0xFF8000 gives blue 0x00, green 0x80, red 0xFF and reserved 0.
      uint32_t colour = static_cast<uint32_t>(n[4]);
      auto* pixel = reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(&colour);
      Start();
      const EFI_STATUS status = Blt(pixel, EfiBltVideoFill, 0, 0, n[0], n[1], n[2], n[3], 0);
      Print(text, status, "");
    } else if (verb == "v2v") {
      Start();
      const EFI_STATUS status = Blt(nullptr, EfiBltVideoToVideo, n[0], n[1], n[2], n[3], n[4], n[5], 0);
      Print(text, status, "");
    } else if (verb == "b2v") {
      Transfer(text, EfiBltBufferToVideo, n[0], n[1], n[2], n[3], n[4], n[5], n[6], false);
    } else if (verb == "v2b") {
      Transfer(text, EfiBltVideoToBltBuffer, n[0], n[1], n[2], n[3], n[4], n[5], n[6], true);
    } else if (verb == "raw") {
      // The operation number goes to the driver unchecked by the tool, so values outside the
      // enumeration can be tried. Even operation 1 is treated as a plain call here: the buffer
      // starts with the pattern and no digest is printed.
      Transfer(text, static_cast<uint32_t>(n[0]), n[1], n[2], n[3], n[4], n[5], n[6], n[7], false);
    } else if (verb == "setmode") {
      Start();
      const EFI_STATUS status = gop_->SetMode(gop_, static_cast<UINT32>(n[0]));
      Print(text, status, "");
    } else if (verb == "query") {
      Query(text, static_cast<UINT32>(n[0]));
    } else if (verb == "png") {
      // The one verb that can make Run return false; a failing status from the driver is printed
      // as a result and does not by itself fail the run.
      const bool written = WriteScreenPng(session_, words[1], stdout);
      std::printf("%s -> %s\n", text.c_str(), written ? "written" : "failed");
      return written;
    }
    return true;
  }

  // Hashes the first 3200 bytes of each of 600 rows, leaving out whatever lies between rows: with
  // a pitch of 4096, bytes 3200 to 4095 of each row do not count. An unprogrammed scanout is read
  // from offset 0, and a pitch under 3200 is replaced by 3200 so that rows do not overlap.
  std::string FrameDigest() {
    vx::Chip& chip = session_.board->Chip();
    const vx::ScanoutGeometry scan = chip.Scanout(0);
    const uint64_t offset = scan.programmed ? scan.videoOffset : 0;
    const uint64_t pitch = scan.programmed && scan.pitchBytes >= 3200 ? scan.pitchBytes : 3200;
    Sha256 sha;
    for (uint64_t y = 0; y < 600; y++) sha.Update(chip.VideoMemory() + offset + y * pitch, 3200);
    return sha.HexDigest();
  }

 private:
  EFI_STATUS Blt(void* buffer, uint32_t op, uint64_t sx, uint64_t sy, uint64_t dx, uint64_t dy, uint64_t w,
                 uint64_t h, uint64_t delta) {
    return gop_->Blt(gop_, static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(buffer),
                     static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(op), sx, sy, dx, dy, w, h, delta);
  }

  // The board's clock: firmware time and the bus's read round trips, the
  // clock the chip's engines run on.
  uint64_t NowNs() const { return session_.firmware.NowNs() + session_.board->Board().busTimeNs; }
  void Start() {
    startNs_ = NowNs();
    // Entries from this index on belong to the coming call, which lets a failure report leave out
    // earlier ones.
    traceFrom_ = session_.board->Trace().size();
  }

  // The call's line: status, what the verb adds, and with --timing the
  // virtual time the call took.
  void Print(const std::string& text, EFI_STATUS status, const std::string& extra) {
    std::string time;
    // Whole microseconds, rounded down: 1999 ns prints as +1us.
    if (timing_) time = " +" + std::to_string((NowNs() - startNs_) / 1000) + "us";
    std::printf("%s -> %s%s%s\n", text.c_str(), StatusName(status).c_str(), extra.c_str(), time.c_str());
    // What the board saw during a call that failed for want of the chip or the platform.
    if (status == EFI_DEVICE_ERROR || status == EFI_OUT_OF_RESOURCES || status == EFI_NOT_READY ||
        status == EFI_TIMEOUT) {
      // The report goes to stderr, so the line above is flushed first to keep the two in order
      // when both streams share one destination.
      std::fflush(stdout);
      ReportFailure(*session_.board, "'" + text + "'", StatusName(status), stderr, traceFrom_);
    }
  }

  // Sizes and fills a buffer for the call, makes the call and prints its status. With readBack, it
  // also hashes the rectangle's rows in the buffer and counts the changed bytes around them.
  void Transfer(const std::string& text, uint32_t op, uint64_t sx, uint64_t sy, uint64_t dx, uint64_t dy,
                uint64_t w, uint64_t h, uint64_t delta, bool readBack) {
    // The buffer side of the rectangle: destination for operation 1, source otherwise.
    const bool intoBuffer = op == EfiBltVideoToBltBuffer;
    // One pixel is enough for operations that do not transfer a rectangle to or from the buffer.
    // With raw 0 the fill colour is that pixel, which the pattern makes 0.
    uint64_t bytes = 4;
    bool wraps = false;
    if (op == EfiBltBufferToVideo || intoBuffer) {
      // When the extent wraps, the call is still made with the script's numbers, but with a
      // one-pixel buffer.
      wraps = !BufferBytes(intoBuffer ? dx : sx, intoBuffer ? dy : sy, w, h, delta, &bytes);
      if (wraps) bytes = 4;
    }
    // Nothing is called in this case, and the run does not count as failed.
    if (bytes > kMaxBufferBytes) {
      std::printf("%s -> skipped: a buffer of %llu bytes is more than the tool allocates\n", text.c_str(),
                  static_cast<unsigned long long>(bytes));
      return;
    }
    std::vector<uint32_t> buffer = MakeBuffer(bytes, !readBack);
    auto* bufferBytes = reinterpret_cast<uint8_t*>(buffer.data());
    const uint64_t bufferLength = buffer.size() * 4;
    // Which bytes the call may write: W x 4 bytes of each of its H rows.
    const uint64_t rowDelta = delta == 0 ? w * 4 : delta;
    // Guards the row loops below: when it is false, rowDelta may itself have wrapped and no row
    // offset may be used. The digest is then that of an empty message.
    const bool hasRows = !wraps && w != 0 && h != 0;
    std::vector<bool> inRows;
    if (readBack) {
      inRows.assign(bufferLength, false);
      if (hasRows)
        for (uint64_t row = 0; row < h; row++) {
          // For dx 2, dy 1, w 3, h 2 and delta 32 the rows start at bytes 40 and 72 and are 12
          // bytes long, so bytes 0 to 39 and 52 to 71 get guard values.
          const uint64_t start = (dy + row) * rowDelta + dx * 4;
          for (uint64_t i = 0; i < w * 4; i++) inRows[start + i] = true;
        }
      // Row bytes start at zero, so any that the call leaves unwritten enter the digest as zeros.
      for (uint64_t i = 0; i < bufferLength; i++) bufferBytes[i] = inRows[i] ? 0 : GuardByte(i);
    }
    Start();
    const EFI_STATUS status = Blt(buffer.data(), op, sx, sy, dx, dy, w, h, delta);
    if (!readBack) {
      Print(text, status, "");
      return;
    }
    Sha256 sha;
    // Only the rows are hashed, top to bottom, so the same pixels give the same digest whatever
    // DX, DY and DELTA place them at.
    if (hasRows)
      for (uint64_t row = 0; row < h; row++) sha.Update(bufferBytes + (dy + row) * rowDelta + dx * 4, w * 4);
    uint64_t outside = 0;
    // Counts bytes outside the rows that no longer hold their guard value; 0 means no change was
    // seen there.
    for (uint64_t i = 0; i < bufferLength; i++) outside += !inRows[i] && bufferBytes[i] != GuardByte(i);
    Print(text, status, " sha256 " + sha.HexDigest() + " outside " + std::to_string(outside));
  }

  void Query(const std::string& text, UINT32 mode) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    Start();
    const EFI_STATUS status = gop_->QueryMode(gop_, mode, &size, &info);
    // Without a mode description there is nothing to print or free.
    if (EFI_ERROR(status) || info == nullptr) {
      Print(text, status, "");
      return;
    }
    char extra[160];
    std::snprintf(extra, sizeof extra, " %ux%u format %s pixels-per-line %u size %llu",
                  info->HorizontalResolution, info->VerticalResolution,
                  PixelFormatName(info->PixelFormat).c_str(), info->PixelsPerScanLine,
                  static_cast<unsigned long long>(size));
    Print(text, status, extra);
    // QueryMode allocates the description from pool and leaves it to the caller to free; its
    // fields have been copied into extra by now.
    session_.firmware.BootServices()->FreePool(info);
  }

  Session& session_;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop_;
  bool timing_;
  uint64_t startNs_ = 0;
  size_t traceFrom_ = 0;
};

struct BltOptions {
  std::string script;
  bool timing = false;
};

// Opens the script before booting the board, so a bad path is reported without a boot. A line that
// cannot be read is skipped and the rest still run; the exit code reports it at the end.
int BltScript(const Args& args, const BltOptions& o) {
  const std::string& path = o.script;
  std::error_code error;
  // Opening a folder as a stream can succeed on some systems and fail only on reading, hence the
  // separate test. The error_code overload does not throw on a missing path, which is left to the
  // open below.
  if (std::filesystem::is_directory(path, error)) {
    std::fprintf(stderr, "vxsim: cannot read %s: it is a folder, not a script\n", path.c_str());
    return kExitUsage;
  }
  std::ifstream script(path, std::ios::binary);
  if (!script) {
    std::fprintf(stderr, "vxsim: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return kExitUsage;
  }
  Session session;
  if (!BootBoard(session, args, true)) return kExitFailed;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = FindGop(session);
  if (gop == nullptr) {
    std::fprintf(stderr, "vxsim: the driver produced no graphics output protocol\n");
    return kExitFailed;
  }

  Replayer replayer(session, gop, o.timing);
  bool unreadable = false, failed = false;
  std::string line;
  for (int number = 1; std::getline(script, line); number++) {
    // Tested before the comment is cut off, so a NUL inside a comment also rejects the line. The
    // messages print C strings, which would end at it.
    if (line.find('\0') != std::string::npos) {
      std::fprintf(stderr, "vxsim: %s:%d: a NUL byte inside the line; line skipped\n", path.c_str(), number);
      unreadable = true;
      continue;
    }
    // A # starts a comment anywhere in the line, even within a file name.
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::vector<std::string> words;
    // Splitting on white space also drops the carriage return of a CRLF line, and means that a png
    // file name cannot contain spaces.
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) continue;
    // Rejoined with single spaces, so the output does not depend on the script's spacing or
    // comments.
    std::string text = words[0];
    for (size_t i = 1; i < words.size(); i++) text += " " + words[i];
    std::vector<uint64_t> numbers;
    std::string why;
    if (!ReadLine(words, &numbers, &why)) {
      std::fprintf(stderr, "vxsim: %s:%d: cannot read '%s': %s\n", path.c_str(), number, text.c_str(),
                   why.c_str());
      unreadable = true;
      continue;
    }
    // Run stands first so that it is still called after an earlier failure; the other way round,
    // || would skip the remaining lines.
    failed = !replayer.Run(text, words, numbers) || failed;
  }
  // getline stops at a read error as well as at the end of the file; only bad() tells them apart.
  if (script.bad()) {
    std::fprintf(stderr, "vxsim: reading %s failed: %s\n", path.c_str(), std::strerror(errno));
    unreadable = true;
  }
  std::printf("frame sha256 %s\n", replayer.FrameDigest().c_str());
  // Work the driver gave up on may still be in an engine: it gets the time
  // it needs, and only then are the DMA faults counted.
  session.firmware.AdvanceTime(session.board->Chip().Faults().engineExtraNs + kSettleNs);
  session.board->Chip().Sync();
  // Faults fail the run even if each call reported success.
  if (session.board->DmaFaults() != 0) {
    std::fprintf(stderr, "vxsim: %llu DMA faults\n",
                 static_cast<unsigned long long>(session.board->DmaFaults()));
    failed = true;
  }
  // An unreadable script outranks a failed run when both occurred.
  return unreadable ? kExitUsage : failed ? kExitFailed : 0;
}

// Initialising this variable registers the verb before main uses it; the value itself is not
// needed here.
bool registered =
    RegisterVerb({"blt", "replay GOP calls from a script, print statuses and hashes (docs/blt-script.md)",
                  [](CLI::App& command) -> Runner {
                    // Shared because the options outlive this function: the parser fills them in
                    // later through the references given below, and the returned runner's copy of
                    // the pointer keeps them alive until it has run.
                    auto o = std::make_shared<BltOptions>();
                    command.add_option("SCRIPT", o->script, "the script, one GOP call a line")
                        ->required()
                        ->type_name("FILE");
                    command.add_flag("--timing", o->timing, "add the virtual time each call took (+Nus)");
                    return [o](const Args& args) { return BltScript(args, *o); };
                  }});

}  // namespace
}  // namespace vxsim
