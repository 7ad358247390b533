# Shared build helpers.

set(VELMOD_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_UNITY_BUILD)
  # A unity build compiles a library's sources as a few files that include them: GCC then
  # takes a source's own anonymous-namespace types for a header's and warns of every class
  # that uses them.
  list(APPEND VELMOD_WARNINGS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()

# velmod_library(NAME DEPS...): one static library from every .cpp in this folder but a
# program's entry (main.cpp), and, when tests are on, one GoogleTest program from every
# .cpp in tests/, which reads its data files from tests/data.
function(velmod_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(velmo_${name} STATIC ${sources})
  target_include_directories(velmo_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(velmo_${name} PRIVATE ${VELMOD_WARNINGS})
  target_link_libraries(velmo_${name} PUBLIC ${ARGN})
  if(VELMOD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      # The test programs spend their time in the libraries: their own code is compiled
      # without optimisation, which takes about 40% less compile time.
      target_compile_options(${name}_tests PRIVATE ${VELMOD_WARNINGS} -O0)
      target_link_libraries(${name}_tests PRIVATE velmo_${name} GTest::gtest GTest::gmock GTest::gtest_main)
      # Under wine the tree is seen through drive Z:, the whole Linux file system.
      set(seen_from "")
      if(CMAKE_CROSSCOMPILING AND WIN32)
        set(seen_from "Z:")
      endif()
      target_compile_definitions(${name}_tests PRIVATE
        VELMOD_SOURCE_DIR="${seen_from}${PROJECT_SOURCE_DIR}"
        VELMOD_TESTDATA_DIR="${seen_from}${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
      # The test framework and the JSON library are in nearly every test file: compiled once.
      target_precompile_headers(${name}_tests PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <string> <vector>)
      if(CMAKE_CROSSCOMPILING)
        # Each start of a program under the emulator (wine) costs about a second: the
        # program runs as a few shards (GoogleTest's own sharding), not one start per test
        # case, so that its slow cases run side by side.
        set(shards 4)
        math(EXPR last "${shards} - 1")
        foreach(shard RANGE ${last})
          add_test(NAME ${name}_tests.${shard} COMMAND ${name}_tests)
          # The limit ends a shard held open by a program one of its cases started and
          # left running (it keeps wine's standard error, ctest's pipe): without it the run
          # waited for it to the end of CI's time.
          set_tests_properties(${name}_tests.${shard} PROPERTIES LABELS unit TIMEOUT 900
            ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${shard}")
        endforeach()
      else()
        # One test per suite, found when ctest starts (cmake/gtest_suites.cmake).
        set(suites ${CMAKE_CURRENT_BINARY_DIR}/${name}_tests_suites.cmake)
        file(GENERATE OUTPUT ${suites} CONTENT
          "include([==[${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake]==])\nvelmod_gtest_suites(${name}_tests [==[$<TARGET_FILE:${name}_tests>]==] [==[${CMAKE_CURRENT_BINARY_DIR}]==] unit)\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${suites})
      endif()
    endif()
  endif()
endfunction()

# velmod_embed(TARGET NAME FILE): turns FILE into a C++ array `NAME` (and `NAME_size`)
# in namespace velmo_embedded, compiled into TARGET.
function(velmod_embed target name file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DNAME=${name} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${name}")
  target_sources(${target} PRIVATE ${out})
endfunction()
