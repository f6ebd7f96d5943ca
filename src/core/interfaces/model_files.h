#pragma once
// The model-path records kept by the settings store. Empty texts mean "not set".
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace core {

struct ModelFile {
  std::string GGUF;     // language model; empty means no model is configured
  std::string MMProj;   // multimodal projector; may be empty
  std::string WHISPER;  // speech recognition model; may be empty
  // RPC servers for this load (not part of the stored record; see Storage::RpcServers)
  std::vector<std::string> RPC;
  bool operator==(const ModelFile&) const = default;
};

struct DiffusionFile {
  std::string MODEL;
  std::string VAE;
  std::string LLM;
  bool operator==(const DiffusionFile&) const = default;
};

// JSON keys equal the field names (used across the desktop bridge).
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ModelFile, GGUF, MMProj, WHISPER)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(DiffusionFile, MODEL, VAE, LLM)

// True when the lower-cased description contains "hunyuan".
bool IsHYMTModel(std::string_view description);

}  // namespace core
