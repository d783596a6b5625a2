# z1_add_test(<name> LABEL <label> SOURCES <files...> LIBS <libs...>)
# Builds one GoogleTest executable and registers each of its tests with CTest.
# Labels: "unit" for the pure libraries (also run under the sanitizers),
# "component", "process", "browser" for the heavier tiers.
# Official test vectors, kept in the repository so that a clone alone passes.
set(Z1_VECTORS_DIR "${PROJECT_SOURCE_DIR}/tests/vectors")

function(z1_add_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    Z1_VECTORS_DIR="${Z1_VECTORS_DIR}"
    Z1_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    Z1_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60)
endfunction()
