// How many threads one image file may use to compress or decompress its pixels: the cores a
// render's jobs leave each of them, so that jobs and the threads of their files together do not
// ask for more cores than there are.
#pragma once

namespace zqhost {

// Sets the threads a file may use (at least 1). Thread-safe.
void SetThreadsPerFile(unsigned threads);
// The threads a file may use: as set, else one per CPU this process may use.
unsigned ThreadsPerFile();
// The threads per file for `jobs` jobs on the CPUs this process may use: CPUs / jobs, at least 1.
unsigned ThreadsPerFileFor(unsigned jobs);

// Whether PNG files are deflated in pieces on the threads a file may use (for a render into one
// file, which has the cores to itself) rather than whole, each on the thread that writes it (for
// sequences, whose jobs keep the cores busy; the default). Thread-safe.
void SetPngsInPieces(bool pieces);
bool PngsInPieces();

}  // namespace zqhost
