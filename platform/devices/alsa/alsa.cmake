# ALSA audio capture through libasound.
zorv_platform_part(alsa
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/alsa/alsa_capture.cpp ${CMAKE_CURRENT_SOURCE_DIR}/alsa/sound_pairing.cpp
  PRIVATE_LIBS PkgConfig::ZORV_ALSA)
