# A test program compiled in batches puts up to sixteen of its files into one translation unit, where the
# anonymous namespaces of all of them are one: two files with a helper of the same name would then clash,
# or, worse, one would call the other's overload without a word. So each of its files (tests and their
# support alike) keeps its helpers in a namespace named after the file (`namespace vandrel::x {
# namespace foo_test { namespace { ...`), and the build stops before compiling the program when one does
# not.
#
#   vandrel_check_test_namespaces(<target>)
#
# Checked at build time, each time one of the files changes.
set(VANDREL_TEST_NAMESPACES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/test_namespaces.cmake")

function(vandrel_check_test_namespaces target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(files)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\.cpp$")
      get_source_file_property(skipped "${source}" TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
      if(NOT skipped)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE file)
        list(APPEND files "${file}")
      endif()
    endif()
  endforeach()
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}_namespaces.stamp")
  # The list travels to the script joined by commas: the command line would split it at semicolons.
  string(REPLACE ";" "," joined "${files}")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DFILES=${joined}" "-DSTAMP=${stamp}" -P "${VANDREL_TEST_NAMESPACES_SCRIPT}"
    DEPENDS ${files} "${VANDREL_TEST_NAMESPACES_SCRIPT}"
    COMMENT "Checking the namespaces of the files of ${target}"
    VERBATIM)
  add_custom_target(${target}_namespaces DEPENDS "${stamp}")
  add_dependencies(${target} ${target}_namespaces)
endfunction()
