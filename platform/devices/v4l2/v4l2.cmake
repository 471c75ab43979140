# V4L2 capture devices through libv4l2 and libv4lconvert.
zorv_platform_part(v4l2
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/v4l2/analog.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/v4l2/device_config.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/v4l2/line21.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/v4l2/v4l2_device.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/v4l2/v4l2_stream.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/v4l2/vbi_reader.cpp
  PRIVATE_LIBS PkgConfig::ZORV_V4L2)
