/*
 * Stores an append-only recording of float samples in fixed-size mmap chunks, capped at
 * max_samples, with any excess counted as dropped. Each chunk that fills is queued in full_. A
 * writer thread, started at the first full chunk, copies the queued chunks in order to an unnamed
 * temporary file and keeps up to two of them as spares. read() combines the part already in the
 * file with the queued and current chunks. mutex_ guards all shared state, and if spilling fails
 * the samples simply stay in memory.
 */
#include "capture/sample_buffer.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "common/home_dir.hpp"
#include "common/log.hpp"

namespace quillmar {
namespace {

// Written chunks are kept for reuse rather than unmapped, so later appends seldom need a new mmap.
constexpr size_t kSpareChunks = 2;

// A file without a name, so nothing is left behind whatever happens to the process; where the file
// system cannot do that, a named one that is unlinked at once.
int open_spill_file(int& error) {
  const std::string dir = temp_dir().string();
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string pattern = (std::filesystem::path(dir) / "quillmar-samples-XXXXXX").string();
  fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  ::unlink(pattern.c_str());
  return fd;
}

// pwrite may write fewer bytes than asked, so it loops. EINTR retries, and a zero-byte write is
// reported as ENOSPC instead of spinning.
bool pwrite_all(int fd, const char* data, size_t bytes, off_t at, int& error) {
  while (bytes > 0) {
    const ssize_t n = ::pwrite(fd, data, bytes, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) {
      error = ENOSPC;
      return false;
    }
    data += n;
    bytes -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

// A return of 0 at end of file fails the read instead of looping.
bool pread_all(int fd, char* data, size_t bytes, off_t at) {
  while (bytes > 0) {
    const ssize_t n = ::pread(fd, data, bytes, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    bytes -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

void log_spill_failure(int error) {
  log::get(log::kRecorder)
      ->warn(
          "Aufnahmepuffer: Auslagerung in eine temporäre Datei fehlgeschlagen ({}), die Aufnahme bleibt im "
          "Arbeitsspeicher.",
          std::strerror(error));
}

}  // namespace

void SampleBuffer::ChunkUnmap::operator()(float* p) const {
  if (p != nullptr) ::munmap(p, bytes);
}

SampleBuffer::Chunk SampleBuffer::new_chunk() const {
  const size_t bytes = chunk_samples_ * sizeof(float);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // An empty Chunk signals failure, and append_locked then drops what is left.
  if (p == MAP_FAILED) return Chunk(nullptr, ChunkUnmap{bytes});
  return Chunk(static_cast<float*>(p), ChunkUnmap{bytes});
}

SampleBuffer::SampleBuffer(size_t max_samples, size_t chunk_samples)
    : max_samples_(max_samples), chunk_samples_(std::max<size_t>(chunk_samples, 1)) {}

SampleBuffer::~SampleBuffer() {
  {
    // stopping_ is set under the lock so the writer's wait cannot miss it. The file is closed only
    // after the join because the writer uses the descriptor.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_all();
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
}

void SampleBuffer::append(std::span<const float> chunk) {
  std::lock_guard lock(mutex_);
  append_locked(chunk);
}

bool SampleBuffer::try_append(std::span<const float> chunk) {
  std::unique_lock lock(mutex_, std::try_to_lock);
  // A busy lock returns false, with nothing appended or counted as dropped.
  if (!lock.owns_lock()) return false;
  append_locked(chunk);
  return true;
}

size_t SampleBuffer::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

size_t SampleBuffer::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void SampleBuffer::append_locked(std::span<const float> chunk) {
  // Example: with max 100, size 90 and a 25-sample chunk, room is 10, accepted is 10, and dropped
  // grows by 15.
  const size_t room = max_samples_ - std::min(max_samples_, size_);
  const size_t accepted = std::min(room, chunk.size());
  dropped_ += chunk.size() - accepted;
  const float* from = chunk.data();
  size_t left = accepted;
  bool filled = false;
  while (left > 0) {
    if (!current_) {
      if (!spare_.empty()) {
        current_ = std::move(spare_.back());
        spare_.pop_back();
      } else {
        current_ = new_chunk();
        if (!current_) {
          dropped_ += left;
          break;
        }
      }
      current_fill_ = 0;
    }
    const size_t n = std::min(left, chunk_samples_ - current_fill_);
    std::memcpy(current_.get() + current_fill_, from, n * sizeof(float));
    current_fill_ += n;
    size_ += n;
    from += n;
    left -= n;
    if (current_fill_ == chunk_samples_) {
      try {
        full_.push_back(std::move(current_));
      } catch (const std::bad_alloc&) {
        // The deque could not grow: the chunk stays current and is overwritten no further.
        size_ -= n;
        current_fill_ -= n;
        dropped_ += left + n;
        break;
      }
      current_fill_ = 0;
      filled = true;
    }
  }
  // Only a newly filled chunk wakes the writer; after a spill failure, full chunks just accumulate
  // in memory.
  if (!filled || spill_failed_) return;
  if (!writer_started_) {
    writer_started_ = true;
    try {
      // The new thread finds the full chunk in full_ through its wait predicate, so no notify is
      // needed on this first start.
      writer_ = std::thread([this] { writer_loop(); });
    } catch (const std::system_error& e) {
      spill_failed_ = true;
      log_spill_failure(e.code().value());
    }
    return;
  }
  wake_writer_.notify_one();
}

void SampleBuffer::writer_loop() {
  int error = 0;
  const int fd = open_spill_file(error);
  std::unique_lock lock(mutex_);
  if (fd < 0) {
    spill_failed_ = true;
    lock.unlock();
    log_spill_failure(error);
    return;
  }
  fd_ = fd;
  for (;;) {
    wake_writer_.wait(lock, [&] { return stopping_ || !full_.empty(); });
    // Chunks still queued at stop are not written; they stay in memory.
    if (stopping_) return;
    // The oldest full chunk is written while it stays in the list, so readers still find it; a
    // full chunk is never changed again, and the deque keeps its elements in place on push_back.
    const float* data = full_.front().get();
    const auto at = static_cast<off_t>(on_file_ * sizeof(float));
    const size_t bytes = chunk_samples_ * sizeof(float);
    // The lock is released during the write so appends and reads do not wait on disk I/O.
    lock.unlock();
    const bool ok = pwrite_all(fd, reinterpret_cast<const char*>(data), bytes, at, error);
    lock.lock();
    if (!ok) {
      spill_failed_ = true;
      lock.unlock();
      log_spill_failure(error);
      return;
    }
    Chunk done = std::move(full_.front());
    full_.pop_front();
    on_file_ += chunk_samples_;
    if (spare_.size() < kSpareChunks) {
      spare_.push_back(std::move(done));
    } else {
      lock.unlock();
      done.reset();
      lock.lock();
    }
  }
}

bool SampleBuffer::read(size_t offset, std::span<float> out) const {
  if (out.empty()) return true;
  size_t file_end = 0;
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (offset > size_ || out.size() > size_ - offset) return false;
    file_end = on_file_;
    fd = fd_;
    // The part still in memory: the full chunks waiting for the writer, then the current one.
    for (size_t at = std::max(offset, file_end); at < offset + out.size();) {
      // Example: with chunk_samples 4, on_file 8 and at 13, rel is 5, index is 1 and within is 1.
      // The sample is therefore in the second queued chunk, or in current_ if only one chunk is
      // queued.
      const size_t rel = at - file_end;
      const size_t index = rel / chunk_samples_;
      const size_t within = rel % chunk_samples_;
      const float* chunk = index < full_.size() ? full_[index].get() : current_.get();
      const size_t n = std::min(chunk_samples_ - within, offset + out.size() - at);
      std::memcpy(out.data() + (at - offset), chunk + within, n * sizeof(float));
      at += n;
    }
  }
  // The file part never changes once written, so it is read without the lock.
  if (offset < file_end) {
    // Only the first n samples come from the file; the rest were copied from memory above.
    const size_t n = std::min(file_end - offset, out.size());
    if (!pread_all(fd, reinterpret_cast<char*>(out.data()), n * sizeof(float),
                   static_cast<off_t>(offset * sizeof(float))))
      return false;
  }
  return true;
}

}  // namespace quillmar
