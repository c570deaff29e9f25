varnestra_fuzz(direct_frame_fuzz
  SOURCES direct_frame_fuzz.cc
  DEPS platform_localtransfer_stream
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/direct_frame)
