# One component = one folder = one static library, with its tests in tests/.
#
#   vesk_component(<target>
#     [SOURCES <file.cpp>...]
#     [DEPS <public link deps>...] [PRIVATE_DEPS <deps>...]
#     [TEST_DEPS <extra deps of the test binary>...]
#     [TEST_PROPERTIES <CTest properties of every test suite>...]
#     [TESTS_APART <test suites whose tests each run in a process of their own>...])
#
# Sources are the *.cpp files of the calling folder, or the SOURCES given
# (names in the calling folder), for a folder that builds a second library
# beside its first; tests are tests/*.cpp and
# become <target>_tests, each test suite a CTest test. Tests find the folder's
# tests/data through vesk::testing::test_data_dir() (tests/support/test_data.h),
# defined in a source generated per test program rather than a per-target -D,
# so that every test source compiles with the same definitions (what the
# shared precompiled header, VESK_PCH, needs).
function(vesk_component target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_PROPERTIES;TESTS_APART" ${ARGN})
  if(A_SOURCES)
    list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    vesk_fuzz_coverage(${target})
    vesk_reuse_pch(${target})
    vesk_unity(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${A_DEPS})
  endif()

  if(VESK_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      set(data_dir_source ${CMAKE_CURRENT_BINARY_DIR}/${target}_tests_data_dir.cpp)
      set(VESK_TEST_DATA_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/data)
      configure_file(${PROJECT_SOURCE_DIR}/tests/support/test_data_dir.cpp.in ${data_dir_source} @ONLY)
      add_executable(${target}_tests ${tests} ${data_dir_source})
      target_link_libraries(${target}_tests PRIVATE ${target} ${A_TEST_DEPS}
        vesk_test_support GTest::gtest GTest::gmock vesk_test_main)
      vesk_reuse_test_pch(${target}_tests)
      vesk_unity(${target}_tests)
      # GCC 12, optimizing, reports every coroutine frame's own operator
      # delete as mismatched with its operator new (a false report on Asio's
      # awaitable frames in the tests); with link-time optimisation the
      # report comes at link time, so the flag is given there too.
      target_compile_options(${target}_tests PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
      target_link_options(${target}_tests PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
      vesk_add_test_suites(${target}_tests APART ${A_TESTS_APART} PROPERTIES ${A_TEST_PROPERTIES})
    endif()
  endif()
endfunction()

# libFuzzer's coverage instrumentation (VESK_BUILD_FUZZERS) for a library:
# the fuzz targets are linked from the sanitizer test build's objects, so the
# libraries they link carry it, and the test programs, which link them
# without libFuzzer, leave it unused. Only libraries: the test sources, the
# larger and slower half of the build, are not fuzzed and would compile a
# fifth slower with it.
function(vesk_fuzz_coverage target)
  if(VESK_BUILD_FUZZERS)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# The compile definitions that linking <targets> brings: their own and, link
# by link, those of the packages they link, as their package files declare
# them (a link used only at link time, $<LINK_ONLY:...>, brings none).
function(vesk_usage_definitions out)
  set(found)
  set(seen)
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue item)
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(definitions ${item} INTERFACE_COMPILE_DEFINITIONS)
    if(definitions)
      list(APPEND found ${definitions})
    endif()
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND queue ${links})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The precompiled headers of the sanitizer test build: Boost.Asio,
# Boost.JSON, spdlog and, in the tests, the test framework take most of a
# source's compile time there, and are parsed once instead of in every
# source. The libraries' header (cmake/vesk_pch.h) holds no test framework;
# the tests' (cmake/vesk_test_pch.h) adds it. Clang takes a header only
# where the language options match and no macro it was built with is missing
# or different, so every source is given the definitions that the header's
# packages bring, read from those packages' targets (a target's own extra -D
# is allowed); the test framework's come to every test program with its link.
# POSIX thread support, which only some packages turn on, is another language
# option the headers must share: every source is compiled with it. Off in
# every other build (GCC, ThreadSanitizer, release, bench): they keep each
# target's own flags.
function(vesk_add_pch)
  if(NOT VESK_PCH OR NOT VESK_BUILD_TESTS)
    return()
  endif()
  set(packages Boost::headers Boost::json spdlog::spdlog)
  set(test_packages GTest::gtest GTest::gmock)
  add_compile_options(-pthread)
  vesk_usage_definitions(definitions ${packages})
  add_compile_definitions(${definitions})
  add_library(vesk_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/vesk_pch.cpp)
  target_link_libraries(vesk_pch PRIVATE ${packages})
  target_precompile_headers(vesk_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/vesk_pch.h)
  vesk_fuzz_coverage(vesk_pch)
  add_library(vesk_test_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/vesk_pch.cpp)
  target_link_libraries(vesk_test_pch PRIVATE ${packages} ${test_packages})
  target_precompile_headers(vesk_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/vesk_test_pch.h)
endfunction()

# A library compiles with the libraries' precompiled header (VESK_PCH on).
function(vesk_reuse_pch target)
  if(TARGET vesk_pch)
    target_precompile_headers(${target} REUSE_FROM vesk_pch)
  endif()
endfunction()

# A test program, or a library of the tests, compiles with the tests'
# precompiled header (VESK_PCH on); it links the test framework.
function(vesk_reuse_test_pch target)
  if(TARGET vesk_test_pch)
    target_precompile_headers(${target} REUSE_FROM vesk_test_pch)
  endif()
endfunction()

# A program or library compiled a few sources at a time (VESK_UNITY on, the
# sanitizer test build): its sources instantiate the same templates (the
# runtime's awaitables, the doubles, the test framework, Asio and JSON) and
# each compiled them all again; together they compile in about half the
# time. A library source with an exception in scripts/path-rule.exceptions
# compiles alone: the check attributes each call by name to the source it is
# listed for, and reads a merged object as its members together, for which no
# exception holds.
function(vesk_unity target)
  if(NOT VESK_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(sources ${target} SOURCES)
  # The platform layer's entries are judged by its text, not its objects.
  file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/path-rule.exceptions entries REGEX "^[^#p].* \\| ")
  set(excepted)
  foreach(entry ${entries})
    string(REGEX REPLACE " \\|.*" "" source "${entry}")
    list(APPEND excepted ${PROJECT_SOURCE_DIR}/${source})
  endforeach()
  foreach(source ${sources})
    get_filename_component(source_path ${source} ABSOLUTE)
    if(source_path IN_LIST excepted)
      set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Registers each test suite of test program <target> as one ctest test,
# listed when ctest starts and the program is newer than its list
# (cmake/vesk_test_suites.cmake). COST orders the long suites first when
# tests run side by side; PROPERTIES are further ctest properties of every
# suite. The WAITING suites spend most of their time waiting for the
# program's clock (a scan a minute later, a pace judged over a window) and
# take turns (RESOURCE_LOCK vesk_waiting): two of them side by side left
# the processors idle, one beside a suite that computes does not.
#
# The APART suites' tests each run in a process of their own: a suite whose
# tests leave the process in a state a later test trips over (a fault to
# mend, named where it is given).
#
#   vesk_add_test_suites(<target> [COST <n>] [WAITING <suite>...]
#     [APART <suite>...] [PROPERTIES <name> <value>...])
function(vesk_add_test_suites target)
  cmake_parse_arguments(A "" "COST" "WAITING;APART;PROPERTIES" ${ARGN})
  if(NOT DEFINED A_COST)
    set(A_COST 0)
  endif()
  if(A_WAITING AND "RESOURCE_LOCK" IN_LIST A_PROPERTIES)
    message(FATAL_ERROR "vesk_add_test_suites(${target}): WAITING suites take a lock of their own; "
      "give them no RESOURCE_LOCK")
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(vesk_suites_settings [==[${include_file}]==])
set(vesk_suites_program [==[$<TARGET_FILE:${target}>]==])
set(vesk_suites_list [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==])
set(vesk_suites_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(vesk_suites_cost ${A_COST})
set(vesk_suites_properties [==[${A_PROPERTIES}]==])
set(vesk_suites_waiting [==[${A_WAITING}]==])
set(vesk_suites_apart [==[${A_APART}]==])
set(vesk_suites_cmake [==[${CMAKE_COMMAND}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/vesk_test_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Adds every sub-folder of the calling folder that has a CMakeLists.txt.
function(vesk_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

