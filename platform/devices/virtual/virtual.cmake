zorv_platform_part(virtual SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/virtual/virtual_card.cpp)
include(${CMAKE_CURRENT_SOURCE_DIR}/virtual/signal/signal.cmake)
