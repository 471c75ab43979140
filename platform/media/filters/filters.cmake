zorv_platform_part(filters SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/filters/standard_filters.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/filters/avi_filters.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/filters/caption_filters.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/filters/caption_tap.cpp)
