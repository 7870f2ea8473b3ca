# libFuzzer targets. libFuzzer comes with clang, not with the g++ of the main
# build, so a fuzzer is built by calling clang++ directly, and only where a
# probe program links with -fsanitize=fuzzer (BRENVIK_FUZZ_OK).
#
#   brenvik_add_fuzzer(NAME
#     SOURCES file...          the fuzz target and what it tests
#     [INCLUDES dir...]        include directories
#     [DEFINITIONS def...]     preprocessor definitions (NAME or NAME=VALUE)
#     [DEPENDS file...]        headers whose change rebuilds the fuzzer
#     TEST test-name SECONDS n | RUNS n  [TIMEOUT s]
#     [OPTIONS option...]      more libFuzzer options (-max_len=...)
#     [SEEDS dir...])          corpora only read
#
# builds ${CMAKE_CURRENT_BINARY_DIR}/NAME (target NAME, part of `all`) and
# adds the CTest test: a run of n seconds, or of n inputs, that any crash,
# leak or sanitizer report fails. New inputs go to NAME_corpus in the build folder, crash
# inputs beside it as NAME_crash-*.
set(BRENVIK_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
find_program(BRENVIK_CLANGXX NAMES clang++ clang++-14)
set(BRENVIK_FUZZ_OK FALSE)
if(BRENVIK_CLANGXX)
  set(probe_src ${CMAKE_BINARY_DIR}/fuzz_probe.cpp)
  file(WRITE ${probe_src}
    "#include <stddef.h>\n#include <stdint.h>\n"
    "extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t *, size_t) { return 0; }\n")
  execute_process(
    COMMAND ${BRENVIK_CLANGXX} ${BRENVIK_FUZZ_FLAGS} ${probe_src} -o ${CMAKE_BINARY_DIR}/fuzz_probe
    RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(BRENVIK_FUZZ_OK TRUE)
  endif()
endif()
if(NOT BRENVIK_FUZZ_OK)
  message(STATUS "clang++ with libFuzzer not found: the fuzzers are not built")
endif()

function(brenvik_add_fuzzer name)
  cmake_parse_arguments(PARSE_ARGV 1 fz "" "TEST;SECONDS;RUNS;TIMEOUT"
    "SOURCES;INCLUDES;DEFINITIONS;DEPENDS;OPTIONS;SEEDS")
  if(NOT fz_SOURCES OR NOT fz_TEST OR (NOT fz_SECONDS AND NOT fz_RUNS))
    message(FATAL_ERROR "brenvik_add_fuzzer(${name}): SOURCES, TEST and SECONDS or RUNS are needed")
  endif()
  if(fz_SECONDS)
    set(bound -max_total_time=${fz_SECONDS})
  else()
    set(bound -runs=${fz_RUNS})
  endif()
  if(NOT BRENVIK_FUZZ_OK)
    return()
  endif()
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name})
  list(TRANSFORM fz_INCLUDES PREPEND -I)
  list(TRANSFORM fz_DEFINITIONS PREPEND -D)
  add_custom_command(
    OUTPUT ${bin}
    COMMAND ${BRENVIK_CLANGXX} -std=c++17 -O1 -g -Wall -Wextra -Werror ${BRENVIK_FUZZ_FLAGS}
            ${fz_DEFINITIONS} ${fz_INCLUDES} ${fz_SOURCES} -o ${bin}
    DEPENDS ${fz_SOURCES} ${fz_DEPENDS}
    COMMENT "Building the fuzzer ${name} with clang++ and libFuzzer"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${bin})

  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${fz_TEST}
    COMMAND ${bin} ${bound} ${fz_OPTIONS}
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}_crash- ${corpus} ${fz_SEEDS})
  if(fz_TIMEOUT)
    set_tests_properties(${fz_TEST} PROPERTIES TIMEOUT ${fz_TIMEOUT})
  endif()
endfunction()
