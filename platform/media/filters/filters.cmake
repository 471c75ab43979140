zorv_platform_part(filters SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/filters/standard_filters.cpp)
