# SPDX-License-Identifier: Apache-2.0
# Runs display_chain once (or twice) and checks what it leaves behind.
#   PROGRAM  the program       DIR     its working directory (emptied first
#   MODE     picture, same_picture,    unless KEEP_DIR)
#            comparer (checks COMPARE itself),
#            success, written, refusal, piped (the picture to
#            /dev/stdout through a pipe), signal (ended by a signal while it
#            writes) or relinked (--output made a link to the --save-frame
#            file while the program runs)
#   ARGS     its arguments, separated by "|"; {empty} stands for an empty
#            argument (which a CMake list cannot hold)
#   EXPECT   success: a regular expression its standard output must match;
#            refusal: text its standard error must hold; written: text its
#            standard error must hold (a warning), or nothing on it if empty
#   STATUS   refusal: the exit status it must have (else 1 or 2 will do)
#   WIDTH, HEIGHT  the picture's expected size (picture; written, where they
#            default to 360 x 300)
#   COMPARE  picture: compare_png, which compares two PNGs pixel for pixel
#   REFERENCE  picture: the PNG the picture must equal, pixel for pixel
#   KERNEL_CAPS, THREAD_COUNTS  picture: values of ECHO_PROCESSING_MAX_ISA and
#            of --threads, separated by "|": the picture is made again under
#            each pair and must equal the first one, pixel for pixel
#   PNG      written: where the picture must be, relative to DIR (none if empty)
#   KEEP     written: "test" flags and paths that must still hold after the
#            run, e.g. "L:latest.png|p:pipe.png" (a link, a FIFO)
#   READ_FIFO  written: a FIFO copied to from_fifo.png while the program runs
#   SETUP    what is made before the run, separated by "|" (see below)
#   MODE_OF  written: "file:mode", the permissions (octal) the file must have
#   UNCHANGED  written: files, separated by "|", that must still hold "an
#            older picture" after the run
#   AS_OTHER_USER  refusal: run as an unprivileged user when run as root (a
#            directory's permissions do not bind root)
#   SIGNAL   signal: TERM or INT, sent to the test build (HELD_PROGRAM) while
#            it holds its first temporary file
#   HELD_PROGRAM  the test build of display_chain that DISPLAY_CHAIN_HOLD
#            holds at its first fsync (hold_before_sync.cpp)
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
  elseif(item STREQUAL "private_picture") # picture.png, mode 600, and a hard link to it
    file(WRITE "${DIR}/picture.png" "an older picture")
    file(CHMOD "${DIR}/picture.png" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(CREATE_LINK "${DIR}/picture.png" "${DIR}/other_link.png")
  elseif(item STREQUAL "read_only_directory") # ro/picture.png writable by all, in ro/ of mode 555
    file(MAKE_DIRECTORY "${DIR}/ro")
    file(WRITE "${DIR}/ro/picture.png" "an older picture")
    file(CHMOD "${DIR}/ro/picture.png" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ GROUP_WRITE
         WORLD_READ WORLD_WRITE)
    file(CHMOD "${DIR}/ro" PERMISSIONS OWNER_READ OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
         WORLD_READ WORLD_EXECUTE)
  elseif(item STREQUAL "full_device")
    # "full": a device that is always full, of this directory's own where one
    # can be made, else a link to /dev/full (written in place, never replaced).
    execute_process(COMMAND mknod full c 1 7 WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE made
                    OUTPUT_QUIET ERROR_QUIET)
    if(NOT made EQUAL 0)
      execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(uid EQUAL 0 OR NOT EXISTS /dev/full)
        message("SKIPPED: no device that is always full can be made or reached here")
        return()
      endif()
      file(CREATE_LINK /dev/full "${DIR}/full" SYMBOLIC)
    endif()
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
  if("{empty}" IN_LIST ARGN)
    # A shell puts the empty arguments back (no ";" in the script: it would
    # split the command list).
    set(command sh -c [[
      for argument
      do
        shift
        if [ "$argument" = "{empty}" ]
        then set -- "$@" ""
        else set -- "$@" "$argument"
        fi
      done
      exec "$0" "$@"
    ]] ${command})
  endif()
  if(AS_OTHER_USER)
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(uid EQUAL 0)
      find_program(setpriv setpriv)
      if(NOT setpriv)
        message("SKIPPED: root, and no setpriv to run as another user")
        set(skipped ON PARENT_SCOPE)
        return()
      endif()
      set(command "${setpriv}" --reuid=65534 --regid=65534 --clear-groups ${command})
      # A program linked to the project's shared libraries finds them in the
      # build tree, which that user may not be allowed to reach (a private
      # checkout): the loader then fails with 127 before the program runs.
      execute_process(COMMAND ${command} --help RESULT_VARIABLE probe OUTPUT_QUIET ERROR_QUIET)
      if(probe EQUAL 127)
        message("SKIPPED: the other user cannot load the program's libraries from this build tree")
        set(skipped ON PARENT_SCOPE)
        return()
      endif()
    endif()
  endif()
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
  string(REPLACE "{empty}" [[""]] shown "${shown}")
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

# The files of UNCHANGED still hold what the set-up wrote.
function(check_unchanged)
  string(REPLACE "|" ";" files "${UNCHANGED}")
  foreach(name IN LISTS files)
    file(READ "${DIR}/${name}" kept)
    if(NOT kept STREQUAL "an older picture")
      message(FATAL_ERROR "${name} was changed")
    endif()
  endforeach()
endfunction()

# Runs the test build, held at its first temporary file (hold_before_sync.cpp),
# and a second program that waits for the hold, lists the directory into
# during.txt and runs the script `act`, with the process id in $pid. Bounded:
# the hold ends by itself, and the whole is ended after 120 s.
function(run_held act)
  set(ENV{DISPLAY_CHAIN_HOLD} 1)
  set(waiter [[
    i=0
    while [ ! -s held ] && [ $i -lt 600 ]
    do
      sleep 0.1
      i=$((i + 1))
    done
    if [ ! -s held ]
    then
      echo "the program was never held" >&2
      exit 3
    fi
    pid=$(cat held)
    ls -a > during.txt
  ]])
  execute_process(COMMAND "${HELD_PROGRAM}" ${args}
                  COMMAND sh -c "${waiter}${act}" "${SIGNAL}"
                  WORKING_DIRECTORY "${DIR}" TIMEOUT 120
                  RESULTS_VARIABLE results OUTPUT_VARIABLE out ERROR_VARIABLE err)
  unset(ENV{DISPLAY_CHAIN_HOLD})
  list(JOIN args " " shown)
  message("$ display_chain ${shown} (held)\n${out}${err}status: ${results}")
  file(READ "${DIR}/during.txt" during)
  if(NOT during MATCHES "\n\\.dc")
    message(FATAL_ERROR "no temporary file while the program was held:\n${during}")
  endif()
  set(results "${results}" PARENT_SCOPE)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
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

# Compares two PNGs pixel for pixel with COMPARE (relative names are in DIR);
# `result` is set true when they are the same.
function(compare_pictures expected actual result)
  execute_process(COMMAND "${COMPARE}" "${expected}" "${actual}" WORKING_DIRECTORY "${DIR}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc MATCHES "^[01]$")
    message(FATAL_ERROR "cannot compare ${actual} with ${expected}: ${err}")
  endif()
  if(rc EQUAL 1)
    message("${out}")
    set(${result} OFF PARENT_SCOPE)
  else()
    set(${result} ON PARENT_SCOPE)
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
  set(different "")
  if(REFERENCE)
    compare_pictures("${REFERENCE}" display_chain.png same)
    if(NOT same)
      list(APPEND different "the defaults: the picture is not ${REFERENCE} (if the change is meant, copy ${DIR}/display_chain.png there)")
    endif()
  endif()
  # The same picture under every kernel set and thread count. The kernel set
  # in use is checked against the cap, so that a cap that did not take
  # effect cannot pass unnoticed.
  string(REPLACE "|" ";" caps "${KERNEL_CAPS}")
  string(REPLACE "|" ";" thread_counts "${THREAD_COUNTS}")
  set(order SSE2 AVX2 AVX512)
  set(sets_run "")
  foreach(cap IN LISTS caps)
    string(TOUPPER "${cap}" cap_name)
    list(FIND order "${cap_name}" cap_rank)
    foreach(threads IN LISTS thread_counts)
      set(run "ECHO_PROCESSING_MAX_ISA=${cap} --threads ${threads}")
      set(ENV{ECHO_PROCESSING_MAX_ISA} "${cap}")
      execute_process(COMMAND "${PROGRAM}" ${args} --threads ${threads} --output run.png
                      WORKING_DIRECTORY "${DIR}"
                      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
      unset(ENV{ECHO_PROCESSING_MAX_ISA})
      if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
        message(FATAL_ERROR "${run}: status ${rc}\n${out}${err}")
      endif()
      if(NOT out MATCHES "image processing: ([A-Z0-9]+) kernels, ${threads} threads? a stage")
        message(FATAL_ERROR "${run}: no kernel set or thread count in the summary\n${out}")
      endif()
      set(used "${CMAKE_MATCH_1}")
      list(FIND order "${used}" used_rank)
      if(used_rank EQUAL -1 OR used_rank GREATER cap_rank)
        message(FATAL_ERROR "${run}: the ${used} kernels ran, above the cap")
      endif()
      list(APPEND sets_run ${used})
      compare_pictures(display_chain.png run.png same)
      if(same)
        message("${run}: ${used} kernels, the same picture")
        file(REMOVE "${DIR}/run.png")
      else()
        # Kept for a look.
        file(RENAME "${DIR}/run.png" "${DIR}/run_${cap}_${threads}.png")
        list(APPEND different "${run} (run_${cap}_${threads}.png)")
      endif()
    endforeach()
  endforeach()
  if(sets_run)
    list(REMOVE_DUPLICATES sets_run)
    list(JOIN sets_run ", " sets_run)
    message("kernel sets run: ${sets_run}")
  endif()
  if(different)
    list(JOIN different "\n  " different)
    message(FATAL_ERROR "the picture differs under:\n  ${different}")
  endif()
elseif(MODE STREQUAL "comparer")
  # COMPARE itself: a comparer that found every picture the same would let
  # the picture test pass whatever the example drew.
  run_program(--output a.png)
  run_program(--output a_again.png)
  run_program(--filter none --output unfiltered.png)
  run_program(--width 97 --height 41 --output small.png)
  file(WRITE "${DIR}/not_a.png" "an older picture")
  # expected, actual, status, what it prints ("|" for ";")
  set(cases
      "a.png|a_again.png|0|the same 360 x 300 pixels (gray, 8 bits)"
      "a.png|unfiltered.png|1|pixels differ, by up to"
      "a.png|small.png|1|a.png is 360 x 300 (gray, 8 bits), small.png is 97 x 41 (gray, 8 bits)"
      "a.png|not_a.png|2|compare_png: cannot read not_a.png")
  foreach(case IN LISTS cases)
    string(REPLACE "|" ";" case "${case}")
    list(GET case 0 expected)
    list(GET case 1 actual)
    list(GET case 2 status)
    list(GET case 3 text)
    execute_process(COMMAND "${COMPARE}" ${expected} ${actual} WORKING_DIRECTORY "${DIR}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    message("$ compare_png ${expected} ${actual}\n${out}${err}status: ${rc}")
    string(FIND "${out}${err}" "${text}" at)
    if(NOT rc STREQUAL status OR at EQUAL -1)
      message(FATAL_ERROR "expected status ${status} and: ${text}")
    endif()
  endforeach()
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
  if(MODE_OF)
    string(REGEX MATCH "^(.*):([0-7]+)$" item "${MODE_OF}")
    execute_process(COMMAND stat -c %a "${CMAKE_MATCH_1}" WORKING_DIRECTORY "${DIR}"
                    OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT mode STREQUAL CMAKE_MATCH_2)
      message(FATAL_ERROR "${CMAKE_MATCH_1} has the permissions ${mode}, not ${CMAKE_MATCH_2}")
    endif()
  endif()
  check_unchanged()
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
  if(EXISTS "${DIR}/ro")
    # Writable again, so that the next run can empty the directory.
    file(CHMOD "${DIR}/ro" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    file(GLOB leftovers "${DIR}/ro/.dc*")
    file(READ "${DIR}/ro/picture.png" kept)
    if(leftovers OR NOT kept STREQUAL "an older picture")
      message(FATAL_ERROR "the refused write changed ro/: ${leftovers}")
    endif()
  endif()
  if(skipped)
    return()
  endif()
  if(DEFINED STATUS)
    if(NOT rc STREQUAL STATUS)
      message(FATAL_ERROR "expected status ${STATUS}, got: ${rc}")
    endif()
  elseif(NOT rc MATCHES "^[12]$")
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
elseif(MODE STREQUAL "piped")
  # The picture and the summary both go through the pipe into piped.out.
  execute_process(COMMAND sh -c [[
      { "$0" "$@"
        echo $? > status
      } | cat > piped.out
    ]] "${PROGRAM}" ${args}
    WORKING_DIRECTORY "${DIR}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(READ "${DIR}/status" status)
  string(STRIP "${status}" status)
  message("$ display_chain ${ARGS} | cat > piped.out\n${err}status: ${status}")
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "expected status 0 and nothing on standard error")
  endif()
  check_png("${DIR}/piped.out" 360 300)
  check_no_leftovers()
elseif(MODE STREQUAL "signal")
  # SIGINT stays ignored in a program started with it ignored: the test is
  # then skipped (and the program ended with SIGTERM).
  run_held([=[
    sig=$0
    ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$pid/status)
    if [ "$sig" = INT ] && [ $((0x$ignored & 2)) -ne 0 ]
    then
      echo "SKIPPED: SIGINT is ignored here"
      sig=TERM
    fi
    kill -$sig $pid
  ]=])
  if(out MATCHES "SKIPPED:")
    message("SKIPPED: SIGINT is ignored here")
    return()
  endif()
  list(GET results 0 status)
  if(status EQUAL 0 OR out MATCHES "wrote ")
    message(FATAL_ERROR "the program was not ended by the signal")
  endif()
  check_no_leftovers()
  file(GLOB written LIST_DIRECTORIES false "${DIR}/*.png" "${DIR}/*.raw")
  if(written)
    message(FATAL_ERROR "a file was written although the program was ended: ${written}")
  endif()
elseif(MODE STREQUAL "relinked")
  # While the frame is written, picture.png becomes a link to it.
  run_held([[
    ln -s frame.raw picture.png
    rm held
  ]])
  list(GET results 0 status)
  if(NOT status EQUAL 1)
    message(FATAL_ERROR "expected status 1, got: ${status}")
  endif()
  string(FIND "${err}" "${EXPECT}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the message on standard error does not say: ${EXPECT}")
  endif()
  file(SIZE "${DIR}/frame.raw" size)
  file(READ "${DIR}/frame.raw" head LIMIT 4 HEX)
  if(NOT size EQUAL 524288 OR head STREQUAL "89504e47")
    message(FATAL_ERROR "the frame was overwritten: ${size} bytes starting with ${head}")
  endif()
  check_no_leftovers()
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
