// SPDX-License-Identifier: BSD-2-Clause-Patent
// Names of parameterised test cases: letters, digits and underscores only,
// the same in every build, so that a case can be picked by name with
// --gtest_filter or ctest -R.
#pragma once

#include <string>

#include "sim/vx5310/Chip.h"

namespace vxtest {

// "postDiv1 below postDiv2" -> "postDiv1_below_postDiv2", "2^24" -> "2_24".
inline std::string CaseName(const std::string& what) {
  std::string name;
  for (char c : what) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep)
      name += c;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "case" : name;
}

inline std::string BoardCaseName(vx::Board board) {
  switch (board) {
    case vx::Board::Bar64:
      return "bar64";
    case vx::Board::Bar32:
      return "bar32";
    case vx::Board::Embedded:
      return "embedded";
  }
  return "board" + std::to_string(static_cast<int>(board));
}

}  // namespace vxtest
