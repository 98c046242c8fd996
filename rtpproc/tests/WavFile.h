#pragma once

// The little WAV handling the end-to-end tests need: 16-bit stereo PCM out, and the samples
// of a 16- or 24-bit PCM file (plain or extensible header) back in.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace rtpproctest {

inline void WriteWav16(const std::string &path, const std::vector<std::int16_t> &samples,
                       std::uint32_t rate = 48000) {
  const auto le32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  const auto le16 = [](std::uint16_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
  };
  const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string header = "RIFF" + le32(36 + bytes) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(2) +
                       le32(rate) + le32(rate * 4) + le16(4) + le16(16) + "data" + le32(bytes);
  std::ofstream out(path, std::ios::binary);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  for (std::int16_t sample : samples) {
    const std::string le = le16(static_cast<std::uint16_t>(sample));
    out.write(le.data(), 2);
  }
}

// Samples of the data chunk as signed values of their own width; empty when unreadable.
inline std::vector<std::int32_t> ReadWavSamples(const std::string &path, int &bitsPerSample) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 |
                                      static_cast<std::uint32_t>(file[at + 3]) << 24);
  };
  std::vector<std::int32_t> samples;
  bitsPerSample = 0;
  if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0) {
    return samples;
  }
  for (std::size_t at = 12; at + 8 <= file.size();) {
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (std::memcmp(&file[at], "fmt ", 4) == 0 && body + 16 <= file.size()) {
      bitsPerSample = file[body + 14] | file[body + 15] << 8;
    } else if (std::memcmp(&file[at], "data", 4) == 0 && bitsPerSample != 0) {
      const std::size_t width = static_cast<std::size_t>(bitsPerSample) / 8;
      // A header written before the end may give a size the data never reached.
      const std::size_t end = std::min(file.size(), body + size);
      for (std::size_t s = body; s + width <= end; s += width) {
        std::uint32_t value = 0;
        for (std::size_t b = 0; b < width; ++b) {
          value |= static_cast<std::uint32_t>(file[s + b]) << (8 * b);
        }
        const unsigned shift = 32 - 8 * static_cast<unsigned>(width);
        samples.push_back(static_cast<std::int32_t>(value << shift) >> shift);
      }
      return samples;
    }
    at = body + size + (size & 1);
  }
  return samples;
}

} // namespace rtpproctest
