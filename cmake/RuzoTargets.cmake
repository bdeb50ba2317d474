# Helpers shared by every layer's CMakeLists.

# Warnings for our own targets only. They stop the build where the project
# checks itself (the test build, CI and the benchmark build turn
# RUZO_WERROR on); a user's build, whose compiler may warn about things ours
# does not, goes on.
option(RUZO_WERROR "Treat warnings in our own targets as errors" OFF)

function(ruzo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(NOT RUZO_WERROR)
    return()
  endif()
  target_compile_options(${target} PRIVATE -Werror)
  # GCC 12's -Wrestrict misfires on inlined std::string concatenation at -O3
  # (GCC bug 105651); keep it a warning there.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-error=restrict)
  endif()
endfunction()

# ruzo_library(<layer> SOURCES ... DEPS ...): the library `ruzo_<layer>`,
# aliased `ruzo::<layer>`, whose headers are included as "<layer>/file.h".
function(ruzo_library layer)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(ruzo_${layer} STATIC ${ARG_SOURCES})
  add_library(ruzo::${layer} ALIAS ruzo_${layer})
  target_include_directories(ruzo_${layer} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ruzo_${layer} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  ruzo_warnings(ruzo_${layer})
endfunction()

# ruzo_test(<name> LABEL <label> SOURCES ... DEPS ... [SERIAL] [KILLS_BY_PATTERN]):
# one GoogleTest binary registered with CTest under the given label.
# Each test program runs in a network, processes and a /dev/shm of its own
# (tests/e2e/isolated.py): a port its stand-in servers pick cannot be taken
# by another process of the machine between the pick and the bind, and a
# process it ends by command line or port is one of its own. A program that
# ends processes so (KILLS_BY_PATTERN) runs alone only where the machine
# gives tests no processes of their own (RUZO_TESTS_OWN_PROCESSES).
find_program(RUZO_TEST_PYTHON3 python3)
set(RUZO_TESTS_OWN_PROCESSES OFF)
if(RUZO_TEST_PYTHON3)
  execute_process(COMMAND ${RUZO_TEST_PYTHON3} ${PROJECT_SOURCE_DIR}/tests/e2e/isolated.py --probe
                  RESULT_VARIABLE own_processes_probe OUTPUT_VARIABLE own_processes_refused
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(own_processes_probe EQUAL 0)
    set(RUZO_TESTS_OWN_PROCESSES ON)
  else()
    message(STATUS "Tests share the machine's processes (${own_processes_refused}): "
                   "those that end processes by command line or port run one at a time")
  endif()
endif()

function(ruzo_test name)
  cmake_parse_arguments(ARG "SERIAL;KILLS_BY_PATTERN" "LABEL;TIMEOUT;SHARDS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The trees CTest names in the environment, compiled in as well for a
  # binary started on its own (tests/test_paths.h).
  target_compile_definitions(${name} PRIVATE
    RUZO_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" RUZO_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  ruzo_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # The test's own limit is in its environment too (RUZO_TEST_TIMEOUT,
  # tests/test_paths.h), so a wait for a program's start can last as long
  # as the test may rather than a guess.
  # The environment list is passed as one quoted argument: inside ${props}
  # its ";" would split it into two property values.
  set(props LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL OR (ARG_KILLS_BY_PATTERN AND NOT RUZO_TESTS_OWN_PROCESSES))
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  set(command ${name})
  if(RUZO_TEST_PYTHON3)
    set(command ${RUZO_TEST_PYTHON3} ${PROJECT_SOURCE_DIR}/tests/e2e/isolated.py --exec
                $<TARGET_FILE:${name}>)
  endif()
  if(NOT ARG_SHARDS)
    add_test(NAME ${name} COMMAND ${command})
    set_tests_properties(${name} PROPERTIES ${props}
      ENVIRONMENT "RUZO_SOURCE_DIR=${PROJECT_SOURCE_DIR};RUZO_BINARY_DIR=${PROJECT_BINARY_DIR};RUZO_TEST_TIMEOUT=${ARG_TIMEOUT}")
    return()
  endif()
  # A long suite runs as SHARDS tests side by side, each taking every
  # SHARDS-th of its cases (GoogleTest's own sharding).
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${name}_${shard} COMMAND ${command})
    set_tests_properties(${name}_${shard} PROPERTIES ${props}
      ENVIRONMENT "RUZO_SOURCE_DIR=${PROJECT_SOURCE_DIR};RUZO_BINARY_DIR=${PROJECT_BINARY_DIR};RUZO_TEST_TIMEOUT=${ARG_TIMEOUT};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()
