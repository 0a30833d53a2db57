// Argument errors as a person can act on them: which word was not understood, and the nearest
// word that would have been.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace zotcom {

// The word of `candidates` nearest to `word` (by edit distance, case ignored), or "" when none
// is near enough to be a likely typing slip.
std::string Nearest(const std::string& word, const std::vector<std::string>& candidates);

// Walks the command line as `app` reads it and returns the first word it does not know:
// "unknown subcommand 'recieve' (did you mean 'receive'?)", "unknown option '--cuont' for
// receive (did you mean '--count'?)", or the subcommand that is missing ("qm needs a
// subcommand: list, define, ..."). "" when every word is known (the error is then another one,
// which the parser itself words).
std::string UnknownWord(CLI::App& app, int argc, const char* const* argv);

// A validator for counts: a whole number from 0 up (-1 is refused as negative, not as out of a
// range).
CLI::Validator NonNegativeCount();

}  // namespace zotcom
