# Helpers shared by every folder of the build. Each folder owns its own CMakeLists.txt.

# wemlo_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK name])
# One test executable; every TEST() becomes its own ctest case named <name>.<Suite>.<Test>.
function(wemlo_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  if(WEMLO_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
  target_compile_definitions(${name} PRIVATE
    WEMLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" WEMLO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  # Tests that share something outside the process (one display and its window manager) name
  # it as a resource lock so that ctest never runs two of them at once.
  set(extra_properties)
  if(T_RESOURCE_LOCK)
    list(APPEND extra_properties RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Under an emulator (Wine) starting a program costs far more than a test case: the whole
    # program is one test, and its output names the case that failed.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      ${extra_properties})
  else()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ${extra_properties})
  endif()
endfunction()

# wemlo_add_fuzzer(<name> SOURCES ... [LIBS ...] [CORPUS dir] [OPTIONS -flag=value ...])
# With WEMLO_FUZZ (clang) the target is a libFuzzer binary that ctest -L fuzz runs for a bounded
# time, with OPTIONS added to libFuzzer's (a -max_len for inputs longer than its default, a -dict).
# A crash's input is kept beside the work folder as <name>-crash-<hash>. In every other build the
# same entry point is linked to a small driver that replays the seed corpus, so the harness cannot
# rot and the seeds stay regression tests.
add_custom_target(fuzzers)
function(wemlo_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS;OPTIONS" ${ARGN})
  if(WEMLO_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${name})
    set(work "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
    list(JOIN F_OPTIONS " " options)
    add_test(NAME fuzz.${name}
      COMMAND ${CMAKE_COMMAND} -E env
        sh -c "mkdir -p '${work}' && exec \"$0\" -max_total_time=${WEMLO_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix='${CMAKE_CURRENT_BINARY_DIR}/${name}-' ${options} '${work}' ${F_CORPUS}" $<TARGET_FILE:${name}>)
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 300)
  else()
    add_executable(${name} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/support")
    if(F_CORPUS)
      add_test(NAME fuzz-replay.${name} COMMAND ${name} ${F_CORPUS})
      set_tests_properties(fuzz-replay.${name} PROPERTIES LABELS unit TIMEOUT 120)
    endif()
  endif()
endfunction()

# wemlo_add_bench(<name> SOURCES ... [LIBS ...]): a Google Benchmark program; never run as a test.
function(wemlo_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    WEMLO_SOURCE_DIR="${PROJECT_SOURCE_DIR}" WEMLO_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()
