# Build helpers: compiler cache, one extension module per call, message catalogues.

find_program(ORVANA_CCACHE ccache)
if(ORVANA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # The precompiled header needs these relaxations to be cacheable.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      ${ORVANA_CCACHE})
endif()

# orvana_module(<dotted.module.name> <sources...>)
#   Builds the extension module <name> (exporting PyInit_<last part>) and installs it at
#   its package path. Every module links the shared helper library and reuses its
#   precompiled header.
function(orvana_module dotted)
  string(REPLACE "." "_" target "${dotted}")
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts leaf)
  list(JOIN parts "/" package_dir)

  Python_add_library(${target} MODULE WITH_SOABI ${ARGN})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  target_link_libraries(${target} PRIVATE orvana_native)
  target_precompile_headers(${target} REUSE_FROM orvana_native)
  install(TARGETS ${target} LIBRARY DESTINATION "${package_dir}")
endfunction()

# orvana_catalogue(<source dir> <install dir>)
#   Compiles every <lang>/LC_MESSAGES/*.po below the source directory to .mo and
#   installs the tree, so gettext finds the catalogues beside the module.
function(orvana_catalogue src_dir dest_dir)
  file(GLOB_RECURSE po_files RELATIVE "${CMAKE_SOURCE_DIR}/${src_dir}" "${CMAKE_SOURCE_DIR}/${src_dir}/*.po")
  set(outputs)
  foreach(po IN LISTS po_files)
    string(REGEX REPLACE "\\.po$" ".mo" mo "${po}")
    set(out "${CMAKE_BINARY_DIR}/catalogues/${dest_dir}/${mo}")
    add_custom_command(
      OUTPUT "${out}"
      COMMAND ${Python_EXECUTABLE} "${CMAKE_SOURCE_DIR}/cmake/po2mo.py"
              "${CMAKE_SOURCE_DIR}/${src_dir}/${po}" "${out}"
      DEPENDS "${CMAKE_SOURCE_DIR}/${src_dir}/${po}" "${CMAKE_SOURCE_DIR}/cmake/po2mo.py"
      VERBATIM)
    list(APPEND outputs "${out}")
    get_filename_component(mo_dir "${mo}" DIRECTORY)
    install(FILES "${out}" DESTINATION "${dest_dir}/${mo_dir}")
  endforeach()
  string(MAKE_C_IDENTIFIER "${dest_dir}" tname)
  add_custom_target(catalogue_${tname} ALL DEPENDS ${outputs})
endfunction()
