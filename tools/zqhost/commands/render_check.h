// `zqhost render --check`: the plan of a render, checked as far as it can be without rendering,
// written as one JSON object for a program that shares the render out (zqhost-farm): the frames,
// the name of every output and preview, the jobs a render here would run.
//
// Names are written as the bytes they are (only '"', '\\' and control characters escaped), so
// that a name that is not UTF-8 comes back as it was to a reader that keeps undecodable bytes
// (Python's surrogateescape).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/zqhost/image_files/sequence.h"

namespace zqhost {

// `text` as a JSON string, quotes included.
std::string JsonString(std::string_view text);

// What a checked render would do.
struct CheckedRender {
    std::string plateKind;  // "still", "sequence" or "movie"
    std::string matteKind;
    FrameRange frames;
    FramePattern output;
    bool movieOutput = false;
    std::optional<FramePattern> preview;
    unsigned jobs = 1;  // the frames a render here runs at once
    unsigned cpus = 1;  // the CPUs this process may use
};

// The JSON object of `render`, on one line, ending in a newline:
// {"plate": "sequence", "matte": "still", "frames": {"first": 1, "last": 7, "count": 7},
//  "output": NAMES, "preview": NAMES or null, "jobs": 8, "cpus": 8}, NAMES being
// {"pattern": TEXT, "kind": "sequence"|"movie"|"file", "prefix": P, "width": W, "suffix": S,
//  "first": NAME, "last": NAME}: the name of frame F is P, F padded with zeros to W digits, S.
std::string CheckedRenderJson(const CheckedRender& render);

}  // namespace zqhost
