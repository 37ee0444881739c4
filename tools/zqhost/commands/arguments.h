// The one reader of command lines that every zqhost command uses, so that all of them take the
// same forms: "--name VALUE" and "--name=VALUE", short options such as "-o VALUE", flags, positional
// words anywhere among the options, "--" to end the options, and "-h" or "--help". A command says
// only which options it has and what each word does to its options.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zqhost {

// What a parse yields: options, a request for help, or an error message (one line, no prefix).
template <typename Options>
struct Parsed {
    std::optional<Options> options;
    bool help = false;
    std::string error;
};

// One command's grammar. Each function returns false with `error` set when it refuses a word.
template <typename Options>
struct CommandGrammar {
    // The options that take a value; every other option is a flag or unknown.
    std::span<const std::string_view> valueOptions;
    // Applies an option that takes a value.
    bool (*applyValue)(std::string_view name, const std::string& value, Options& options, std::string* error);
    // Applies a flag; returns false, without an error, when `name` is not one of the command's flags.
    bool (*applyFlag)(std::string_view name, Options& options);
    // Takes a positional word.
    bool (*applyWord)(std::string_view word, Options& options, std::string* error);
    // Checks the options once every word is read; an empty text when they are complete. May be null.
    std::string (*check)(const Options& options);
};

// Walks the words of a command line: options with values, given as "--name VALUE" or
// "--name=VALUE", flags, and positional words; "--" ends the options.
class ArgumentCursor {
public:
    explicit ArgumentCursor(std::span<char* const> args) : args_(args) {}

    bool AtEnd() const { return index_ >= args_.size(); }
    // The next word; splits "--name=VALUE" so that the value comes next.
    std::string_view Next();
    // The value of `option`: the part after "=", or the next word. False with `error` set when
    // there is none.
    bool TakeValue(std::string_view option, std::string* value, std::string* error);
    // True when the last option was written with "=VALUE".
    bool HasUnusedValue() const { return pendingValue_.has_value(); }
    bool OptionsEnded() const { return optionsEnded_; }
    void EndOptions() { optionsEnded_ = true; }

private:
    std::span<char* const> args_;
    std::size_t index_ = 0;
    std::optional<std::string_view> pendingValue_;
    bool optionsEnded_ = false;
};

// True for a word that names an option: "-x", "--name", but not "-" alone.
bool IsOption(std::string_view word);

// Why the option word `word` is refused when `grammar` has no such option.
std::string UnknownOption(std::string_view word);

template <typename Options>
bool TakesValue(const CommandGrammar<Options>& grammar, std::string_view name) {
    for (const std::string_view option : grammar.valueOptions) {
        if (option == name) return true;
    }
    return false;
}

// Reads `args` by `grammar` into `options`, whose members start as the command's defaults.
template <typename Options>
Parsed<Options> ParseArguments(std::span<char* const> args, const CommandGrammar<Options>& grammar,
                               Options options = {}) {
    Parsed<Options> parsed;
    ArgumentCursor cursor(args);
    while (!cursor.AtEnd()) {
        const std::string_view word = cursor.Next();
        if (cursor.OptionsEnded() || !IsOption(word)) {
            if (!grammar.applyWord(word, options, &parsed.error)) return parsed;
        } else if (word == "--") {
            cursor.EndOptions();
        } else if (word == "-h" || word == "--help") {
            parsed.help = true;
            return parsed;
        } else if (TakesValue(grammar, word)) {
            std::string value;
            if (!cursor.TakeValue(word, &value, &parsed.error)) return parsed;
            if (!grammar.applyValue(word, value, options, &parsed.error)) return parsed;
        } else if (grammar.applyFlag(word, options)) {
            if (cursor.HasUnusedValue()) {
                parsed.error = std::string(word) + " takes no value";
                return parsed;
            }
        } else {
            parsed.error = UnknownOption(word);
            return parsed;
        }
    }
    if (grammar.check != nullptr) parsed.error = grammar.check(options);
    if (parsed.error.empty()) parsed.options = std::move(options);
    return parsed;
}

}  // namespace zqhost
