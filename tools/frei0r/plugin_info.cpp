/*
 * Turns the loose values a host passes in, such as typed words and floating-point numbers, into
 * the strict types the renderer takes. The functions are pure and share only the constant tables
 * above them, so they may be called from several threads.
 */
#include "tools/frei0r/plugin_info.h"

#include <cmath>
#include <limits>

namespace zqfrei0r {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

std::string_view Trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(kBlanks);
    // For "  luma " first is 2 and last is 5, so the four characters from 2 are kept.
    return text.substr(first, last - first + 1);
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

struct MethodName {
    std::string_view text;
    Method method;
};

constexpr MethodName kMethodNames[] = {
    {"alpha", Method::Alpha},
    {"luma", Method::Luma},
    {"Matte Alpha", Method::Alpha},
    {"Matte Luma", Method::Luma},
};

}  // namespace

const char* MethodWord(Method method) { return method == Method::Luma ? "luma" : "alpha"; }

std::optional<Method> ParseMethod(std::string_view text) {
    const std::string_view word = Trimmed(text);
    for (const MethodName& name : kMethodNames) {
        if (SameIgnoringCase(word, name.text)) return name.method;
    }
    return std::nullopt;
}

bool BoolFromParam(double value) { return value >= 0.5; }

std::int32_t MillisecondsOf(double seconds) {
    const double milliseconds = std::round(seconds * 1000.0);
    // Written as a negated test so that NaN, which fails every comparison, also ends up as 0.
    if (!(milliseconds > 0.0)) return 0;
    constexpr double kLast = std::numeric_limits<std::int32_t>::max();
    // The limit is applied before the cast, because converting an out-of-range double to an
    // integer is undefined.
    return milliseconds >= kLast ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(milliseconds);
}

}  // namespace zqfrei0r
