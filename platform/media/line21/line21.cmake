# Line-21 captions: byte pairs, encoder, decoder, renderer and raw waveform.
zorv_platform_part(line21 SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/line21/cea608.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/line21/cea608_decoder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/line21/cea608_encoder.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/line21/caption_font.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/line21/caption_renderer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/line21/raw_line21.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/line21/caption_files.cpp)
