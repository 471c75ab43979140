#include "platform/media/avi/avi_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::media {
namespace {

// A producer that may wait keeps the queue this short, so the data it
// copies is still in the cache when the writer hands it to the kernel.
constexpr size_t kWaitingQueueBytes = size_t(4) << 20;
// A batch of queued data for one write stops once it holds this much, so
// the queue gives room back as the writer goes.
constexpr size_t kBatchBytes = size_t(1) << 20;
// The writer is woken once this much is queued (or after writeBehind): for
// each frame of a standard-definition picture, once for many small frames
// and audio blocks. A frame then goes to the page cache while its bytes are
// still in the processor's cache: waking for several frames at once kept as
// many pool buffers in turn, each read back from memory, which cost more
// than the wake-ups it saved; compressed chunks are copied while cached, and
// the encoder's next packets reuse the memory they free before it is
// trimmed and faulted in again. It then writes batch after batch without
// waiting.
constexpr size_t kWakeBytes = size_t(1) << 20;
constexpr size_t kBatchItems = 256;
constexpr size_t kSilenceChunkBytes = size_t(1) << 20;
// A jump in frame times fills at most this many seconds with empty chunks.
constexpr int64_t kMaxGapSeconds = 10;

}  // namespace

AviWriter::AviWriter() : AviWriter(Options{}) {}

AviWriter::AviWriter(Options options) : m_options(options) {}

AviWriter::~AviWriter() { Close(); }

int AviWriter::Open(const std::string& path) {
  std::lock_guard lock(m_mutex);
  if (m_open || m_thread.joinable()) return EBUSY;
  avi::FileLimits limits;
  limits.riffLimit = m_options.riffLimit;
  limits.superIndexSlots = m_options.superIndexSlots;
  m_file = std::make_unique<avi::AviFile>(limits);
  if (int err = m_file->Create(path)) {
    m_error = err;
    m_errorText = m_file->ErrorText();
    m_file.reset();
    return err;
  }
  m_open = true;
  m_thread = std::thread(&AviWriter::Run, this);
  return 0;
}

int AviWriter::AddVideoStream(const BITMAPINFOHEADER& format, REFERENCE_TIME frameDuration,
                              std::span<const uint8_t> codecData) {
  std::lock_guard lock(m_mutex);
  if (!m_open || m_streamsFixed || m_videoStream >= 0) return -1;
  if (frameDuration <= 0 || format.biWidth <= 0 || format.biHeight == 0 || format.biWidth > 0xFFFF ||
      std::abs(format.biHeight) > 0xFFFF)
    return -1;
  m_videoConfig = {};
  m_videoConfig.isVideo = true;
  m_videoConfig.video = format;
  m_videoConfig.video.biSize = sizeof(BITMAPINFOHEADER);
  m_videoConfig.videoExtra.assign(codecData.begin(), codecData.end());
  if (format.biCompression == BI_RGB && format.biSizeImage == 0)
    m_videoConfig.video.biSizeImage = uint32_t(DibStride(format.biWidth, format.biBitCount)) *
                                      uint32_t(std::abs(format.biHeight));
  m_videoConfig.frameDuration = frameDuration;
  m_videoStream = m_streamCount++;
  return m_videoStream;
}

void AviWriter::SetVideoFields(const VideoFieldInfo& fields) {
  std::lock_guard lock(m_mutex);
  if (m_streamsFixed || m_videoStream < 0) return;
  m_videoConfig.fields = fields;
  m_videoConfig.fields.tag = kVideoFieldInfoTag;
}

int AviWriter::AddAudioStream(const WAVEFORMATEX& format) {
  std::lock_guard lock(m_mutex);
  if (!m_open || m_streamsFixed || m_audioStream >= 0) return -1;
  if (format.nChannels == 0 || format.nSamplesPerSec == 0 || format.nBlockAlign == 0 ||
      format.nAvgBytesPerSec == 0)
    return -1;
  m_audioConfig = {};
  m_audioConfig.audio = format;
  m_audioStream = m_streamCount++;
  return m_audioStream;
}

void AviWriter::SetMasterStream(int stream) {
  std::lock_guard lock(m_mutex);
  if (!m_streamsFixed) m_masterStream = stream;
}

void AviWriter::SetOutputCompatibilityIndex(bool write) {
  std::lock_guard lock(m_mutex);
  if (!m_streamsFixed) m_writeIdx1 = write;
}

void AviWriter::SetErrorCallback(std::function<void(int)> callback) {
  std::lock_guard lock(m_mutex);
  if (!m_streamsFixed) m_onError = std::move(callback);
}

std::string AviWriter::ErrorText() const {
  std::lock_guard lock(m_mutex);
  return m_errorText;
}

bool AviWriter::WorthWakingLocked() const {
  return !m_wroteFirst || m_waitingForRoom > 0 ||
         m_queuedBytes >= std::min(kWakeBytes, std::max<size_t>(m_options.queueBytes / 2, 1));
}

void AviWriter::PushLocked(Item item) {
  if (item.kind == Kind::kVideo) m_nextFrame++;
  m_queue.push_back(std::move(item));
  // Below kWakeBytes the writer comes by itself within writeBehind: no wake-up
  // per small frame or audio block.
  if (WorthWakingLocked()) m_haveWork.notify_one();
}

void AviWriter::PushDropLocked(Kind kind, size_t amount) {
  if (kind == Kind::kEmptyVideo) {
    m_framesDropped += amount;
    m_nextFrame += int64_t(amount);
  } else {
    m_audioBytesDropped += amount;
  }
  // Drops in a row share one queue entry, so a producer that outruns the
  // disk for long cannot grow the queue.
  if (!m_queue.empty() && m_queue.back().kind == kind) {
    m_queue.back().size += amount;
    return;
  }
  m_queue.push_back({kind, amount, {}, {}, nullptr, true});
  if (WorthWakingLocked()) m_haveWork.notify_one();
}

bool AviWriter::Enqueue(std::unique_lock<std::mutex>& lock, Kind kind, const void* data, size_t size,
                        bool keyframe, IUnknown* holder) {
  m_streamsFixed = true;
  bool isVideo = kind == Kind::kVideo;
  auto drop = [&] {
    PushDropLocked(isVideo ? Kind::kEmptyVideo : Kind::kSilence, isVideo ? 1 : size);
    return false;
  };
  // Data that could never fit is dropped like data that does not fit now.
  if (size > m_options.queueBytes || size > 0xFFFF0000u) return drop();
  size_t limit = m_options.queueBytes;
  if (m_options.waitWhenFull) limit = std::min(limit, std::max(kWaitingQueueBytes, 2 * size));
  while (m_queuedBytes + size > limit) {
    if (!m_options.waitWhenFull) return drop();
    // What is queued may be less than a wake-up's worth.
    m_waitingForRoom++;
    m_haveWork.notify_one();
    m_haveSpace.wait(lock);
    m_waitingForRoom--;
    if (!AcceptingLocked()) return false;
  }
  if (holder) {
    m_queuedBytes += size;
    PushLocked({kind, size, {}, com::ComPtr<IUnknown>::Ref(holder), static_cast<const uint8_t*>(data), keyframe});
    return true;
  }
  Buffer buffer;
  for (size_t i = m_spare.size(); i-- > 0;) {
    if (m_spare[i].capacity >= size) {
      m_spareBytes -= m_spare[i].capacity;
      buffer = std::move(m_spare[i]);
      m_spare.erase(m_spare.begin() + ptrdiff_t(i));
      break;
    }
  }
  m_queuedBytes += size;
  m_copying++;
  if (isVideo) m_nextFrame++;  // the frame's place, held while copying
  lock.unlock();
  if (!buffer.bytes) {
    buffer.capacity = size;
    buffer.bytes = std::make_unique_for_overwrite<uint8_t[]>(size ? size : 1);
  }
  std::memcpy(buffer.bytes.get(), data, size);
  lock.lock();
  m_copying--;
  if (isVideo) m_nextFrame--;
  const uint8_t* copy = buffer.bytes.get();
  PushLocked({kind, size, std::move(buffer), {}, copy, keyframe});
  return true;
}

bool AviWriter::WriteVideoFrame(const void* data, size_t size, REFERENCE_TIME start, bool keyframe,
                                IUnknown* holder) {
  std::unique_lock lock(m_mutex);
  if (!AcceptingLocked() || m_videoStream < 0 || (!data && size)) return false;
  REFERENCE_TIME duration = m_videoConfig.frameDuration;
  if (!m_haveOrigin) {
    m_haveOrigin = true;
    m_origin = start - m_nextFrame * duration;
  } else {
    // The frame's place on the timeline, to the nearest frame time.
    REFERENCE_TIME since = start - m_origin;
    int64_t place = since >= 0 ? (since + duration / 2) / duration : -((-since + duration / 2) / duration);
    int64_t gap = std::min(place - m_nextFrame, kMaxGapSeconds * kUnitsPerSecond / duration + 1);
    if (gap > 0) {
      PushDropLocked(Kind::kEmptyVideo, size_t(gap));
    } else {
      // The card's frames come at its own crystal's rate, a little off the
      // nominal one: the origin follows them slowly (jitter averages out),
      // so a slow clock's frames are never taken for a gap.
      m_origin += (start - m_nextFrame * duration - m_origin) / 16;
    }
  }
  return Enqueue(lock, Kind::kVideo, data, size, keyframe, holder);
}

bool AviWriter::WriteDroppedFrame() {
  std::lock_guard lock(m_mutex);
  if (!AcceptingLocked() || m_videoStream < 0) return false;
  m_streamsFixed = true;
  PushDropLocked(Kind::kEmptyVideo, 1);
  return true;
}

bool AviWriter::WriteAudio(const void* data, size_t bytes, IUnknown* holder) {
  std::unique_lock lock(m_mutex);
  if (!AcceptingLocked() || m_audioStream < 0 || (!data && bytes)) return false;
  if (bytes == 0) return true;
  return Enqueue(lock, Kind::kAudio, data, bytes, true, holder);
}

void AviWriter::Fail(int err, const std::string& text) {
  std::function<void(int)> callback;
  {
    std::lock_guard lock(m_mutex);
    if (m_failed) return;
    m_failed = true;
    m_error = err;
    m_errorText = text;
    callback = m_onError;
    m_haveSpace.notify_all();
  }
  if (callback) callback(err);
}

void AviWriter::WriteItems(std::vector<Item>& items) {
  if (!m_file->Begun()) {
    std::vector<avi::StreamConfig> streams(static_cast<size_t>(m_streamCount));
    if (m_videoStream >= 0) streams[size_t(m_videoStream)] = m_videoConfig;
    if (m_audioStream >= 0) streams[size_t(m_audioStream)] = m_audioConfig;
    if (int err = m_file->Begin(std::move(streams), m_masterStream, m_writeIdx1)) {
      Fail(err, m_file->ErrorText());
      return;
    }
  }
  const WAVEFORMATEX& wfx = m_audioConfig.audio;
  size_t align = std::max<size_t>(wfx.nBlockAlign, 1);
  uint8_t silence = wfx.wBitsPerSample == 8 ? 0x80 : 0x00;  // 8-bit PCM is unsigned
  // Silence goes out in chunks of at most about this much.
  size_t silenceChunk = std::max(align, kSilenceChunkBytes / align * align);
  std::deque<std::vector<uint8_t>> joined;  // audio that needed the carried bytes
  std::vector<avi::ChunkIn> chunks;
  // An empty chunk repeats the frame before it: in compressed video it is
  // no place to start decoding.
  const bool emptyIsKey = m_videoConfig.video.biCompression == BI_RGB;
  int err = 0;
  auto emit = [&](avi::ChunkIn chunk) {
    chunks.push_back(chunk);
    if (chunks.size() >= 4096 && !err) {
      err = m_file->Write(chunks);
      chunks.clear();
    }
  };
  for (Item& item : items) {
    switch (item.kind) {
      case Kind::kVideo:
        emit({m_videoStream, item.data, uint32_t(item.size), 0, item.keyframe});
        break;
      case Kind::kEmptyVideo:
        for (size_t i = 0; i < item.size; ++i) emit({m_videoStream, nullptr, 0, 0, emptyIsKey});
        break;
      case Kind::kAudio:
      case Kind::kSilence: {
        // Chunks hold whole sample blocks; a partial block waits for the next.
        size_t size = item.size;
        const uint8_t* data = item.data;
        if (!m_audioCarry.empty()) {
          size_t take = std::min(size, align - m_audioCarry.size());
          auto& block = joined.emplace_back(m_audioCarry);
          if (item.kind == Kind::kSilence)
            block.insert(block.end(), take, silence);
          else
            block.insert(block.end(), data, data + take);
          size -= take;
          if (data) data += take;
          m_audioCarry.clear();
          if (block.size() == align)
            emit({m_audioStream, block.data(), uint32_t(align), 0});
          else
            m_audioCarry = block;
        }
        size_t whole = size / align * align;
        if (item.kind == Kind::kSilence) {
          for (size_t done = 0; done < whole; done += silenceChunk)
            emit({m_audioStream, nullptr, uint32_t(std::min(silenceChunk, whole - done)), silence});
          m_audioCarry.insert(m_audioCarry.end(), size - whole, silence);
        } else {
          if (whole) emit({m_audioStream, data, uint32_t(whole), 0});
          m_audioCarry.insert(m_audioCarry.end(), data + whole, data + size);
        }
        break;
      }
    }
  }
  if (!err && !chunks.empty()) err = m_file->Write(chunks);
  if (m_videoStream >= 0)
    m_framesWritten = m_file->StreamChunks(m_videoStream) - m_file->StreamEmptyChunks(m_videoStream);
  if (m_audioStream >= 0) m_audioBytes = m_file->StreamBytes(m_audioStream);
  m_fileBytes = m_file->FileBytes();
  if (err) Fail(err, m_file->ErrorText());
}

void AviWriter::Run() {
  using Clock = std::chrono::steady_clock;
  auto nextCheckpoint = Clock::now() + m_options.checkpointInterval;
  auto nextWrite = Clock::now();
  std::vector<Item> batch;
  bool draining = false;  // what was queued when the writer woke is not all written yet
  std::unique_lock lock(m_mutex);
  for (;;) {
    if (!draining) {
      m_haveWork.wait_until(lock, std::min(nextCheckpoint, nextWrite), [&] {
        return (!m_queue.empty() && WorthWakingLocked()) || (m_closing && m_copying == 0) || m_failed;
      });
      nextWrite = Clock::now() + m_options.writeBehind;
    }
    size_t bytes = 0;
    while (!m_queue.empty() && batch.size() < kBatchItems && (batch.empty() || bytes < kBatchBytes)) {
      const Item& front = m_queue.front();
      if (front.kind == Kind::kVideo || front.kind == Kind::kAudio) bytes += front.size;
      batch.push_back(std::move(m_queue.front()));
      m_queue.pop_front();
    }
    bool failed = m_failed;
    bool done = (m_closing && m_copying == 0 && m_queue.empty()) || (failed && m_queue.empty());
    if (!batch.empty()) m_wroteFirst = true;
    lock.unlock();

    if (!batch.empty() && !failed) {
      if (m_options.beforeWrite) m_options.beforeWrite();
      WriteItems(batch);
    }
    // Samples held go back to their pools outside the lock.
    for (Item& item : batch) item.held = nullptr;
    if (Clock::now() >= nextCheckpoint && !failed) {
      if (m_file->Begun() && m_file->Checkpoint()) Fail(m_file->Error(), m_file->ErrorText());
      m_fileBytes = m_file->FileBytes();
      nextCheckpoint = Clock::now() + m_options.checkpointInterval;
    }

    lock.lock();
    m_queuedBytes -= bytes;
    // Buffers are kept for reuse (a fresh one costs a page fault per 4 KB),
    // up to what the queue may hold.
    for (Item& item : batch) {
      if (!item.buffer.bytes) continue;
      if (m_spareBytes + item.buffer.capacity > m_options.queueBytes) continue;
      m_spareBytes += item.buffer.capacity;
      m_spare.push_back(std::move(item.buffer));
    }
    batch.clear();
    if (bytes) m_haveSpace.notify_all();
    if (done) break;
    draining = !m_queue.empty();
  }
  bool failed = m_failed;
  lock.unlock();

  // An empty recording still gets a valid header, when it has streams.
  if (!failed && !m_file->Begun() && m_streamCount > 0) {
    std::vector<Item> none;
    WriteItems(none);
  }
  int err = m_file->Finish();
  m_fileBytes = m_file->FileBytes();
  if (err) Fail(err, m_file->ErrorText());
  m_closeResult = err;
}

int AviWriter::Close() {
  {
    std::lock_guard lock(m_mutex);
    if (!m_thread.joinable()) return m_error;
    m_closing = true;
    m_haveWork.notify_all();
    m_haveSpace.notify_all();
  }
  m_thread.join();
  std::lock_guard lock(m_mutex);
  m_open = false;
  m_queue.clear();
  m_spare.clear();
  m_spareBytes = 0;
  m_file.reset();
  return m_closeResult ? m_closeResult : m_error.load();
}

}  // namespace platform::media
