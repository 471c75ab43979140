# Video compressors on FFmpeg's libavcodec (Debian libavcodec-dev,
# libswscale-dev) and the "video compressors" device category. The platform
# holds the catalog (names, choice, options, category); the encoder and the
# compressor filters are the codec module libzorvcodecs.so, which the
# platform loads on first use, so that a program that compresses nothing
# never loads libavcodec. The Matroska Mux (libavformat) is built into the
# same module, so a program that records AVI never loads libavformat.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZORV_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswscale)
zorv_platform_part(codec_catalog
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/codecs/codec_catalog.cpp
  PRIVATE_INCLUDES ${ZORV_AVCODEC_INCLUDE_DIRS})
add_library(zorvcodecs SHARED
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/video_encoder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/compressor_filter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/mjpeg_decoder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/codecs/frame_md5.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/filters/matroska_mux.cpp)
target_link_libraries(zorvcodecs PUBLIC zorvplatform PRIVATE PkgConfig::ZORV_AVCODEC)
