# zaru_module(<name> [DEPS targets...]): a static library zaru_<name> from every
# .cpp in src/<name>; headers are included as "<name>/file.h".
function(zaru_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(zaru_${name} STATIC ${srcs})
    target_include_directories(zaru_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zaru_${name} PUBLIC ${M_DEPS})
    target_compile_options(zaru_${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  else()
    add_library(zaru_${name} INTERFACE)
    target_include_directories(zaru_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(zaru_${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# zaru_test(<name> [DEPS targets...] [LABELS labels...]): a GoogleTest binary
# from every .cpp in the current tests folder, registered with ctest.
include(GoogleTest)
function(zaru_test name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} zaru_testkit GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    ZARU_STAGE_DIR="${ZARU_STAGE}" ZARU_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ZARU_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ZARU_VOCAB_DIR="${ZARU_VOCAB_DIR}" ZARU_GGUF_PY="${ZARU_GGUF_PY}" ZARU_JFK_MP3="${ZARU_JFK_MP3}")
  add_dependencies(test_${name} zaru_stage_libs)
  if(TARGET zaru)
    add_dependencies(test_${name} zaru)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${name};${T_LABELS}" TIMEOUT 600)
endfunction()
