/*
 * Turns path macros set at compile time into functions and builds the HEIC decoder's path from the
 * stage folder.
 */
#include "testkit/build_paths.h"

#include <cstdlib>
#include <string>

namespace testkit {
const char* StageDir() { return ZARU_BUILD_STAGE_DIR; }
const char* SourceDir() { return ZARU_BUILD_SOURCE_DIR; }
const char* BinaryDir() { return ZARU_BUILD_BINARY_DIR; }
const char* SpeechSample() { return ZARU_BUILD_JFK_MP3; }
const char* WhisperChattyModel() { return ZARU_BUILD_WHISPER_CHATTY; }
const char* WhisperMuteModel() { return ZARU_BUILD_WHISPER_MUTE; }
// The final 1 replaces any value already in the environment.
void UseStagedHeicDecoder() { ::setenv("ZARU_HEIC_DECODER", (std::string(StageDir()) + "/lib/zaru/heic-decode").c_str(), 1); }
}  // namespace testkit
