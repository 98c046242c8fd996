#pragma once

#include "frontend/SharedSettings.h"

#include <ostream>

namespace frontend {

// The parts of the help that read the same, letter for letter, in every audio program's help;
// each program's help writes the rest itself, since there the texts differ (-j, -s, statero and
// the JSON examples are aligned differently).

// -D with the storage path in force, then -N, -O, -a, -m and -R.
void WriteStorageHelp(std::ostream &out, const SharedSettings &settings);

// An empty line, "Information", -V and -h.
void WriteInformationHelp(std::ostream &out);

// "Web login:" with the login variables, then the variables only the library reads.
void WriteWebLoginHelp(std::ostream &out);

} // namespace frontend
