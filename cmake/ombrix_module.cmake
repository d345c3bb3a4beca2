# ombrix_module(<name> [TESTS_WITHOUT_FAILPOINTS] [SUBDIRS folders...] [DEPS libs...] [TEST_DEPS libs...]
#               [TEST_ENVIRONMENT NAME=value...] [OWN_PROCESS_SUITES suites...])
#
# One static library per module folder, named ombrix_<name>, built from every
# .cpp in the folder and in the sub-folders named by SUBDIRS (relative to the
# module folder; their files join the same library, test program and fuzz
# targets, and include as "<module>/<sub>/file.h") except tests (*_test.cpp), test support
# (*_test_support.cpp), fuzz targets (*_fuzz.cpp) and program entries
# (*_main.cpp). Tests beside the code, with the folder's own test support,
# become one executable, ombrix_<name>_tests, linked with the shared test
# support library (ombrix_test_support) and registered with ctest suite by
# suite ("<name>.<Suite>"). Tests need
# OMBRIX_FAILPOINTS unless the module passes TESTS_WITHOUT_FAILPOINTS: its
# tests that drive a failpoint then sit under #ifdef OMBRIX_FAILPOINTS.
# scripts/tsan.sh runs the server, mail and transfer suites and the gui's
# Automation* and *Concurrency suites under ThreadSanitizer. TEST_ENVIRONMENT is
# set for every test of the module. A suite runs in one process, but for the
# OWN_PROCESS_SUITES, whose tests check what a process does only once (a
# switch read at first use, a list built once): each of their tests runs in a
# process of its own ("<name>.<Suite>.<Test>"), as do the tests of
# parameterized suites (long table-driven scenarios). Suites named *XClipboard use the X
# display's one clipboard: ctest runs them one at a time (RESOURCE_LOCK
# x_clipboard). No test uses the desktop's session bus: with a display and
# none given, libdbus would start one through the display (and keep buffers
# LeakSanitizer reports).
function(ombrix_module name)
  cmake_parse_arguments(M "TESTS_WITHOUT_FAILPOINTS" "" "SUBDIRS;DEPS;TEST_DEPS;TEST_ENVIRONMENT;OWN_PROCESS_SUITES"
                        ${ARGN})
  set(_globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(d IN LISTS M_SUBDIRS)
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${d})
      message(FATAL_ERROR "ombrix_module(${name}): no sub-folder ${d}")
    endif()
    list(APPEND _globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
  endforeach()
  file(GLOB _all CONFIGURE_DEPENDS ${_globs})
  set(_src "")
  set(_tests "")
  set(_fuzz "")
  set(_support "")
  foreach(f IN LISTS _all)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND _tests ${f})
    elseif(f MATCHES "_test_support\\.cpp$")
      list(APPEND _support ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND _fuzz ${f})
    elseif(f MATCHES "_main\\.cpp$")
    else()
      list(APPEND _src ${f})
    endif()
  endforeach()

  add_library(ombrix_${name} STATIC ${_src})
  set_property(GLOBAL APPEND PROPERTY OMBRIX_MODULE_LIBS ombrix_${name})
  target_include_directories(ombrix_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(ombrix_${name} PUBLIC ${M_DEPS} Threads::Threads)
  if(OMBRIX_FAILPOINTS)
    target_compile_definitions(ombrix_${name} PUBLIC OMBRIX_FAILPOINTS=1)
  endif()

  foreach(f IN LISTS _fuzz)
    get_filename_component(_fname ${f} NAME_WE)
    ombrix_fuzz_target(${_fname} ${f} ombrix_${name} ${M_TEST_DEPS})
  endforeach()

  if(OMBRIX_TESTING AND _tests AND NOT OMBRIX_FAILPOINTS AND NOT M_TESTS_WITHOUT_FAILPOINTS)
    set_property(GLOBAL APPEND PROPERTY OMBRIX_TESTS_NEED_FAILPOINTS ${name})
  elseif(OMBRIX_TESTING AND _tests)
    add_executable(ombrix_${name}_tests ${_tests} ${_support})
    target_link_libraries(ombrix_${name}_tests PRIVATE ombrix_${name} ${M_TEST_DEPS} ombrix_test_support GTest::gtest
                                                       GTest::gmock GTest::gtest_main)
    # Test data is found from the source folder, never from __FILE__ (a compiler
    # launcher may rewrite that to a path relative to the build folder).
    target_compile_definitions(ombrix_${name}_tests PRIVATE OMBRIX_SOURCE_ROOT="${PROJECT_SOURCE_DIR}")
    # One ctest entry per suite, listed when ctest runs (see
    # ombrix_gtest_suites.cmake): a sanitizer process costs about a second to
    # start and end, so a process per test spent most of the suite's time there.
    set(_env "OMBRIX_TEST_TMP=${CMAKE_BINARY_DIR}/test_tmp" "DBUS_SESSION_BUS_ADDRESS=disabled:" ${M_TEST_ENVIRONMENT})
    set(_include ${CMAKE_CURRENT_BINARY_DIR}/ombrix_${name}_tests_include.cmake)
    string(CONCAT _include_text
         "set(OMBRIX_SUITES_PROGRAM [==[$<TARGET_FILE:ombrix_${name}_tests>]==])\n"
         "set(OMBRIX_SUITES_PREFIX [==[${name}]==])\n"
         "set(OMBRIX_SUITES_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/ombrix_${name}_suites.cmake]==])\n"
         "set(OMBRIX_SUITES_ENVIRONMENT [==[${_env}]==])\n"
         "set(OMBRIX_SUITES_OWN_PROCESS [==[${M_OWN_PROCESS_SUITES}]==])\n"
         "include([==[${PROJECT_SOURCE_DIR}/cmake/ombrix_gtest_suites.cmake]==])\n")
    file(GENERATE OUTPUT ${_include} CONTENT "${_include_text}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
  endif()
endfunction()

# ombrix_fuzz_target(<name> <source> <libs...>): a libFuzzer executable, built
# only in the fuzz build (clang). Its seed corpus lives in fuzz_seeds/<name>/
# beside the source (so a sub-folder's target keeps its seeds in that
# sub-folder) and scripts/fuzz.sh runs it for a bounded time.
function(ombrix_fuzz_target name source)
  if(OMBRIX_FUZZ)
    add_executable(${name} ${source})
    set_property(GLOBAL APPEND PROPERTY OMBRIX_FUZZ_TARGETS ${name})
    get_filename_component(_seed_parent ${source} DIRECTORY)
    set_property(TARGET ${name} PROPERTY OMBRIX_FUZZ_SEED_PARENT ${_seed_parent})
    target_link_libraries(${name} PRIVATE ${ARGN})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

# ombrix_test_programs(<tests target> <DEFINE> <program target> ...): the test
# program starts these programs as child processes, so it is built after them
# and finds each at <DEFINE>="path". Nothing when the tests are not built.
function(ombrix_test_programs tests)
  if(NOT TARGET ${tests})
    return()
  endif()
  set(_pairs ${ARGN})
  list(LENGTH _pairs _n)
  math(EXPR _odd "${_n} % 2")
  if(_odd)
    message(FATAL_ERROR "ombrix_test_programs(${tests}): a define without its program")
  endif()
  while(_pairs)
    list(POP_FRONT _pairs _define _program)
    add_dependencies(${tests} ${_program})
    target_compile_definitions(${tests} PRIVATE ${_define}="$<TARGET_FILE:${_program}>")
  endwhile()
endfunction()

# ombrix_gcc_std_false_positive(<warning> <file>... REASON <text>)
#
# Turns one GCC warning off for the named sources of the calling folder, for
# reports GCC makes inside the standard library's own code once it has inlined
# it into ours (a byte vector's growth, a string's copy) and that are wrong
# about our code. The reason says which code and why the report is wrong; the
# rest of the tree keeps the warning, and clang builds are untouched.
function(ombrix_gcc_std_false_positive warning)
  cmake_parse_arguments(F "" "REASON" "" ${ARGN})
  if(NOT F_REASON OR NOT F_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ombrix_gcc_std_false_positive(${warning}): name the files and give a REASON")
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${F_UNPARSED_ARGUMENTS} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
  endif()
endfunction()
