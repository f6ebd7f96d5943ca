# Imported targets for the native third-party libraries and the Debian ones.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)

# libggml*.so* also takes the backends ggml loads at run time: the CPU
# variants (or the one native CPU backend) and RPC.
set(ZARU_LLAMA_LIBS libllama libmtmd libggml)
function(zaru_imported name file)
  add_library(${name} SHARED IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${file} INTERFACE_INCLUDE_DIRECTORIES ${ARGN})
endfunction()
zaru_imported(zaru::ggml_base ${ZARU_DEPS}/lib/libggml-base.so ${ZARU_DEPS}/include)
zaru_imported(zaru::ggml ${ZARU_DEPS}/lib/libggml.so ${ZARU_DEPS}/include)
zaru_imported(zaru::llama ${ZARU_DEPS}/lib/libllama.so ${ZARU_DEPS}/include)
zaru_imported(zaru::mtmd ${ZARU_DEPS}/lib/libmtmd.so ${ZARU_DEPS}/include)
zaru_imported(zaru::whisper ${ZARU_DEPS}/whisper/lib/libwhisper.so ${ZARU_DEPS}/whisper/include)
# PDFium ships without headers; src/media/pdf declares what it calls.
add_library(zaru::pdfium SHARED IMPORTED GLOBAL)
set_target_properties(zaru::pdfium PROPERTIES IMPORTED_LOCATION ${ZARU_DEPS}/pdfium/libpdfium.so IMPORTED_NO_SONAME ON)
target_link_libraries(zaru::llama INTERFACE zaru::ggml zaru::ggml_base)
target_link_libraries(zaru::mtmd INTERFACE zaru::llama)

pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gdk-pixbuf-2.0)
pkg_check_modules(IMGLIBS REQUIRED IMPORTED_TARGET libwebp libpng libjpeg libheif)
pkg_check_modules(ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(OPENCC REQUIRED IMPORTED_TARGET opencc)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmpxx gmp)
find_library(GIF_LIBRARY gif REQUIRED)
find_package(ZLIB REQUIRED)
find_package(GTest REQUIRED)

# Test fixtures: tokenizers, the GGUF writer and a speech recording from the
# third-party trees.
set(ZARU_VOCAB_DIR ${ZARU_DEPS}/share/vocab)
set(ZARU_GGUF_PY ${ZARU_DEPS}/share/gguf-py)
set(ZARU_JFK_MP3 ${ZARU_DEPS}/share/jfk.mp3)

# Stage the native libraries where the program looks for them.
set(ZARU_STAGED_LIBS)
foreach(lib ${ZARU_LLAMA_LIBS})
  file(GLOB files ${ZARU_DEPS}/lib/${lib}*.so*)
  foreach(f ${files})
    get_filename_component(n ${f} NAME)
    set(dst ${ZARU_STAGE}/${ZARU_LIBDIR}/llamacpp/${n})
    add_custom_command(OUTPUT ${dst} COMMAND ${CMAKE_COMMAND} -E copy ${f} ${dst} DEPENDS ${f})
    list(APPEND ZARU_STAGED_LIBS ${dst})
    install(FILES ${f} DESTINATION ${ZARU_LIBDIR}/llamacpp)
  endforeach()
endforeach()
# llama.cpp's rpc-server lends this machine to another's model; it loads the
# backends beside it.
if(EXISTS ${ZARU_DEPS}/lib/rpc-server)
  set(dst ${ZARU_STAGE}/${ZARU_LIBDIR}/llamacpp/rpc-server)
  add_custom_command(OUTPUT ${dst} COMMAND ${CMAKE_COMMAND} -E copy ${ZARU_DEPS}/lib/rpc-server ${dst}
                     DEPENDS ${ZARU_DEPS}/lib/rpc-server)
  list(APPEND ZARU_STAGED_LIBS ${dst})
  install(PROGRAMS ${ZARU_DEPS}/lib/rpc-server DESTINATION ${ZARU_LIBDIR}/llamacpp)
endif()
file(GLOB files ${ZARU_DEPS}/whisper/lib/libwhisper.so*)
foreach(f ${files})
  get_filename_component(n ${f} NAME)
  set(dst ${ZARU_STAGE}/${ZARU_LIBDIR}/whisper/${n})
  add_custom_command(OUTPUT ${dst} COMMAND ${CMAKE_COMMAND} -E copy ${f} ${dst} DEPENDS ${f})
  list(APPEND ZARU_STAGED_LIBS ${dst})
  install(FILES ${f} DESTINATION ${ZARU_LIBDIR}/whisper)
endforeach()
set(dst ${ZARU_STAGE}/${ZARU_LIBDIR}/pdfium/libpdfium.so)
add_custom_command(OUTPUT ${dst} COMMAND ${CMAKE_COMMAND} -E copy ${ZARU_DEPS}/pdfium/libpdfium.so ${dst} DEPENDS ${ZARU_DEPS}/pdfium/libpdfium.so)
list(APPEND ZARU_STAGED_LIBS ${dst})
install(FILES ${ZARU_DEPS}/pdfium/libpdfium.so DESTINATION ${ZARU_LIBDIR}/pdfium)
add_custom_target(zaru_stage_libs ALL DEPENDS ${ZARU_STAGED_LIBS})
# The third-party libraries install as plain files, which an install with
# stripping (the package's) leaves alone: strip them there too.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    file(GLOB_RECURSE natives \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZARU_LIBDIR}/*\")
    foreach(f \${natives})
      if(NOT IS_SYMLINK \${f})
        execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded \${f} RESULT_VARIABLE failed)
        if(failed)
          message(FATAL_ERROR \"strip failed on \${f}\")
        endif()
      endif()
    endforeach()
  endif()")

# The program finds its libraries relative to itself.
set(ZARU_RPATH "$ORIGIN/../${ZARU_LIBDIR}/llamacpp:$ORIGIN/../${ZARU_LIBDIR}/whisper:$ORIGIN/../${ZARU_LIBDIR}/pdfium")
