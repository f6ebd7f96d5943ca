/*
 * Declares the text capabilities on a common base: TextCab stores the model and a name and answers
 * Name and InputSchema from them, so a derived class supplies only its name and its Run.
 */
#pragma once
// The five text capabilities. Each holds only the model (not owned) and no
// state between runs, so one instance serves concurrent calls.
#include <string>

#include "capabilities/capability.h"
#include "capabilities/schema.h"
#include "core/interfaces/core_llm.h"

namespace capabilities {

// Stays abstract in use: it does not implement Run, which the derived classes override.
class TextCab : public Capability {
 public:
  TextCab(core::CoreLLM* model, std::string name) : Model(model), name_(std::move(name)) {}
  // The name is the lookup key of the schema table; a spelling that has no row there yields an
  // empty object, not an error.
  core::Payload InputSchema() override { return SchemaFor(name_); }
  std::string Name() override { return name_; }
  // A borrowed pointer that is never deleted here, so the model must outlive the capability.
  core::CoreLLM* Model;

 private:
  std::string name_;
};

class AskAnythingCab : public TextCab {
 public:
  explicit AskAnythingCab(core::CoreLLM* model) : TextCab(model, "ask_anything") {}
  base::Error Run(const CapContext& cc, core::TokenSink* sink) override;
};

class AskZeroCab : public TextCab {
 public:
  explicit AskZeroCab(core::CoreLLM* model) : TextCab(model, "ask_zero") {}
  base::Error Run(const CapContext& cc, core::TokenSink* sink) override;
};

class TextExplainCab : public TextCab {
 public:
  explicit TextExplainCab(core::CoreLLM* model) : TextCab(model, "text_explain") {}
  base::Error Run(const CapContext& cc, core::TokenSink* sink) override;
};

class TextTranslateCab : public TextCab {
 public:
  explicit TextTranslateCab(core::CoreLLM* model) : TextCab(model, "text_translate") {}
  base::Error Run(const CapContext& cc, core::TokenSink* sink) override;
};

// Registered as "kr_tool_bar", which must match the schema rows and is unrelated to the "ft-"
// codes that select its function.
class ToolBarCab : public TextCab {
 public:
  explicit ToolBarCab(core::CoreLLM* model) : TextCab(model, "kr_tool_bar") {}
  base::Error Run(const CapContext& cc, core::TokenSink* sink) override;
};

}  // namespace capabilities
