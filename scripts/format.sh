#!/usr/bin/env bash
# Lays out the project's C++ files by .clang-format at the repository root.
#   scripts/format.sh [PATH...]          rewrite the files in place
#   scripts/format.sh --check [PATH...]  list the files whose layout differs; exit 1 if any does
# Only files tracked by git with a C++ suffix are touched (under the PATHs, if given); the fuzz
# corpora and every other file are left alone. CLANG_FORMAT names another clang-format binary.
set -euo pipefail

check=false
if [[ "${1:-}" == "--check" ]]; then
    check=true
    shift
fi

clang_format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$clang_format" >/dev/null; then
    echo "format.sh: $clang_format not found (apt-get install clang-format)" >&2
    exit 2
fi
# Each clang-format release lays some constructs out differently; the layout is the one of 14.
version="$("$clang_format" --version)"
if [[ ! "$version" =~ version\ 14\. ]]; then
    echo "format.sh: warning: the layout is set for clang-format 14, this is: $version" >&2
fi

cd "$(dirname "$0")/.."
files=()
while IFS= read -r -d '' file; do
    files+=("$file")
done < <(git ls-files -z -- "${@:-.}" \
    | grep -zE '\.(cpp|cc|cxx|h|hh|hpp|inl)$' \
    | grep -zvE '^fuzz/(corpus|tiff_corpus|regressions)/' || true)

if [[ ${#files[@]} -eq 0 ]]; then
    exit 0
fi

if ! $check; then
    printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$clang_format" -i --style=file
    exit 0
fi

differs=0
for file in "${files[@]}"; do
    if ! "$clang_format" --style=file "$file" | cmp -s - "$file"; then
        echo "$file"
        differs=1
    fi
done
exit "$differs"
