// SPDX-License-Identifier: BSD-2-Clause-Patent
// The UEFI compression format (EFI compression type 1): LZ77 over an 8 KiB
// window, each block's literals and match lengths, and match positions,
// Huffman coded with code lengths sent at the head of the block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vxrom {

// The compressed form: 32-bit compressed size, 32-bit original size, then
// the bit stream, most significant bit first.
std::vector<uint8_t> EfiCompress(const std::vector<uint8_t>& input);

// False and error on a malformed stream; output then holds what was decoded.
bool EfiDecompress(const std::vector<uint8_t>& input, std::vector<uint8_t>* output, std::string* error);

}  // namespace vxrom
