# Fuzz targets, all built the same way.
#
# tav_fuzz_target(<name> SOURCES <files>... [DEPS <targets>...]
#                 CORPUS <seed folder> [STANDALONE <project sources>...])
#
# <files> define LLVMFuzzerTestOneInput. In every build <name> is also a
# plain program that replays the files and folders it is given (options
# starting with '-' are ignored), and CTest replays the seed corpus through
# it (<name>.corpus), so a target keeps compiling and its seeds keep
# passing with gcc too.
#
# With TAV_BUILD_FUZZERS (a clang build tree, see `make fuzz`) the whole
# tree carries the coverage probes, ASan and UBSan, <name> is the libFuzzer
# binary, and CTest also runs it for TAV_FUZZ_SHORT_SECONDS from its seeds
# (<name>.short). The target `fuzzers` builds them all, and
# <build>/fuzz_targets.txt lists "<name> <binary> <corpus>" for the runner.
#
# STANDALONE names the project sources the target needs besides its own
# (no library of the tree): in a gcc tree with clang installed such a target
# is also compiled with clang on the side and run briefly (<name>.short).

set(TAV_FUZZ_SHORT_SECONDS 5 CACHE STRING "Seconds each fuzz target runs inside the test suite")
set(TAV_FUZZ_FLAGS -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)

if(TAV_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TAV_BUILD_FUZZERS needs clang (CC=clang CXX=clang++)")
  endif()
  # Every library gets the probes, so the fuzzer sees its way through them.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
  set_property(GLOBAL PROPERTY TAV_FUZZ_LIST "")
else()
  find_program(TAV_CLANGXX NAMES clang++ clang++-14)
endif()

# A short libFuzzer run: new inputs go to a temporary folder, the seeds are
# only read.
function(_tav_fuzz_short_test name binary corpus)
  add_test(NAME ${name}.short
           COMMAND sh -c "d=$(mktemp -d) && \"$0\" -max_total_time=$1 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \"$d\" \"$2\"; r=$?; rm -rf \"$d\"; exit $r"
                   ${binary} ${TAV_FUZZ_SHORT_SECONDS} ${corpus})
  set_tests_properties(${name}.short PROPERTIES TIMEOUT 120)
endfunction()

function(tav_fuzz_target name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS;STANDALONE" ${ARGN})
  if(NOT ARG_CORPUS)
    message(FATAL_ERROR "tav_fuzz_target(${name}): CORPUS missing")
  endif()
  if(NOT IS_ABSOLUTE ${ARG_CORPUS})
    set(ARG_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
  endif()

  if(TAV_BUILD_FUZZERS)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${name})
    # -runs=0: every seed once, then stop.
    add_test(NAME ${name}.corpus COMMAND ${name} -runs=0 ${ARG_CORPUS})
    _tav_fuzz_short_test(${name} $<TARGET_FILE:${name}> ${ARG_CORPUS})
    # Tab-separated: the paths may hold blanks.
    set_property(GLOBAL APPEND PROPERTY TAV_FUZZ_LIST "${name}\t$<TARGET_FILE:${name}>\t${ARG_CORPUS}")
  else()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_test(NAME ${name}.corpus COMMAND ${name} ${ARG_CORPUS})
    if(TAV_CLANGXX AND ARG_STANDALONE AND NOT TAV_SANITIZE AND NOT TAV_TSAN)
      set(bin ${CMAKE_CURRENT_BINARY_DIR}/${name}_clang)
      set(srcs)
      foreach(s ${ARG_SOURCES})
        get_filename_component(abs ${s} ABSOLUTE)
        list(APPEND srcs ${abs})
      endforeach()
      foreach(s ${ARG_STANDALONE})
        list(APPEND srcs ${PROJECT_SOURCE_DIR}/${s})
      endforeach()
      add_custom_command(OUTPUT ${bin}
        COMMAND ${TAV_CLANGXX} -std=c++17 -g -O1 ${TAV_FUZZ_FLAGS} -I${PROJECT_SOURCE_DIR}
                ${srcs} -o ${bin}
        DEPENDS ${srcs}
        IMPLICIT_DEPENDS CXX ${srcs}
        COMMENT "Building the libFuzzer target ${name} with clang"
        # Each path one argument, whatever the checkout's path holds.
        VERBATIM)
      add_custom_target(${name}_clang ALL DEPENDS ${bin})
      _tav_fuzz_short_test(${name} ${bin} ${ARG_CORPUS})
    endif()
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
endfunction()

# The runner's list, written once every folder has declared its targets.
function(tav_fuzz_write_list)
  if(TAV_BUILD_FUZZERS)
    get_property(list GLOBAL PROPERTY TAV_FUZZ_LIST)
    string(REPLACE ";" "\n" text "${list}")
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${text}\n")
  endif()
endfunction()
