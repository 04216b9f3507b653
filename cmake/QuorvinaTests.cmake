# quorvina_test_programs: every <name>_test.cpp of a folder becomes a gtest program of its own.
#
#   quorvina_test_programs(PREFIX <prefix> LINK <libraries...>
#                          [DIRECTORY <dir>] [DEPENDS <targets...>] [DEFINITIONS <definitions...>]
#                          [LABELS <labels...>])
#
# The programs are named <prefix><name>_test and linked with the libraries, GoogleMock and gtest_main;
# DIRECTORY defaults to the calling folder's tests/. Test support headers (tests/support/) can be included as
# "support/...". DEPENDS adds build dependencies (the executable an integration test starts), DEFINITIONS
# compile definitions, LABELS ctest labels of every test found.
function(quorvina_test_programs)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "PREFIX;DIRECTORY" "LINK;DEPENDS;DEFINITIONS;LABELS")
  if(NOT arg_PREFIX)
    message(FATAL_ERROR "quorvina_test_programs: PREFIX is required")
  endif()
  if(NOT arg_DIRECTORY)
    set(arg_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${arg_DIRECTORY}/*_test.cpp)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME_WE)
    set(target ${arg_PREFIX}${name})
    add_executable(${target} ${source})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${arg_LINK} GTest::gmock GTest::gtest_main)
    if(arg_DEPENDS)
      add_dependencies(${target} ${arg_DEPENDS})
    endif()
    if(arg_DEFINITIONS)
      target_compile_definitions(${target} PRIVATE ${arg_DEFINITIONS})
    endif()
    # A parameterised case keeps the name its test gives it (NO_PRETTY_VALUES): CMake would put the printed
    # parameter in its place, for a struct a dump of its bytes.
    if(arg_LABELS)
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES PROPERTIES LABELS "${arg_LABELS}")
    else()
      gtest_discover_tests(${target} DISCOVERY_TIMEOUT 30 NO_PRETTY_VALUES)
    endif()
  endforeach()
endfunction()
