// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim blt SCRIPT: replays a client's GOP calls, one a line, on the
// connected default board and prints each call's status; see
// docs/blt-script.md for the format.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "tools/vxsim/Verbs.h"

namespace vxsim {
namespace {

// ---- SHA-256 (FIPS 180-4) ------------------------------------------------------

class Sha256 {
 public:
  Sha256() { Reset(); }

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

  std::string HexDigest() {
    const uint64_t bits = bits_;
    const uint8_t one = 0x80, zero = 0;
    Update(&one, 1);
    while (used_ != 56) Update(&zero, 1);
    uint8_t length[8];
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
  size_t used_;
  uint64_t bits_;
};

// ---- Script lines ----------------------------------------------------------------

// Largest caller buffer the tool allocates for one call.
constexpr uint64_t kMaxBufferBytes = 512ull << 20;

std::string StatusName(EFI_STATUS status) {
  const CHAR8* name = EfiStatusName(status);
  if (name != nullptr) return name;
  char text[32];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(status));
  return text;
}

bool ParseNumber(const std::string& word, uint64_t* value) {
  if (word.empty() || word[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(word.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  *value = v;
  return true;
}

// Bytes from the buffer's start to the end of the last row the call may
// touch at (x, y); false when that arithmetic wraps.
bool BufferBytes(uint64_t x, uint64_t y, uint64_t w, uint64_t h, uint64_t delta, uint64_t* bytes) {
  if (w == 0 || h == 0) {
    *bytes = 0;
    return true;
  }
  if (delta == 0 && __builtin_mul_overflow(w, uint64_t{4}, &delta)) return false;
  uint64_t lastRow, rowStart, xBytes, rowBytes, sum;
  if (__builtin_add_overflow(y, h - 1, &lastRow) || __builtin_mul_overflow(lastRow, delta, &rowStart) ||
      __builtin_mul_overflow(x, uint64_t{4}, &xBytes) || __builtin_mul_overflow(w, uint64_t{4}, &rowBytes) ||
      __builtin_add_overflow(rowStart, xBytes, &sum) || __builtin_add_overflow(sum, rowBytes, bytes))
    return false;
  return true;
}

// The caller's buffer: pixel k holds (k x 2654435761) mod 2^32 with the top
// byte cleared, or zero. At least one pixel, so that it is never NULL.
std::vector<uint32_t> MakeBuffer(uint64_t bytes, bool pattern) {
  std::vector<uint32_t> buffer(bytes == 0 ? 1 : (bytes + 3) / 4, 0);
  if (pattern)
    for (size_t k = 0; k < buffer.size(); k++)
      buffer[k] = static_cast<uint32_t>(k * 2654435761u) & 0x00FFFFFF;
  return buffer;
}

class Replayer {
 public:
  Replayer(Session& session, EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) : session_(session), gop_(gop) {}

  // Prints the result of one script line; false on a line it cannot read.
  bool Run(const std::string& text, const std::vector<std::string>& words) {
    const std::string& verb = words[0];
    std::vector<uint64_t> n;
    for (size_t i = 1; i < words.size(); i++) {
      uint64_t v;
      if (verb == "png" || !ParseNumber(words[i], &v)) break;
      n.push_back(v);
    }
    auto wants = [&](size_t count) { return words.size() == count + 1 && n.size() == count; };

    if (verb == "fill" && wants(5)) {
      uint32_t colour = static_cast<uint32_t>(n[4] & 0x00FFFFFF);
      auto* pixel = reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(&colour);
      Print(text, Blt(pixel, EfiBltVideoFill, 0, 0, n[0], n[1], n[2], n[3], 0));
    } else if (verb == "v2v" && wants(6)) {
      Print(text, Blt(nullptr, EfiBltVideoToVideo, n[0], n[1], n[2], n[3], n[4], n[5], 0));
    } else if (verb == "b2v" && wants(7)) {
      Transfer(text, EfiBltBufferToVideo, n[0], n[1], n[2], n[3], n[4], n[5], n[6], false);
    } else if (verb == "v2b" && wants(7)) {
      Transfer(text, EfiBltVideoToBltBuffer, n[0], n[1], n[2], n[3], n[4], n[5], n[6], true);
    } else if (verb == "raw" && wants(8)) {
      Transfer(text, static_cast<uint32_t>(n[0]), n[1], n[2], n[3], n[4], n[5], n[6], n[7], false);
    } else if (verb == "setmode" && wants(1)) {
      Print(text, gop_->SetMode(gop_, static_cast<UINT32>(n[0])));
    } else if (verb == "query" && wants(1)) {
      Query(text, static_cast<UINT32>(n[0]));
    } else if (verb == "png" && words.size() == 2) {
      std::printf("%s -> %s\n", text.c_str(),
                  session_.board->WriteScanoutPng(words[1]) ? "written" : "failed");
    } else {
      return false;
    }
    return true;
  }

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

  static void Print(const std::string& text, EFI_STATUS status) {
    std::printf("%s -> %s\n", text.c_str(), StatusName(status).c_str());
  }

  void Transfer(const std::string& text, uint32_t op, uint64_t sx, uint64_t sy, uint64_t dx, uint64_t dy,
                uint64_t w, uint64_t h, uint64_t delta, bool readBack) {
    // The buffer side of the rectangle: destination for operation 1, source otherwise.
    const bool intoBuffer = op == EfiBltVideoToBltBuffer;
    uint64_t bytes = 4;
    bool wraps = false;
    if (op == EfiBltBufferToVideo || intoBuffer) {
      wraps = !BufferBytes(intoBuffer ? dx : sx, intoBuffer ? dy : sy, w, h, delta, &bytes);
      if (wraps) bytes = 4;
    }
    if (bytes > kMaxBufferBytes) {
      std::printf("%s -> skipped: a buffer of %llu bytes is more than the tool allocates\n", text.c_str(),
                  static_cast<unsigned long long>(bytes));
      return;
    }
    std::vector<uint32_t> buffer = MakeBuffer(bytes, !readBack);
    const EFI_STATUS status = Blt(buffer.data(), op, sx, sy, dx, dy, w, h, delta);
    if (!readBack) {
      Print(text, status);
      return;
    }
    // What the call wrote: W x 4 bytes of each of its H rows, rows in order.
    Sha256 sha;
    const uint64_t rowDelta = delta == 0 ? w * 4 : delta;
    if (!wraps && w != 0 && h != 0)
      for (uint64_t row = 0; row < h; row++)
        sha.Update(reinterpret_cast<const uint8_t*>(buffer.data()) + (dy + row) * rowDelta + dx * 4, w * 4);
    std::printf("%s -> %s sha256 %s\n", text.c_str(), StatusName(status).c_str(), sha.HexDigest().c_str());
  }

  void Query(const std::string& text, UINT32 mode) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
    const EFI_STATUS status = gop_->QueryMode(gop_, mode, &size, &info);
    if (EFI_ERROR(status) || info == nullptr) {
      Print(text, status);
      return;
    }
    std::printf("%s -> %s %ux%u format %u pixels-per-line %u size %llu\n", text.c_str(),
                StatusName(status).c_str(), info->HorizontalResolution, info->VerticalResolution,
                static_cast<unsigned>(info->PixelFormat), info->PixelsPerScanLine,
                static_cast<unsigned long long>(size));
    session_.firmware.BootServices()->FreePool(info);
  }

  Session& session_;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop_;
};

EFI_GRAPHICS_OUTPUT_PROTOCOL* FindGop(Session& session) {
  for (EFI_HANDLE child : session.firmware.ChildrenOf(session.board->Controller(), session.image)) {
    auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(
        session.firmware.InterfaceOf(child, gEfiGraphicsOutputProtocolGuid));
    if (gop != nullptr) return gop;
  }
  return nullptr;
}

int BltScript(const Args& args) {
  if (args.words.size() != 1) {
    std::fprintf(stderr, "usage: vxsim blt SCRIPT\n");
    return 2;
  }
  std::ifstream script(args.words[0]);
  if (!script) {
    std::fprintf(stderr, "vxsim: cannot read %s\n", args.words[0].c_str());
    return 2;
  }
  Session session;
  if (!BootBoard(session, args.board, true)) return 1;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = FindGop(session);
  if (gop == nullptr) {
    std::fprintf(stderr, "vxsim: the driver produced no graphics output protocol\n");
    return 1;
  }

  Replayer replayer(session, gop);
  int result = 0;
  std::string line;
  for (int number = 1; std::getline(script, line); number++) {
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) continue;
    std::string text = words[0];
    for (size_t i = 1; i < words.size(); i++) text += " " + words[i];
    if (!replayer.Run(text, words)) {
      std::fprintf(stderr, "vxsim: %s:%d: cannot read '%s'\n", args.words[0].c_str(), number, text.c_str());
      result = 2;
    }
  }
  std::printf("frame sha256 %s\n", replayer.FrameDigest().c_str());
  if (session.board->DmaFaults() != 0) {
    std::fprintf(stderr, "vxsim: %llu DMA faults\n",
                 static_cast<unsigned long long>(session.board->DmaFaults()));
    result = 1;
  }
  return result;
}

bool registered = RegisterVerb(
    {"blt", "blt SCRIPT           replay GOP calls from a script, print statuses and hashes", BltScript});

}  // namespace
}  // namespace vxsim
