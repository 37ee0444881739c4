/*
 * Runs programs as child processes with their output captured, and writes and reads test images
 * through OpenImageIO. RunZqhost goes through RunProgram, which builds the argument and
 * environment arrays, waits for the child and reads its two output files back. The typed image
 * functions pick the sample type for the templates Write and Read. A failed write is a fatal
 * GoogleTest failure but returns only from Write, so the caller runs on; a failed read comes back
 * as an empty result.
 */
#include "zqhost_test_support.h"

#include <OpenImageIO/imageio.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace zqtest {

namespace fs = std::filesystem;

ScratchFolder::ScratchFolder() {
    std::string pattern = (fs::temp_directory_path() / "zqhost-test-XXXXXX").string();
    // mkdtemp replaces the six X's inside pattern itself, so path_ can be copied only afterwards.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch folder");
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code error;
    // Failure is reported through error and ignored, so a folder that cannot be removed does not
    // throw out of the destructor.
    fs::remove_all(path_, error);
}

std::vector<std::string> ScratchFolder::Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no set order; sorting makes the result comparable with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

std::string ReadText(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// An inherited entry whose name is in extra is dropped before the new ones are added: inherited
// LANG=C with extra LANG=de leaves only LANG=de.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (extra.count(name) == 0) entries.push_back(text);
    }
    for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
    return entries;
}

// The pointers lead into texts, which must outlive them and stay unchanged while they are in use.
// The closing null marks the end of the array for posix_spawn.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

template <typename T>
constexpr OIIO::TypeDesc TypeOf() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return OIIO::TypeDesc::UINT8;
    if constexpr (std::is_same_v<T, std::uint16_t>) return OIIO::TypeDesc::UINT16;
    return OIIO::TypeDesc::FLOAT;
}

template <typename T>
void Write(const std::string& path, const Image<T>& image, const std::string& dateTime = {},
           const std::string& compression = {}) {
    auto output = OIIO::ImageOutput::create(path);
    ASSERT_TRUE(output) << "no writer for " << path;
    OIIO::ImageSpec spec(image.width, image.height, image.channels, TypeOf<T>());
    // Alpha is the last channel: index 3 of 4, or 1 of 2. Images with 1 or 3 channels have none.
    if (image.channels == 4 || image.channels == 2) spec.alpha_channel = image.channels - 1;
    // Declares the samples as straight alpha, so a writer for a straight-alpha format does not
    // divide colour by alpha first.
    spec.attribute("oiio:UnassociatedAlpha", 1);
    if (!dateTime.empty()) spec.attribute("DateTime", dateTime);
    if (!compression.empty()) spec.attribute("compression", compression);
    ASSERT_TRUE(output->open(path, spec)) << output->geterror();
    ASSERT_TRUE(output->write_image(TypeOf<T>(), image.samples.data())) << output->geterror();
    ASSERT_TRUE(output->close()) << output->geterror();
}

template <typename T>
std::optional<Image<T>> Read(const std::string& path) {
    OIIO::ImageSpec config;
    // Without this hint the reader would multiply straight-alpha colour by alpha, and the samples
    // would differ from those in the file.
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto input = OIIO::ImageInput::open(path, &config);
    if (!input) return std::nullopt;
    const OIIO::ImageSpec& spec = input->spec();
    Image<T> image;
    image.width = spec.width;
    image.height = spec.height;
    image.channels = spec.nchannels;
    image.samples.resize(static_cast<std::size_t>(spec.width) * spec.height * spec.nchannels);
    // Reads the first subimage at full resolution and converts to T on the way: 65535 in a 16-bit
    // file becomes 255 when T is 8-bit.
    if (!input->read_image(0, 0, 0, spec.nchannels, TypeOf<T>(), image.samples.data())) return std::nullopt;
    return image;
}

}  // namespace

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const fs::path& workingFolder, const std::map<std::string, std::string>& extraEnvironment,
                         const WhileRunning& whileRunning) {
    ProgramResult result;
    // Unique per run, so that a test may run one program while another runs.
    static std::atomic<int> runs{0};
    // The process id keeps test processes running side by side apart; the counter does so for runs
    // within one process.
    const std::string run = std::to_string(getpid()) + "-" + std::to_string(runs++);
    const fs::path outPath = fs::temp_directory_path() / ("zqhost-test-out-" + run);
    const fs::path errPath = fs::temp_directory_path() / ("zqhost-test-err-" + run);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order added. The output files are opened before the folder changes,
    // so a relative temporary path means the same place here and in the child.
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = Environment(extraEnvironment);
    // Taken only once argv and env are complete, since a later insertion could move the strings
    // and leave the pointers dangling.
    auto argvPointers = Pointers(argv);
    auto envPointers = Pointers(env);
    // Whatever the test runner inherited (a background job ignores SIGINT), the program starts
    // with every signal at its default action and none blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    // The two signal sets above have no effect without these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t child = 0;
    const int spawned =
        posix_spawn(&child, program.c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        // The child has not been waited for yet, so its process id cannot be reused during the
        // callback, even if it has already ended.
        if (whileRunning) whileRunning(child);
        int status = 0;
        waitpid(child, &status, 0);
        // Exit status 3 gives exitCode 3 and signal 0; death by SIGINT leaves exitCode at -1 and
        // sets signal to 2. A failed spawn skips this and leaves -1 and 0.
        if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    }
    result.out = ReadText(outPath);
    result.err = ReadText(errPath);
    fs::remove(outPath);
    fs::remove(errPath);
    return result;
}

ProgramResult RunZqhost(const std::vector<std::string>& args, const fs::path& workingFolder,
                        const std::map<std::string, std::string>& extraEnvironment, const WhileRunning& whileRunning) {
    return RunProgram(ZQHOST_PATH, args, workingFolder, extraEnvironment, whileRunning);
}

Image8 MakeImage8(int width, int height, int channels) {
    Image8 image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    // A 2 x 3 image with 4 channels gets 24 zero samples, fully transparent black. The cast comes
    // first so that the product is formed in std::size_t rather than int.
    image.samples.assign(static_cast<std::size_t>(width) * height * channels, 0);
    return image;
}

ImageF MakeImageF(int width, int height, int channels) {
    ImageF image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    image.samples.assign(static_cast<std::size_t>(width) * height * channels, 0.0f);
    return image;
}

void WriteImage(const std::string& path, const Image8& image) { Write(path, image); }
void WriteImage(const std::string& path, const Image16& image) { Write(path, image); }
void WriteImage(const std::string& path, const ImageF& image) { Write(path, image); }
void WriteUncompressedTiff(const std::string& path, const Image8& image) { Write(path, image, {}, "none"); }
void WriteUncompressedTiff(const std::string& path, const Image16& image) { Write(path, image, {}, "none"); }
std::optional<Image8> ReadImage8(const std::string& path) { return Read<std::uint8_t>(path); }
std::optional<Image16> ReadImage16(const std::string& path) { return Read<std::uint16_t>(path); }
std::optional<ImageF> ReadImageF(const std::string& path) { return Read<float>(path); }

std::string StoredDateTime(const std::string& path) {
    auto input = OIIO::ImageInput::open(path);
    if (!input) return {};
    return input->spec().get_string_attribute("DateTime");
}

void WriteTiffWithDate(const std::string& path, const Image8& image, const std::string& dateTime) {
    Write(path, image, dateTime);
}

std::string StoredType(const std::string& path) {
    auto input = OIIO::ImageInput::open(path);
    if (!input) return {};
    // The spec holds the type in the file, whereas Read converts to the type asked for.
    return input->spec().format.c_str();
}

std::vector<char> FileBytes(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::uint8_t ByteStream::Next() {
    // xorshift32: a fixed sequence for a given seed, on every machine.
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    // Seed 1 steps to 270369, whose top byte is 0, then to 67634689 (0x04080601), which gives 4. A
    // state of 0 maps to itself, so a varying stream needs a nonzero seed.
    return static_cast<std::uint8_t>(state_ >> 24);
}

std::optional<std::string> FindOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        const fs::path candidate = fs::path(folder) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

bool ImageIoReadsMovies() {
    const std::string formats = OIIO::get_string_attribute("format_list");
    return formats.find("ffmpeg") != std::string::npos || formats.find("FFmpeg") != std::string::npos;
}

// A plain RGB TIFF with its directory first, as PIL writes them: `width` x `height` pixels said
// to lie at `pixelsAt`, the file `fileBytes` long.
void WritePlainTiff(const std::string& path, std::uint32_t width, std::uint32_t height, std::uint32_t pixelsAt,
                    std::uint64_t fileBytes) {
    std::vector<char> bytes{'I', 'I', 42, 0};
    // Low byte first, as the "II" mark above announces: 0x1234 is stored as 0x34, 0x12.
    const auto put16 = [&](std::uint32_t value) {
        bytes.push_back(static_cast<char>(value & 0xff));
        bytes.push_back(static_cast<char>((value >> 8) & 0xff));
    };
    const auto put32 = [&](std::uint32_t value) {
        put16(value & 0xffff);
        put16(value >> 16);
    };
    constexpr std::uint16_t kEntries = 10;
    // Header 8 bytes, entry count 2, ten entries of 12, next-directory offset 4: the three bit
    // depths start at byte 134, right after the directory.
    constexpr std::uint32_t kBitsAt = 8 + 2 + 12 * kEntries + 4;
    const auto entry = [&](std::uint32_t tag, std::uint32_t type, std::uint32_t value) {
        put16(tag);
        put16(type);
        // Three 16-bit depths do not fit the 4-byte value field, so tag 258 has count 3 and an
        // offset as its value. The other entries hold one value in place; written low byte first,
        // a 16-bit value lands in the field's first two bytes.
        put32(tag == 258 ? 3 : 1);
        put32(value);
    };
    put32(8);
    // TIFF wants the entries in ascending tag order, and their number must match kEntries, from
    // which kBitsAt is also computed.
    put16(kEntries);
    entry(256, 4, width);
    entry(257, 4, height);
    entry(258, 3, kBitsAt);
    entry(259, 3, 1);
    entry(262, 3, 2);
    entry(273, 4, pixelsAt);
    entry(277, 3, 3);
    entry(278, 4, height);
    entry(279, 4, 3 * width * height);
    entry(284, 3, 1);
    put32(0);
    for (int channel = 0; channel < 3; ++channel) put16(8);
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The temporary stream closes at the end of its statement, so its bytes are written out before
    // the size changes. Growing the file fills it with zeros, so no pixels are written; a smaller
    // fileBytes cuts it short.
    fs::resize_file(path, fileBytes);
}

}  // namespace zqtest
