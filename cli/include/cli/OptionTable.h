#pragma once

#include <getopt.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

namespace cli {

// Rows of getopt_long's long-option table: an option without an argument, one that needs one.
constexpr option Flag(const char *name, char letter) {
  return {name, no_argument, nullptr, letter};
}
constexpr option WithArgument(const char *name, char letter) {
  return {name, required_argument, nullptr, letter};
}

// A table made of parts (the rows a program has of its own, the rows it shares with others),
// in their order, closed by the zero row that getopt_long looks for.
template <std::size_t... N>
constexpr std::array<option, (N + ... + 1)> JoinOptions(const std::array<option, N> &...parts) {
  std::array<option, (N + ... + 1)> table{};
  auto next = table.begin();
  ((next = std::copy(parts.begin(), parts.end(), next)), ...);
  return table;
}

// The rows of such a table without its zero row, as BuildShortOptions takes them. Their data()
// may go to getopt_long, since the zero row follows them.
template <std::size_t N>
constexpr std::span<const option> Rows(const std::array<option, N> &table) {
  return std::span<const option>(table).first(N - 1);
}

} // namespace cli
