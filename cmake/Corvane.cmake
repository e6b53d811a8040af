# Helpers shared by every folder.

# Where the conformance data of ../shared lives (read at test time, never copied).
set(SHARED_DIR "${CMAKE_SOURCE_DIR}/../shared" CACHE PATH "The shared/ folder beside the checkout")

# corvane_test(NAME name SOURCES a_test.cpp ... LIBS lib ... [LABELS unit|e2e ...] [TIMEOUT s])
# A GoogleTest executable registered with CTest. Unit tests carry the label "unit" (they also run
# under the sanitizers); tests that start several programs carry "e2e".
function(corvane_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES CORVANE_TEST TRUE)  # may use docstore/ and peers/ (Layering.cmake)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} core_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    CORVANE_BUILD_DIR="${CMAKE_BINARY_DIR}"
    CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CORVANE_SHARED_DIR="${SHARED_DIR}")
  # One CTest entry per executable: fixtures that start servers start them once.
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# corvane_add_subfolders(): every subfolder with a CMakeLists.txt is one deliverable.
function(corvane_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
