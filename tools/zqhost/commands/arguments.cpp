/*
 * Splits command-line words for ParseArguments and words the replies when parsing yields no
 * options. Next and TakeValue share pendingValue_: the first stores the text after "=", the second
 * uses it up.
 */
#include "tools/zqhost/commands/arguments.h"

#include <cstdio>

#include "tools/zqhost/commands/exit_codes.h"

namespace zqhost {

std::string_view ArgumentCursor::Next() {
    std::string_view word = args_[index_++];
    // The size test leaves a bare "--" whole, so the caller can see it as the end of options.
    if (!optionsEnded_ && word.starts_with("--") && word.size() > 2) {
        const auto equals = word.find('=');
        if (equals != std::string_view::npos) {
            pendingValue_ = word.substr(equals + 1);
            return word.substr(0, equals);
        }
    }
    return word;
}

bool ArgumentCursor::TakeValue(std::string_view option, std::string* value, std::string* error) {
    if (pendingValue_) {
        *value = std::string(*pendingValue_);
        pendingValue_.reset();
        return true;
    }
    // The following word is taken as it stands, even with a leading dash: "-o -x" gives the value
    // "-x".
    if (AtEnd()) {
        *error = std::string(option) + " needs a value";
        return false;
    }
    *value = args_[index_++];
    return true;
}

bool IsOption(std::string_view word) { return word.size() > 1 && word[0] == '-'; }

std::string UnknownOption(std::string_view word) { return "unknown option '" + std::string(word) + "'"; }

int AnswerWithoutOptions(std::string_view command, bool help, const std::string& error, const char* usage) {
    const std::string name(command);
    if (help) {
        std::fputs(usage, stdout);
        return kExitOk;
    }
    std::fprintf(stderr, "zqhost %s: %s (see zqhost %s --help)\n", name.c_str(), error.c_str(), name.c_str());
    return kExitUsage;
}

}  // namespace zqhost
