// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "EfiCompress.h"

#include <algorithm>
#include <array>
#include <queue>

namespace vxrom {
namespace {

// Turns a byte vector into an LZ77 and Huffman coded bit stream behind an 8-byte size header, and
// back again. On the way in, FindMatches makes a list of literal and match tokens, which
// WriteBlock sends in blocks, with Huffman codes built from the symbol counts of that block. On
// the way out, EfiDecompress rebuilds the T, C and P decoders for each block and replays the
// tokens onto the output. Writer and reader share the constants below and must agree on every
// field width and on the order of the sets.
constexpr int kWindowBits = 13;
constexpr uint32_t kWindowSize = 1u << kWindowBits;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 256;
constexpr int kNC = 256 + kMaxMatch - kMinMatch + 1;  // literals, then match lengths 3..256
constexpr int kCBits = 9;
// A distance of 8192 is stored as 8191, which has 13 bits, and a distance of 1 as 0, which has
// none: 14 codes, 0 to 13.
constexpr int kNP = kWindowBits + 1;  // position codes: the bit length of distance - 1
constexpr int kPBits = 4;
constexpr int kNT = 16 + 3;  // code lengths 0..16 as symbols 3..19, zero runs as 0..2
constexpr int kTBits = 5;
constexpr int kTSpecial = 3;  // after the third length of the T set, a 2-bit count of zero lengths
constexpr int kMaxCodeLength = 16;
// A block's token count is sent in 16 bits, so this must stay below 0x10000.
constexpr uint32_t kBlockSymbols = 0x4000;

class BitWriter {
 public:
  // Sends the low bits of value, highest first. A count of 0 sends nothing, which WriteBlock
  // relies on for symbols whose code length is 0.
  void Put(int count, uint32_t value) {
    for (int i = count - 1; i >= 0; --i) {
      acc_ = static_cast<uint8_t>(acc_ << 1 | ((value >> i) & 1));
      if (++fill_ == 8) {
        bytes_.push_back(acc_);
        acc_ = 0;
        fill_ = 0;
      }
    }
  }
  std::vector<uint8_t> Finish() {
    if (fill_ != 0) Put(8 - fill_, 0);
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  uint8_t acc_ = 0;
  int fill_ = 0;
};

// Huffman code lengths of at most kMaxCodeLength bits; every length 0 when
// fewer than two symbols occur (the set is then sent as that one symbol).
std::vector<uint8_t> CodeLengths(std::vector<uint32_t> freq) {
  const size_t n = freq.size();
  std::vector<uint8_t> len(n, 0);
  if (std::count_if(freq.begin(), freq.end(), [](uint32_t f) { return f != 0; }) < 2) return len;
  for (;;) {
    struct Node {
      uint64_t weight;
      int index;
    };
    auto heavier = [](const Node& a, const Node& b) {
      return a.weight != b.weight ? a.weight > b.weight : a.index > b.index;
    };
    std::priority_queue<Node, std::vector<Node>, decltype(heavier)> queue(heavier);
    std::vector<int> parent(n, -1);
    for (size_t s = 0; s < n; ++s) {
      if (freq[s] != 0) queue.push({freq[s], static_cast<int>(s)});
    }
    // Inner nodes are numbered upwards from n, after the symbols, so one parent array serves both.
    int next = static_cast<int>(n);
    while (queue.size() > 1) {
      const Node a = queue.top();
      queue.pop();
      const Node b = queue.top();
      queue.pop();
      parent.resize(next + 1, -1);
      parent[a.index] = next;
      parent[b.index] = next;
      queue.push({a.weight + b.weight, next++});
    }
    int longest = 0;
    for (size_t s = 0; s < n; ++s) {
      if (freq[s] == 0) continue;
      int depth = 0;
      for (int p = parent[s]; p != -1; p = parent[p]) ++depth;
      len[s] = static_cast<uint8_t>(depth);
      longest = std::max(longest, depth);
    }
    if (longest <= kMaxCodeLength) return len;
    // Too deep a tree is built again from flatter frequencies. Rounding up keeps a used symbol at
    // 1 or more (1 stays 1, 5 becomes 3), so none drops out, and repeated halving ends with equal
    // weights, where even 510 symbols need at most 9 bits.
    for (uint32_t& f : freq) {
      if (f != 0) f = (f + 1) / 2;
    }
  }
}

// Canonical codes: shorter codes first, symbols in order within a length.
std::vector<uint16_t> CanonicalCodes(const std::vector<uint8_t>& len) {
  std::array<uint32_t, kMaxCodeLength + 2> count{}, start{};
  for (uint8_t l : len) ++count[l];
  count[0] = 0;
  // The first code of a length is the one after the last code of the previous length, with a 0 bit
  // appended. Lengths 1, 2, 2 give start[1] = 0 and start[2] = (0 + 1) << 1 = 2, so the codes are
  // 0, 10 and 11.
  for (int l = 1; l <= kMaxCodeLength; ++l) start[l + 1] = (start[l] + count[l]) << 1;
  std::vector<uint16_t> code(len.size(), 0);
  for (size_t s = 0; s < len.size(); ++s) {
    if (len[s] != 0) code[s] = static_cast<uint16_t>(start[len[s]]++);
  }
  return code;
}

struct Token {
  uint16_t symbol;    // literal or 256 + length - 3
  uint16_t position;  // distance - 1, for a match
};

struct TToken {
  uint8_t symbol;
  int extraBits;
  uint32_t extra;
};

// The C code lengths as T symbols: lengths shifted by 2, runs of zeros as 0..2.
std::vector<TToken> EncodeCLengths(const std::vector<uint8_t>& cLen, int count) {
  std::vector<TToken> out;
  for (int i = 0; i < count;) {
    if (cLen[i] != 0) {
      // Lengths 1 to 16 become symbols 3 to 18.
      out.push_back({static_cast<uint8_t>(cLen[i] + 2), 0, 0});
      ++i;
      continue;
    }
    int run = 0;
    while (i + run < count && cLen[i + run] == 0) ++run;
    i += run;
    if (run <= 2) {
      for (int k = 0; k < run; ++k) out.push_back({0, 0, 0});
    } else if (run <= 18) {
      out.push_back({1, 4, static_cast<uint32_t>(run - 3)});
    } else if (run == 19) {
      // Symbol 1 covers runs of 3 to 18 and symbol 2 starts at 20, so a run of 19 is split into
      // one zero and a run of 18, sent as 15.
      out.push_back({0, 0, 0});
      out.push_back({1, 4, 15});
    } else {
      out.push_back({2, kCBits, static_cast<uint32_t>(run - 20)});
    }
  }
  return out;
}

int UsedCount(const std::vector<uint8_t>& len) {
  int n = static_cast<int>(len.size());
  while (n > 0 && len[n - 1] == 0) --n;
  return n;
}

// Gives 0 when no symbol occurs at all, as in the position set of a block without matches.
int OnlySymbol(const std::vector<uint32_t>& freq) {
  for (size_t s = 0; s < freq.size(); ++s) {
    if (freq[s] != 0) return static_cast<int>(s);
  }
  return 0;
}

void WriteLengthSet(BitWriter& out, const std::vector<uint8_t>& len, const std::vector<uint32_t>& freq,
                    int countBits, int special) {
  const int n = UsedCount(len);
  // A count of 0 marks a set of one symbol, which follows in a field of the same width; no lengths
  // are sent.
  if (n == 0) {
    out.Put(countBits, 0);
    out.Put(countBits, static_cast<uint32_t>(OnlySymbol(freq)));
    return;
  }
  out.Put(countBits, static_cast<uint32_t>(n));
  for (int i = 0; i < n;) {
    const uint8_t l = len[i++];
    if (l < 7) {
      out.Put(3, l);
    } else {
      // Lengths from 7 up are three 1 bits, one more 1 for each step above 7, and a closing 0: 9
      // goes out as 111 11 0.
      out.Put(3, 7);
      for (int k = 7; k < l; ++k) out.Put(1, 1);
      out.Put(1, 0);
    }
    // i is already past the length just sent, so with special at 3 this holds after the third one,
    // and -1 never matches. The count is sent even if it is 0, because the reader expects it here.
    if (i == special) {
      int zeros = 0;
      while (zeros < 3 && i + zeros < n && len[i + zeros] == 0) ++zeros;
      out.Put(2, static_cast<uint32_t>(zeros));
      i += zeros;
    }
  }
}

int BitLength(uint32_t v) {
  int bits = 0;
  while (v != 0) {
    ++bits;
    v >>= 1;
  }
  return bits;
}

void WriteBlock(BitWriter& out, const std::vector<Token>& tokens) {
  std::vector<uint32_t> cFreq(kNC, 0), pFreq(kNP, 0);
  for (const Token& t : tokens) {
    ++cFreq[t.symbol];
    if (t.symbol >= 256) ++pFreq[BitLength(t.position)];
  }
  const std::vector<uint8_t> cLen = CodeLengths(cFreq);
  const std::vector<uint8_t> pLen = CodeLengths(pFreq);
  const int cCount = UsedCount(cLen);
  const std::vector<TToken> cLenTokens = EncodeCLengths(cLen, cCount);
  std::vector<uint32_t> tFreq(kNT, 0);
  for (const TToken& t : cLenTokens) ++tFreq[t.symbol];
  const std::vector<uint8_t> tLen = CodeLengths(tFreq);

  out.Put(16, static_cast<uint32_t>(tokens.size()));
  if (cCount == 0) {
    // With a single C symbol there are no C lengths to describe, but the T set keeps its place in
    // the stream and is sent as the lone symbol 0.
    out.Put(kTBits, 0);
    out.Put(kTBits, 0);
    out.Put(kCBits, 0);
    out.Put(kCBits, static_cast<uint32_t>(OnlySymbol(cFreq)));
  } else {
    WriteLengthSet(out, tLen, tFreq, kTBits, kTSpecial);
    const std::vector<uint16_t> tCode = CanonicalCodes(tLen);
    out.Put(kCBits, static_cast<uint32_t>(cCount));
    for (const TToken& t : cLenTokens) {
      out.Put(tLen[t.symbol], tCode[t.symbol]);
      out.Put(t.extraBits, t.extra);
    }
  }
  WriteLengthSet(out, pLen, pFreq, kPBits, -1);

  const std::vector<uint16_t> cCode = CanonicalCodes(cLen);
  const std::vector<uint16_t> pCode = CanonicalCodes(pLen);
  for (const Token& t : tokens) {
    // In a set reduced to one symbol the length is 0 and nothing is written; Decoder::Decode
    // likewise takes no bits for it.
    out.Put(cLen[t.symbol], cCode[t.symbol]);
    if (t.symbol < 256) continue;
    const int p = BitLength(t.position);
    out.Put(pLen[p], pCode[p]);
    // The bit length implies the top bit, so only the p - 1 bits below it follow. Position 5 has p
    // = 3 and sends 01.
    if (p > 1) out.Put(p - 1, t.position & ((1u << (p - 1)) - 1));
  }
}

// Greedy LZ77 over hash chains of three-byte prefixes.
std::vector<Token> FindMatches(const std::vector<uint8_t>& in) {
  constexpr uint32_t kHashSize = 1u << 14;
  constexpr int kChainLimit = 512;
  // head holds the latest position for each hash and prev links it to the one before; -1 ends a
  // chain.
  std::vector<int32_t> head(kHashSize, -1), prev(in.size(), -1);
  auto hash = [&](size_t i) { return ((in[i] << 10) ^ (in[i + 1] << 5) ^ in[i + 2]) & (kHashSize - 1); };
  auto insert = [&](size_t i) {
    if (i + kMinMatch > in.size()) return;
    const uint32_t h = hash(i);
    prev[i] = head[h];
    head[h] = static_cast<int32_t>(i);
  };
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < in.size()) {
    uint32_t bestLength = 0, bestDistance = 0;
    if (i + kMinMatch <= in.size()) {
      const uint32_t limit = static_cast<uint32_t>(std::min<size_t>(kMaxMatch, in.size() - i));
      int chain = kChainLimit;
      // Candidates come nearest first, so the first one outside the window ends the walk, and the
      // chain limit bounds the work on repetitive input. Different prefixes can share a hash,
      // hence the byte comparison.
      for (int32_t c = head[hash(i)]; c >= 0 && i - c <= kWindowSize && chain-- > 0; c = prev[c]) {
        // The candidate may run on past i into the bytes being matched; the decoder copies byte by
        // byte, so it can reproduce such an overlap.
        uint32_t l = 0;
        while (l < limit && in[c + l] == in[i + l]) ++l;
        if (l > bestLength) {
          bestLength = l;
          bestDistance = static_cast<uint32_t>(i - c);
          if (l == limit) break;
        }
      }
    }
    if (bestLength >= kMinMatch) {
      tokens.push_back(
          {static_cast<uint16_t>(256 + bestLength - kMinMatch), static_cast<uint16_t>(bestDistance - 1)});
      // Positions inside the match are entered too, so later matches can start there. Entry comes
      // after the search, so a position never finds itself.
      for (uint32_t k = 0; k < bestLength; ++k) insert(i + k);
      i += bestLength;
    } else {
      tokens.push_back({in[i], 0});
      insert(i);
      ++i;
    }
  }
  return tokens;
}

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}
  uint32_t Get(int count) {
    uint32_t v = 0;
    for (int k = 0; k < count; ++k, ++pos_) {
      // Past the end, bits read as 0 while pos_ keeps counting, so a caller can decode on and ask
      // Overrun afterwards.
      const uint32_t bit = pos_ < bits_ ? (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1 : 0;
      v = v << 1 | bit;
    }
    return v;
  }
  bool Overrun() const { return pos_ > bits_; }

 private:
  const uint8_t* data_;
  size_t bits_;
  size_t pos_ = 0;
};

// A canonical code read back from its lengths, or the single symbol of a set
// sent as one.
class Decoder {
 public:
  bool Build(const std::vector<uint8_t>& len, std::string* error) {
    // Decoders are reused from block to block, so a single symbol left by an earlier block must be
    // cleared.
    single_ = -1;
    len_ = len;
    count_.fill(0);
    for (uint8_t l : len) {
      if (l > kMaxCodeLength) {
        *error = "code length above 16";
        return false;
      }
      ++count_[l];
    }
    count_[0] = 0;
    uint32_t code = 0;
    // Sums the code space in use. A complete code fills it exactly: lengths 1, 1 give (0 + 2) << 1
    // = 4, which fifteen more doublings bring to 1 << 17. Too few or too many codes give another
    // total.
    for (int l = 1; l <= kMaxCodeLength; ++l) code = (code + count_[l]) << 1;
    if (code != 1u << (kMaxCodeLength + 1)) {
      *error = "code lengths do not form a complete prefix code";
      return false;
    }
    symbols_.clear();
    for (int l = 1; l <= kMaxCodeLength; ++l) {
      for (size_t s = 0; s < len.size(); ++s) {
        if (len[s] == l) symbols_.push_back(static_cast<uint16_t>(s));
      }
    }
    return true;
  }
  void Single(int symbol) { single_ = symbol; }
  int Decode(BitReader& in) const {
    if (single_ >= 0) return single_;
    uint32_t code = 0, first = 0;
    size_t index = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l) {
      code = code << 1 | in.Get(1);
      // first is the lowest code of length l, and index the number of symbols with shorter codes.
      // With lengths 1, 2, 2 the bits 11 miss at l = 1; then first is 2, and 3 - 2 = 1 picks
      // symbols_[1 + 1].
      if (code - first < count_[l]) return symbols_[index + (code - first)];
      index += count_[l];
      first = (first + count_[l]) << 1;
    }
    return -1;
  }

 private:
  int single_ = -1;
  std::vector<uint8_t> len_;
  std::array<uint32_t, kMaxCodeLength + 1> count_{};
  std::vector<uint16_t> symbols_;
};

bool ReadLengthSet(BitReader& in, int symbols, int countBits, int special, Decoder* decoder,
                   std::string* error) {
  const int n = static_cast<int>(in.Get(countBits));
  if (n == 0) {
    const int only = static_cast<int>(in.Get(countBits));
    if (only >= symbols) {
      *error = "single symbol out of range";
      return false;
    }
    decoder->Single(only);
    return true;
  }
  if (n > symbols) {
    *error = "more code lengths than symbols";
    return false;
  }
  std::vector<uint8_t> len(symbols, 0);
  for (int i = 0; i < n;) {
    uint32_t l = in.Get(3);
    // Counting stops at 17, which Build refuses, so a long run of ones cannot hold the loop.
    if (l == 7) {
      while (in.Get(1) == 1 && l <= kMaxCodeLength) ++l;
    }
    len[i++] = static_cast<uint8_t>(std::min<uint32_t>(l, 255));
    if (i == special) {
      for (uint32_t zeros = in.Get(2); zeros > 0 && i < n; --zeros) len[i++] = 0;
    }
  }
  return decoder->Build(len, error);
}

}  // namespace

std::vector<uint8_t> EfiCompress(const std::vector<uint8_t>& input) {
  const std::vector<Token> tokens = FindMatches(input);
  BitWriter bits;
  // Blocks follow each other in one bit stream without byte alignment. Empty input gives no block,
  // only a header with two zero sizes.
  for (size_t at = 0; at < tokens.size(); at += kBlockSymbols) {
    const size_t end = std::min<size_t>(tokens.size(), at + kBlockSymbols);
    WriteBlock(bits, std::vector<Token>(tokens.begin() + static_cast<long>(at),
                                        tokens.begin() + static_cast<long>(end)));
  }
  const std::vector<uint8_t> stream = bits.Finish();
  std::vector<uint8_t> out(8 + stream.size());
  Put32(out, 0, static_cast<uint32_t>(stream.size()));
  Put32(out, 4, static_cast<uint32_t>(input.size()));
  std::copy(stream.begin(), stream.end(), out.begin() + 8);
  return out;
}

bool EfiDecompress(const std::vector<uint8_t>& input, std::vector<uint8_t>* output, std::string* error) {
  output->clear();
  if (input.size() < 8) {
    *error = "shorter than the 8-byte size header";
    return false;
  }
  const uint32_t compressed =
      input[0] | input[1] << 8 | input[2] << 16 | static_cast<uint32_t>(input[3]) << 24;
  const uint32_t original = input[4] | input[5] << 8 | input[6] << 16 | static_cast<uint32_t>(input[7]) << 24;
  // Bytes after the stream are allowed, such as the padding behind a compressed image in a ROM.
  if (compressed > input.size() - 8) {
    *error = "compressed size " + std::to_string(compressed) + " runs past the " +
             std::to_string(input.size() - 8) + " bytes present";
    return false;
  }
  BitReader in(input.data() + 8, compressed);
  Decoder t, c, p;
  while (output->size() < original) {
    uint32_t blockSymbols = in.Get(16);
    // Each symbol adds at least one byte, so with zero counts refused, every pass of the outer
    // loop makes progress.
    if (blockSymbols == 0) {
      *error = "empty block";
      return false;
    }
    if (!ReadLengthSet(in, kNT, kTBits, kTSpecial, &t, error)) return false;
    const int n = static_cast<int>(in.Get(kCBits));
    if (n == 0) {
      const int only = static_cast<int>(in.Get(kCBits));
      if (only >= kNC) {
        *error = "single symbol out of range";
        return false;
      }
      c.Single(only);
    } else {
      if (n > kNC) {
        *error = "more code lengths than symbols";
        return false;
      }
      std::vector<uint8_t> cLen(kNC, 0);
      for (int i = 0; i < n;) {
        const int s = t.Decode(in);
        if (s < 0) {
          *error = "bad code length code";
          return false;
        }
        int zeros = 0;
        if (s == 0)
          zeros = 1;
        else if (s == 1)
          zeros = static_cast<int>(in.Get(4)) + 3;
        else if (s == 2)
          zeros = static_cast<int>(in.Get(kCBits)) + 20;
        else
          cLen[i++] = static_cast<uint8_t>(s - 2);
        if (zeros > n - i) {
          *error = "zero run past the code lengths";
          return false;
        }
        i += zeros;
      }
      if (!c.Build(cLen, error)) return false;
    }
    if (!ReadLengthSet(in, kNP, kPBits, -1, &p, error)) return false;
    for (; blockSymbols > 0 && output->size() < original; --blockSymbols) {
      const int s = c.Decode(in);
      if (s < 0) {
        *error = "bad literal or length code";
        return false;
      }
      if (s < 256) {
        output->push_back(static_cast<uint8_t>(s));
        continue;
      }
      const int code = p.Decode(in);
      if (code < 0) {
        *error = "bad position code";
        return false;
      }
      // Codes 0 and 1 are the position itself. Above that the implied top bit is put back: code 3
      // with bits 01 gives 4 + 1 = 5.
      const uint32_t position =
          code > 1 ? (1u << (code - 1)) + in.Get(code - 1) : static_cast<uint32_t>(code);
      if (position + 1 > output->size()) {
        *error = "match reaches before the start of the data";
        return false;
      }
      // The source may overlap the bytes being written: at distance 1 each copy reads the byte the
      // previous one wrote, which repeats the last byte length times.
      const size_t from = output->size() - position - 1;
      const uint32_t length = static_cast<uint32_t>(s) - 256 + kMinMatch;
      for (uint32_t k = 0; k < length && output->size() < original; ++k)
        output->push_back((*output)[from + k]);
    }
    // One check per block is enough, because reads past the end give zeros and a block has at most
    // 65535 symbols.
    if (in.Overrun()) {
      *error = "the bit stream ends before the data is complete";
      return false;
    }
  }
  return true;
}

}  // namespace vxrom
