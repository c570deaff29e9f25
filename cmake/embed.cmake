# varnestra_embed(TARGET NAME FILES … [BASE dir])
#   Compiles the files into TARGET as a table of {relative path, bytes}, reached through the
#   generated header "generated/<NAME>.h":
#     namespace embedded { struct File { std::string_view path; std::string_view data; };
#                          std::span<const File> NAME(); }
#   Files are sorted by path. The generated sources live in the build folder only.
function(varnestra_embed TARGET NAME)
  cmake_parse_arguments(ARG "" "BASE" "FILES" ${ARGN})
  if(NOT ARG_BASE)
    set(ARG_BASE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(out_dir ${PROJECT_BINARY_DIR}/generated/generated)
  set(header ${out_dir}/${NAME}.h)
  set(source ${out_dir}/${NAME}.cc)
  set(files ${ARG_FILES})
  list(SORT files)
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DNAME=${NAME} -DBASE=${ARG_BASE} -DHEADER=${header}
            -DSOURCE=${source} "-DFILES=${files}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
    COMMENT "Embedding ${NAME}"
    VERBATIM)
  target_sources(${TARGET} PRIVATE ${source} ${header})
  # Every generated table names its arrays alike; each stays a translation unit of its own.
  set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_include_directories(${TARGET} PUBLIC ${PROJECT_BINARY_DIR}/generated)
endfunction()
