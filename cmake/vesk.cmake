# One component = one folder = one static library, with its tests in tests/.
#
#   vesk_component(<target>
#     [SOURCES <file.cpp>...]
#     [DEPS <public link deps>...] [PRIVATE_DEPS <deps>...]
#     [TEST_DEPS <extra deps of the test binary>...]
#     [TEST_PROPERTIES <CTest properties of every test>...])
#
# Sources are the *.cpp files of the calling folder, or the SOURCES given
# (names in the calling folder), for a folder that builds a second library
# beside its first; tests are tests/*.cpp and
# become <target>_tests, registered with CTest. Tests find the folder's
# tests/data through vesk::testing::test_data_dir() (tests/support/test_data.h),
# defined in a source generated per test program rather than a per-target -D,
# so that every test source compiles with the same definitions (what the
# shared precompiled header, VESK_PCH, needs).
function(vesk_component target)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  if(A_SOURCES)
    list(TRANSFORM A_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    vesk_reuse_pch(${target})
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
        vesk_test_support GTest::gtest GTest::gmock GTest::gtest_main)
      vesk_reuse_pch(${target}_tests)
      # GCC 12, optimizing, reports every coroutine frame's own operator
      # delete as mismatched with its operator new (a false report on Asio's
      # awaitable frames in the tests); with link-time optimisation the
      # report comes at link time, so the flag is given there too.
      target_compile_options(${target}_tests PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
      target_link_options(${target}_tests PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
      if(A_TEST_PROPERTIES)
        gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
          PROPERTIES ${A_TEST_PROPERTIES})
      else()
        gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
      endif()
    endif()
  endif()
endfunction()

# The shared precompiled header (cmake/vesk_pch.h) of the sanitizer test
# build: Boost.Asio, Boost.JSON, the test framework and spdlog take most of a
# source's compile time there, and are parsed once instead of in every
# source. Clang takes the header only where the language options match and
# no macro it was built with is missing or different, which is why VESK_PCH
# gives every target the definitions that linked packages bring (spdlog's,
# Boost.JSON's, the test framework's); a target's own extra -D is allowed.
# POSIX thread support, which only some packages turn on, is another language
# option the header must share: every source is compiled with it. Off in
# every other build (GCC, ThreadSanitizer, fuzz, release, bench): they keep
# each target's own flags.
function(vesk_add_pch)
  if(NOT VESK_PCH OR NOT VESK_BUILD_TESTS)
    return()
  endif()
  add_compile_options(-pthread)
  add_compile_definitions(FMT_SHARED SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL SPDLOG_SHARED_LIB
    GTEST_HAS_PTHREAD=1 BOOST_CONTAINER_DYN_LINK BOOST_CONTAINER_NO_LIB
    BOOST_JSON_DYN_LINK BOOST_JSON_NO_LIB)
  add_library(vesk_pch STATIC ${PROJECT_SOURCE_DIR}/cmake/vesk_pch.cpp)
  target_link_libraries(vesk_pch PRIVATE Boost::headers Boost::json spdlog::spdlog
    GTest::gtest GTest::gmock)
  target_precompile_headers(vesk_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/vesk_pch.h)
endfunction()

# A target compiles with the shared precompiled header (VESK_PCH on).
function(vesk_reuse_pch target)
  if(TARGET vesk_pch)
    target_precompile_headers(${target} REUSE_FROM vesk_pch)
  endif()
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

