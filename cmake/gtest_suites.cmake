# Read by ctest (a test folder's TEST_INCLUDE_FILES): adds one test per GoogleTest suite of a
# test program, named PROGRAM.SUITE, which runs the suite's cases in one process. One
# process per case would pay the program's start (and the sanitizers') a thousand times over;
# a failing case is still named, in the suite's output that ctest shows. A suite that hangs
# fails after 15 minutes (the slowest takes a few on two busy cores under the sanitizers).
#
# velmod_gtest_suites(PROGRAM EXECUTABLE WORKING_DIRECTORY LABEL)
function(velmod_gtest_suites program executable working_directory label)
  if(NOT EXISTS "${executable}")
    add_test("${program}.NOT_BUILT" "${executable}")
    return()
  endif()
  execute_process(COMMAND "${executable}" --gtest_list_tests
    WORKING_DIRECTORY "${working_directory}" TIMEOUT 60
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    # A test that fails with what the program said, so the run cannot pass without its cases.
    add_test("${program}.LIST_FAILED" "${executable}" --gtest_list_tests)
    return()
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # A suite's line starts in the first column and ends in "." (a typed or parameterised
    # suite adds a comment after it); its cases are indented below it.
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      add_test("${program}.${suite}" "${executable}" "--gtest_filter=${suite}.*")
      set_tests_properties("${program}.${suite}" PROPERTIES
        LABELS "${label}" WORKING_DIRECTORY "${working_directory}" TIMEOUT 900)
    endif()
  endforeach()
endfunction()
