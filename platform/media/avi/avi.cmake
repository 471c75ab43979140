# The AVI file writer: RIFF/OpenDML layout and the disk thread with its queue.
zorv_platform_part(avi SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/avi/avi_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/avi/avi_writer.cpp)
