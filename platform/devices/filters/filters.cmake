# The card's filters over the real device layers: the V4L2 capture filter and
# crossbar, the ALSA audio capture filter, and their device providers (which
# list ALSA's cards).
zorv_platform_part(device_filters
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/filters/shared_device.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/filters/v4l2_capture.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/filters/alsa_audio.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/filters/providers.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/filters/device_catalog.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/filters/device_problems.cpp
  LAZY_LIBS PkgConfig::ZORV_ALSA)
