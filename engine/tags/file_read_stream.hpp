#pragma once
// A read-only TagLib stream over one open file descriptor: positioned reads
// (pread) through a small window instead of a FILE whose every seek drops
// its buffer and costs a system call, as the tag parsers seek between
// nearly all of their small reads.
#include <taglib/tiostream.h>

#include <filesystem>
#include <memory>
#include <string>

namespace velmora::engine::tags {

class FileReadStream final : public TagLib::IOStream {
  public:
    // Over a descriptor of `path` that the caller keeps open while the
    // stream lives (-1: not opened), `size` bytes long.
    FileReadStream(const std::filesystem::path& path, int fd, long size);
    ~FileReadStream() override;
    FileReadStream(const FileReadStream&) = delete;
    FileReadStream& operator=(const FileReadStream&) = delete;

    TagLib::FileName name() const override { return path_.c_str(); }
    TagLib::ByteVector readBlock(unsigned long length) override;
    // Tag reading never writes: these leave the file as it is.
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    void truncate(long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return fd_ >= 0; }
    // A position before the start is refused and the position kept, as a
    // FILE's seek does; one past the end reads nothing.
    void seek(long offset, Position p = Beginning) override;
    long tell() const override { return pos_; }
    long length() override { return size_; }
    // The descriptor read (-1: not opened).
    int descriptor() const noexcept { return fd_; }

  private:
    std::size_t read_at(char* out, std::size_t n, long at) const;

    std::string path_;
    int fd_ = -1;
    long pos_ = 0;
    long size_ = 0;
    // Not zero-filled: only the bytes a read put there are handed out.
    std::unique_ptr<char[]> window_;
    long window_at_ = 0;
    std::size_t window_len_ = 0;
};

}  // namespace velmora::engine::tags
