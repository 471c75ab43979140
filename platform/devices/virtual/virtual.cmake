zorv_platform_part(virtual SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/virtual/virtual_card.cpp)
if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/virtual/signal/signal.cmake)
  include(${CMAKE_CURRENT_SOURCE_DIR}/virtual/signal/signal.cmake)
endif()
