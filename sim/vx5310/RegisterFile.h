// SPDX-License-Identifier: BSD-2-Clause-Patent
// Backing store of every register that no block models: a fixed-capacity
// open-addressed table, so the model never allocates.
#pragma once

#include <stdint.h>

namespace vx {

class RegisterFile {
 public:
  static constexpr uint32_t kCapacity = 4096;
  // Keys are chip register offsets, or PCIe-block offsets with this bit set.
  static constexpr uint32_t kPcieSpace = 0x80000000u;

  uint32_t Read(uint32_t key) const;
  // False when the table is full and the key is new (the write is lost).
  bool Write(uint32_t key, uint32_t value);
  uint32_t Used() const { return used_; }

 private:
  // Stored key is key + 1, so an all-zero table is empty.
  struct Entry {
    uint32_t keyPlusOne;
    uint32_t value;
  };
  int32_t Find(uint32_t key) const;
  Entry entries_[kCapacity];
  uint32_t used_;
};

}  // namespace vx
