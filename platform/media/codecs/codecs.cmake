# Video compressors on FFmpeg's libavcodec (Debian libavcodec-dev,
# libswscale-dev) and the "video compressors" device category.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZORV_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
zorv_platform_part(codecs
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/codecs/video_encoder.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/codecs/compressor_filter.cpp
  PRIVATE_LIBS PkgConfig::ZORV_AVCODEC)
target_link_libraries(zorv_codecs PRIVATE PkgConfig::ZORV_AVCODEC)
