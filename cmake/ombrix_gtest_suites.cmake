# Included by ctest, from a test program's include file (ombrix_module): adds one
# ctest entry per GoogleTest suite, "<prefix>.<Suite>", running the program with
# --gtest_filter=<Suite>.*. The suites are listed from the program itself, again
# only when it is newer than the saved list. The suites named in
# OMBRIX_SUITES_OWN_PROCESS test what a process does once (a switch read at the
# first use, a list built once): each of their tests gets its own entry,
# "<prefix>.<Suite>.<Test>", and so its own process; so does each test of a
# parameterized suite. Suites named *XClipboard share the
# X display's one clipboard and take the x_clipboard resource lock.
#
# Set by the caller: OMBRIX_SUITES_PROGRAM, OMBRIX_SUITES_PREFIX,
# OMBRIX_SUITES_LIST (the saved list), OMBRIX_SUITES_ENVIRONMENT (a list),
# OMBRIX_SUITES_OWN_PROCESS (a list of suite names, maybe empty).

cmake_policy(PUSH)
cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...)

if(NOT EXISTS "${OMBRIX_SUITES_PROGRAM}")
  # Not built: one entry that fails, naming the program.
  add_test("${OMBRIX_SUITES_PREFIX}.NOT_BUILT" "${OMBRIX_SUITES_PROGRAM}")
  cmake_policy(POP)
  return()
endif()

if(NOT EXISTS "${OMBRIX_SUITES_LIST}" OR "${OMBRIX_SUITES_PROGRAM}" IS_NEWER_THAN "${OMBRIX_SUITES_LIST}")
  execute_process(COMMAND "${OMBRIX_SUITES_PROGRAM}" --gtest_list_tests
                  OUTPUT_VARIABLE _ombrix_out ERROR_VARIABLE _ombrix_err RESULT_VARIABLE _ombrix_rc TIMEOUT 120)
  if(NOT _ombrix_rc EQUAL 0)
    message(FATAL_ERROR "${OMBRIX_SUITES_PROGRAM} --gtest_list_tests failed (${_ombrix_rc}):\n${_ombrix_err}")
  endif()
  # A suite line is its name and a dot at the start of a line, maybe followed by
  # "  # TypeParam = ..."; its tests follow, indented, each maybe with a comment.
  string(REPLACE ";" "," _ombrix_out "${_ombrix_out}")
  string(REPLACE "[" "(" _ombrix_out "${_ombrix_out}")
  string(REPLACE "]" ")" _ombrix_out "${_ombrix_out}")
  string(REPLACE "\n" ";" _ombrix_lines "${_ombrix_out}")
  set(_ombrix_suites "")
  set(_ombrix_tests "")
  set(_ombrix_suite "")
  foreach(_ombrix_line IN LISTS _ombrix_lines)
    if(_ombrix_line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
      set(_ombrix_suite "${CMAKE_MATCH_1}")
      if(NOT _ombrix_suite MATCHES "^DISABLED_")
        list(APPEND _ombrix_suites "${_ombrix_suite}")
      endif()
    elseif(_ombrix_line MATCHES "^  ([A-Za-z0-9_/]+)( |$)" AND NOT _ombrix_suite STREQUAL "")
      set(_ombrix_test "${CMAKE_MATCH_1}")
      if(NOT _ombrix_test MATCHES "^DISABLED_")
        list(APPEND _ombrix_tests "${_ombrix_suite}.${_ombrix_test}")
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _ombrix_suites)
  file(WRITE "${OMBRIX_SUITES_LIST}" "set(_ombrix_suites [==[${_ombrix_suites}]==])\n"
                                     "set(_ombrix_tests [==[${_ombrix_tests}]==])\n")
endif()

include("${OMBRIX_SUITES_LIST}")
set(_ombrix_entries "")
# Instances of a parameterized suite ("Prefix/Suite") are the long table-driven
# scenarios: they run a test to a process too, side by side.
foreach(_ombrix_suite IN LISTS _ombrix_suites)
  if(NOT _ombrix_suite IN_LIST OMBRIX_SUITES_OWN_PROCESS AND NOT _ombrix_suite MATCHES "/")
    list(APPEND _ombrix_entries "${_ombrix_suite}.*")
  endif()
endforeach()
foreach(_ombrix_test IN LISTS _ombrix_tests)
  string(REGEX REPLACE "\\..*$" "" _ombrix_suite "${_ombrix_test}")
  if(_ombrix_suite IN_LIST OMBRIX_SUITES_OWN_PROCESS OR _ombrix_suite MATCHES "/")
    list(APPEND _ombrix_entries "${_ombrix_test}")
  endif()
endforeach()
foreach(_ombrix_filter IN LISTS _ombrix_entries)
  string(REGEX REPLACE "\\.\\*$" "" _ombrix_name "${OMBRIX_SUITES_PREFIX}.${_ombrix_filter}")
  string(REGEX REPLACE "\\..*$" "" _ombrix_suite "${_ombrix_filter}")
  add_test("${_ombrix_name}" "${OMBRIX_SUITES_PROGRAM}" "--gtest_filter=${_ombrix_filter}")
  set_tests_properties("${_ombrix_name}" PROPERTIES ENVIRONMENT "${OMBRIX_SUITES_ENVIRONMENT}")
  if(_ombrix_suite MATCHES "XClipboard$")
    set_tests_properties("${_ombrix_name}" PROPERTIES RESOURCE_LOCK x_clipboard)
  endif()
endforeach()

cmake_policy(POP)
