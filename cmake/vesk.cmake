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
# so that every test source compiles with the same definitions (what a shared
# precompiled header would need; measured, one did not make the sanitizer
# build faster).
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
      if(A_TEST_PROPERTIES)
        gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
          PROPERTIES ${A_TEST_PROPERTIES})
      else()
        gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
      endif()
    endif()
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

