# V4L2 capture devices through libv4l2 and libv4lconvert.
zorv_platform_part(v4l2
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/v4l2/analog.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/v4l2/device_config.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/v4l2/line21.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/v4l2/v4l2_device.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/v4l2/v4l2_stream.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/v4l2/vbi_reader.cpp
  LAZY_LIBS PkgConfig::ZORV_V4L2)
# Bound on the first call (a real device's open): the virtual card never
# maps libv4l2, libv4lconvert and the JPEG library under it.
zorv_platform_lazy(v4l2 libv4l2.so.0 SYMBOLS v4l2_close v4l2_fd_open v4l2_ioctl v4l2_mmap v4l2_munmap v4l2_read)
zorv_platform_lazy(v4lconvert libv4lconvert.so.0 SYMBOLS
  v4lconvert_convert v4lconvert_create v4lconvert_destroy v4lconvert_get_error_message v4lconvert_try_format)
