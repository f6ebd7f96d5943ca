# zaru_embed_sources(<var>): generates the sources that embed pages/, static/
# and the vendored npm files, in the calling directory.
# Debian's python3 has numpy (python3-numpy) for the test-model generator.
if(EXISTS /usr/bin/python3 AND NOT Python3_EXECUTABLE)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(ZARU_NODE_MODULES ${CMAKE_SOURCE_DIR}/node_modules CACHE PATH "npm packages with the front-end files")

function(zaru_embed_sources var)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/pages/* ${CMAKE_SOURCE_DIR}/static/*)
  set(gen ${CMAKE_BINARY_DIR}/generated)
  add_custom_command(
    OUTPUT ${gen}/assets_data.S ${gen}/assets_table.cpp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/embed.py ${CMAKE_SOURCE_DIR} ${ZARU_NODE_MODULES}
            ${gen}/assets_data.S ${gen}/assets_table.cpp ${gen}/assets_files.txt
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/scripts/embed.py
    COMMENT "Embedding pages and static files")
  set(${var} ${gen}/assets_data.S ${gen}/assets_table.cpp PARENT_SCOPE)
endfunction()
