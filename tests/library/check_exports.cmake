# libQelapi.so exports exactly the 24 ZORV_ functions.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [TDBRW] [^\n]+" lines "${out}")
set(names "")
foreach(line ${lines})
  string(REGEX REPLACE "^[0-9a-f]+ [TDBRW] " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected ZORV_CaptureSequence ZORV_CaptureStop ZORV_CaptureVideo ZORV_Close ZORV_GetBMPFile
  ZORV_GetBrightness ZORV_GetColorFormat ZORV_GetContrast ZORV_GetHue ZORV_GetSaturation ZORV_GetVideoFormat
  ZORV_GetVideoSource ZORV_Init ZORV_PaintOverlay ZORV_PaintPreview ZORV_SaveBMPFile ZORV_SetBrightness
  ZORV_SetColorFormat ZORV_SetContrast ZORV_SetHue ZORV_SetSaturation ZORV_SetVideoFormat ZORV_SetVideoSource
  ZORV_StopOverlay)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exported symbols differ:\n  got: ${names}\n  want: ${expected}")
endif()
message(STATUS "24 exports, nothing else")
