// Motion JPEG as HDMI grabbers deliver it, decoded through the codec
// module: frames made by ffmpeg here, the pictures held against ffmpeg's
// own decoding; the module (and libavcodec) loaded only when a decoder is
// first asked for.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/media/codecs/mjpeg_decode.h"

namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Mapped(const char* library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(library) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(MjpegDecode, FramesMadeByFfmpegDecodeAsFfmpegDecodesThem) {
  EXPECT_FALSE(Mapped("libavcodec")) << "libavcodec loaded before any MJPEG was met";
  const std::string dir = std::filesystem::temp_directory_path() / ("zorv-mjpeg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const int w = 320, h = 240;
  // 4:2:2 as grabbers send it, and 4:2:0.
  for (const char* pix : {"yuvj422p", "yuvj420p"}) {
    SCOPED_TRACE(pix);
    const std::string jpg = dir + "/f%d.jpg";
    const std::string make = std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=5 -frames:v 3 ") +
                             "-c:v mjpeg -q:v 4 -pix_fmt " + pix + " " + dir + "/f%d.jpg";
    ASSERT_EQ(std::system(make.c_str()), 0) << "ffmpeg (a declared test dependency) made no frames";
    std::string error;
    auto decoder = platform::media::MjpegDecoder::Open(&error);
    ASSERT_NE(decoder, nullptr) << error;
    // ffmpeg's own decoding of the three frames, one after the other.
    const std::string raw = dir + "/all.bgr";
    ASSERT_EQ(std::system(("ffmpeg -v error -y -i " + dir + "/f%d.jpg -sws_flags neighbor+accurate_rnd+full_chroma_int " +
                           "-f rawvideo -pix_fmt bgr24 " + raw).c_str()),
              0);
    const std::vector<uint8_t> all = ReadAll(raw);
    const size_t frameBytes = size_t(w) * 3 * h;
    ASSERT_EQ(all.size(), 3 * frameBytes);
    for (int i = 1; i <= 3; ++i) {
      const std::vector<uint8_t> bytes = ReadAll(dir + "/f" + std::to_string(i) + ".jpg");
      const uint8_t* ref = all.data() + frameBytes * size_t(i - 1);
      std::vector<uint8_t> ours(frameBytes);
      ASSERT_TRUE(decoder->Decode(bytes.data(), bytes.size(), ours.data(), w, h, w * 3, &error)) << error;
      int worst = 0;
      for (size_t k = 0; k < frameBytes; ++k) worst = std::max(worst, std::abs(int(ours[k]) - int(ref[k])));
      EXPECT_LE(worst, 2) << "frame " << i;
    }
    // A frame of another size than the stream's, and a damaged one, are
    // refused with a reason.
    const std::vector<uint8_t> bytes = ReadAll(dir + "/f1.jpg");
    std::vector<uint8_t> out(size_t(640) * 3 * 480);
    EXPECT_FALSE(decoder->Decode(bytes.data(), bytes.size(), out.data(), 640, 480, 640 * 3, &error));
    EXPECT_NE(error.find("320x240"), std::string::npos) << error;
    error.clear();
    EXPECT_FALSE(decoder->Decode(bytes.data(), 40, out.data(), w, h, w * 3, &error));
    EXPECT_FALSE(error.empty());
  }
  EXPECT_TRUE(Mapped("libavcodec"));
  std::filesystem::remove_all(dir);
}
