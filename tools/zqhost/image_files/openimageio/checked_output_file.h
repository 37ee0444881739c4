// The file an OpenImageIO writer writes through, with every write checked. Some of the library's
// writers report success when the file system refused their bytes (a full disk under PNG, short
// writes under TIFF, EXR and Targa); written through this proxy, the first failure is kept and
// the writer's work is refused whatever it says.
#pragma once

#include <OpenImageIO/filesystem.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zqhost {

class CheckedOutputFile final : public OIIO::Filesystem::IOProxy {
public:
    // Opens the existing file `fileName` for writing from its start (its contents are dropped).
    explicit CheckedOutputFile(const std::string& fileName);
    ~CheckedOutputFile() override;
    CheckedOutputFile(const CheckedOutputFile&) = delete;
    CheckedOutputFile& operator=(const CheckedOutputFile&) = delete;

    const char* proxytype() const override { return "zqhost-checked"; }
    void close() override;
    bool seek(int64_t offset) override;
    size_t read(void* buf, size_t size) override;
    size_t write(const void* buf, size_t size) override;
    size_t pread(void* buf, size_t size, int64_t offset) override;
    size_t pwrite(const void* buf, size_t size, int64_t offset) override;
    size_t size() const override;
    void flush() const override;

    // What went wrong first ("No space left on device"), or empty when every write and the close
    // succeeded.
    const std::string& failure() const { return failure_; }
    // The bytes the file holds once closed.
    std::uint64_t bytesInFile() const { return end_; }

private:
    // Writes the bytes held back; false when that fails.
    bool FlushHeld() const;
    void Fail(int error) const;

    int fd_ = -1;
    mutable std::vector<std::uint8_t> held_;  // bytes written at heldAt_, not yet in the file
    mutable std::int64_t heldAt_ = 0;
    mutable std::uint64_t end_ = 0;  // the end of the file, held bytes included
    mutable std::string failure_;
};

}  // namespace zqhost
