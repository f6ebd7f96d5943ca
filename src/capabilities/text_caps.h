#pragma once
// The five text capabilities. Each holds only the model (not owned) and no
// state between runs, so one instance serves concurrent calls.
#include <string>

#include "caps/capability.h"
#include "caps/schema.h"
#include "duck/core_llm.h"

namespace caps {

class TextCab : public Capability {
 public:
  TextCab(duck::CoreLLM* model, std::string name) : Model(model), name_(std::move(name)) {}
  duck::D InputSchema() override { return SchemaFor(name_); }
  std::string Name() override { return name_; }
  duck::CoreLLM* Model;

 private:
  std::string name_;
};

class AskAnythingCab : public TextCab {
 public:
  explicit AskAnythingCab(duck::CoreLLM* model) : TextCab(model, "ask_anything") {}
  base::Error Run(const CapContext& cc, duck::SINK* sink) override;
};

class AskZeroCab : public TextCab {
 public:
  explicit AskZeroCab(duck::CoreLLM* model) : TextCab(model, "ask_zero") {}
  base::Error Run(const CapContext& cc, duck::SINK* sink) override;
};

class TextExplainCab : public TextCab {
 public:
  explicit TextExplainCab(duck::CoreLLM* model) : TextCab(model, "text_explain") {}
  base::Error Run(const CapContext& cc, duck::SINK* sink) override;
};

class TextTranslateCab : public TextCab {
 public:
  explicit TextTranslateCab(duck::CoreLLM* model) : TextCab(model, "text_translate") {}
  base::Error Run(const CapContext& cc, duck::SINK* sink) override;
};

class ToolBarCab : public TextCab {
 public:
  explicit ToolBarCab(duck::CoreLLM* model) : TextCab(model, "kr_tool_bar") {}
  base::Error Run(const CapContext& cc, duck::SINK* sink) override;
};

}  // namespace caps
