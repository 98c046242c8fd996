#pragma once

#include <cli/OptionTable.h>

#include <array>

namespace frontend {

// The options whose rows every program's table holds, each at a place of the program's own.
inline constexpr option kHelpOption = cli::Flag("help", 'h');
inline constexpr option kVersionOption = cli::Flag("version", 'V');
inline constexpr option kVerboseOption = cli::Flag("verbose", 'v');

// The storage and port options, in the order every program lists them. Only the letter of
// statero differs between the programs (rtpproc's r is its raw mode).
constexpr std::array<option, 10> SharedOptionRows(char stateReadOnlyLetter) {
  return {cli::WithArgument("jsonport", 'j'), cli::WithArgument("store", 'D'),
          cli::WithArgument("state", 'N'),    cli::WithArgument("onair", 'O'),
          cli::WithArgument("param", 'a'),    cli::WithArgument("meta", 'm'),
          cli::Flag("storero", 'R'),          cli::Flag("statero", stateReadOnlyLetter),
          cli::WithArgument("http", 'w'),     cli::WithArgument("https", 's')};
}

} // namespace frontend
