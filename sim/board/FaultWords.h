// SPDX-License-Identifier: BSD-2-Clause-Patent
// The fault words that the simulated board, the emulated board (load options
// and VxBoardCtl) and vxsim all take, one parser for all of them:
//   none, phy-never, phy-from:K, phy-settle:NS, readback-never, dma-never,
//   draw-never, draw-busy:N, engine-slow:NS, pcio-fail:N, attr-enable, bar-fail:MASK,
//   map-fail, map-offset:ADDRESS, bounce, map-window, map-short:N, gone, gone-after:N
// Numbers are decimal or 0x hex; words compare case-insensitively. The map
// modes (map-fail, map-offset, bounce, map-window) replace each other; map-short limits
// whichever is in force. gone: the device answers every read with all ones
// and drops every write; gone-after:N: the same from the (N + 1)th PCI I/O
// call on. Freestanding.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sim/board/BoardPciIo.h"
#include "sim/vx5310/Chip.h"

namespace vx {

// One word, ASCII or UCS-2 (as the UEFI shell passes it); false when unknown.
bool ApplyFaultWord(const char* text, size_t length, ChipFaults* chip, BoardFaults* board);
bool ApplyFaultWord(const char16_t* text, size_t length, ChipFaults* chip, BoardFaults* board);

// A comma-separated list of words, all or nothing: on an unknown word both
// fault sets stay as they were and *badWord / *badLength (when given) name it.
bool ApplyFaultList(const char* text, size_t length, ChipFaults* chip, BoardFaults* board,
                    size_t* badWord = nullptr, size_t* badLength = nullptr);
bool ApplyFaultList(const char16_t* text, size_t length, ChipFaults* chip, BoardFaults* board,
                    size_t* badWord = nullptr, size_t* badLength = nullptr);

// For a word that starts with the name of a word that takes a value
// ("bar-fail:" of "bar-fail:0x40"), the length of that name and the values it
// takes ("0 to 0x3F"); nullptr for any other word.
const char* FaultWordValues(const char* text, size_t length, size_t* nameLength);

// "none" or the words in force, comma-separated, as ApplyFaultList reads
// them (NUL-terminated, truncated to the size). Returns the characters written.
size_t FormatFaultWords(const ChipFaults& chip, const BoardFaults& board, char* buffer, size_t size);

// The word of board=WORD for a board variant: "64bit", "32bit", "embedded".
const char* BoardWord(Board board);

}  // namespace vx
