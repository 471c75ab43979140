# ALSA audio capture through libasound (Debian libasound2-dev).
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZORV_ALSA REQUIRED IMPORTED_TARGET alsa)
zorv_platform_part(alsa
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/alsa/alsa_capture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/alsa/sound_pairing.cpp
  PRIVATE_LIBS PkgConfig::ZORV_ALSA)
target_link_libraries(zorv_alsa PRIVATE PkgConfig::ZORV_ALSA)
