/*
 * Joins a render's plan into one line of JSON by hand: text values go through JsonString, which
 * escapes them, and numbers are written bare.
 */
#include "tools/zqhost/commands/render_check.h"

#include <cstdio>

namespace zqhost {

namespace {

// A name that is no sequence has no frame number to split at, so its prefix is the whole file name
// as NameOf gives it.
std::string NamesJson(const FramePattern& names, std::string_view kind, const FrameRange& frames) {
    return "{\"pattern\": " + JsonString(names.text()) + ", \"kind\": " + JsonString(kind) +
           ", \"prefix\": " + JsonString(names.IsSequence() ? names.prefix() : names.NameOf(frames.first)) +
           ", \"width\": " + std::to_string(names.width()) + ", \"suffix\": " + JsonString(names.suffix()) +
           ", \"first\": " + JsonString(names.NameOf(frames.first)) +
           ", \"last\": " + JsonString(names.NameOf(frames.last)) + "}";
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string json = "\"";
    for (const char character : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for below
        // 0x20; as unsigned they are copied through unchanged.
        const auto byte = static_cast<unsigned char>(character);
        if (character == '"' || character == '\\') {
            json += '\\';
            json += character;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
            json += escaped;
        } else {
            json += character;
        }
    }
    return json + "\"";
}

std::string CheckedRenderJson(const CheckedRender& render) {
    // The movie flag is asked first: MakePlan sets it only for names that are no sequence, which
    // would otherwise be told as "file".
    const std::string outputKind = render.movieOutput ? "movie" : render.output.IsSequence() ? "sequence" : "file";
    return "{\"plate\": " + JsonString(render.plateKind) + ", \"matte\": " + JsonString(render.matteKind) +
           ", \"frames\": {\"first\": " + std::to_string(render.frames.first) +
           ", \"last\": " + std::to_string(render.frames.last) +
           ", \"count\": " + std::to_string(render.frames.count()) +
           "}, \"output\": " + NamesJson(render.output, outputKind, render.frames) + ", \"preview\": " +
           (render.preview
                ? NamesJson(*render.preview, render.preview->IsSequence() ? "sequence" : "file", render.frames)
                : std::string("null")) +
           ", \"jobs\": " + std::to_string(render.jobs) + ", \"cpus\": " + std::to_string(render.cpus) + "}\n";
}

}  // namespace zqhost
