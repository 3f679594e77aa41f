#pragma once
// A growable list of 32-bit float samples behind one mutex, shared between the audio thread that
// fills it and the recorder that reads it.
//
// A meeting of several hours must not sit in memory: samples are gathered in fixed chunks, and a
// writer thread of the buffer moves every full chunk into an unlinked file in the temporary
// directory. The audio thread only copies into the current chunk under the lock (taking a recycled
// chunk when one fills); it never touches the disk. Resident memory stays a few chunks, whatever
// the length. Should the file fail (disk full), the chunks simply stay in memory.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "wav/wav_writer.hpp"

namespace quillmar {
namespace test {
class SampleBufferProbe;
}

class SampleBuffer {
 public:
  // What one 16-bit WAV file can hold: about 6 h 12 min of 48 kHz stereo. Beyond it samples are
  // dropped and counted.
  static constexpr size_t kMaxSamples = kMaxWavDataBytes / 2;
  // 1 MiB: about 2.7 s of 48 kHz stereo.
  static constexpr size_t kChunkSamples = size_t{1} << 18;

  // The limit cut to whole frames of `channels`, so the WAV file never ends inside a frame.
  static constexpr size_t whole_frames_limit(uint16_t channels) {
    return channels == 0 ? kMaxSamples : kMaxSamples / channels * channels;
  }

  explicit SampleBuffer(size_t max_samples = kMaxSamples, size_t chunk_samples = kChunkSamples);
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;
  ~SampleBuffer();

  // Waits for the lock.
  void append(std::span<const float> chunk);

  // Never waits: false (chunk dropped) when the lock is held elsewhere.
  bool try_append(std::span<const float> chunk);

  size_t size() const;

  // Samples refused at the size limit or for want of memory.
  size_t dropped() const;

  // Copies the samples offset .. offset + out.size() (which must lie within size()); false when
  // the temporary file cannot be read back.
  bool read(size_t offset, std::span<float> out) const;

 private:
  // Holds the lock from outside (to show that try_append never waits) and reads the spill's
  // progress; it changes nothing.
  friend class test::SampleBufferProbe;

  // Chunks are mapped pages of their own, so a chunk that is let go returns its memory to the
  // system at once (a heap would keep it).
  struct ChunkUnmap {
    ChunkUnmap() : bytes(0) {}
    explicit ChunkUnmap(size_t b) : bytes(b) {}
    size_t bytes;
    void operator()(float* p) const;
  };
  using Chunk = std::unique_ptr<float[], ChunkUnmap>;
  Chunk new_chunk() const;

  void append_locked(std::span<const float> chunk);
  void writer_loop();

  mutable std::mutex mutex_;
  std::condition_variable wake_writer_;
  size_t max_samples_;
  size_t chunk_samples_;
  size_t size_ = 0;     // samples accepted
  size_t on_file_ = 0;  // of them, in the file (always whole chunks from the start)
  size_t dropped_ = 0;
  std::deque<Chunk> full_;  // full chunks not yet in the file, oldest first
  Chunk current_;           // the chunk being filled
  size_t current_fill_ = 0;
  std::vector<Chunk> spare_;  // written chunks kept for reuse, so the audio thread rarely allocates
  bool writer_started_ = false;
  bool stopping_ = false;
  bool spill_failed_ = false;
  int fd_ = -1;
  std::thread writer_;
};

}  // namespace quillmar
