# zaru_add_modules(): adds every folder below the current one that has a
# CMakeLists.txt; folders without one (the layers) are searched further.
function(zaru_add_modules)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    get_filename_component(n ${child} NAME)
    if(NOT IS_DIRECTORY ${child} OR n IN_LIST ARGN)
      continue()
    endif()
    if(EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    else()
      zaru_add_modules_below(${child} ${ARGN})
    endif()
  endforeach()
endfunction()
function(zaru_add_modules_below dir)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
  foreach(child ${children})
    if(IS_DIRECTORY ${child})
      if(EXISTS ${child}/CMakeLists.txt)
        add_subdirectory(${child})
      else()
        zaru_add_modules_below(${child})
      endif()
    endif()
  endforeach()
endfunction()

# zaru_module(<name> [DEPS targets...]): a static library zaru_<name> from every
# .cpp in its folder; headers are included by their path under src/, as
# "web/http/router.h".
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

# zaru_test_code(<target>): test code keeps the build's optimisation (PDFium
# exports its own operator new, and unoptimised test code pairs it with the
# C++ library's sized delete) but carries line tables only, which compiles it
# a quarter faster than full debug information.
function(zaru_test_code target)
  target_compile_options(${target} PRIVATE -g1)
endfunction()

# zaru_test(<name> [DEPS targets...] [LABELS labels...]): a GoogleTest binary
# from every .cpp in the current tests folder, registered with ctest.
include(GoogleTest)
function(zaru_test name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(test_${name} ${srcs})
  zaru_test_code(test_${name})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} zaru_testkit GTest::gtest GTest::gtest_main GTest::gmock)
  add_dependencies(test_${name} zaru_stage_libs)
  if(TARGET zaru)
    add_dependencies(test_${name} zaru)
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${name};${T_LABELS}" TIMEOUT 600)
endfunction()
