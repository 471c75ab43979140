# The virtual card's test picture, the virtual audio tone and the analysis of
# their sync marks (pure code, no device headers).
zorv_platform_part(virtual_signal SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/virtual/signal/picture.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/virtual/signal/tone.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/virtual/signal/sync_marks.cpp)
