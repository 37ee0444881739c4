// Samples between the channel order of image files and a Picture's B G R A, shared by every
// reader and writer of image files, and the bands of rows they move frames in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/zqhost/image_files/frames.h"
#include "tools/zqhost/image_files/image_rows.h"

namespace zqhost {

// The bytes a band of rows is read or written in. zqhost's own TIFF reader copies each band from
// a system call into the host image, so its band stays in a core's own cache beside the rows it
// fills, also when every core runs a job (4K frames go 1.5 times as fast as in bands of 1 MiB).
// Writers take larger bands: each write is a transaction of the file system on some (ext4 keys a
// 24-frame 4K sequence a quarter slower in 128 KiB writes), and the image library costs more per
// call than a band's copy saves.
inline constexpr std::size_t kCachedBandBytes = std::size_t{128} << 10;
inline constexpr std::size_t kLargeBandBytes = std::size_t{1} << 20;

// The rows of a band of at most `bandBytes` of rows of `rowBytes` each, at least one and at
// most `height`.
std::int32_t BandRows(std::size_t bandBytes, std::size_t rowBytes, std::int32_t height);

// File samples of `type`, `channels` to a pixel (R G B [A], or grey [A]) with alpha at `alpha`
// (-1: none, opaque), into `pixels` B G R A pixels of that type at `out`.
void FileChannelsToPixels(const std::uint8_t* samples, int channels, int alpha, SampleType type, std::size_t pixels,
                          std::uint8_t* out);

// File samples of `picture`'s type, `channels` to a pixel (R G B [A], or grey [A]) with alpha at
// `alpha` (-1: none, opaque), into every pixel of `picture`.
void FileChannelsToPicture(const std::uint8_t* samples, int channels, int alpha, Picture& picture);

// Rows `first` to `first + rows - 1` of a picture `width` wide, as file samples that
// FileChannelsToPixels takes, handed to `receiver`: converted straight into the rows it lends,
// or else into `band` and handed over from there.
void HandFileBand(const std::uint8_t* samples, int channels, int alpha, SampleType type, std::int32_t width,
                  std::int32_t first, std::int32_t rows, RowReceiver& receiver, Picture& band);

// Every pixel of `picture` into R G B A, or R G B when `channels` is 3, in `samples`.
void PictureToFileChannels(const Picture& picture, int channels, std::vector<std::uint8_t>& samples);

// The file's modification time in UTC, "YYYY:MM:DD hh:mm:ss" as image metadata writes dates, or
// empty.
std::string ModificationTime(const std::string& fileName);

}  // namespace zqhost
