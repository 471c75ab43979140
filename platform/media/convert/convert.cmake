# Pixel conversion kernels (pure functions, no media graph dependencies).
zorv_platform_part(convert SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/convert/convert.cpp)
# The renderer's deinterlacer; its inner loop wants the vectoriser.
zorv_platform_part(deinterlace SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/convert/deinterlace.cpp)
target_compile_options(zorv_deinterlace PRIVATE -O3)
