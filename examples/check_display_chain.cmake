# Runs display_chain once (or twice) and checks what it leaves behind.
#   PROGRAM  the program       DIR     its working directory (emptied first
#   MODE     picture, same_picture,    unless KEEP_DIR)
#            success, written or refusal
#   ARGS     its arguments, separated by "|"
#   EXPECT   success: a regular expression its standard output must match;
#            refusal: text its standard error must hold; written: text its
#            standard error must hold (a warning), or nothing on it if empty
#   WIDTH, HEIGHT  the picture's expected size (picture; written, where they
#            default to 360 x 300)
#   PNG      written: where the picture must be, relative to DIR (none if empty)
#   KEEP     written: "test" flags and paths that must still hold after the
#            run, e.g. "L:latest.png|p:pipe.png" (a link, a FIFO)
#   READ_FIFO  written: a FIFO copied to from_fifo.png while the program runs
#   SETUP    what is made before the run, separated by "|" (see below)
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" args "${ARGS}")
if(NOT KEEP_DIR)
  file(REMOVE_RECURSE "${DIR}")
endif()
file(MAKE_DIRECTORY "${DIR}")

# Raw float32 samples in the machine's byte order (little-endian here), as
# octal escapes for printf.
set(raw_zero "\\000\\000\\000\\000")
set(raw_plus_infinity "\\000\\000\\200\\177")
set(raw_minus_infinity "\\000\\000\\200\\377")
set(raw_not_a_number "\\000\\000\\300\\177")
function(write_raw name)
  list(JOIN ARGN "" bytes)
  execute_process(COMMAND printf "${bytes}" OUTPUT_FILE "${DIR}/${name}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

string(REPLACE "|" ";" setup "${SETUP}")
foreach(item IN LISTS setup)
  if(item STREQUAL "short_raw")
    file(WRITE "${DIR}/short.raw" "abc")
  elseif(item STREQUAL "zero_raw")
    execute_process(COMMAND head -c 16 /dev/zero OUTPUT_FILE "${DIR}/zero.raw" COMMAND_ERROR_IS_FATAL ANY)
  elseif(item STREQUAL "infinite_raw") # 2 x 2 samples of +infinity
    write_raw(infinite.raw ${raw_plus_infinity} ${raw_plus_infinity} ${raw_plus_infinity}
              ${raw_plus_infinity})
  elseif(item STREQUAL "mixed_raw") # 0, +infinity, not a number, -infinity
    write_raw(mixed.raw ${raw_zero} ${raw_plus_infinity} ${raw_not_a_number} ${raw_minus_infinity})
  elseif(item STREQUAL "output_directory")
    file(MAKE_DIRECTORY "${DIR}/picture.png")
  elseif(item STREQUAL "input_directory")
    file(MAKE_DIRECTORY "${DIR}/frame.raw")
  elseif(item STREQUAL "subdirectory")
    file(MAKE_DIRECTORY "${DIR}/sub")
  elseif(item STREQUAL "output_symlink") # latest.png -> an older picture in pictures/
    file(MAKE_DIRECTORY "${DIR}/pictures")
    file(WRITE "${DIR}/pictures/picture.png" "an older picture")
    file(CREATE_LINK pictures/picture.png "${DIR}/latest.png" SYMBOLIC)
  elseif(item STREQUAL "dangling_symlink") # latest.png -> a picture still to be made
    file(MAKE_DIRECTORY "${DIR}/pictures")
    file(CREATE_LINK pictures/picture.png "${DIR}/latest.png" SYMBOLIC)
  elseif(item STREQUAL "hard_link") # frame.raw and frame.out: one empty file
    file(WRITE "${DIR}/frame.raw" "")
    file(CREATE_LINK "${DIR}/frame.raw" "${DIR}/frame.out")
  elseif(item STREQUAL "frame_symlink") # frame.out -> frame.raw, not made yet
    file(CREATE_LINK frame.raw "${DIR}/frame.out" SYMBOLIC)
  elseif(item STREQUAL "fifo")
    execute_process(COMMAND mkfifo pipe.png WORKING_DIRECTORY "${DIR}" COMMAND_ERROR_IS_FATAL ANY)
  elseif(item STREQUAL "null_device")
    # "null": a null device of this directory's own where one can be made
    # (a program that replaced it instead harms nothing outside), else a link
    # to /dev/null, which only root could replace.
    execute_process(COMMAND mknod null c 1 3 WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE made
                    OUTPUT_QUIET ERROR_QUIET)
    if(NOT made EQUAL 0)
      execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(uid EQUAL 0)
        message("SKIPPED: root without the right to make a device; /dev/null is not risked")
        return()
      endif()
      file(CREATE_LINK /dev/null "${DIR}/null" SYMBOLIC)
    endif()
  elseif(item)
    message(FATAL_ERROR "unknown SETUP ${item}")
  endif()
endforeach()

function(run_program)
  set(command "${PROGRAM}" ${ARGN})
  if(READ_FIFO)
    # A reader copies the FIFO while the program writes it. Afterwards the
    # reader is released if the program never opened the FIFO, or ended if
    # the FIFO was replaced (it would wait for ever on the old one). No ";" in
    # the script: it would split the command list.
    set(command sh -c [[
      cat "$0" > from_fifo.png & reader=$!
      "$@"
      status=$?
      if [ -p "$0" ]
      then : 3<>"$0"
      else kill $reader
      fi
      wait $reader
      exit $status
    ]] "${READ_FIFO}" ${command})
  endif()
  execute_process(COMMAND ${command}
                  WORKING_DIRECTORY "${DIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  list(JOIN ARGN " " shown)
  message("$ display_chain ${shown}\n${out}${err}status: ${rc}")
  set(rc "${rc}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()

# No temporary file of the atomic writes may stay behind.
function(check_no_leftovers)
  file(GLOB leftovers "${DIR}/.dc*" "${DIR}/pictures/.dc*")
  if(leftovers)
    message(FATAL_ERROR "temporary files left behind: ${leftovers}")
  endif()
endfunction()

# A PNG file: its signature, then the IHDR chunk with the given size.
function(check_png file width height)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "no picture at ${file}")
  endif()
  file(READ "${file}" head LIMIT 24 HEX)
  set(size "")
  foreach(n IN ITEMS ${width} ${height})
    math(EXPR n "${n}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${n}" 2 -1 n)
    string(LENGTH "${n}" digits)
    math(EXPR pad "8 - ${digits}")
    string(REPEAT "0" ${pad} zeros)
    string(APPEND size "${zeros}${n}")
  endforeach()
  string(TOLOWER "89504e470d0a1a0a0000000d49484452${size}" expected)
  if(NOT head STREQUAL expected)
    message(FATAL_ERROR "${file} is not a ${width} x ${height} PNG: starts with ${head}")
  endif()
endfunction()

if(MODE STREQUAL "picture")
  file(REMOVE "${DIR}/display_chain.png")
  run_program(${args})
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "display_chain failed")
  endif()
  if(NOT err STREQUAL "")
    message(FATAL_ERROR "a picture of the phantom drew warnings")
  endif()
  file(REAL_PATH "${DIR}" real_dir)
  string(FIND "${out}" "wrote ${real_dir}/display_chain.png\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "display_chain did not say where it wrote the picture")
  endif()
  check_png("${DIR}/display_chain.png" ${WIDTH} ${HEIGHT})
  check_no_leftovers()
elseif(MODE STREQUAL "same_picture")
  run_program(${args} --save-frame frame.raw --output phantom.png --threads 1)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "display_chain failed on the phantom")
  endif()
  list(FIND args --lines i)
  math(EXPR i "${i} + 1")
  list(GET args ${i} lines)
  list(FIND args --samples i)
  math(EXPR i "${i} + 1")
  list(GET args ${i} samples)
  run_program(--input frame.raw --lines ${lines} --samples ${samples} --output raw.png --threads 7)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "display_chain failed on the saved frame")
  endif()
  file(SIZE "${DIR}/frame.raw" size)
  math(EXPR expected_size "${lines} * ${samples} * 4")
  if(NOT size EQUAL expected_size)
    message(FATAL_ERROR "the saved frame holds ${size} bytes, not ${expected_size}")
  endif()
  file(SHA256 "${DIR}/phantom.png" a)
  file(SHA256 "${DIR}/raw.png" b)
  if(NOT a STREQUAL b)
    message(FATAL_ERROR "the picture of the saved frame (7 threads) differs from the phantom's (1 thread)")
  endif()
  check_no_leftovers()
elseif(MODE STREQUAL "success")
  run_program(${args})
  if(NOT rc EQUAL 0 OR NOT out MATCHES "${EXPECT}")
    message(FATAL_ERROR "expected status 0 and output matching: ${EXPECT}")
  endif()
elseif(MODE STREQUAL "written")
  run_program(${args})
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\nwrote ")
    message(FATAL_ERROR "expected status 0 and a line saying what was written")
  endif()
  if(EXPECT STREQUAL "" AND NOT err STREQUAL "")
    message(FATAL_ERROR "expected nothing on standard error")
  endif()
  string(FIND "${err}" "${EXPECT}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the message on standard error does not say: ${EXPECT}")
  endif()
  if(NOT DEFINED WIDTH)
    set(WIDTH 360)
    set(HEIGHT 300)
  endif()
  if(NOT DEFINED PNG)
    set(PNG display_chain.png)
  endif()
  if(PNG)
    check_png("${DIR}/${PNG}" ${WIDTH} ${HEIGHT})
  endif()
  string(REPLACE "|" ";" keep "${KEEP}")
  foreach(item IN LISTS keep)
    string(REGEX MATCH "^(.):(.*)$" item "${item}")
    execute_process(COMMAND test -${CMAKE_MATCH_1} "${CMAKE_MATCH_2}" WORKING_DIRECTORY "${DIR}"
                    RESULT_VARIABLE kept)
    if(NOT kept EQUAL 0)
      message(FATAL_ERROR "${CMAKE_MATCH_2} no longer passes test -${CMAKE_MATCH_1}")
    endif()
  endforeach()
  check_no_leftovers()
elseif(MODE STREQUAL "refusal")
  run_program(${args})
  if(NOT rc MATCHES "^[12]$")
    message(FATAL_ERROR "expected status 1 or 2, got: ${rc}")
  endif()
  string(FIND "${err}" "${EXPECT}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the message on standard error does not say: ${EXPECT}")
  endif()
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "a refusal printed on standard output")
  endif()
  file(GLOB pictures LIST_DIRECTORIES false "${DIR}/*.png")
  if(pictures)
    message(FATAL_ERROR "a refusal left a picture: ${pictures}")
  endif()
  check_no_leftovers()
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
