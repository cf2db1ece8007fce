// SPDX-License-Identifier: BSD-2-Clause-Patent
// vxsim demo: boots the simulated board, connects the driver and draws a
// test screen through GOP Blt only (fills, glyphs by buffer-to-video, a
// scroll by video-to-video), reads it back and writes DIR/screen.png.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "RuZovorOzu/vxefiDisplayDriver.h"
#include "tools/vxsim/HdmiReport.h"
#include "tools/vxsim/Reading.h"
#include "tools/vxsim/Verbs.h"

namespace vxsim {
namespace {

// 5 x 7 glyphs, 7 rows of 5 columns; drawn into an 8 x 16 cell with every
// row doubled.
struct Glyph {
  char c;
  // Rows run top to bottom and '#' marks a lit column. Painter::Text indexes rows[gy][gx] with gy
  // up to 6 and gx up to 4, so a row needs at least five characters.
  const char* rows[7];
};

// GlyphRows searches this table from the front, so order matters only for the first entry, which
// doubles as the fallback glyph. Of the lower-case letters only 'x' has an entry; other text has
// to be written in capitals.
constexpr Glyph kFont[] = {
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'H', {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'I', {".###.", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'J', {"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'Q', {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}},
    {'X', {"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'Z', {"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
    {'-', {".....", ".....", ".....", ".###.", ".....", ".....", "....."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {',', {".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
    {'/', {".....", "....#", "...#.", "..#..", ".#...", "#....", "....."}},
    {'x', {".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#"}},
    {'(', {"...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#."}},
    {')', {".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#..."}},
    {'=', {".....", ".....", "#####", ".....", "#####", ".....", "....."}},
    {'>', {".#...", "..#..", "...#.", "....#", "...#.", "..#..", ".#..."}},
    {'!', {"..#..", "..#..", "..#..", "..#..", "..#..", ".....", "..#.."}},
};

// Returns a pointer into the static table, so the caller has nothing to free. A character without
// an entry gets the rows of kFont[0]: 'b' is drawn as 'A' and no error is raised.
const char* const* GlyphRows(char c) {
  for (const Glyph& g : kFont)
    if (g.c == c) return g.rows;
  return kFont[0].rows;
}

// Painter uses these two as the size and row stride of its model, and ReadBack asks for exactly
// this area. Demo therefore refuses a mode with another resolution before it builds a Painter.
constexpr uint32_t kScreenWidth = 800;
constexpr uint32_t kScreenHeight = 600;
constexpr uint32_t kCellWidth = 8;
constexpr uint32_t kCellHeight = 16;

// Splits 0xRRGGBB into channels: 0xFFC040 gives Red 0xFF, Green 0xC0 and Blue 0x40. Reserved is
// set to 0 because Value compares that byte as well.
EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixel(uint32_t rgb) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL p;
  p.Blue = rgb & 0xFF;
  p.Green = (rgb >> 8) & 0xFF;
  p.Red = (rgb >> 16) & 0xFF;
  p.Reserved = 0;
  return p;
}

// Packs the four bytes of a pixel into one integer so that pixels can be stored and compared as
// words. memcpy avoids reading the struct through a pointer of another type. Reserved is included,
// so a read-back pixel matches only if that byte also equals what was drawn.
uint32_t Value(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL& p) {
  uint32_t v;
  std::memcpy(&v, &p, 4);
  return v;
}

// One line of the table that Demo prints. Painter::Call adds to it for failed calls too, and bytes
// is the rectangle's area times 4, not a measured amount of bus traffic.
struct OperationStats {
  const char* name;
  uint64_t calls = 0;
  uint64_t pciIo = 0;
  uint64_t bytes = 0;
};

// Every drawing call goes through GOP Blt; the same operation is applied to
// a host picture so that the read-back can be checked.
class Painter {
 public:
  // Keeps the pointer and the reference without owning them, so the session behind both must
  // outlive the painter. The model starts as zeros whatever the screen holds; the two agree only
  // once the whole screen has been drawn, which DrawScreen does first.
  Painter(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, sim::SimBoard& board)
      : gop_(gop), board_(board), model_(size_t{kScreenWidth} * kScreenHeight, 0) {}

  // Draws on the device first and changes the model only after success, as Put and Copy do. The
  // rectangle must lie inside 800x600, since the model is indexed without a bounds check.
  bool Fill(uint32_t rgb, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL p = Pixel(rgb);
    if (!Call(stats_[0], &p, EfiBltVideoFill, 0, 0, x, y, w, h, 0)) return false;
    for (uint32_t row = y; row < y + h; row++)
      for (uint32_t col = x; col < x + w; col++) model_[size_t{row} * kScreenWidth + col] = Value(p);
    return true;
  }

  // The buffer must hold at least w * h pixels, packed row after row with no gap: the delta passed
  // on is 0, and the model update uses w as the buffer's stride.
  bool Put(const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>& buffer, uint32_t x, uint32_t y, uint32_t w,
           uint32_t h) {
    // Blt takes a non-const buffer because other operations write to it; buffer-to-video only
    // reads, so the caller's vector stays unchanged.
    auto* data = const_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL*>(buffer.data());
    if (!Call(stats_[1], data, EfiBltBufferToVideo, 0, 0, x, y, w, h, 0)) return false;
    for (uint32_t row = 0; row < h; row++)
      for (uint32_t col = 0; col < w; col++)
        model_[size_t{y + row} * kScreenWidth + x + col] = Value(buffer[size_t{row} * w + col]);
    return true;
  }

  bool Copy(uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, uint32_t w, uint32_t h) {
    if (!Call(stats_[2], nullptr, EfiBltVideoToVideo, sx, sy, dx, dy, w, h, 0)) return false;
    // Source and target may overlap, as they do in the scroll, so the model copies through a
    // separate block. The result is as if the whole source had been read before the first target
    // row was written.
    std::vector<uint32_t> block(size_t{w} * h);
    for (uint32_t row = 0; row < h; row++)
      std::memcpy(&block[size_t{row} * w], &model_[size_t{sy + row} * kScreenWidth + sx], w * 4);
    for (uint32_t row = 0; row < h; row++)
      std::memcpy(&model_[size_t{dy + row} * kScreenWidth + dx], &block[size_t{row} * w], w * 4);
    return true;
  }

  bool ReadBack(std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>* screen) {
    // The vector must have its full size before Blt gets the pointer. With delta 0 the rows arrive
    // packed, so pixel k of the screen lines up with element k of the model.
    screen->assign(size_t{kScreenWidth} * kScreenHeight, Pixel(0));
    return Call(stats_[3], screen->data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, kScreenWidth, kScreenHeight,
                0);
  }

  // Text of 8 x 16 cells (scale 2: 16 x 32), one buffer-to-video per glyph.
  bool Text(const std::string& text, uint32_t x, uint32_t y, uint32_t fg, uint32_t bg, uint32_t scale = 1) {
    const uint32_t w = kCellWidth * scale, h = kCellHeight * scale;
    // One cell buffer serves the whole string. The loops below rewrite each of its pixels with fg
    // or bg, so nothing of the previous glyph remains and text also covers what was behind it.
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> cell(size_t{w} * h);
    for (size_t i = 0; i < text.size(); i++) {
      const char* const* rows = GlyphRows(text[i]);
      for (uint32_t py = 0; py < h; py++)
        for (uint32_t px = 0; px < w; px++) {
          // Cell column 0 and row 0 are blank margin, and two cell rows share one glyph row. At
          // scale 2, px 5 and py 9 give gx = 5 / 2 - 1 = 1 and gy = (4 - 1) / 2 = 1, so rows[1][1]
          // decides the pixel.
          const int gx = static_cast<int>(px / scale) - 1, gy = (static_cast<int>(py / scale) - 1) / 2;
          // The range tests must come before the lookup. Row 0 needs its own test because (0 - 1)
          // / 2 truncates to 0 and would pass as glyph row 0; row 15 gives gy 7 and is left blank.
          const bool on =
              gx >= 0 && gx < 5 && static_cast<int>(py / scale) >= 1 && gy < 7 && rows[gy][gx] == '#';
          cell[size_t{py} * w + px] = Pixel(on ? fg : bg);
        }
      // Glyphs advance by one cell width and never wrap, so the caller must make the string fit
      // the screen. On failure the glyphs already put stay on the screen and in the model.
      if (!Put(cell, x + static_cast<uint32_t>(i) * w, y, w, h)) return false;
    }
    return true;
  }

  const std::vector<uint32_t>& Model() const { return model_; }
  const OperationStats* Stats() const { return stats_; }

 private:
  // The one place where Painter calls Blt. It takes the board's PCI I/O counter before and after,
  // adds the difference to the given stats, and turns an error status into a report and false.
  bool Call(OperationStats& stats, EFI_GRAPHICS_OUTPUT_BLT_PIXEL* buffer,
            EFI_GRAPHICS_OUTPUT_BLT_OPERATION op, UINTN sx, UINTN sy, UINTN dx, UINTN dy, UINTN w, UINTN h,
            UINTN delta) {
    const uint64_t before = board_.Board().counters.pciIoCalls;
    // The trace length before the call marks where this call's own accesses begin; ReportFailure
    // gets it along with the failed step.
    const size_t from = board_.Trace().size();
    const EFI_STATUS status = gop_->Blt(gop_, buffer, op, sx, sy, dx, dy, w, h, delta);
    // Counted before the status is looked at, so the table also shows the cost of a call that
    // failed.
    stats.calls++;
    stats.pciIo += board_.Board().counters.pciIoCalls - before;
    stats.bytes += uint64_t{w} * h * 4;
    if (EFI_ERROR(status)) {
      char step[160];
      std::snprintf(step, sizeof step, "%s (%llu,%llu %llux%llu)", stats.name,
                    static_cast<unsigned long long>(dx), static_cast<unsigned long long>(dy),
                    static_cast<unsigned long long>(w), static_cast<unsigned long long>(h));
      ReportFailure(board_, step, StatusName(status), stderr, from);
      return false;
    }
    return true;
  }

  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop_;
  sim::SimBoard& board_;
  std::vector<uint32_t> model_;
  // The order is fixed by the indices in the methods: Fill uses 0, Put 1, Copy 2 and ReadBack 3.
  // Demo prints four entries, so a new operation needs a change there as well.
  OperationStats stats_[4] = {{"fill"}, {"buffer-to-video"}, {"video-to-video"}, {"video-to-buffer"}};
};

// A one-pixel frame on the screen's edge and a mark of its own colour in
// each corner: a scan-out that starts late, wraps or is cut shows at once.
bool DrawFrame(Painter& p) {
  constexpr uint32_t kFrame = 0xFFFFFF, kMark = 12;
  constexpr uint32_t kTopLeft = 0xFF0000, kTopRight = 0x00FF00, kBottomLeft = 0x0000FF,
                     kBottomRight = 0xFFFF00;
  // Last column and row, 799 and 599. Subtracting kMark puts the far marks at 787 to 798 and 587
  // to 598, just inside the frame.
  constexpr uint32_t kRight = kScreenWidth - 1, kBottom = kScreenHeight - 1;
  bool ok = p.Fill(kFrame, 0, 0, kScreenWidth, 1) && p.Fill(kFrame, 0, kBottom, kScreenWidth, 1) &&
            p.Fill(kFrame, 0, 0, 1, kScreenHeight) && p.Fill(kFrame, kRight, 0, 1, kScreenHeight);
  ok = ok && p.Fill(kTopLeft, 1, 1, kMark, kMark) && p.Fill(kTopRight, kRight - kMark, 1, kMark, kMark);
  ok = ok && p.Fill(kBottomLeft, 1, kBottom - kMark, kMark, kMark) &&
       p.Fill(kBottomRight, kRight - kMark, kBottom - kMark, kMark, kMark);
  return ok;
}

// Draws background, title, colour bars and panel text, then scrolls the panel and adds the frame.
// Each step is guarded by ok, so the first failed Blt stops the drawing and only that one is
// reported.
bool DrawScreen(Painter& p) {
  constexpr uint32_t kBackground = 0x101828, kPanel = 0x202830, kText = 0xE0E0E0, kAccent = 0xFFC040;
  constexpr uint32_t kBars[] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
  constexpr uint32_t kPanelX = 40, kPanelY = 300, kPanelW = 720, kPanelH = 280;
  // Thirteen lines of 20 pixels starting at 312 end at 572, inside the panel's end at 580. A glyph
  // cell is 16 high, which leaves 4 pixels between lines.
  constexpr uint32_t kLineHeight = 20, kTextX = kPanelX + 16, kFirstLine = kPanelY + 12, kLines = 13;

  // Has to come first: it covers the whole screen, so from here on the model and the screen can be
  // compared at any pixel.
  bool ok = p.Fill(kBackground, 0, 0, kScreenWidth, kScreenHeight);
  // Fifteen characters at scale 2 are 15 * 16 = 240 pixels wide, so x = 280 centres the title on
  // 800.
  ok = ok && p.Text("VX5310 GOP DEMO", 280, 12, kAccent, kBackground, 2);
  // Eight bars of 100 pixels span the full width of 800, and so cover the left and right edge
  // between rows 60 and 259.
  for (uint32_t i = 0; ok && i < 8; i++) ok = p.Fill(kBars[i], 100 * i, 60, 100, 200);
  ok = ok && p.Fill(kPanel, kPanelX, kPanelY, kPanelW, kPanelH);

  const char* lines[] = {
      "MODE 0: 800x600, 32 BITS, BGRX, 60 HZ",
      "FILLS AND COPIES: DRAWING ENGINE COMMAND LISTS",
      "HOST TO SCREEN AND BACK: PCIE DMA, ONE LINE A TRANSFER",
      "EVERY GLYPH IS ONE BUFFER-TO-VIDEO CALL",
      "0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ",
      "( ) , . / = > ! -",
  };
  uint32_t line = 0;
  for (const char* text : lines)
    ok = ok && p.Text(text, kTextX, kFirstLine + kLineHeight * line++, kText, kPanel);
  // Fill the panel to its last line, then scroll it up by two lines.
  while (ok && line < kLines) {
    ok = p.Text("LINE " + std::to_string(line + 1) + " OF THE PANEL", kTextX, kFirstLine + kLineHeight * line,
                kText, kPanel);
    line++;
  }
  constexpr uint32_t kScroll = 2 * kLineHeight;
  const uint32_t textBottom = kFirstLine + kLineHeight * kLines;
  // Moves the 220 rows from 352 up to 312, over the first two lines. The height stops at
  // textBottom: 572 - 312 - 40 = 220.
  ok = ok &&
       p.Copy(kPanelX, kFirstLine + kScroll, kPanelX, kFirstLine, kPanelW, textBottom - kFirstLine - kScroll);
  // The copy leaves the old last two lines in place at rows 532 to 571; they are cleared before
  // new text goes there.
  ok = ok && p.Fill(kPanel, kPanelX, textBottom - kScroll, kPanelW, kScroll);
  ok = ok &&
       p.Text("SCROLLED UP TWO LINES WITH VIDEO-TO-VIDEO", kTextX, textBottom - kScroll, kAccent, kPanel);
  ok = ok && p.Text("READ BACK WITH VIDEO-TO-BUFFER NEXT", kTextX, textBottom - kLineHeight, kAccent, kPanel);
  // The frame goes last because the background and the colour bars would overwrite parts of it.
  return ok && DrawFrame(p);
}

// Succeeds only if drawing, read-back, comparison and the PNG all work and no DMA fault was
// counted. Failures before drawing return at once; later ones are collected so that the table and
// the picture still come out.
int Demo(const Args& args, const std::string& outDir) {
  Session session;
  if (!BootBoard(session, args, true) || !ModeShown(session, "the driver's Start")) return kExitFailed;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = FindGop(session);
  if (gop == nullptr || gop->Mode == nullptr || gop->Mode->Info == nullptr) {
    std::fprintf(stderr, "vxsim: the driver produced no graphics output protocol\n");
    return kExitFailed;
  }
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = gop->Mode->Info;
  std::printf("mode %u of %u: %ux%u, %s, %u pixels per line, frame buffer 0x%llx + 0x%llx\n", gop->Mode->Mode,
              gop->Mode->MaxMode, info->HorizontalResolution, info->VerticalResolution,
              PixelFormatName(info->PixelFormat).c_str(), info->PixelsPerScanLine,
              static_cast<unsigned long long>(gop->Mode->FrameBufferBase),
              static_cast<unsigned long long>(gop->Mode->FrameBufferSize));
  // Checked after the mode line is printed, so the output shows which resolution was found.
  if (info->HorizontalResolution != kScreenWidth || info->VerticalResolution != kScreenHeight) {
    std::fprintf(stderr, "vxsim: the demo draws for 800x600\n");
    return kExitFailed;
  }
  const vx::ScanoutGeometry scan = session.board->Chip().Scanout(0);
  if (scan.programmed)
    std::printf("display channel 0: %ux%u, pixel clock %s, %.3f Hz\n", scan.hActive, scan.vActive,
                FormatMHz(scan.pixelClockHz).c_str(), scan.refreshHz);
  std::printf("\nHDMI ports:\n");
  PrintHdmiPorts(session.board->Chip(), stdout);

  Painter painter(gop, *session.board);
  bool ok = DrawScreen(painter);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> screen;
  ok = ok && painter.ReadBack(&screen);
  size_t mismatches = 0;
  if (ok) {
    // Adds 1 for each differing pixel. Both arrays hold 800 * 600 = 480000 entries in the same row
    // order.
    for (size_t k = 0; k < screen.size(); k++) mismatches += Value(screen[k]) != painter.Model()[k];
  }

  std::printf("\n%-16s %8s %12s %12s\n", "operation", "calls", "PCI I/O", "bytes");
  for (int i = 0; i < 4; i++) {
    const OperationStats& s = painter.Stats()[i];
    std::printf("%-16s %8llu %12llu %12llu\n", s.name, static_cast<unsigned long long>(s.calls),
                static_cast<unsigned long long>(s.pciIo), static_cast<unsigned long long>(s.bytes));
  }

  // With mismatches this prints no verdict and no newline; the next statement completes the line
  // with the count.
  std::printf("\nread-back: %s", ok ? (mismatches == 0 ? "matches what was drawn\n" : "") : "not done\n");
  if (ok && mismatches != 0) std::printf("%zu pixels differ from what was drawn\n", mismatches);
  // Checked apart from the pixels: a nonzero count fails the verb even when the read-back matches.
  const uint64_t dmaFaults = session.board->DmaFaults();
  if (dmaFaults != 0) std::printf("DMA faults: %llu\n", static_cast<unsigned long long>(dmaFaults));

  const std::string png = (std::filesystem::path(outDir) / "screen.png").string();
  // Runs even when drawing stopped early, so a partial picture can still be looked at.
  const bool written = WriteScreenPng(session, png, stdout);
  if (written) std::printf("wrote %s\n", png.c_str());
  return ok && mismatches == 0 && dmaFaults == 0 && written ? 0 : kExitFailed;
}

// The verb is registered as a side effect of initialising this variable; its value is not read
// here.
bool registered =
    RegisterVerb({"demo", "draw a test screen through GOP Blt, check it, write DIR/screen.png",
                  [](CLI::App& command) -> Runner {
                    // The option is parsed after this lambda has returned, and CLI11 writes
                    // through the reference it was given. The shared pointer, copied into the
                    // runner, keeps that string alive until Demo reads it.
                    auto out = std::make_shared<std::string>("out");
                    command.add_option("--out", *out, "folder for screen.png (made when missing)")
                        ->type_name("DIR")
                        ->default_str("out");
                    return [out](const Args& args) { return Demo(args, *out); };
                  }});

}  // namespace
}  // namespace vxsim
