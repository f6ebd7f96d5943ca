#pragma once
// Where this build keeps what the tests read: the staged program, the build
// and source trees, the speech sample and the tiny speech models. Every test
// file sees these names (the build adds this header to each one); the folders
// themselves are compiled into build_paths.cpp alone, so no other test object
// depends on where the tree lives and a compiler cache serves every clone.
namespace testkit {
const char* StageDir();
const char* SourceDir();
const char* BinaryDir();
const char* SpeechSample();
const char* WhisperChattyModel();
const char* WhisperMuteModel();
// Points the HEIC decoding at this build's decoder (the tests do not run
// from the program's folder).
void UseStagedHeicDecoder();
}  // namespace testkit

#define ZARU_STAGE_DIR (::testkit::StageDir())
#define ZARU_SOURCE_DIR (::testkit::SourceDir())
#define ZARU_BINARY_DIR (::testkit::BinaryDir())
#define ZARU_JFK_MP3 (::testkit::SpeechSample())
#define ZARU_WHISPER_CHATTY (::testkit::WhisperChattyModel())
#define ZARU_WHISPER_MUTE (::testkit::WhisperMuteModel())
