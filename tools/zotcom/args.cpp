/*
 * Explains command-line mistakes in plain words and checks count values. UnknownWord walks the
 * words against the CLI11 command tree, keeping a chain from the root to the command reached so
 * far; options are looked up along the whole chain, subcommands only under its last entry. It
 * stops at the first word it cannot place and adds the closest known name by edit distance, if one
 * is near enough. An empty result means nothing to report. NonNegativeCount works apart from this,
 * as a validator for an option's value.
 */
#include "tools/zotcom/args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace zotcom {
namespace {

// Edit distance ignoring case: the fewest one-letter inserts, deletes and replacements between a
// and b, so two swapped letters cost 2. One row is enough, as a cell needs only its left, upper
// and upper-left neighbours.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // Saved before row[j] is overwritten: the next column needs it as its diagonal.
            size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The subcommand of `app` named `name`, or null.
CLI::App* Subcommand(CLI::App& app, const std::string& name) {
    auto found = app.get_subcommands([&](CLI::App* sub) { return sub->check_name(name); });
    return found.empty() ? nullptr : found.front();
}

std::vector<std::string> SubcommandNames(CLI::App& app) {
    std::vector<std::string> names;
    // The filter makes CLI11 list the declared subcommands; without one it lists only those
    // already parsed.
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        names.push_back(sub->get_name());
    }
    return names;
}

// The option `flag` ("--count", "-n") of the innermost command that knows it (options of the
// outer commands count too: they may follow a subcommand).
const CLI::Option* FindOption(const std::vector<CLI::App*>& chain, const std::string& flag) {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (const CLI::Option* o = (*it)->get_option_no_throw(flag)) return o;
    }
    return nullptr;
}

std::vector<std::string> OptionNames(const std::vector<CLI::App*>& chain) {
    std::vector<std::string> names;
    for (CLI::App* app : chain) {
        for (const CLI::Option* o : app->get_options()) {
            // CLI11 stores long names without dashes; they go back on to match the typed flag.
            for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
        }
    }
    return names;
}

std::string Suggest(const std::string& word, const std::vector<std::string>& candidates) {
    std::string near = Nearest(word, candidates);
    return near.empty() ? std::string() : " (did you mean '" + near + "'?)";
}

bool LooksLikeNumber(const std::string& word) {
    // A lone "-" is no number; "-5" is, while "-n3" stops strtod at once and stays an option.
    if (word.size() < 2 || word[0] != '-') return false;
    char* end = nullptr;
    std::strtod(word.c_str(), &end);
    return end != nullptr && *end == '\0';
}

}  // namespace

std::string Nearest(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    size_t best_distance = SIZE_MAX;
    for (const std::string& c : candidates) {
        size_t d = Distance(word, c);
        if (d < best_distance) {
            best_distance = d;
            best = c;
        }
    }
    // A slip is a letter or two, fewer in short words; beyond that the word was something else.
    const size_t allowed = std::max<size_t>(1, std::min<size_t>(3, word.size() / 3));
    // "--cuont" has 7 characters, so 2 edits are allowed and "--count" fits. Without candidates
    // the distance stays SIZE_MAX and the result is empty. On a tie the earlier candidate wins.
    return best_distance <= allowed ? best : std::string();
}

std::string UnknownWord(CLI::App& app, int argc, const char* const* argv) {
    std::vector<CLI::App*> chain = {&app};
    auto where = [&] {
        return chain.size() == 1 ? std::string() : " for " + chain.back()->get_name();
    };
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") return "";
        CLI::App* current = chain.back();
        if (word.size() > 1 && word[0] == '-' && !LooksLikeNumber(word)) {
            const bool long_form = word.rfind("--", 0) == 0;
            // "--count=3" gives "--count", and "-n3" gives "-n".
            const std::string flag =
                long_form ? word.substr(0, word.find('=')) : word.substr(0, 2);
            const CLI::Option* option = FindOption(chain, flag);
            if (option == nullptr) {
                return "unknown option '" + flag + "'" + where() +
                       Suggest(flag, OptionNames(chain));
            }
            // Skip the option's values: attached ("--count=3", "-n3") or the words that follow.
            const bool attached = long_form ? word.find('=') != std::string::npos : word.size() > 2;
            if (option->get_expected_min() == 0 || attached) continue;
            int values = 0;
            const int most = option->get_expected_max();
            while (i + 1 < argc && values < most) {
                const std::string next = argv[i + 1];
                // The first value is taken whatever it looks like, since the option requires one.
                // Later ones end at an option or a subcommand name, so the outer loop still sees
                // that word.
                if (values > 0 && ((next.size() > 1 && next[0] == '-' && !LooksLikeNumber(next)) ||
                                   Subcommand(*current, next) != nullptr)) {
                    break;
                }
                ++i;
                ++values;
            }
            continue;
        }
        if (CLI::App* sub = Subcommand(*current, word)) {
            chain.push_back(sub);
            continue;
        }
        // A word that is neither an option nor a subcommand: a value for a command that takes
        // some (send's files), or else a mistyped subcommand.
        bool takes_words = false;
        for (const CLI::Option* o : current->get_options()) takes_words = takes_words || o->get_positional();
        if (!takes_words && !SubcommandNames(*current).empty()) {
            return "unknown subcommand '" + word + "'" + where() +
                   Suggest(word, SubcommandNames(*current));
        }
    }
    CLI::App* last = chain.back();
    // Only the innermost command is checked, as reaching it already gave the outer ones their
    // subcommand.
    if (last->get_require_subcommand_min() > 0) {
        std::vector<std::string> names = SubcommandNames(*last);
        std::string list;
        for (size_t i = 0; i < names.size(); ++i) {
            // Three names read "a, b or c", two read "a or b".
            list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
        }
        return (chain.size() == 1 ? std::string("a subcommand is needed: ")
                                  : last->get_name() + " needs a subcommand: ") + list;
    }
    return "";
}

CLI::Validator NonNegativeCount() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            char* end = nullptr;
            // strtol sets errno only on failure, so an old ERANGE would reject a good value.
            errno = 0;
            long n = std::strtol(value.c_str(), &end, 10);
            // Empty text needs its own test, as it would pass for 0. INT_MAX matters where long is
            // wider than int: 3000000000 fits the long but is refused.
            if (value.empty() || end == nullptr || *end != '\0' || errno == ERANGE || n > INT_MAX) {
                return "'" + value + "' is not a count (a whole number from 0)";
            }
            if (n < 0) return "'" + value + "' is negative; give 0 or more";
            return "";
        },
        "COUNT", "count");
}

}  // namespace zotcom
