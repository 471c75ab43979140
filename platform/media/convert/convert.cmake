# Pixel conversion kernels (pure functions, no media graph dependencies).
zorv_platform_part(convert SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/convert/convert.cpp)
