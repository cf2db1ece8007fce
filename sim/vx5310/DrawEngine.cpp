// SPDX-License-Identifier: BSD-2-Clause-Patent
// The drawing engine: command-list decoding, fills and screen-to-screen copies in
// video memory, and the busy register.
#include "sim/vx5310/DrawEngine.h"

namespace vx {

namespace {

// Splits a header word into a fixed part and an index: 0x40016020 masks to kSetRegister and leaves
// 0x20, kColourReg.
constexpr uint32_t kSetRegisterMask = 0xFFFFFF00u;
constexpr uint32_t kSetRegister = 0x40016000u;  // low byte: engine register
constexpr uint32_t kRectangle = 0x82000054u;
// The first and third closing words have the same value, so only the decoder's state tells them
// apart.
constexpr uint32_t kClose1 = 0x83000000u;
constexpr uint32_t kClose2 = 0x81000000u;
constexpr uint32_t kClose3 = 0x83000000u;

constexpr uint32_t kSourcePitchReg = 0x10;
constexpr uint32_t kSourcePositionReg = 0x18;
constexpr uint32_t kColourReg = 0x20;
constexpr uint32_t kOperationFill = 0;
constexpr uint32_t kOperationCopy = 0x200;
constexpr uint32_t kPitchUnitBytes = 16;
constexpr uint32_t kBytesPerPixel = 4;

struct Rect {
  uint64_t x, y, w, h, pitch;
};

// Positions and sizes pack x or width in the low half and y or height in the high half. The pitch
// sits in the high half of its word in 16-byte units: 0x00C80000 gives 200 * 16 = 3200 bytes, a
// row of 800 pixels.
Rect Decode(uint32_t pitchWord, uint32_t positionWord, uint32_t sizeWord) {
  return Rect{positionWord & 0xFFFF, positionWord >> 16, sizeWord & 0xFFFF, sizeWord >> 16,
              static_cast<uint64_t>(pitchWord >> 16) * kPitchUnitBytes};
}

uint64_t Start(const Rect& r, uint64_t x, uint64_t y) { return y * r.pitch + x * kBytesPerPixel; }

// All values below 2^32, so no 64-bit overflow.
bool Inside(const Rect& r, uint64_t x, uint64_t y, uint64_t w, uint64_t h, const VideoMemoryView& video) {
  // An empty rectangle touches no memory and passes wherever it lies; leaving here also keeps y +
  // h - 1 from wrapping when both are 0.
  if (w == 0 || h == 0) return true;
  uint64_t start = Start(r, x, y);
  // One past the last pixel of the last row, not a whole pitch further: 800x600 at the origin with
  // pitch 3200 ends at 599 * 3200 + 3200 = 1920000.
  uint64_t end = (y + h - 1) * r.pitch + (x + w) * kBytesPerPixel;
  return video.Contains(start, end - start);
}

}  // namespace

// The members have no initial values of their own, so this must run before any other call.
void DrawEngine::Init() {
  state_ = State::Idle;
  pendingRegister_ = 0;
  rectangleWords_ = 0;
  for (uint32_t& word : rectangle_) word = 0;
  busyReadsLeft_ = 0;
  for (uint32_t& reg : engine_) reg = 0;
  running_ = false;
  doneAtNs_ = 0;
  job_ = Job{};
}

void DrawEngine::Command(uint32_t word, VideoMemoryView video, ChipCounters& counters,
                         const ChipFaults& faults, const EngineClock& clock) {
  // Only Finish clears running_, and this check doesn't look at the clock, so Complete has to run
  // first for a list whose time has come to stop blocking new words.
  if (running_) {
    ++counters.drawDropped;
    return;
  }
  switch (state_) {
    case State::EngineValue:
      // Any word is taken as the value here, even one that looks like a header. The index came
      // from a low byte, so it fits the 256 registers.
      engine_[pendingRegister_] = word;
      state_ = State::Idle;
      return;
    case State::Rectangle:
      rectangle_[rectangleWords_++] = word;
      if (rectangleWords_ == 4) state_ = State::Close1;
      return;
    case State::Close1:
      if (word == kClose1) {
        state_ = State::Close2;
        return;
      }
      break;
    case State::Close2:
      if (word == kClose2) {
        state_ = State::Close3;
        return;
      }
      break;
    case State::Close3:
      if (word == kClose3) {
        state_ = State::Idle;
        Begin(video, counters, faults, clock);
        return;
      }
      break;
    case State::Idle:
      if ((word & kSetRegisterMask) == kSetRegister) {
        pendingRegister_ = word & 0xFF;
        state_ = State::EngineValue;
        return;
      }
      if (word == kRectangle) {
        rectangleWords_ = 0;
        state_ = State::Rectangle;
        return;
      }
      ++counters.drawErrors;
      return;
  }
  // A broken closing sequence drops the pending rectangle; the word may start a new list.
  ++counters.drawErrors;
  // The retry goes one level deep, since every path of the Idle case returns. A word that starts
  // nothing there counts a second error.
  state_ = State::Idle;
  Command(word, video, counters, faults, clock);
}

// Engine registers keep their values between lists, so a list uses the last colour or source
// written, even by an earlier one.
void DrawEngine::Begin(VideoMemoryView video, ChipCounters& counters, const ChipFaults& faults,
                       const EngineClock& clock) {
  for (uint32_t i = 0; i < 4; ++i) job_.rectangle[i] = rectangle_[i];
  job_.colour = engine_[kColourReg];
  job_.sourcePitch = engine_[kSourcePitchReg];
  job_.sourcePosition = engine_[kSourcePositionReg];
  // 800x600 is 480000 pixels: 1920000 bytes for a fill, 3840000 for a copy.
  const uint64_t pixels = static_cast<uint64_t>(job_.rectangle[3] & 0xFFFF) * (job_.rectangle[3] >> 16);
  // A fill writes every pixel once; a copy reads it and writes it.
  const uint64_t bytes = pixels * kBytesPerPixel * (job_.rectangle[0] == kOperationCopy ? 2 : 1);
  running_ = true;
  doneAtNs_ = clock.DoneAt(clock.DrawNs(bytes));  // the part's rate, read and write alike
  // An untimed clock returns nowNs from DoneAt, so the list finishes inside the Command call that
  // closed it.
  if (doneAtNs_ <= clock.nowNs) Finish(video, counters, faults);
}

void DrawEngine::Complete(VideoMemoryView video, ChipCounters& counters, const ChipFaults& faults,
                          const EngineClock& clock) {
  if (running_ && doneAtNs_ <= clock.nowNs) Finish(video, counters, faults);
}

// All pixels change here at once; until then video memory keeps its old content. drawLists also
// counts lists that are refused or have an unknown operation.
void DrawEngine::Finish(VideoMemoryView video, ChipCounters& counters, const ChipFaults& faults) {
  running_ = false;
  ++counters.drawLists;
  busyReadsLeft_ = faults.drawBusyReads;
  bool done = false;
  if (job_.rectangle[0] == kOperationFill) {
    done = Fill(video, counters);
  } else if (job_.rectangle[0] == kOperationCopy) {
    done = Copy(video, counters);
  } else {
    ++counters.drawErrors;
    return;
  }
  if (!done) ++counters.drawRefused;
}

bool DrawEngine::Fill(VideoMemoryView video, ChipCounters& counters) {
  const Rect d = Decode(job_.rectangle[1], job_.rectangle[2], job_.rectangle[3]);
  // The whole rectangle is checked before the first write, so a refused fill changes nothing.
  if (!Inside(d, d.x, d.y, d.w, d.h, video)) return false;
  const uint32_t colour = job_.colour;
  for (uint64_t row = 0; row < d.h; ++row) {
    uint8_t* line = video.bytes + Start(d, d.x, d.y + row);
    for (uint64_t col = 0; col < d.w; ++col) __builtin_memcpy(line + col * kBytesPerPixel, &colour, kBytesPerPixel);
  }
  counters.drawPixels += d.w * d.h;
  return true;
}

bool DrawEngine::Copy(VideoMemoryView video, ChipCounters& counters) {
  const Rect d = Decode(job_.rectangle[1], job_.rectangle[2], job_.rectangle[3]);
  // The source has its own pitch and position but shares the destination's size word.
  const Rect s = Decode(job_.sourcePitch, job_.sourcePosition, job_.rectangle[3]);
  if (!Inside(d, d.x, d.y, d.w, d.h, video) || !Inside(s, s.x, s.y, s.w, s.h, video)) return false;
  // Rows run bottom-up when the destination starts after the source in memory,
  // so an overlapping copy reads every source row before it is overwritten.
  const bool bottomUp = Start(d, d.x, d.y) > Start(s, s.x, s.y);
  const uint64_t rowBytes = d.w * kBytesPerPixel;
  for (uint64_t i = 0; i < d.h; ++i) {
    const uint64_t row = bottomUp ? d.h - 1 - i : i;
    // Row order doesn't help when source and destination overlap within one row; memmove covers
    // that case.
    __builtin_memmove(video.bytes + Start(d, d.x, d.y + row), video.bytes + Start(s, s.x, s.y + row), rowBytes);
  }
  counters.drawPixels += d.w * d.h;
  return true;
}

// The extra busy reads are used up only after the list has finished: with drawBusyReads at 2, two
// bus reads return 1 and the third returns 0.
uint32_t DrawEngine::Busy(bool busRead, const ChipFaults& faults) {
  if (faults.drawBusyNeverClears || running_) return 1;
  if (busyReadsLeft_ == 0) return 0;
  if (busRead) --busyReadsLeft_;
  return 1;
}

}  // namespace vx
