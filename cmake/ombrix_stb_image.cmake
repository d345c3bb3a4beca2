# ombrix_stb_replace(<var> <from> <to> <count>): in <var>, <from> must occur <count> times.
function(ombrix_stb_replace var from to count)
  string(LENGTH "${${var}}" _before)
  string(REPLACE "${from}" "" _without "${${var}}")
  string(LENGTH "${_without}" _after)
  string(LENGTH "${from}" _len)
  math(EXPR _found "(${_before} - ${_after}) / ${_len}")
  if(NOT _found EQUAL count)
    message(FATAL_ERROR "${OMBRIX_STB_IMAGE_H}: expected ${count} of \"${from}\", found ${_found}; "
                        "this stb release needs its JPEG bit reader looked at again (cmake/ombrix_stb_image.cmake)")
  endif()
  string(REPLACE "${from}" "${to}" _replaced "${${var}}")
  set(${var} "${_replaced}" PARENT_SCOPE)
endfunction()

# ombrix_stb_image_bounded(<out_dir>): writes <out_dir>/stb_image_bounded.h, the
# system's stb_image.h with its JPEG bit reader kept from running out of bits.
#
# On entropy data cut by a marker, the packaged decoder takes more bits than it
# holds: its bit count goes negative and its next refill shifts by 32 or more
# (undefined; in practice wrong bits). Each change below makes the reader stop
# where the bits end, as later stb releases do: a read past them gives zeros, a
# code longer than what is left fails the decode. A header without one of the
# places named here stops the configuration, so a new stb is looked at again.
function(ombrix_stb_image_bounded out_dir)
  find_file(OMBRIX_STB_IMAGE_H stb/stb_image.h REQUIRED)
  file(READ "${OMBRIX_STB_IMAGE_H}" _h)

  # Reads of n raw bits: none past the end of the entropy data.
  ombrix_stb_replace(_h "   if (j->code_bits < n) stbi__grow_buffer_unsafe(j);\n"
                     "   if (j->code_bits < n) stbi__grow_buffer_unsafe(j);\n   if (j->code_bits < n) return 0;\n" 2)
  ombrix_stb_replace(_h "   if (j->code_bits < 1) stbi__grow_buffer_unsafe(j);\n"
                     "   if (j->code_bits < 1) stbi__grow_buffer_unsafe(j);\n   if (j->code_bits < 1) return 0;\n" 1)
  # A code the table does not hold.
  ombrix_stb_replace(_h "      j->code_bits -= 16;\n      return -1;"
                     "      j->code_bits = 0;\n      return -1;" 1)
  # The AC fast path takes a whole code and its value at once.
  ombrix_stb_replace(_h "         j->code_buffer <<= s;\n         j->code_bits -= s;\n"
                     "         if (s > j->code_bits) return stbi__err(\"bad huffman code\",\"Corrupt JPEG\");\n         j->code_buffer <<= s;\n         j->code_bits -= s;\n" 1)
  ombrix_stb_replace(_h "            j->code_buffer <<= s;\n            j->code_bits -= s;\n"
                     "            if (s > j->code_bits) return stbi__err(\"bad huffman code\",\"Corrupt JPEG\");\n            j->code_buffer <<= s;\n            j->code_bits -= s;\n" 1)

  set(_out "${out_dir}/stb_image_bounded.h")
  set(_text "// Written by cmake/ombrix_stb_image.cmake from ${OMBRIX_STB_IMAGE_H}.\n${_h}")
  if(EXISTS "${_out}")
    file(READ "${_out}" _old)
  endif()
  if(NOT "${_old}" STREQUAL "${_text}")
    file(WRITE "${_out}" "${_text}")
  endif()
  # This script is an include, so CMake already reruns when it changes.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OMBRIX_STB_IMAGE_H}")
endfunction()
