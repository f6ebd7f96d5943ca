# Target zaru_whisper_models: the tiny speech models of make_whisper_model.py,
# written into the build tree. Include this file from a tests folder, add the
# target as a dependency and read the paths from ZARU_WHISPER_CHATTY /
# ZARU_WHISPER_MUTE.
include_guard(GLOBAL)
set(_dir ${CMAKE_BINARY_DIR}/models/whisper)
set(_gen ${CMAKE_CURRENT_LIST_DIR}/make_whisper_model.py)
set(ZARU_WHISPER_CHATTY ${_dir}/chatty.bin CACHE INTERNAL "tiny random speech model")
set(ZARU_WHISPER_MUTE ${_dir}/mute.bin CACHE INTERNAL "tiny speech model that never produces text")
add_custom_command(
  OUTPUT ${ZARU_WHISPER_CHATTY} ${ZARU_WHISPER_MUTE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
  COMMAND ${Python3_EXECUTABLE} ${_gen} chatty ${ZARU_WHISPER_CHATTY}
  COMMAND ${Python3_EXECUTABLE} ${_gen} mute ${ZARU_WHISPER_MUTE}
  DEPENDS ${_gen}
  COMMENT "Writing the tiny speech models")
add_custom_target(zaru_whisper_models DEPENDS ${ZARU_WHISPER_CHATTY} ${ZARU_WHISPER_MUTE})
