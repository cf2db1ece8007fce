// SPDX-License-Identifier: BSD-2-Clause-Patent
// The backing store of the registers no block models.
#include "sim/vx5310/RegisterFile.h"

namespace vx {

namespace {
// Folds the upper bits into the lower ones before the mask keeps a slot from 0 to 4095; the mask
// works because kCapacity is a power of two.
uint32_t Hash(uint32_t key) {
  key ^= key >> 16;
  key *= 0x7feb352du;
  key ^= key >> 15;
  return key & (RegisterFile::kCapacity - 1);
}
}  // namespace

int32_t RegisterFile::Find(uint32_t key) const {
  uint32_t slot = Hash(key);
  for (uint32_t probe = 0; probe < kCapacity; ++probe) {
    const Entry& entry = entries_[slot];
    // An empty slot proves the key absent, because entries are never removed and so leave no gaps
    // in a probe run.
    if (entry.keyPlusOne == 0) return -1;
    if (entry.keyPlusOne == key + 1) return static_cast<int32_t>(slot);
    slot = (slot + 1) & (kCapacity - 1);
  }
  return -1;
}

uint32_t RegisterFile::Read(uint32_t key) const {
  int32_t slot = Find(key);
  return slot < 0 ? 0 : entries_[slot].value;
}

bool RegisterFile::Write(uint32_t key, uint32_t value) {
  int32_t found = Find(key);
  if (found >= 0) {
    // Writing 0 here keeps the slot occupied.
    entries_[found].value = value;
    return true;
  }
  if (value == 0) return true;  // reads as 0 without an entry
  // Leaves at least one empty slot, without which the probe loop below would not end.
  if (used_ == kCapacity) return false;
  uint32_t slot = Hash(key);
  while (entries_[slot].keyPlusOne != 0) slot = (slot + 1) & (kCapacity - 1);
  entries_[slot].keyPlusOne = key + 1;
  entries_[slot].value = value;
  ++used_;
  return true;
}

}  // namespace vx
