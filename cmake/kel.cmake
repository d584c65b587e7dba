# kel_program(<target> API <version> LIBVEK <library target> RUNPATH <dir>
#             SOURCES ... LIBS ...)
#   A deliverable: built with the binding module for the given interface
#   revision, linked against the shared libvek and finding it through a
#   run-time search path relative to the program (RUNPATH, below $ORIGIN),
#   the same in the build tree as installed: one directory for the loader
#   to search.
#
# kel_static_runtime(<target>)
#   With KEL_STATIC_RUNTIME, the target holds its own copy of libstdc++ and
#   libgcc: fewer shared objects to map and far fewer symbols to bind at
#   start-up. Only for binaries whose interfaces carry no C++ types: libvek.so
#   (a C interface, every other symbol hidden) and the programs.
#
# kel_link_archive(<imported target> <pkg-config prefix> <name>)
#   Points a pkg-config imported target at the library's static archive
#   lib<name>.a (beside its shared library) and the archive's own
#   dependencies.
#
# kel_api_version(<target> <version>)
#   Gives a target (a program or a test) the binding's api_version constant.
function(kel_static_runtime target)
  if(KEL_STATIC_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                        -Wl,--gc-sections -Wl,-z,pack-relative-relocs)
    # Last on the line, after the target's own libraries: of the C runtime's
    # shared libraries that the compiler driver adds, only those in use are
    # recorded (libm is not).
    target_link_libraries(${target} PRIVATE -Wl,--as-needed)
  endif()
endfunction()

function(kel_link_archive target prefix name)
  find_library(KEL_${name}_ARCHIVE NAMES lib${name}.a HINTS ${${prefix}_LIBRARY_DIRS} REQUIRED)
  set_target_properties(${target} PROPERTIES
    INTERFACE_LINK_LIBRARIES "${KEL_${name}_ARCHIVE};${${prefix}_STATIC_LDFLAGS_OTHER}")
endfunction()

function(kel_api_version target version)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/bindings/kel/src/api_version.cpp)
  target_compile_definitions(${target} PRIVATE KEL_API_VERSION="${version}")
endfunction()

function(kel_program target)
  cmake_parse_arguments(P "" "API;LIBVEK;RUNPATH" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${P_SOURCES})
  target_link_libraries(${target} PRIVATE ${P_LIBS} ${P_LIBVEK})
  kel_api_version(${target} ${P_API})
  kel_static_runtime(${target})
  set_target_properties(${target} PROPERTIES
    BUILD_WITH_INSTALL_RPATH ON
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
