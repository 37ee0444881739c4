#include "tools/zqhost/image_io.h"

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string_view>

namespace zqhost {

namespace {

namespace fs = std::filesystem;

// Readers that associate alpha unless told otherwise, and that report through
// "oiio:UnassociatedAlpha" when they leave it straight; without that report the file itself
// declared associated alpha.
constexpr std::array<std::string_view, 7> kAssociatingReaders{
    "openexr", "tiff", "targa", "psd", "png", "jpeg2000", "heif",
};
// Writers whose files hold associated alpha whatever they are told.
constexpr std::array<std::string_view, 1> kAssociatedWriters{"openexr"};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& names, std::string_view name) {
    for (const auto entry : names) {
        if (entry == name) return true;
    }
    return false;
}

std::string FirstLine(const std::string& text) {
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line.empty() ? "unknown error" : line;
}

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

// Explains why `name` cannot be read, or returns an empty text when it can be opened.
std::string UnreadableReason(const std::string& name) {
    std::error_code error;
    if (fs::is_directory(name, error)) return "it is a folder";
    std::FILE* file = std::fopen(name.c_str(), "rb");
    if (file == nullptr) return errno == ENOENT ? "no such file" : std::strerror(errno);
    std::fclose(file);
    return {};
}

std::unique_ptr<OIIO::ImageInput> OpenInput(const std::string& name, const std::string& label) {
    const std::string reason = UnreadableReason(name);
    if (!reason.empty()) throw FileError("cannot read " + label + ": " + reason);
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto input = OIIO::ImageInput::open(name, &config);
    if (!input) throw FileError("cannot read " + label + ": " + FirstLine(OIIO::geterror()));
    return input;
}

FileDepth DepthOf(OIIO::TypeDesc format) {
    if (format == OIIO::TypeDesc::UINT8) return FileDepth::UInt8;
    if (format == OIIO::TypeDesc::UINT16) return FileDepth::UInt16;
    if (format == OIIO::TypeDesc::HALF) return FileDepth::Half;
    return FileDepth::Float;
}

OIIO::TypeDesc FileTypeOf(FileDepth depth) {
    switch (depth) {
        case FileDepth::UInt8: return OIIO::TypeDesc::UINT8;
        case FileDepth::UInt16: return OIIO::TypeDesc::UINT16;
        case FileDepth::Half: return OIIO::TypeDesc::HALF;
        case FileDepth::Float: return OIIO::TypeDesc::FLOAT;
    }
    return OIIO::TypeDesc::FLOAT;
}

OIIO::TypeDesc SampleTypeDesc(SampleType type) {
    switch (type) {
        case SampleType::UInt8: return OIIO::TypeDesc::UINT8;
        case SampleType::UInt16: return OIIO::TypeDesc::UINT16;
        case SampleType::Float: return OIIO::TypeDesc::FLOAT;
    }
    return OIIO::TypeDesc::FLOAT;
}

bool IsLinear(const OIIO::ImageSpec& spec) {
    const std::string space = spec.get_string_attribute("oiio:ColorSpace");
    for (const char* linear : {"Linear", "linear", "scene_linear", "lin_srgb", "lin_rec709"}) {
        if (space == linear) return true;
    }
    return false;
}

template <typename T>
constexpr T OpaqueValue() {
    if constexpr (std::is_floating_point_v<T>) {
        return T(1);
    } else {
        return std::numeric_limits<T>::max();
    }
}

// File channels (R G B [A], or grey [A], alpha where the file says) into B G R A.
template <typename T>
void FileChannelsToPicture(const std::vector<T>& samples, int channels, int alpha, Picture& picture) {
    const int green = channels >= 3 ? 1 : 0;
    const int blue = channels >= 3 ? 2 : 0;
    const std::size_t pixels = static_cast<std::size_t>(picture.width) * picture.height;
    std::uint8_t* out = picture.bytes.data();
    for (std::size_t i = 0; i < pixels; ++i, out += sizeof(T) * 4) {
        const T* in = samples.data() + i * channels;
        const T pixel[4] = {in[blue], in[green], in[0], alpha >= 0 ? in[alpha] : OpaqueValue<T>()};
        std::memcpy(out, pixel, sizeof pixel);
    }
}

// B G R A into R G B A, or R G B when `channels` is 3.
template <typename T>
std::vector<T> PictureToFileChannels(const Picture& picture, int channels) {
    const std::size_t pixels = static_cast<std::size_t>(picture.width) * picture.height;
    std::vector<T> samples(pixels * channels);
    const std::uint8_t* in = picture.bytes.data();
    for (std::size_t i = 0; i < pixels; ++i, in += sizeof(T) * 4) {
        T pixel[4];
        std::memcpy(pixel, in, sizeof pixel);
        T* out = samples.data() + i * channels;
        out[0] = pixel[kRed];
        out[1] = pixel[kGreen];
        out[2] = pixel[kBlue];
        if (channels == 4) out[3] = pixel[kAlpha];
    }
    return samples;
}

template <typename T>
void ReadSamples(OIIO::ImageInput& input, int subimage, const OIIO::ImageSpec& spec, const std::string& label,
                 Picture& picture) {
    std::vector<T> samples(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
    if (!input.read_image(subimage, 0, 0, spec.nchannels, SampleTypeDesc(picture.type), samples.data())) {
        throw FileError("cannot read " + label + ": " + FirstLine(input.geterror()));
    }
    const int alpha = spec.alpha_channel < spec.nchannels ? spec.alpha_channel : -1;
    FileChannelsToPicture(samples, spec.nchannels, alpha, picture);
}

// The file's modification time in UTC, as image metadata writes dates, or empty.
std::string ModificationTime(const std::string& fileName) {
    struct stat status {};
    if (stat(fileName.c_str(), &status) != 0) return {};
    std::tm utc{};
    if (gmtime_r(&status.st_mtime, &utc) == nullptr) return {};
    char text[32];
    std::strftime(text, sizeof text, "%Y:%m:%d %H:%M:%S", &utc);
    return text;
}

// `fileName` is the file `input` reads, for its date when the image carries none.
Picture ReadPicture(OIIO::ImageInput& input, int subimage, const std::string& fileName, const std::string& label) {
    const OIIO::ImageSpec spec = input.spec(subimage, 0);
    if (spec.deep) throw FileError("cannot read " + label + ": deep images are not supported");
    if (spec.width <= 0 || spec.height <= 0 || spec.depth > 1 || spec.nchannels < 1) {
        throw FileError("cannot read " + label + ": not a two-dimensional image with pixels");
    }
    const bool hasAlpha = spec.alpha_channel >= 0 && spec.alpha_channel < spec.nchannels;
    const bool associated = hasAlpha && spec.get_int_attribute("oiio:UnassociatedAlpha", 0) != 1 &&
                            Contains(kAssociatingReaders, input.format_name());
    SampleType type = SampleType::Float;
    if (!associated && spec.format == OIIO::TypeDesc::UINT8) type = SampleType::UInt8;
    if (!associated && spec.format == OIIO::TypeDesc::UINT16) type = SampleType::UInt16;
    Picture picture;
    try {
        picture = Picture(spec.width, spec.height, type);
    } catch (const std::length_error& error) {
        throw FileError("cannot read " + label + ": " + error.what());
    }
    picture.fileDepth = DepthOf(spec.format);
    picture.linear = IsLinear(spec);
    picture.dateTime = spec.get_string_attribute("DateTime");
    if (picture.dateTime.empty()) picture.dateTime = ModificationTime(fileName);
    switch (type) {
        case SampleType::UInt8: ReadSamples<std::uint8_t>(input, subimage, spec, label, picture); break;
        case SampleType::UInt16: ReadSamples<std::uint16_t>(input, subimage, spec, label, picture); break;
        case SampleType::Float: ReadSamples<float>(input, subimage, spec, label, picture); break;
    }
    if (associated) UnassociateAlpha(picture);
    return picture;
}

class StillSource final : public FrameSource {
public:
    StillSource(const std::string& name, const std::string& role) : FrameSource(Kind::Still, name, role) {
        picture_ = std::make_shared<const Picture>(ReadStill(name));
    }
    std::optional<FrameRange> AvailableFrames() const override { return std::nullopt; }
    bool HasFrame(std::int64_t) const override { return true; }
    std::string FrameLabel(std::int64_t) const override { return Quoted(name()); }
    std::shared_ptr<const Picture> Read(std::int64_t) const override { return picture_; }

private:
    std::shared_ptr<const Picture> picture_;
};

class SequenceSource final : public FrameSource {
public:
    SequenceSource(FramePattern pattern, const std::string& role)
        : FrameSource(Kind::Sequence, pattern.text(), role), pattern_(std::move(pattern)) {}
    std::optional<FrameRange> AvailableFrames() const override {
        const auto frames = ListSequenceFrames(pattern_);
        if (frames.empty()) return std::nullopt;
        return FrameRange{frames.front(), frames.back()};
    }
    bool HasFrame(std::int64_t frame) const override {
        std::error_code error;
        return fs::is_regular_file(pattern_.NameOf(frame), error);
    }
    std::string FrameLabel(std::int64_t frame) const override { return Quoted(pattern_.NameOf(frame)); }
    std::shared_ptr<const Picture> Read(std::int64_t frame) const override {
        const std::string name = pattern_.NameOf(frame);
        auto input = OpenInput(name, Quoted(name));
        return std::make_shared<const Picture>(ReadPicture(*input, 0, name, Quoted(name)));
    }

private:
    FramePattern pattern_;
};

// One reader for the whole movie, shared by every thread under a lock; frames are numbered
// from 1 and are the movie's subimages.
class MovieSource final : public FrameSource {
public:
    MovieSource(std::unique_ptr<OIIO::ImageInput> input, const std::string& name, const std::string& role)
        : FrameSource(Kind::Movie, name, role), input_(std::move(input)) {
        frameCount_ = input_->spec().get_int_attribute("oiio:subimages", 0);
        if (frameCount_ <= 0) {
            frameCount_ = 0;
            while (input_->seek_subimage(frameCount_, 0)) ++frameCount_;
        }
        if (frameCount_ == 0) throw FileError("cannot read " + Quoted(name) + ": the movie has no frames");
    }
    std::optional<FrameRange> AvailableFrames() const override { return FrameRange{1, frameCount_}; }
    bool HasFrame(std::int64_t frame) const override { return frame >= 1 && frame <= frameCount_; }
    std::string FrameLabel(std::int64_t frame) const override {
        return Quoted(name()) + " frame " + std::to_string(frame);
    }
    std::shared_ptr<const Picture> Read(std::int64_t frame) const override {
        if (!HasFrame(frame)) throw FileError("cannot read " + FrameLabel(frame) + ": no such frame");
        const std::lock_guard<std::mutex> lock(mutex_);
        return std::make_shared<const Picture>(
            ReadPicture(*input_, static_cast<int>(frame - 1), name(), FrameLabel(frame)));
    }

private:
    std::unique_ptr<OIIO::ImageInput> input_;
    std::int64_t frameCount_ = 0;
    mutable std::mutex mutex_;
};

unsigned NewFilePermissions() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

std::string FolderOf(const std::string& fileName) {
    const fs::path folder = fs::path(fileName).parent_path();
    return folder.empty() ? std::string(".") : folder.string();
}

}  // namespace

std::unique_ptr<FrameSource> FrameSource::Open(const std::string& name, const std::string& role) {
    std::string error;
    auto pattern = FramePattern::Parse(name, &error);
    if (!pattern) throw FileError("bad " + role + " name " + error);
    if (pattern->IsSequence()) return std::make_unique<SequenceSource>(std::move(*pattern), role);
    const std::string literal = pattern->NameOf(0);
    auto input = OpenInput(literal, Quoted(literal));
    if (input->spec().get_int_attribute("oiio:Movie", 0) != 0) {
        return std::make_unique<MovieSource>(std::move(input), literal, role);
    }
    input.reset();
    return std::make_unique<StillSource>(literal, role);
}

Picture ReadStill(const std::string& fileName) {
    auto input = OpenInput(fileName, Quoted(fileName));
    return ReadPicture(*input, 0, fileName, Quoted(fileName));
}

OutputBatch::OutputBatch() : permissions_(NewFilePermissions()) {}

OutputBatch::~OutputBatch() {
    for (const auto& [temporary, final] : files_) std::remove(temporary.c_str());
}

std::string OutputBatch::Reserve(const std::string& finalName) {
    const fs::path finalPath(finalName);
    const std::string extension = finalPath.extension().string();
    const fs::path name = "." + finalPath.stem().string() + ".zqhost-XXXXXX" + extension;
    std::string temporary = (fs::path(FolderOf(finalName)) / name).string();
    const int fd = mkstemps(temporary.data(), static_cast<int>(extension.size()));
    if (fd < 0) throw FileError("cannot write " + Quoted(finalName) + ": " + std::strerror(errno));
    fchmod(fd, static_cast<mode_t>(permissions_));
    close(fd);
    const std::lock_guard<std::mutex> lock(mutex_);
    files_.emplace_back(temporary, finalName);
    return temporary;
}

void OutputBatch::Commit() {
    const std::lock_guard<std::mutex> lock(mutex_);
    while (!files_.empty()) {
        const auto& [temporary, final] = files_.front();
        if (std::rename(temporary.c_str(), final.c_str()) != 0) {
            throw FileError("cannot write " + Quoted(final) + ": " + std::strerror(errno));
        }
        files_.erase(files_.begin());
    }
}

void CheckWritable(const std::string& finalName, bool withAlpha) {
    auto output = OIIO::ImageOutput::create(finalName);
    if (!output) {
        throw FileError("cannot write " + Quoted(finalName) + ": no image format for its extension" +
                        " (movies cannot be written; write an image sequence)");
    }
    if (withAlpha && !output->supports("alpha")) {
        throw FileError("cannot write " + Quoted(finalName) + ": " + output->format_name() +
                        " files cannot hold alpha (use PNG, TIFF, EXR or another format with alpha)");
    }
    std::error_code error;
    const std::string folder = FolderOf(finalName);
    if (!fs::is_directory(folder, error)) {
        throw FileError("cannot write " + Quoted(finalName) + ": no folder " + Quoted(folder));
    }
}

void WritePicture(const std::string& fileName, const std::string& formatOf, const Picture& picture,
                  FileDepth depth, bool withAlpha) {
    auto output = OIIO::ImageOutput::create(formatOf);
    if (!output) throw FileError("cannot write " + Quoted(formatOf) + ": no image format for its extension");
    const bool associate = withAlpha && Contains(kAssociatedWriters, output->format_name());
    Picture associated;
    if (associate) {
        associated = ToFloatPicture(picture);
        AssociateAlpha(associated);
    }
    const Picture& data = associate ? associated : picture;
    const int channels = withAlpha ? 4 : 3;
    OIIO::ImageSpec spec(data.width, data.height, channels, FileTypeOf(depth));
    spec.alpha_channel = withAlpha ? 3 : -1;
    if (withAlpha && !associate) spec.attribute("oiio:UnassociatedAlpha", 1);
    if (data.linear) spec.attribute("oiio:ColorSpace", "Linear");
    // Without a date of its own a writer stamps the time of writing, and the bytes would differ
    // from run to run.
    if (!data.dateTime.empty()) spec.attribute("DateTime", data.dateTime);
    auto write = [&](const void* samples) {
        return output->open(fileName, spec) && output->write_image(SampleTypeDesc(data.type), samples) &&
               output->close();
    };
    bool written = false;
    switch (data.type) {
        case SampleType::UInt8: written = write(PictureToFileChannels<std::uint8_t>(data, channels).data()); break;
        case SampleType::UInt16: written = write(PictureToFileChannels<std::uint16_t>(data, channels).data()); break;
        case SampleType::Float: written = write(PictureToFileChannels<float>(data, channels).data()); break;
    }
    if (!written) throw FileError("cannot write " + Quoted(formatOf) + ": " + FirstLine(output->geterror()));
}

}  // namespace zqhost
