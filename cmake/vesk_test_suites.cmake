# Read by ctest (a test folder's TEST_INCLUDE_FILES, written by
# vesk_add_test_suites in cmake/vesk.cmake): one ctest test per test suite of
# a test program, named <program>.<suite>, each run in one process of its own
# with --gtest_filter=<suite>.*. A process of a test program under the sanitizers
# costs a good part of a second before and after its tests (loading, the
# sanitizers' start, the leak check at exit); with every test in a process of
# its own that was a fifth of the whole run's processor time. A suite keeps
# its tests together; suites still run side by side.
#
# ctest reads this with the old policies (no if(IN_LIST)).
#
# Set by the including file (vesk_suites_settings): vesk_suites_program,
# vesk_suites_list (the suites' registrations, written here, kept while the
# program, the including file and this file are older),
# vesk_suites_dir (the tests' working folder), vesk_suites_cost,
# vesk_suites_properties (further ctest properties of every suite),
# vesk_suites_waiting (the suites that take turns), vesk_suites_apart (the
# suites whose tests each run in a process of their own) and
# vesk_suites_cmake (the cmake program).

function(vesk_suites_write program list dir cost properties waiting apart)
  get_filename_component(program_name "${program}" NAME)
  set(failed "${list}.failed")
  file(REMOVE "${failed}")
  execute_process(COMMAND "${program}" --gtest_list_tests
    WORKING_DIRECTORY "${dir}"
    TIMEOUT 120
    RESULT_VARIABLE status
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors)
  set(suites)
  # The tests of the suites kept apart, each by its full name.
  set(tests)
  if(status EQUAL 0)
    string(REPLACE "\n" ";" lines "${listing}")
    set(suite "")
    foreach(line IN LISTS lines)
      # A suite's line starts at the margin and ends with its dot (a typed
      # suite adds a comment after it); its tests' lines are indented.
      if(line MATCHES "^([^ #]+)\\.( |$)")
        set(suite "${CMAKE_MATCH_1}")
        list(APPEND suites "${suite}")
      elseif(line MATCHES "^  ([^ #]+)")
        list(FIND apart "${suite}" at)
        if(NOT at EQUAL -1)
          list(APPEND tests "${suite}.${CMAKE_MATCH_1}")
        endif()
      endif()
    endforeach()
  endif()
  if(NOT suites)
    # A program that cannot list its tests (it does not start, or lists
    # none) is a failing test by its name, not a silently shorter run. No
    # list is kept: the next run asks again.
    string(REPLACE "]==]" "] ==]" errors "${errors}")
    file(WRITE "${failed}"
      "add_test([==[${program_name}.list]==] [==[${vesk_suites_cmake}]==] -E echo "
      "[==[${program_name} --gtest_list_tests: status ${status}, no suite listed: ${errors}]==])\n"
      "set_tests_properties([==[${program_name}.list]==] PROPERTIES WILL_FAIL TRUE)\n")
    return()
  endif()
  set(text "")
  # A waiting suite or one kept apart that the program does not list
  # (renamed, removed) would silently lose its setting: that is a failing
  # test.
  set(unlisted)
  foreach(suite IN LISTS waiting apart)
    list(FIND suites "${suite}" at)
    if(at EQUAL -1)
      list(APPEND unlisted "${suite}")
    endif()
  endforeach()
  if(unlisted)
    string(APPEND text
      "add_test([==[${program_name}.waiting]==] [==[${vesk_suites_cmake}]==] -E echo "
      "[==[${program_name} lists no suite ${unlisted}, named as waiting or kept apart]==])\n"
      "set_tests_properties([==[${program_name}.waiting]==] PROPERTIES WILL_FAIL TRUE)\n")
  endif()
  foreach(suite IN LISTS apart)
    list(REMOVE_ITEM suites "${suite}")
  endforeach()
  foreach(suite IN LISTS suites tests)
    if(suite MATCHES "\\.")
      set(filter "${suite}")
    else()
      set(filter "${suite}.*")
    endif()
    # Named by program and suite: two programs may hold suites of one name,
    # and a failing test names the program to run.
    string(APPEND text
      "add_test([==[${program_name}.${suite}]==] [==[${program}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${program_name}.${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${dir}]==]"
      " COST ${cost}")
    foreach(item IN LISTS properties)
      string(APPEND text " [==[${item}]==]")
    endforeach()
    list(FIND waiting "${suite}" at)
    if(NOT at EQUAL -1)
      string(APPEND text " RESOURCE_LOCK vesk_waiting")
    endif()
    string(APPEND text ")\n")
  endforeach()
  # Written beside and renamed into place: a run cut off while writing
  # leaves the previous list or none, never half of one.
  file(WRITE "${list}.new" "${text}")
  file(RENAME "${list}.new" "${list}")
endfunction()

if(NOT EXISTS "${vesk_suites_program}")
  # Not built: ctest names the program as not found through this test.
  add_test("${vesk_suites_program}" "${vesk_suites_program}")
elseif("${vesk_suites_program}" IS_NEWER_THAN "${vesk_suites_list}"
       OR "${vesk_suites_settings}" IS_NEWER_THAN "${vesk_suites_list}"
       OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${vesk_suites_list}")
  vesk_suites_write("${vesk_suites_program}" "${vesk_suites_list}" "${vesk_suites_dir}"
    "${vesk_suites_cost}" "${vesk_suites_properties}" "${vesk_suites_waiting}" "${vesk_suites_apart}")
endif()
if(EXISTS "${vesk_suites_list}.failed")
  include("${vesk_suites_list}.failed")
elseif(EXISTS "${vesk_suites_list}")
  include("${vesk_suites_list}")
endif()
