/*
 * Encrypts and decrypts whole files chunk by chunk, with one buffer reused for each read. Both
 * directions open the source, create the destination exclusively, then loop: fill the buffer,
 * derive the nonce from prefix, counter and last-chunk flag, run AES-GCM and write the result. A
 * read that comes up short marks the last chunk, so read_full must return less than asked only at
 * the end of the file. On failure encryption wipes the key record, while decryption deletes its
 * output.
 */
#include "crypto/file_encryption.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/primitives.hpp"
#include "log/log.hpp"

namespace vumo::core::crypto::aead {
namespace {

constexpr std::string_view kLogTarget = "vumo_sdk::crypto::aead";
constexpr std::size_t kSealedChunkSize = kFileChunkSize + kFileTagSize;
// The highest counter is usable only by a last chunk; a full chunk there would need a successor,
// and the counter would wrap to 0 and repeat nonces.
constexpr std::uint32_t kLastCounter = std::numeric_limits<std::uint32_t>::max();

void warn(std::string_view what, std::string_view cause) {
  std::string line(what);
  line += cause;
  log::write(log::Level::Warn, kLogTarget, line);
}

// Copies the message, since the buffer strerror returns may be overwritten by a later call.
std::string os_error(int error) { return std::strerror(error); }

// Closes on every way out; the destination can be closed early to see its close error.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // Closes the descriptor held so far and leaves the other at -1, so that a temporary's destructor
  // does not close the file just handed over.
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~FileDescriptor() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // 0, or the errno of a failed close (a write the kernel could not complete shows here).
  int close() {
    // Closing twice is harmless and reports 0, so an error is seen only by the call that really
    // closed.
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    // Forgotten even when the close failed: the number may be in use for another file by the time
    // the destructor runs.
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Fills `buffer` unless the file ends first; the number of bytes read, or absent with errno set.
std::optional<std::size_t> read_full(int fd, std::span<std::uint8_t> buffer) {
  // One read may return fewer bytes than asked before the end of the file, so the loop goes on
  // until the buffer is full or read returns 0.
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// 0, or the errno of the failed write.
int write_full(int fd, std::span<const std::uint8_t> data) {
  // Continues after partial writes. Empty data makes no system call and succeeds, as when an empty
  // last chunk is decrypted.
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Lays out 7 bytes of prefix, 4 of counter with the highest first, and 1 of flag. Counter 258 on a
// chunk that is not the last gives 0, 0, 1, 2, 0 after the prefix.
std::array<std::uint8_t, 12> chunk_nonce(std::span<const std::uint8_t> prefix, std::uint32_t counter, bool last) {
  std::array<std::uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), prefix.data(), kFileNoncePrefixSize);
  nonce[7] = static_cast<std::uint8_t>(counter >> 24);
  nonce[8] = static_cast<std::uint8_t>(counter >> 16);
  nonce[9] = static_cast<std::uint8_t>(counter >> 8);
  nonce[10] = static_cast<std::uint8_t>(counter);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// Opens the source, then creates the destination (never over an existing file).
std::optional<SdkError> open_pair(const std::string& source, const std::string& destination, mode_t mode,
                                  FileDescriptor& in, FileDescriptor& out) {
  in = FileDescriptor(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  // The errno of open survives the assignment, because both descriptors start at -1 and closing -1
  // makes no system call.
  if (!in.valid()) {
    warn("unable to open source file: ", os_error(errno));
    return SdkError(SdkErrorKind::StorageCantOpen);
  }
  out = FileDescriptor(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!out.valid()) {
    warn("unable to open destination file: ", os_error(errno));
    return SdkError(SdkErrorKind::StorageCantOpen);
  }
  return std::nullopt;
}

}  // namespace

Result<FileKeyRecord> encrypt_file(const std::string& source, const std::string& destination) {
  FileKeyRecord record{};
  // One draw fills prefix and key together. The key is new for each file, which is why the counter
  // can start at 0 every time.
  random_fill(record);
  // Prefix and key are views into the record, so the record must stay unchanged until the last
  // chunk is sealed.
  const std::span<const std::uint8_t> prefix(record.data(), kFileNoncePrefixSize);
  const std::span<const std::uint8_t> key(record.data() + kFileNoncePrefixSize, kFileKeySize);

  FileDescriptor in(-1);
  FileDescriptor out(-1);
  auto wipe_and_fail = [&record](SdkErrorKind kind) -> Result<FileKeyRecord> {
    sodium_memzero(record.data(), record.size());
    return fail(kind);
  };
  if (auto error = open_pair(source, destination, 0666, in, out)) {
    // Wiped by hand here because wipe_and_fail takes only an error kind, and open_pair's own error
    // is to be passed on.
    sodium_memzero(record.data(), record.size());
    return std::unexpected(std::move(*error));
  }

  std::vector<std::uint8_t> chunk(kFileChunkSize);
  std::uint32_t counter = 0;
  for (;;) {
    const auto read = read_full(in.get(), chunk);
    if (!read) {
      warn("unable to read source file: ", os_error(errno));
      return wipe_and_fail(SdkErrorKind::StorageIOError);
    }
    // A file of exactly 8192 bytes gives two full chunks and then an empty last one, stored as its
    // tag alone: 2 * 4112 + 16 = 8240 bytes. An empty file becomes 16 bytes.
    const bool last = *read < kFileChunkSize;
    if (!last && counter == kLastCounter) {
      warn("unable to encrypt source file: ", "chunk counter exhausted");
      return wipe_and_fail(SdkErrorKind::StorageIOError);
    }
    const auto nonce = chunk_nonce(prefix, counter, last);
    const auto sealed = aes_gcm_encrypt(key, nonce, std::span<const std::uint8_t>(chunk.data(), *read), {});
    if (!sealed) {
      warn("unable to encrypt source file: ", "aead error");
      return wipe_and_fail(SdkErrorKind::StorageIOError);
    }
    if (const int error = write_full(out.get(), *sealed); error != 0) {
      warn("unable to write encrypted data to destination file: ", os_error(error));
      return wipe_and_fail(SdkErrorKind::StorageIOError);
    }
    if (last) break;
    ++counter;
  }
  // Closed explicitly because the destructor would drop the error, and the caller would get a key
  // for a file that was not fully written.
  if (const int error = out.close(); error != 0) {
    warn("unable to write encrypted data to destination file: ", os_error(error));
    return wipe_and_fail(SdkErrorKind::StorageIOError);
  }
  return record;
}

Result<void> decrypt_file(const std::string& source, const std::string& destination,
                          std::span<const std::uint8_t, kFileKeyRecordSize> key_record) {
  const auto prefix = key_record.first<kFileNoncePrefixSize>();
  const auto key = key_record.subspan<kFileNoncePrefixSize, kFileKeySize>();

  FileDescriptor in(-1);
  FileDescriptor out(-1);
  // A failure here returns without unlinking: the exclusive create may have failed because the
  // file already existed, and that file is not ours to remove.
  if (auto error = open_pair(source, destination, 0600, in, out)) return std::unexpected(std::move(*error));

  // From here on the destination is ours: a failure takes it away again.
  auto remove_and_fail = [&](std::string_view what, std::string_view cause) -> Result<void> {
    warn(what, cause);
    // Does nothing if the descriptor is already closed, as after the failed close at the end.
    out.close();
    ::unlink(destination.c_str());
    return fail(SdkErrorKind::StorageIOError);
  };

  std::vector<std::uint8_t> piece(kSealedChunkSize);
  std::uint32_t counter = 0;
  for (;;) {
    const auto read = read_full(in.get(), piece);
    if (!read) return remove_and_fail("unable to read source file: ", os_error(errno));
    // A full piece is never the last chunk: the last one is always shorter.
    if (*read == 0) return remove_and_fail("unable to decrypt source file: ", "last chunk missing");
    // A full piece is 4112 bytes and anything shorter is taken as the last. A file cut inside a
    // chunk therefore gets a nonce with flag 1 for data sealed with flag 0, and authentication
    // fails.
    const bool last = *read < kSealedChunkSize;
    if (!last && counter == kLastCounter) {
      return remove_and_fail("unable to decrypt source file: ", "chunk counter exhausted");
    }
    const auto nonce = chunk_nonce(prefix, counter, last);
    auto plain = aes_gcm_decrypt(key, nonce, std::span<const std::uint8_t>(piece.data(), *read), {});
    if (!plain) return remove_and_fail("unable to decrypt source file: ", "aead error");
    // Each chunk is written once it authenticates, before later ones are checked, so the output
    // counts as complete only when the function succeeds.
    if (const int error = write_full(out.get(), *plain); error != 0) return remove_and_fail("unable to write decrypted data to destination file: ", os_error(error));
    if (last) break;
    ++counter;
  }
  if (const int error = out.close(); error != 0) {
    return remove_and_fail("unable to write decrypted data to destination file: ", os_error(error));
  }
  return {};
}

}  // namespace vumo::core::crypto::aead
