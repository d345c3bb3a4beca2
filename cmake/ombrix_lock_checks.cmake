# Run by ctest (cmake -P): compiles each case of a lock-misuse file with the
# thread-safety analysis as errors. Case 0 must compile; every other case must
# fail with its expected diagnostic, so a case that fails for another reason
# (a typo, a missing header) does not pass.
# -DCXX=compiler -DROOT=source root -DSOURCE=file -DCASES="n=regex;..."
foreach(v CXX ROOT SOURCE CASES)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "lock checks: ${v} not given")
  endif()
endforeach()
set(_flags -std=c++20 -fsyntax-only -I${ROOT} -Wthread-safety -Wthread-safety-beta -Werror)

execute_process(COMMAND ${CXX} ${_flags} -DLOCK_CASE=0 ${SOURCE} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out
                ERROR_VARIABLE _out)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "lock checks: the right use (case 0) does not compile:\n${_out}")
endif()

set(_failed 0)
foreach(_case IN LISTS CASES)
  string(FIND "${_case}" "=" _eq)
  string(SUBSTRING "${_case}" 0 ${_eq} _n)
  math(EXPR _start "${_eq} + 1")
  string(SUBSTRING "${_case}" ${_start} -1 _expect)
  execute_process(COMMAND ${CXX} ${_flags} -DLOCK_CASE=${_n} ${SOURCE} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out
                  ERROR_VARIABLE _out)
  if(_rc EQUAL 0)
    message(SEND_ERROR "lock checks: case ${_n} compiled; expected: ${_expect}")
    set(_failed 1)
  elseif(NOT _out MATCHES "${_expect}")
    message(SEND_ERROR "lock checks: case ${_n} failed without '${_expect}':\n${_out}")
    set(_failed 1)
  else()
    message(STATUS "case ${_n}: rejected as expected")
  endif()
endforeach()
if(_failed)
  message(FATAL_ERROR "lock checks failed")
endif()
