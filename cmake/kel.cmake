# kel_program(<target> API <version> LIBVEK <library target> RUNPATH <dir>
#             SOURCES ... LIBS ...)
#   A deliverable: built with the binding module for the given interface
#   revision, linked against the shared libvek and finding it through a
#   run-time search path relative to the program (RUNPATH, below $ORIGIN).
#
# kel_api_version(<target> <version>)
#   Gives a target (a program or a test) the binding's api_version constant.
function(kel_api_version target version)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/bindings/kel/src/api_version.cpp)
  target_compile_definitions(${target} PRIVATE KEL_API_VERSION="${version}")
endfunction()

function(kel_program target)
  cmake_parse_arguments(P "" "API;LIBVEK;RUNPATH" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${P_SOURCES})
  target_link_libraries(${target} PRIVATE ${P_LIBS} ${P_LIBVEK})
  kel_api_version(${target} ${P_API})
  set_target_properties(${target} PROPERTIES
    BUILD_RPATH "$ORIGIN/${P_RUNPATH}"
    INSTALL_RPATH "$ORIGIN/${P_RUNPATH}")
endfunction()

# kel_test(<name> SOURCES ... LIBS ... [API <version>])
#   A unit test executable against the library's test double.
function(kel_test name)
  cmake_parse_arguments(T "" "API" "SOURCES;LIBS" ${ARGN})
  if(NOT KEL_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vek_double GTest::gtest_main GTest::gmock)
  if(T_API)
    kel_api_version(${name} ${T_API})
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()
